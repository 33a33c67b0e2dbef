// The version rule, the release manifest and the once-a-day record.
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "update/downloaded.h"
#include "update/manifest.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;

// is_newer(offered, current) is a strict comparison of semantic versions. Build metadata does not
// count: 0.2.0+build2 is not newer than 0.2.0. A pre-release ranks below its release, so
// 0.2.0-rc.1 is older but 0.3.0-beta.1 is newer. A "v" prefix, two parts, empty text or a trailing
// hyphen is never newer.
TEST(UpdateVersionRule, OnlyAStrictlyNewerVersionIsOffered) {
  struct Case {
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.1", true},   {"0.3.0-beta.1", true}, {"1.0.0", true},       {"0.2.0", false},
      {"0.2.0+build2", false}, {"0.1.9", false},  {"0.2.0-rc.1", false}, {"0.0.1", false},
      {"v0.2.1", false},  {"0.2", false},        {"", false},           {"0.2.1-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::is_newer(c.offered, "0.2.0"), c.newer) << c.offered;
  // A release outranks its own pre-release.
  EXPECT_TRUE(update::is_newer("0.2.0", "0.2.0-rc.1"));
  // A current version that does not parse makes nothing newer.
  EXPECT_FALSE(update::is_newer("0.2.1", "not a version"));
}

TEST(UpdateManifest, ReadsTheReleaseForThisPlatform) {
  // The version comes from the top level, and the address, size and signature from the
  // linux-x86_64 entry. The darwin entry is passed over.
  auto r = update::parse_manifest(R"({"version":"0.2.1","notes":"x","pub_date":"2024-01-01T00:00:00Z",
    "platforms":{"darwin-x86_64":{"url":"https://e/mac","size":1,"signature":"s"},
                 "linux-x86_64":{"url":"https://download.example/k-0.2.1.tar.gz","size":31457280,"signature":"sig"}}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, "0.2.1");
  EXPECT_EQ(r->url, "https://download.example/k-0.2.1.tar.gz");
  EXPECT_EQ(r->size, 31457280u);
  EXPECT_EQ(r->signature, "sig");

  // The version is spliced in raw, so callers add the quotes. This lets a case give a value that
  // is not a string.
  auto manifest = [](const std::string& version, const std::string& platform) {
    return R"({"version":)" + version + R"(,"platforms":{"linux-x86_64":)" + platform + "}}";
  };
  const std::string good = R"({"url":"https://h/p","size":10,"signature":"s"})";
  struct Case {
    std::string text;
    const char* why;
  };
  // The address must be https, and the size a positive whole number no greater than 536870912 (512
  // × 1024 × 1024). The signature must be present and not empty.
  const Case bad[] = {
      {"", "not JSON"},
      {"[]", "not an object"},
      {R"({"platforms":{}})", "no version"},
      {manifest("\"0.2\"", good), "version not semantic"},
      {manifest("021", good), "version not a text"},
      {R"({"version":"0.2.1"})", "no platforms"},
      {R"({"version":"0.2.1","platforms":{"darwin-x86_64":{}}})", "no package for this platform"},
      {manifest("\"0.2.1\"", R"({"url":"http://h/p","size":10,"signature":"s"})"), "http"},
      {manifest("\"0.2.1\"", R"({"size":10,"signature":"s"})"), "no address"},
      {manifest("\"0.2.1\"", R"({"url":"https://h/p","signature":"s"})"), "no size"},
      {manifest("\"0.2.1\"", R"({"url":"https://h/p","size":0,"signature":"s"})"), "size 0"},
      {manifest("\"0.2.1\"", R"({"url":"https://h/p","size":-1,"signature":"s"})"), "negative size"},
      {manifest("\"0.2.1\"", R"({"url":"https://h/p","size":1.5,"signature":"s"})"), "fraction"},
      {manifest("\"0.2.1\"", R"({"url":"https://h/p","size":536870913,"signature":"s"})"), "above the ceiling"},
      {manifest("\"0.2.1\"", R"({"url":"https://h/p","size":10})"), "no signature"},
      {manifest("\"0.2.1\"", R"({"url":"https://h/p","size":10,"signature":""})"), "empty signature"},
  };
  for (const auto& c : bad) EXPECT_FALSE(update::parse_manifest(c.text).ok()) << c.why;
  // The ceiling itself is accepted; one byte more (536870913) is rejected above.
  EXPECT_TRUE(update::parse_manifest(manifest("\"0.2.1\"", R"({"url":"https://h/p","size":536870912,"signature":"s"})")).ok());
}

// downloaded_recently skips an offer only if the record names the same version byte for byte and
// now minus at_ms is under 24 hours. With now − 24 × 3,600,000 the gap is exactly a day, which is
// not under it, so the offer is not skipped. At the same instant the gap is 0, so it is skipped. A
// record time after now is not skipped.
TEST(UpdateDownloaded, TheOnceADayRule) {
  // One hour in milliseconds; record times are in milliseconds since the epoch.
  constexpr std::uint64_t hour = 3'600'000;
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::optional<update::Downloaded> record;
    const char* offered;
    bool skipped;
  };
  const Case cases[] = {
      {"the same version 23 h ago", update::Downloaded{"0.2.1", now - 23 * hour}, "0.2.1", true},
      {"the same version 25 h ago", update::Downloaded{"0.2.1", now - 25 * hour}, "0.2.1", false},
      {"exactly a day ago", update::Downloaded{"0.2.1", now - 24 * hour}, "0.2.1", false},
      {"a moment ago", update::Downloaded{"0.2.1", now}, "0.2.1", true},
      {"a record in the future", update::Downloaded{"0.2.1", now + hour}, "0.2.1", false},
      {"another version 1 h ago", update::Downloaded{"0.2.2", now - hour}, "0.2.1", false},
      {"not byte for byte", update::Downloaded{"0.2.1+b", now - hour}, "0.2.1", false},
      {"no record", std::nullopt, "0.2.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::downloaded_recently(c.record, c.offered, now), c.skipped) << c.name;
}

TEST(UpdateDownloaded, IsWrittenWholeAndReadInBothForms) {
  test::TempDir dir;
  EXPECT_FALSE(update::read_downloaded(dir.path()));
  // 1700000000123 needs more than 32 bits. Reading it back checks that at_ms keeps it whole.
  ASSERT_TRUE(update::write_downloaded(dir / "new", {"0.2.1", 1700000000123}).ok());  // makes the folder
  EXPECT_EQ(test::read_file(dir / "new" / "update-downloaded.json"), R"({"version":"0.2.1","atMs":1700000000123})");
  // The record is written to a ".partial" file first; none may be left once the write succeeds.
  EXPECT_FALSE(fs::exists(dir / "new" / "update-downloaded.json.partial"));
  auto read = update::read_downloaded(dir / "new");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "0.2.1");
  EXPECT_EQ(read->at_ms, 1700000000123u);

  struct Case {
    const char* text;
    bool record;
  };
  // A record is an object with both keys, in any order and with other keys ignored, or a
  // two-element array [version, atMs]. Wrong types, a negative or fractional time, a missing
  // element or a repeated key give no record.
  const Case cases[] = {
      {R"({"version":"0.2.1","atMs":5})", true},
      {R"({"atMs":5,"version":"0.2.1","other":true})", true},
      {R"(["0.2.1",5])", true},
      {R"({"version":"0.2.1"})", false},
      {R"({"atMs":5})", false},
      {R"({"version":1,"atMs":5})", false},
      {R"({"version":"0.2.1","atMs":-5})", false},
      {R"({"version":"0.2.1","atMs":5.5})", false},
      {R"(["0.2.1"])", false},
      {R"({"version":"0.2.1","atMs":5,"version":"0.2.2"})", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parse_downloaded(c.text).has_value(), c.record) << c.text;
}

TEST(UpdateDownloaded, AFailedWriteLeavesTheOldRecordWhole) {
  test::TempDir dir;
  ASSERT_TRUE(update::write_downloaded(dir.path(), {"0.2.1", 1}).ok());
  // A folder in the way of the partial file: the write fails before the
  // rename, and the record stays as it was.
  fs::create_directory(dir / "update-downloaded.json.partial");
  // The file inside keeps the folder from being empty. So the write cannot get past it by removing
  // an empty directory.
  test::write_file(dir / "update-downloaded.json.partial" / "x", "");
  EXPECT_FALSE(update::write_downloaded(dir.path(), {"0.2.2", 2}).ok());
  // The earlier record survives byte for byte.
  EXPECT_EQ(test::read_file(dir / "update-downloaded.json"), R"({"version":"0.2.1","atMs":1})");
}

}  // namespace
}  // namespace ktl
