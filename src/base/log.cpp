/*
 * Escapes text into one line and writes it to standard error and to the system log, or to the sink
 * the tests set. escaped() walks well-formed runs and stray bytes via utf8::runs, and
 * append_characters and append_hex build the escapes. notice and last_words write the same escaped
 * text to both places, in opposite orders. Each output has its own function-local mutex: one
 * serializes standard-error writes, the other guards the replaceable sink.
 */
#include "base/log.h"

#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/utf8.h"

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

// Loops because write may take only part of the buffer; it retries after EINTR and drops the rest
// on any other error.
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

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += prefix;
  // Emits `digits` nibbles, most significant first: 0x1B with 2 digits gives shifts 4 then 0,
  // writing "1B".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// Appends well-formed UTF-8 text, its characters escaped as escaped() says.
void append_characters(std::string& out, const char* text, const char* end) {
  for (const char* p = text; p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x", c, 2);
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      append_hex(out, "\\u", c, 4);
    } else {
      // Copies the character's own bytes unchanged, so text in any script keeps its encoding.
      out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
  }
}

void write_stderr(std::string_view line) {
  std::lock_guard lock(stderr_lock());
  // Flushes stdio's buffer first so that earlier fprintf output cannot land after this line.
  std::fflush(stderr);
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::runs(
      text, [&](const char* first, const char* last) { append_characters(out, first, last); },
      [&](unsigned char byte) { append_hex(out, "\\x", byte, 2); });
  return out;
}

namespace {

// `text` to the system log (or the tests' sink), after `prefix`.
void to_system_log(int priority, const char* prefix, const std::string& text) {
  // The sink is copied under the lock and called after releasing it, so a slow sink never blocks
  // set_system_log_for_tests.
  SystemLog s;
  {
    std::lock_guard lock(sink_lock());
    s = sink();
  }
  if (s) {
    s(text.c_str());
  } else {
    ::syslog(priority, "%s%s", prefix, text.c_str());
  }
}

}  // namespace

void notice(std::string_view message) {
  const std::string text = escaped(message);
  write_stderr("Kestrelune: " + text + "\n");
  to_system_log(LOG_NOTICE, "Kestrelune: ", text);
}

void last_words(std::string_view line) {
  const std::string text = escaped(line);
  to_system_log(LOG_ERR, "", text);
  write_stderr(text + "\n");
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
