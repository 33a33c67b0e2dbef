/*
 * Tests the settings module: the JSON writer is compared byte for byte with checked-in fixtures,
 * the reader is driven through a table of accepted and refused texts, and the Store is tested on
 * real folders. Store.get reads the file and falls back to defaults; a file that does not parse is
 * moved aside under a numbered unreadable name. A set checks the limit first, then writes through
 * a .partial temporary file, and any failure leaves the earlier bytes in place. Folders,
 * directories, named pipes and blocked temporary paths stand in for the ways the disk can fail.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace std::string_view_literals;
using settings::Settings;

// Golden bytes are read from the source tree, so the writer is compared with the checked-in
// fixture files.
std::string fixture(std::string_view name) {
  return test::read_file(test::source_dir() / "tests/fixtures/settings" / name);
}

TEST(SettingsFile, WritesTheGoldenBytes) {
  EXPECT_EQ(settings::to_json_text(Settings{}), fixture("default.json"));
  // Settings fields go in the order notifyWhenHidden, autoClean, workingLimitGb, as the reader
  // table shows.
  EXPECT_EQ(settings::to_json_text(Settings{false, false, 500}), fixture("full.json"));
  // Reading the full fixture back gives the same values it was written from.
  EXPECT_EQ(*settings::parse(fixture("full.json")), (Settings{false, false, 500}));
}

// parses says whether parse accepts the text; expected is what Store.get gives for it as a file.
struct ReadCase {
  std::string_view text;
  Settings expected;
  bool parses;
};

TEST(SettingsFile, ReaderTable) {
  const Settings d{};
  // An out-of-range limit (4, 501, 0, 4294967295) still parses, but that field alone falls back to
  // 50 while the other fields are kept. Arrays are read by position, with at most three entries.
  // Any non-integer spelling such as 12.0 or 1.2e1, a negative number, or 4294967296 (one above
  // what 32 unsigned bits hold) fails the whole parse, as do wrong types, null, a top level that
  // is not an object or array, trailing data, truncation and empty text.
  const ReadCase cases[] = {
      {R"({"workingLimitGb": 4})", {true, true, 50}, true},
      {R"({"workingLimitGb": 501, "autoClean": false})", {true, false, 50}, true},
      {R"({"workingLimitGb": 5})", {true, true, 5}, true},
      {R"({"workingLimitGb": 500})", {true, true, 500}, true},
      {R"({"workingLimitGb": 0})", {true, true, 50}, true},
      {R"({"workingLimitGb": 4294967295})", {true, true, 50}, true},
      {R"({"autoClean": false, "theme": [1, 2]})", {true, false, 50}, true},
      {R"( {"notifyWhenHidden": false} )", {false, true, 50}, true},
      {"[false]", {false, true, 50}, true},
      {"[]", d, true},
      {"{}", d, true},
      {"[true, false, 12]", {true, false, 12}, true},
      // Other keys are skipped whatever they hold; only a known key twice is
      // an error.
      {R"({"notifyWhenHidden":false,"theme":{"a":1,"a":2},"workingLimitGb":20})", {false, true, 20}, true},
      {R"({"theme":1,"autoClean":false,"theme":2})", {true, false, 50}, true},
      {R"({"theme":[{"a":1,"a":2}],"workingLimitGb":20})", {true, true, 20}, true},
      {R"({"workingLimitGb":20,"workingLimitGb":20})", d, false},
      {R"({"notifyWhenHidden":true,"notifyWhenHidden":false})", d, false},
      {" \t\r\n{\"autoClean\": false}\r\n\t ", {true, false, 50}, true},
      // Anything wrong gives all three defaults.
      {R"({"workingLimitGb": 12.0, "autoClean": false})", d, false},
      {R"({"workingLimitGb": 1.2e1})", d, false},
      {R"({"workingLimitGb": -1, "autoClean": false})", d, false},
      {R"({"workingLimitGb": 4294967296, "autoClean": false})", d, false},
      {R"({"autoClean": "no", "workingLimitGb": 12})", d, false},
      {R"({"autoClean": null, "workingLimitGb": 12})", d, false},
      {R"({"autoClean": false, "autoClean": false})", d, false},
      {"[false, false, 12, 1]", d, false},
      {"[null]", d, false},
      {"true", d, false},
      {"\"settings\"", d, false},
      {R"({"autoClean": false} {})", d, false},
      {R"({"autoClean": false)", d, false},
      {"", d, false},
      // Nothing but white space around the value: no byte-order mark, no NUL.
      {"\xEF\xBB\xBF{\"autoClean\":false}", d, false},
      {"{\"autoClean\":false}\0"sv, d, false},
      {"{\"autoClean\":false}\0{\"x\":"sv, d, false},
      {"{\"autoClean\":false}\f", d, false},
  };
  test::StderrCapture log;  // set-aside lines
  for (const auto& c : cases) {
    auto parsed = settings::parse(c.text);
    EXPECT_EQ(parsed.ok(), c.parses) << c.text;
    // A fresh folder per case keeps earlier set-aside copies from shifting the numbered name this
    // case gets.
    test::TempDir dir;
    test::write_file(dir / "settings.json", c.text);
    settings::Store store(dir.path());
    EXPECT_EQ(store.get(), c.expected) << c.text;
    // A file that parses stays as it is; one that does not is set aside.
    EXPECT_EQ(fs::exists(dir / "settings.json"), c.parses) << c.text;
    EXPECT_EQ(fs::exists(dir / "settings.json.unreadable"), !c.parses) << c.text;
  }
}

TEST(SettingsStore, MissingFileGivesDefaultsAndReadingNeverWrites) {
  test::TempDir dir;
  // The data folder does not exist yet; get gives the defaults in field order and creates nothing.
  settings::Store store(dir / "data");
  EXPECT_EQ(json::compact(settings::invoke_settings_get(store)),
            R"({"notifyWhenHidden":true,"autoClean":true,"workingLimitGb":50})");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(SettingsStore, UnparsableFileIsSetAsideNeverReplacingAnEarlierCopy) {
  test::TempDir dir;
  settings::Store store(dir.path());
  test::write_file(dir / "settings.json", "{first");
  test::StderrCapture log;
  EXPECT_EQ(store.get(), Settings{});
  test::write_file(dir / "settings.json", "{second");
  // The second unparsable file gets the suffix .2, so the first copy set aside is not overwritten.
  EXPECT_EQ(store.get(), Settings{});
  EXPECT_NE(log.text().find("settings.json does not parse"), std::string::npos);
  EXPECT_EQ(test::read_file(dir / "settings.json.unreadable"), "{first");
  EXPECT_EQ(test::read_file(dir / "settings.json.unreadable.2"), "{second");
}

// An empty optional leaves that field as stored; the limit is a double because any JSON number can
// arrive.
struct SetCase {
  std::optional<bool> notify;
  std::optional<bool> clean;
  std::optional<double> limit;
  std::string reply;  // compact JSON, or the failure text
  bool ok;
};

TEST(SettingsStore, SetTable) {
  const std::string stored = R"({"notifyWhenHidden":false,"autoClean":true,"workingLimitGb":20})";
  const std::string limit_failure(settings::kLimitFailure);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Only whole numbers from 5 to 500 are accepted. 12.5, 4, 501, -1, 1000, NaN, infinity and
  // 4.999999999 all give kLimitFailure. The NaN case also sets both flags, yet the whole set is
  // refused and the file keeps its old bytes. An empty set returns the stored values.
  const SetCase cases[] = {
      {{}, {}, 12.0, R"({"notifyWhenHidden":false,"autoClean":true,"workingLimitGb":12})", true},
      {{}, {}, 5.0, R"({"notifyWhenHidden":false,"autoClean":true,"workingLimitGb":5})", true},
      {{}, {}, 500.0, R"({"notifyWhenHidden":false,"autoClean":true,"workingLimitGb":500})", true},
      {true, false, {}, R"({"notifyWhenHidden":true,"autoClean":false,"workingLimitGb":20})", true},
      {{}, {}, {}, stored, true},
      {{}, {}, 12.5, limit_failure, false},
      {{}, {}, 4.0, limit_failure, false},
      {{}, {}, 501.0, limit_failure, false},
      {{}, {}, -1.0, limit_failure, false},
      {{}, {}, 1e3, limit_failure, false},
      {true, true, nan, limit_failure, false},
      {{}, {}, inf, limit_failure, false},
      {{}, {}, 4.999999999, limit_failure, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The starting file is the writer's own text for the stored values, so a refused set must
    // leave exactly those bytes.
    const std::string before = settings::to_json_text(*settings::parse(stored));
    test::write_file(dir / "settings.json", before);
    settings::Store store(dir.path());
    auto r = settings::invoke_settings_set(store, c.notify, c.clean, c.limit);
    ASSERT_EQ(r.ok(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(json::compact(*r), c.reply);
      EXPECT_EQ(json::compact(settings::invoke_settings_get(store)), c.reply);
      // After a successful set, the file holds the writer's text for the returned values.
      EXPECT_EQ(test::read_file(dir / "settings.json"), settings::to_json_text(*settings::parse(c.reply)));
    } else {
      EXPECT_EQ(r.error(), c.reply);
      EXPECT_EQ(test::read_file(dir / "settings.json"), before);
    }
    // No temporary file is left behind, whether the set succeeded or failed.
    EXPECT_FALSE(fs::exists(dir / "settings.json.partial"));
  }
}

TEST(SettingsStore, EmptySetCreatesTheFileAndKeepsWhatGetReturned) {
  test::TempDir dir;
  // Both nested folders are missing; the empty set must create them and write the default fixture
  // bytes.
  settings::Store store(dir / "a" / "b");
  ASSERT_TRUE(settings::settings_set(store, {}, {}, {}).ok());
  EXPECT_EQ(test::read_file(dir / "a/b/settings.json"), fixture("default.json"));

  // A stored limit of 4 reads as 50, and that is what a later set keeps.
  test::write_file(dir / "a/b/settings.json", R"({"workingLimitGb": 4})");
  auto r = settings::settings_set(store, {}, false, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Settings{true, false, 50}));
  EXPECT_EQ(test::read_file(dir / "a/b/settings.json"), settings::to_json_text(Settings{true, false, 50}));
}

TEST(SettingsStore, FailedWriteIsRefusedAndKeepsTheOldBytes) {
  test::TempDir dir;
  settings::Store store(dir.path());
  ASSERT_TRUE(settings::settings_set(store, false, {}, 30.0).ok());
  const std::string before = test::read_file(dir / "settings.json");
  // A folder where the temporary file must go makes the write fail (even for
  // root, who may write anywhere).
  fs::create_directory(dir / "settings.json.partial");
  test::StderrCapture log;
  auto r = settings::settings_set(store, true, true, 40.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Kestrelune couldn’t save your settings.");
  EXPECT_NE(log.text().find("Settings were not saved"), std::string::npos);
  EXPECT_EQ(test::read_file(dir / "settings.json"), before);
  // get still gives the values of the earlier successful set; autoClean is true because that set
  // left it at its default.
  EXPECT_EQ(store.get(), (Settings{false, true, 30}));
}

TEST(SettingsStore, FailedFolderIsRefused) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // The parent path is a regular file, so the data folder cannot be made and the set fails with
  // kSaveFailure.
  settings::Store store(dir / "file" / "data");
  test::StderrCapture log;
  auto r = settings::settings_set(store, false, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), settings::kSaveFailure);
  EXPECT_EQ(store.get(), Settings{});
}

TEST(SettingsStore, FileThatCannotBeReadIsLeftAlone) {
  test::TempDir dir;
  // A directory in place of the file: get gives the defaults without moving it aside, and a set
  // cannot replace it.
  fs::create_directory(dir / "settings.json");
  test::write_file(dir / "settings.json/inside", "keep");
  settings::Store store(dir.path());
  test::StderrCapture log;
  EXPECT_EQ(store.get(), Settings{});
  auto r = settings::settings_set(store, false, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), settings::kSaveFailure);
  // The limit check still comes first.
  EXPECT_EQ(settings::settings_set(store, false, {}, 4.0).error(), settings::kLimitFailure);
  EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
  EXPECT_EQ(test::read_file(dir / "settings.json/inside"), "keep");
  EXPECT_FALSE(fs::exists(dir / "settings.json.unreadable"));
}

// A named pipe in place of the file gives the defaults at once (the lock is
// not held waiting for a writer) and a set refuses to replace it.
TEST(SettingsStore, ANamedPipeGivesTheDefaultsAtOnceAndIsLeftAlone) {
  test::TempDir dir;
  test::Fifo fifo(dir / "settings.json");
  settings::Store store(dir.path());
  test::StderrCapture log;
  // got starts from non-default values, so the check below shows that get really assigned the
  // defaults.
  Settings got{false, false, 7};
  ASSERT_TRUE(test::ends_in_time([&] { got = store.get(); }, fifo));
  EXPECT_EQ(got, Settings{});
  // Result needs a value before assignment; this placeholder text differs from kSaveFailure, so
  // the later check proves the set call ran.
  Result<Settings> set = fail("not run");
  ASSERT_TRUE(test::ends_in_time([&] { set = settings::settings_set(store, false, {}, {}); }, fifo));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), settings::kSaveFailure);
  // Later calls are not held up behind the first.
  ASSERT_TRUE(test::ends_in_time([&] { got = store.get(); }, fifo));
  // The pipe is neither replaced nor moved, and no temporary file remains.
  EXPECT_TRUE(fifo.still_a_fifo());
  EXPECT_FALSE(fs::exists(dir / "settings.json.unreadable"));
  EXPECT_FALSE(fs::exists(dir / "settings.json.partial"));
}

}  // namespace
}  // namespace ktl
