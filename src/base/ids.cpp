/*
 * Makes random ids from getentropy bytes, writes bytes as hex through libsodium, and checks id
 * text. The wall and monotonic clocks read the system unless a test Source is installed in the
 * shared atomic pointer, which both clocks then ask instead.
 */
#include "base/ids.h"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "base/result.h"

namespace ktl::ids {

std::string new_id() {
  std::array<unsigned char, 16> b{};
  // An id is made only from bytes that getentropy filled; a failure goes to expect instead of
  // returning.
  expect(::getentropy(b.data(), b.size()) == 0, "the system gives random bytes");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hex(b);
}

std::string hex(std::span<const unsigned char> bytes) {
  // sodium_bin2hex writes a closing NUL, so the buffer has room for it and pop_back drops it: 16
  // bytes need 33 chars, leaving 32.
  std::string s(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), bytes.data(), bytes.size());
  s.pop_back();
  return s;
}

bool is_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ktl::ids

namespace ktl::clock {
namespace {
std::atomic<Source*> g_source{nullptr};
}

std::uint64_t now_ms() {
  if (Source* s = g_source.load()) return s->now_ms();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::steady_clock::time_point steady_now() {
  if (Source* s = g_source.load()) return s->steady_now();
  return std::chrono::steady_clock::now();
}

void set_source_for_tests(Source* source) { g_source.store(source); }

}  // namespace ktl::clock
