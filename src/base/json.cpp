/*
 * Parses JSON text into a Value more strictly than the library alone. It refuses a byte-order
 * mark, NUL bytes and trailing text, and refuses repeated keys through StrictDom. StrictDom passes
 * each SAX event on to the library's DOM builder and keeps a stack of open objects and arrays, so
 * that a RepeatRule can be told where a repeat stands. Library errors are turned into plain
 * messages. The readers and Fields turn a Value into typed results, with the messages built by
 * invalid_type, missing_field and the rest; Fields reads an object by key or an array by position.
 */
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

namespace ktl::json {
namespace {

struct DuplicateKey {
  std::string key;
};

std::string number_text(double d) {
  // Shortest text that reads back to the same double.
  Value v = d;
  return v.dump();
}

// The library's DOM builder with a check for keys given twice. (The
// library's callback parser does the same job but scans every array for
// discarded values at each object's end, which is quadratic in the length of
// an array of objects.) Without a rule every repeat is refused; with one, the
// rule is asked where the object stands.
class StrictDom {
 public:
  // With exceptions allowed, the builder throws on a parse error, and parse_with catches it.
  StrictDom(Value& root, const RepeatRule* refuse) : dom_(root, /*allow_exceptions=*/true), refuse_(refuse) {}

  bool null() {
    element();
    return dom_.null();
  }
  bool boolean(bool b) {
    element();
    return dom_.boolean(b);
  }
  bool number_integer(Value::number_integer_t n) {
    element();
    return dom_.number_integer(n);
  }
  bool number_unsigned(Value::number_unsigned_t n) {
    element();
    return dom_.number_unsigned(n);
  }
  bool number_float(Value::number_float_t n, const std::string& s) {
    element();
    return dom_.number_float(n, s);
  }
  bool string(std::string& s) {
    element();
    return dom_.string(s);
  }
  bool binary(Value::binary_t& b) {
    element();
    return dom_.binary(b);
  }
  // The frame is pushed before the builder opens the object, so open still sees the parent's
  // pending key or next index.
  bool start_object(std::size_t n) {
    open(true);
    return dom_.start_object(n);
  }
  // The set's insert hands back the key already stored on a repeat. The set's nodes never move, so
  // f.key stays valid until the frame is popped.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    auto [at, fresh] = f.keys.insert(k);
    if (!fresh && refused(k)) throw DuplicateKey{k};
    f.key = &*at;
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    open(false);
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  // One open object or array.
  struct Frame {
    bool object = false;
    Step place;                    // where it stands in its parent
    std::set<std::string> keys;    // objects: keys seen so far
    const std::string* key = nullptr;  // objects: the key whose value comes next
    std::size_t next = 0;          // arrays: position of the next element
  };

  // A scalar value: counts as an element when it stands in an array.
  void element() {
    // Only positions in arrays are counted; a scalar under a key needs no bookkeeping.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().next;
  }

  void open(bool object) {
    Frame f;
    f.object = object;
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      if (parent.object) {
        f.place.key = *parent.key;  // points into the parent's key set, which outlives the child
      } else {
        f.place.in_array = true;
        // A nested container takes an index just as a scalar does: in [1, {}], the 1 moves next to
        // 1, the object gets index 1, and next becomes 2.
        f.place.index = parent.next++;
      }
    }
    frames_.push_back(std::move(f));
  }

  // The path skips the root, which has no place, and ends with the place of the object holding the
  // repeat. For {"a":[{"x":1,"x":2}]} the rule gets key a, then index 0.
  bool refused(std::string_view key) const {
    if (!refuse_) return true;
    std::vector<Step> where;
    where.reserve(frames_.size());
    for (std::size_t i = 1; i < frames_.size(); ++i) where.push_back(frames_[i].place);
    return (*refuse_)(Where(where), key);
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  const RepeatRule* refuse_;
  std::vector<Frame> frames_;
};

// The library skips a byte-order mark at the start and takes a NUL byte for
// the end of its input, so both would let text through that is not one JSON
// value with white space around it. Neither belongs anywhere in JSON text (a
// NUL inside a string must be escaped).
std::optional<std::string> foreign_bytes(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "parse error at line 1, column 1: a byte-order mark is not allowed";
  }
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, nul);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": a NUL byte is not allowed";
}

Result<Value> parse_with(std::string_view text, const RepeatRule* refuse) {
  if (auto foreign = foreign_bytes(text)) return fail(std::move(*foreign));
  try {
    Value result;
    StrictDom sax(result, refuse);
    // Strict parsing makes anything after the value an error, and comments are refused as well.
    Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, /*strict=*/true,
                     /*ignore_comments=*/false);
    return result;
  } catch (const DuplicateKey& d) {
    return fail(duplicate_field(d.key));
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    auto bracket = what.find("] ");
    // Dropping the bracketed library tag leaves messages shaped like those of foreign_bytes.
    if (bracket != std::string::npos) what.erase(0, bracket + 2);
    return fail(std::move(what));
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_with(text, nullptr); }

Result<Value> parse(std::string_view text, const RepeatRule& refuse) { return parse_with(text, &refuse); }

std::string compact(const Value& value) {
  // No indentation and no escaping of non-ASCII; bytes that are not valid UTF-8 are replaced
  // rather than making dump throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gives the wording used inside error messages, e.g. "invalid type: integer `5`, expected a
// string".
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + number_text(value.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + compact(value);
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Value& value, std::string_view expected) {
  std::string s = "invalid type: " + describe(value) + ", expected ";
  s.append(expected);
  return s;
}

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s.append(key).push_back('`');
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key).push_back('`');
  return s;
}

std::string unknown_variant(std::string_view given, std::initializer_list<std::string_view> allowed) {
  std::string s = "unknown variant `";
  s.append(given).append("`, expected ");
  if (allowed.size() == 1) {
    s.append("`").append(*allowed.begin()).append("`");
  } else {
    s.append("one of ");
    bool first = true;
    for (auto a : allowed) {
      if (!first) s.append(", ");
      first = false;
      s.append("`").append(a).append("`");
    }
  }
  return s;
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> read_u64(const Value& value) {
  // A negative integer is a wrong value, not a wrong type: -1 gives "invalid value: integer `-1`,
  // expected u64", and 1.5 gives "invalid type".
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail("invalid value: " + describe(value) + ", expected u64");
  }
  return fail(invalid_type(value, "u64"));
}

Result<std::uint32_t> read_u32(const Value& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // The library counts an unsigned number as an integer too, so only a signed value can be
    // negative. 4294967296 gives "invalid value", being above the u32 maximum.
    bool negative = value.is_number_integer() && !value.is_number_unsigned() &&
                    value.get<std::int64_t>() < 0;
    if (!negative) {
      auto u = value.get<std::uint64_t>();
      if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
    }
    return fail("invalid value: " + describe(value) + ", expected u32");
  }
  return fail(invalid_type(value, "u32"));
}

Result<double> read_number(const Value& value) {
  // Integers are accepted too, converted to double.
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<std::vector<std::string>> read_string_list(const Value& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<StringMap> read_string_map(const Value& value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  StringMap out;
  out.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return fail(invalid_type(it.value(), "a string"));
    // Pairs are kept in the order the object iterates them; a non-string value fails the whole
    // map.
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// An object is read by key; an array is read by position, where keys names the positions and the
// length must run from min_items to keys.size(). With three keys and min_items 2, an array of 4
// gives "invalid length 4, expected <expected> with 2 to 3 elements".
Result<Fields> Fields::open(const Value& value, std::string_view expected,
                            std::vector<std::string_view> keys, std::size_t min_items) {
  if (value.is_object()) return Fields(&value, std::move(keys));
  if (value.is_array()) {
    if (value.size() < min_items || value.size() > keys.size()) {
      std::string s = "invalid length " + std::to_string(value.size()) + ", expected ";
      s.append(expected).append(" with ");
      if (min_items == keys.size()) {
        s.append(std::to_string(keys.size()));
      } else {
        s.append(std::to_string(min_items)).append(" to ").append(std::to_string(keys.size()));
      }
      s.append(keys.size() == 1 ? " element" : " elements");
      return fail(std::move(s));
    }
    return Fields(&value, std::move(keys));
  }
  return fail(invalid_type(value, expected));
}

const Value* Fields::find(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  // A key whose position lies past the end of a shorter array is absent, just like a key not in
  // keys_.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

const Value* Fields::find_non_null(std::string_view key) const {
  const Value* v = find(key);
  // A null value is read as absent.
  return (v && !v->is_null()) ? v : nullptr;
}

Result<const Value*> Fields::require(std::string_view key) const {
  // A null that is present counts as given here; only absence fails.
  if (const Value* v = find(key)) return v;
  return fail(missing_field(key));
}

}  // namespace ktl::json
