#include "base/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/result.h"

namespace ktl::log {
namespace {

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

std::mutex& sink_lock() {
  static std::mutex m;
  return m;
}

SystemLog& sink() {
  static SystemLog s;
  return s;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void notice(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 13);
  line.append("Kestrelune: ").append(message).push_back('\n');
  {
    std::lock_guard lock(stderr_lock());
    std::fflush(stderr);
    write_all(STDERR_FILENO, line.data(), line.size());
  }
  if (message.find('\0') != std::string_view::npos) return;
  std::string text(message);
  SystemLog s;
  {
    std::lock_guard lock(sink_lock());
    s = sink();
  }
  if (s) {
    s(text.c_str());
  } else {
    ::syslog(LOG_NOTICE, "Kestrelune: %s", text.c_str());
  }
}

void set_system_log_for_tests(SystemLog s) {
  std::lock_guard lock(sink_lock());
  sink() = std::move(s);
}

}  // namespace ktl::log

namespace ktl {

void invariant_failed(std::string_view expectation) {
  std::string line = "Kestrelune: broken expectation: ";
  line.append(expectation).push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace ktl
