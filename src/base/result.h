// Results of operations that can fail in a way the user should hear about.
//
// A Failure carries one sentence of user-facing text. Broken internal
// invariants are not failures: they stop the program (see invariant_failed).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ktl {

struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const { return std::get<1>(v_); }
  const std::string& error() const { return failure().text; }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Failure& failure() const { return failure_; }
  const std::string& error() const { return failure_.text; }

 private:
  Failure failure_;
  bool ok_ = true;
};

// Stops the program: an internal expectation does not hold. The message names
// the expectation ("the Pravel origin is a valid URL").
[[noreturn]] void invariant_failed(std::string_view expectation);

inline void expect(bool condition, std::string_view expectation) {
  if (!condition) invariant_failed(expectation);
}

}  // namespace ktl
