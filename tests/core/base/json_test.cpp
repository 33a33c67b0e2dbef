/*
 * Tests the strict JSON reader and writer. parse refuses duplicate keys within one object (unless
 * a repeat rule keeps them), text after the value, a byte-order mark, NUL bytes and whitespace
 * other than JSON's four, and it keeps key order. The number, list, map and Fields readers give
 * error texts that the tests match exactly or by prefix. compact and pretty write bytes without
 * throwing, even on invalid UTF-8.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace ktl {
namespace {

struct ParseCase {
  std::string text;
  bool ok;
  // Matched as a substring of the error, not as the whole text.
  std::string error;  // a part of the explanation, when refused
};

TEST(JsonParse, StrictReaderTable) {
  const std::vector<ParseCase> cases = {
      {R"({"a":1})", true, ""},
      {" \n{\"a\":1}\t ", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {R"({"x":{"b":1,"b":1}})", false, "duplicate field `b`"},
      {R"([{"a":1},{"a":2}])", true, ""},          // the same key in two objects
      {R"({"a":{"a":1}})", true, ""},              // the same key at two depths
      {R"({"a":1} x)", false, "parse error"},
      {"", false, "parse error"},
      {R"({"a":1,})", false, "parse error"},
      {"{\"a\":\"\xff\"}", false, "invalid string"},
      {"// c\n{}", false, "parse error"},
      {"1e400", false, ""},
      // Only space, tab, carriage return and line feed around the value.
      {" \t\r\n{}\r\n\t ", true, ""},
      {"\xEF\xBB\xBF{\"a\":1}", false, "byte-order mark"},
      {" \xEF\xBB\xBF{}", false, "parse error"},
      {"\f{}", false, "parse error"},
      {"{}\v", false, "parse error"},
      {"{}\xC2\xA0", false, "parse error"},
      {std::string("{\"a\":1}\0", 8), false, "line 1, column 8: a NUL byte"},
      {std::string("{\"a\":1}\n\0{\"x\":", 14), false, "line 2, column 1: a NUL byte"},
      {std::string("\0{}", 3), false, "NUL"},
      {std::string("{\"a\":\"x\0\"}", 10), false, "NUL"},
      {"{\"a\":\"x\\u0000\"}", true, ""},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The text is compared only when the case expects refusal and parse actually refused, so an
    // unexpected success is reported once, by the check above.
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " → " << r.error();
    }
  }
}

TEST(JsonParse, RepeatRuleIsAskedWhereTheObjectStands) {
  struct Asked {
    std::string where;
    std::string key;
  };
  std::vector<Asked> asked;
  // Builds the path to the object holding the repeat: array steps as [index], object steps as
  // .key. Returning true refuses the repeat, and only the key "no" is refused.
  auto rule = [&asked](json::Where where, std::string_view key) {
    std::string w;
    for (const auto& step : where) {
      w += step.in_array ? "[" + std::to_string(step.index) + "]" : "." + std::string(step.key);
    }
    asked.push_back({w, std::string(key)});
    return key == "no";
  };
  // Repeats kept: last value wins, and the rule is asked once per repeat.
  auto kept = json::parse(R"({"a":1,"a":2,"l":[0,"s",null,[true],{"b":{"c":1,"c":3}},{"d":[{"e":1,"e":4}]}]})", rule);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ((*kept)["a"], 2);
  EXPECT_EQ((*kept)["l"][4]["b"]["c"], 3);
  ASSERT_EQ(asked.size(), 3u);
  // The repeat of "a" sits in the top-level object, whose path is empty.
  EXPECT_EQ(asked[0].where, "");
  EXPECT_EQ(asked[0].key, "a");
  EXPECT_EQ(asked[1].where, ".l[4].b");
  EXPECT_EQ(asked[1].key, "c");
  EXPECT_EQ(asked[2].where, ".l[5].d[0]");
  EXPECT_EQ(asked[2].key, "e");
  // A refused repeat fails the text; the rule is never asked about keys
  // given once.
  asked.clear();
  auto refused = json::parse(R"([{"x":1},{"no":1,"ok":2,"no":2}])", rule);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "duplicate field `no`");
  // "x" and "ok" each appear once and are never asked about. The one question is about "no", in
  // the array's second element, [1], and its refusal ends the parse.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].where, "[1]");
  // Step::is names a field of a record by key or by position.
  json::Step by_key{false, 0, "action"};
  json::Step by_place{true, 6, {}};
  EXPECT_TRUE(by_key.is("action", 6));
  EXPECT_TRUE(by_place.is("action", 6));
  EXPECT_FALSE(by_place.is("action", 5));
  EXPECT_FALSE(by_key.is("readMs", 6));
  // The rule does not lift the other checks.
  EXPECT_FALSE(json::parse(std::string("{}\0", 3), rule).ok());
  EXPECT_FALSE(json::parse("\xEF\xBB\xBF{}", rule).ok());
}

TEST(JsonParse, KeepsKeyOrder) {
  auto r = json::parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r.ok());
  // Keys are written in parse order, not sorted.
  EXPECT_EQ(json::compact(*r), R"({"z":1,"a":2,"m":3})");
}

struct NumberCase {
  std::string text;
  bool u32_ok;
  bool u64_ok;
  std::string explanation;  // for u32
};

TEST(JsonNumbers, WholeNumbersOnlyAndInRange) {
  // -0 counts as a whole zero, and 1e0 is reported as the floating point 1.0. One past the u64
  // maximum parses only as floating point, so both readers refuse it.
  const std::vector<NumberCase> cases = {
      {"1", true, true, ""},
      {"0", true, true, ""},
      {"-0", true, true, ""},
      {"1.0", false, false, "invalid type: floating point `1.0`, expected u32"},
      {"1e0", false, false, "invalid type: floating point `1.0`, expected u32"},
      {"7.5", false, false, "invalid type: floating point `7.5`, expected u32"},
      {"-1", false, false, "invalid value: integer `-1`, expected u32"},
      {"4294967295", true, true, ""},
      {"4294967296", false, true, "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", false, true, "invalid value: integer `18446744073709551615`, expected u32"},
      {"18446744073709551616", false, false, "invalid type: floating point"},
      {"\"7\"", false, false, "invalid type: string \"7\", expected u32"},
      {"null", false, false, "invalid type: null, expected u32"},
      {"true", false, false, "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto a = json::read_u32(*v);
    auto b = json::read_u64(*v);
    EXPECT_EQ(a.ok(), c.u32_ok) << c.text;
    EXPECT_EQ(b.ok(), c.u64_ok) << c.text;
    if (!a.ok()) {
      // rfind from position 0 returning 0 means the error begins with the expected explanation.
      EXPECT_EQ(a.error().rfind(c.explanation, 0), 0u) << c.text << " → " << a.error();
    }
  }
  EXPECT_EQ(*json::read_u64(*json::parse("18446744073709551615")), 18446744073709551615ull);
  // read_number accepts exponent forms that the whole-number readers refuse.
  EXPECT_EQ(*json::read_number(*json::parse("1e1")), 10.0);
}

TEST(JsonFields, ObjectOrArrayInKeyOrder) {
  // Keys give the array positions in order. The minimum of 2 makes token and target required and
  // leaves keep optional.
  const std::vector<std::string_view> keys = {"token", "target", "keep"};
  struct Case {
    std::string text;
    std::string error;  // empty: opens
  };
  // An object may carry unknown keys ("other"). An array must hold 2 to 3 elements, and any other
  // type is refused with the struct's name.
  const std::vector<Case> cases = {
      {R"({"token":"t","target":{},"other":1})", ""},
      {R"(["t",{}])", ""},
      {R"(["t",{},true])", ""},
      {R"(["t"])", "invalid length 1, expected struct JobRequest with 2 to 3 elements"},
      {R"(["t",{},true,4])", "invalid length 4, expected struct JobRequest with 2 to 3 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct JobRequest"},
      {"null", "invalid type: null, expected struct JobRequest"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto f = json::Fields::open(*v, "struct JobRequest", keys, 2);
    if (c.error.empty()) {
      ASSERT_TRUE(f.ok()) << c.text << " → " << f.error();
      EXPECT_EQ(*(*f->require("token")), "t");
    } else {
      ASSERT_FALSE(f.ok()) << c.text;
      EXPECT_EQ(f.error(), c.error);
    }
  }
  auto v = json::parse(R"({"token":"t","keep":null})");
  auto f = json::Fields::open(*v, "struct JobRequest", keys, 2);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->require("target").error(), "missing field `target`");
  EXPECT_NE(f->find("keep"), nullptr);
  // find returns the entry even when its value is null, while find_non_null treats null as absent.
  EXPECT_EQ(f->find_non_null("keep"), nullptr);
  auto a = json::parse(R"(["t",{}])");
  auto fa = json::Fields::open(*a, "struct JobRequest", keys, 2);
  // A two-element array has no third position, so keep is absent.
  EXPECT_EQ(fa->find("keep"), nullptr);
}

TEST(JsonReaders, ListsMapsAndVariants) {
  EXPECT_EQ(json::read_string_list(*json::parse(R"(["a","b"])")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::read_string_list(*json::parse(R"(["a",1])")).error(), "invalid type: integer `1`, expected a string");
  auto m = json::read_string_map(*json::parse(R"({"b":"1","a":"2"})"));
  ASSERT_TRUE(m.ok());
  // The map keeps document order, so "b" comes first.
  EXPECT_EQ(m->front().first, "b");
  EXPECT_FALSE(json::read_string_map(*json::parse("null")).ok());
  // A single choice reads "expected `files`", while several read "expected one of" with a
  // comma-separated list.
  EXPECT_EQ(json::unknown_variant("x", {"files", "folder"}), "unknown variant `x`, expected one of `files`, `folder`");
  EXPECT_EQ(json::unknown_variant("x", {"files"}), "unknown variant `x`, expected `files`");
}

TEST(JsonWrite, CompactAndPrettyBytes) {
  json::Value v = {{"b", 1}, {"a", json::Value::array()}, {"o", json::Value::object()}, {"s", "é\"\n"}, {"f", 0.5}};
  // The quote and newline are escaped, é stays raw UTF-8, and 0.5 is written as it is.
  EXPECT_EQ(json::compact(v), "{\"b\":1,\"a\":[],\"o\":{},\"s\":\"é\\\"\\n\",\"f\":0.5}");
  EXPECT_EQ(json::pretty(v), "{\n  \"b\": 1,\n  \"a\": [],\n  \"o\": {},\n  \"s\": \"é\\\"\\n\",\n  \"f\": 0.5\n}");
  // pretty indents two spaces per level and keeps empty containers on one line.
  json::Value nested = {{"files", json::Value::array({json::Value{{"k", true}}})}};
  EXPECT_EQ(json::pretty(nested), "{\n  \"files\": [\n    {\n      \"k\": true\n    }\n  ]\n}");
}

TEST(JsonWrite, InvalidUtf8NeverThrows) {
  json::Value v = {{"path", std::string("/tmp/\xff\xfe.mp4")}};
  std::string out;
  EXPECT_NO_THROW(out = json::compact(v));
  // Each invalid byte is replaced by the Unicode replacement character, so two bad bytes give two
  // replacements.
  EXPECT_EQ(out, "{\"path\":\"/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.mp4\"}");
  EXPECT_NO_THROW(json::pretty(v));
}

}  // namespace
}  // namespace ktl
