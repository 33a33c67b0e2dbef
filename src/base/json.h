// Strict JSON reading and byte-exact writing on nlohmann::json.
//
// Reading: one value per text, with only space, tab, carriage return and line
// feed around it (no byte-order mark, no NUL, nothing else after it); a key
// given twice in one object is refused (or, with a rule, only where the rule
// says: see RepeatRule); whole numbers are read as u32/u64 only when
// written without fraction or exponent and in range. Failures carry the
// reader's explanation ("missing field `token`", "invalid type: floating
// point `7.5`, expected u32").
//
// Writing: keys in insertion order (ordered_json), compact without spaces or
// a two-space pretty form without a final newline; invalid UTF-8 in a string
// is replaced, never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ktl::json {

using Value = nlohmann::ordered_json;

// Parses one JSON text strictly (see above), refusing a key given twice in
// any object.
Result<Value> parse(std::string_view text);

// One step from the top of a text down to an object: a key of an object, or
// a position in an array.
struct Step {
  bool in_array = false;
  std::size_t index = 0;  // in an array
  std::string_view key;   // in an object

  // A record read either as an object or as an array of its values names a
  // field by key or by position: true for either.
  bool is(std::string_view name, std::size_t position) const {
    return in_array ? index == position : key == name;
  }
};
using Where = std::span<const Step>;

// Asked when a key comes a second time in one object: `where` leads from the
// top to that object (empty for the top-level object). True refuses the text
// with "duplicate field `key`"; false keeps the last value. Readers pass one
// to refuse repeats only in the objects of their records, so that values
// under skipped keys and free-form maps are not looked into.
using RepeatRule = std::function<bool(Where where, std::string_view key)>;

Result<Value> parse(std::string_view text, const RepeatRule& refuse);

// Compact form: no spaces, no line breaks.
std::string compact(const Value& value);
// Two-space indented form, "key": value, no final newline.
std::string pretty(const Value& value);

// How the reader names a value in its explanations: "floating point `7.5`",
// "integer `-1`", "string \"7\"", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& value);

// Explanation texts, shared by every reader.
std::string invalid_type(const Value& value, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view given, std::initializer_list<std::string_view> allowed);

Result<std::string> read_string(const Value& value);
Result<bool> read_bool(const Value& value);
Result<std::uint64_t> read_u64(const Value& value);
Result<std::uint32_t> read_u32(const Value& value);
// Any JSON number as a 64-bit float.
Result<double> read_number(const Value& value);
Result<std::vector<std::string>> read_string_list(const Value& value);
// An object whose values are all strings, in the object's key order.
using StringMap = std::vector<std::pair<std::string, std::string>>;
Result<StringMap> read_string_map(const Value& value);

// A record given either as an object (keys by name, unknown keys ignored) or
// as an array of its values in key order. `keys` lists every key in order;
// an array must hold at least `min_items` and at most keys.size() values.
class Fields {
 public:
  static Result<Fields> open(const Value& value, std::string_view expected,
                             std::vector<std::string_view> keys, std::size_t min_items);

  // The value given for the key, or nullptr when it is absent.
  const Value* find(std::string_view key) const;
  // As find, but JSON null also counts as absent.
  const Value* find_non_null(std::string_view key) const;
  // The value given for the key; absent: "missing field `key`".
  Result<const Value*> require(std::string_view key) const;

 private:
  Fields(const Value* value, std::vector<std::string_view> keys)
      : value_(value), keys_(std::move(keys)) {}
  const Value* value_;
  std::vector<std::string_view> keys_;
};

}  // namespace ktl::json
