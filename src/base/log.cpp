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

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0
// when the byte there starts none (the table of well-formed byte sequences
// of the Unicode standard: no overlong forms, no surrogates, nothing past
// U+10FFFF).
size_t sequence_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U; };
  const auto within = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (within(lead, 0xC2, 0xDF)) return within(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (within(lead, 0xE0, 0xEF)) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return within(byte(1), low, high) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (within(lead, 0xF0, 0xF4)) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return within(byte(1), low, high) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// The character of a well-formed sequence of two or three bytes.
unsigned character_of(std::string_view sequence) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(sequence[i]) & 0x3FU; };
  if (sequence.size() == 2) return (static_cast<unsigned char>(sequence[0]) & 0x1FU) << 6 | b(1);
  return (static_cast<unsigned char>(sequence[0]) & 0x0FU) << 12 | b(1) << 6 | b(2);
}

void write_stderr(std::string_view line) {
  std::lock_guard lock(stderr_lock());
  std::fflush(stderr);
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = sequence_at(text, at);
    if (length == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    at += length;
    // Sequences of four bytes are all past U+FFFF, none of them escaped.
    const unsigned character = length == 1   ? static_cast<unsigned char>(sequence[0])
                               : length < 4 ? character_of(sequence)
                                            : 0x10000;
    if (character == '\\') {
      out += "\\\\";
    } else if (character == '\n') {
      out += "\\n";
    } else if (character == '\r') {
      out += "\\r";
    } else if (character == '\t') {
      out += "\\t";
    } else if (character < 0x20 || character == 0x7F) {
      append_hex(out, "\\x", character, 2);
    } else if ((character >= 0x80 && character <= 0x9F) || character == 0x2028 || character == 0x2029) {
      append_hex(out, "\\u", character, 4);
    } else {
      out += sequence;
    }
  }
  return out;
}

void notice(std::string_view message) {
  const std::string text = escaped(message);
  write_stderr("Kestrelune: " + text + "\n");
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

void to_stderr(std::string_view line) { write_stderr(escaped(line) + "\n"); }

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
