// Random ids and the clocks every part reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ktl::ids {

// A random UUID version 4 (from getentropy), written as 32 lower-case hex
// digits without hyphens. Used for tokens, job ids and notice ids.
std::string new_id();

// True when the text is 32 lower-case hex digits.
bool is_id(std::string_view text);

// The bytes as lower-case hex digits, two a byte.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace ktl::ids

namespace ktl::clock {

// Wall clock in milliseconds since the Unix epoch (0 before 1970).
std::uint64_t now_ms();
// Monotonic clock.
std::chrono::steady_clock::time_point steady_now();

// Tests only: a clock whose values the test sets. Installing nullptr restores
// the system clocks.
struct Source {
  virtual ~Source() = default;
  virtual std::uint64_t now_ms() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
};
void set_source_for_tests(Source* source);

}  // namespace ktl::clock
