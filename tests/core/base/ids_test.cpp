/*
 * Checks the id helpers: new_id gives distinct version-four UUIDs written as 32 lowercase hex
 * digits with no hyphens, is_id accepts only that form, hex spells each byte as two digits, and
 * the clock's source can be swapped for a fixed one.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace ktl {
namespace {

TEST(Ids, AreVersionFourUuidsAsThirtyTwoLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = ids::new_id();
    ASSERT_TRUE(ids::is_id(id)) << id;
    // With no hyphens, index 12 is the thirteenth digit, the version nibble; index 16 carries the
    // variant, which allows only 8, 9, a or b.
    EXPECT_EQ(id[12], '4');                           // version nibble
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);  // variant
    // insert returns false for a repeat, so any duplicate among the thousand ids fails.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Ids, IsIdRejectsOtherForms) {
  for (std::string_view s : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                             "0123456789abcdef0123456789abcdef0", "../x", "0123456789abcdef-123456789abcdef"}) {
    EXPECT_FALSE(ids::is_id(s)) << s;
  }
}

TEST(Ids, HexIsTwoLowerCaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(ids::hex(bytes), "000fa5ff10");
  EXPECT_EQ(ids::hex(std::span<const unsigned char>()), "");
}

struct FixedClock : clock::Source {
  std::uint64_t ms = 42;
  std::chrono::steady_clock::time_point t{};
  std::uint64_t now_ms() override { return ms; }
  std::chrono::steady_clock::time_point steady_now() override { return t; }
};

TEST(Clock, CanBeReplacedInTests) {
  FixedClock fixed;
  clock::set_source_for_tests(&fixed);
  EXPECT_EQ(clock::now_ms(), 42u);
  // nullptr puts the real clock back, which reads far above the fixed 42.
  clock::set_source_for_tests(nullptr);
  EXPECT_GT(clock::now_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace ktl
