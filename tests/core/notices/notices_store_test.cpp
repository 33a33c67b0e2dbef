/*
 * Tests Store, the in-memory form of notices.json, on its own. It checks that writing gives the
 * exact bytes of the golden fixtures and that parsing them gives the same store back. A table
 * fixes which texts parse, in both the object and the array form. The remaining tests cover
 * pruning, and reading a file that is missing, doesn't parse, is a directory or is a named pipe.
 * They also cover leaving out pending paths that aren't valid UTF-8.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "notices/notices.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using notices::Action;
using notices::Notice;
using notices::NoticeKind;
using notices::Store;

// Reads a golden file from the source tree's tests/fixtures/notices folder.
std::string fixture(std::string_view name) {
  return test::read_file(test::source_dir() / "tests/fixtures/notices" / name);
}

// Holds one notice of each kind, in newest-first order (300, 200, 100). Together they cover
// quotes, a backslash, a control character, non-ASCII text and unsorted data keys. Clean-up memory
// holds the extremes 0 and UINT64_MAX. One pending entry is empty, and the other holds paths with
// non-ASCII characters.
Store full_store() {
  Store s;
  Notice a;
  a.id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
  a.kind = NoticeKind::pravel;
  a.title = "Café ☕ \"quoted\"";
  a.body = "back\\slash \x01 end";
  a.created_ms = 1700000000300;
  a.read_ms = 1700000000400;
  a.action = Action{"Open", "open_thing-2", {{"zeta", ""}, {"é", "accent"}, {"Alpha", "1"}}};
  a.resolve_key = "build:42.done";
  Notice b;
  b.id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
  b.kind = NoticeKind::prepared;
  b.title = "2 files prepared";
  b.body = "Saved in Kestrelune › Prepared.";
  b.created_ms = 1700000000200;
  b.action = Action{"Upload to Media library", "uploadPrepared", {{"jobIds", "j1,j2"}}};
  Notice c;
  c.id = "ccccccccccccccccccccccccccccccc3";
  c.kind = NoticeKind::clean_up;
  c.title = "Kestrelune files use 20.0 GB on this computer";
  c.body = "";
  c.created_ms = 1700000000100;
  c.action = Action{"Clean up", "openCleanUp", {}};
  s.notices = {a, b, c};
  s.clean_up = {1700000000100, 0, UINT64_MAX};
  s.pending["ccccccccccccccccccccccccccccccc3"] = {};
  s.pending["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2"] = {
      "/home/u/Videos/Kestrelune/Prepared/a.mp4",
      "/home/u/.local/share/com.kestrelune.desktop/working/j2/b ☕.mp4"};
  return s;
}

// Writing must give the fixture bytes exactly, and parsing the fixtures must give the stores back,
// for both the empty and the full store.
TEST(NoticesFile, WritesTheGoldenBytes) {
  EXPECT_EQ(Store{}.to_json_text(), fixture("empty.json"));
  EXPECT_EQ(full_store().to_json_text(), fixture("full.json"));
  EXPECT_EQ(*Store::parse(fixture("full.json")), full_store());
  EXPECT_EQ(*Store::parse(fixture("empty.json")), Store{});
}

// write creates the missing nested folders and leaves no .partial file behind. A store read back
// from there is marked replaceable.
TEST(NoticesFile, WriteAndReadThroughTheFolder) {
  test::TempDir dir;
  ASSERT_TRUE(Store::write(dir / "new" / "folder", full_store()).ok());
  EXPECT_EQ(test::read_file(dir / "new/folder/notices.json"), fixture("full.json"));
  EXPECT_FALSE(fs::exists(dir / "new/folder/notices.json.partial"));
  auto loaded = Store::read(dir / "new" / "folder");
  EXPECT_TRUE(loaded.replaceable);
  EXPECT_EQ(loaded.store, full_store());
}

// A minimal notice with the five required fields: id, kind, title, body and createdMs.
const std::string kNotice =
    R"({"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5})";

struct ReadCase {
  std::string text;
  bool parses;
};

// Only space, tab, CR and LF may surround the value, so a BOM, a NUL or a form feed is refused.
// Kinds are "pravel", "prepared" or "cleanUp", or a one-key object with a null value. Numbers must
// be non-negative integers without a fraction, even .0, and fit in 64 bits: 18446744073709551615
// parses but the next number doesn't. The array form is [notices, cleanUp, pending]. A notice
// array has 5 to 8 values, an action array 2 or 3, and cleanUp exactly 3.
TEST(NoticesFile, ReaderTable) {
  const ReadCase cases[] = {
      {"  {}  \n", true},
      {"[]", true},
      {R"({"notices":[)" + kNotice + "]}", true},
      // Syntax, trailing text, wrong top-level types.
      {"", false},
      {"{", false},
      {"{} {}", false},
      {"{}x", false},
      // Only space, tab, carriage return and line feed around the value.
      {" \t\r\n{}\r\n\t ", true},
      {"\xEF\xBB\xBF{}", false},
      {"\xEF\xBB\xBF" R"({"notices":[)" + kNotice + "]}", false},
      {R"({"notices":[)" + kNotice + "]}" + std::string(1, '\0'), false},
      {R"({"notices":[)" + kNotice + "]}" + std::string("\0{\"x\":", 6), false},
      {"{}\f", false},
      {"null", false},
      {"\"notices\"", false},
      {R"({"notices":null})", false},
      {R"({"notices":{}})", false},
      {R"({"pending":[]})", false},
      {R"({"cleanUp":null})", false},
      // Required keys and their types.
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","createdMs":5}]})", false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B"}]})", false},
      {R"({"notices":[{"id":1,"kind":"pravel","title":"T","body":"B","createdMs":5}]})", false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":null,"createdMs":5}]})", false},
      // Kinds.
      {R"({"notices":[{"id":"n1","kind":"other","title":"T","body":"B","createdMs":5}]})", false},
      {R"({"notices":[{"id":"n1","kind":"CleanUp","title":"T","body":"B","createdMs":5}]})", false},
      {R"({"notices":[{"id":"n1","kind":{"prepared":null},"title":"T","body":"B","createdMs":5}]})", true},
      {R"({"notices":[{"id":"n1","kind":{"prepared":1},"title":"T","body":"B","createdMs":5}]})", false},
      {R"({"notices":[{"id":"n1","kind":{"prepared":null,"pravel":null},"title":"T","body":"B","createdMs":5}]})",
       false},
      // Numbers.
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":-1}]})", false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":1.5}]})", false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5.0}]})", false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":18446744073709551616}]})",
       false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":18446744073709551615}]})",
       true},
      {R"({"cleanUp":{"lastRaisedMs":-5,"snoozedUntilMs":null,"snoozedAtBytes":null}})", false},
      {R"({"cleanUp":{"lastRaisedMs":1,"snoozedUntilMs":null}})", false},
      // Optional fields.
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"readMs":null,"action":null,"resolveKey":null}]})",
       true},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L","name":"n","data":null}}]})",
       false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L","name":"n","data":{"k":1}}}]})",
       false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L"}}]})",
       false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"resolveKey":7}]})", false},
      {R"({"pending":{"n1":["a",2]}})", false},
      {R"({"pending":{"n1":"a"}})", false},
      // Repeated keys: refused in records, last value elsewhere.
      {R"({"notices":[],"notices":[]})", false},
      {R"({"notices":[{"id":"n1","id":"n2","kind":"pravel","title":"T","body":"B","createdMs":5}]})", false},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L","label":"M","name":"n"}}]})",
       false},
      {R"({"cleanUp":{"lastRaisedMs":1,"lastRaisedMs":2,"snoozedUntilMs":null,"snoozedAtBytes":null}})", false},
      {R"({"pending":{"n1":["a"],"n1":["b"]}})", true},
      {R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L","name":"n","data":{"k":"1","k":"2"}}}]})",
       true},
      {R"({"mine":{"x":1,"x":2}})", true},
      // The same in the array forms: the action is the seventh value of a
      // notice, the kind the second; an object in another place is no record.
      {R"({"notices":[["n1","pravel","T","B",1,null,{"label":"L","label":"M","name":"n"}]]})", false},
      {R"([[["n1","pravel","T","B",1,null,{"label":"L","name":"n","name":"m"}]]])", false},
      {R"({"notices":[["n1",{"pravel":null,"pravel":null},"T","B",1]]})", false},
      {R"({"notices":[["n1","pravel","T","B",1,null,["L","n",{"k":"1","k":"2"}]]]})", true},
      {R"({"notices":[["n1","pravel","T","B",1,null,{"label":"L","name":"n","data":{"k":"1","k":"2"}}]]})", true},
      {R"([[],{"lastRaisedMs":1,"lastRaisedMs":2,"snoozedUntilMs":null,"snoozedAtBytes":null}])", false},
      {R"([[],[null,null,null],{"n1":["a"],"n1":["b"]}])", true},
      // Unknown keys at every level.
      {R"({"v":2,"notices":[{"id":"n1","extra":[1],"kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L","name":"n","more":{}}}],"cleanUp":{"lastRaisedMs":null,"snoozedUntilMs":null,"snoozedAtBytes":null,"x":true}})",
       true},
      // Array forms.
      {R"([[["n1","cleanUp","T","B",5]],[1,2,3],{"n1":["p"]}])", true},
      {R"([[["n1","pravel","T","B",5,7,["L","n",{"k":"v"}],"key"]]])", true},
      {R"([[["n1","pravel","T","B",5,null,["L","n"]]]])", true},
      {R"([[["n1","pravel","T","B"]]])", false},
      {R"([[["n1","pravel","T","B",5,null,null,null,null]]])", false},
      {R"([[["n1","pravel","T","B",5,null,["L"]]]])", false},
      {R"([[],[1,2]])", false},
      {R"([[],null,{},1])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Store::parse(c.text).ok(), c.parses) << c.text;
  }
}

// In pending and in action data a repeated key keeps its last value, so n1 maps to {"b"} and k to
// "2".
TEST(NoticesFile, ReaderDetails) {
  auto s = Store::parse(
      R"({"pending":{"n1":["a"],"n1":["b"]},"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L","name":"n","data":{"k":"1","k":"2"}}}]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->pending.at("n1"), std::vector<std::string>{"b"});
  EXPECT_EQ(s->notices.at(0).action->data.at("k"), "2");

  // The array positions are id, kind, title, body, createdMs, readMs, action and resolveKey. The
  // action is [label, name, data], and cleanUp is [lastRaisedMs, snoozedUntilMs, snoozedAtBytes].
  auto arrays = Store::parse(R"([[["n1","cleanUp","T","B",5,7,["L","n",{"k":"v"}],"key"]],[1,null,3]])");
  ASSERT_TRUE(arrays.ok());
  const Notice& n = arrays->notices.at(0);
  EXPECT_EQ(n.kind, NoticeKind::clean_up);
  EXPECT_EQ(n.read_ms, 7u);
  EXPECT_EQ(n.action, (Action{"L", "n", {{"k", "v"}}}));
  EXPECT_EQ(n.resolve_key, "key");
  EXPECT_EQ(arrays->clean_up, (notices::CleanUpMemory{1, std::nullopt, 3}));

  // "readMs": null, an action without data: unread, empty data; written
  // without those keys.
  auto plain = Store::parse(
      R"({"notices":[{"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"readMs":null,"action":{"label":"L","name":"n","data":{}}}]})");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->notices[0].read_ms);
  EXPECT_TRUE(plain->notices[0].action->data.empty());
  // notice_json leaves out a null readMs and empty data.
  EXPECT_EQ(json::compact(notices::notice_json(plain->notices[0])),
            R"({"id":"n1","kind":"pravel","title":"T","body":"B","createdMs":5,"action":{"label":"L","name":"n"}})");
}

// Builds a pravel-less default notice with only an id, a title and a creation time, for the
// pruning tests.
Notice at(std::string id, std::uint64_t created_ms) {
  Notice n;
  n.id = std::move(id);
  n.title = "t";
  n.created_ms = created_ms;
  return n;
}

std::vector<std::string> ids_of(const Store& s) {
  std::vector<std::string> out;
  for (const auto& n : s.notices) out.push_back(n.id);
  return out;
}

// prune drops notices aged kMaxAgeMs or more, keeps at most 100 of the newest, and orders newest
// first without reordering equal times. It returns true only when a notice was removed; reordering
// alone returns false.
TEST(NoticesFile, PruneTable) {
  const std::uint64_t now = 10'000'000'000;
  const std::uint64_t month = notices::kMaxAgeMs;
  struct Case {
    std::string name;
    std::vector<Notice> given;
    std::vector<std::string> kept;
    bool removed;
  };
  std::vector<Case> cases = {
      {"exactly 30 days old goes, a millisecond younger stays",
       {at("old", now - month), at("young", now - month + 1)},
       {"young"},
       true},
      {"future notices have age 0 and sort first",
       {at("past", now - 1), at("future", now + 1000)},
       {"future", "past"},
       false},
      {"equal times keep their order",
       {at("first", now), at("second", now), at("older", now - 5), at("third", now)},
       {"first", "second", "third", "older"},
       false},
      {"empty", {}, {}, false},
  };
  {
    // n0 is the oldest of 101, so it goes, and n100 down to n1 remain.
    Case c{"101 notices with distinct times drop the oldest", {}, {}, true};
    for (int i = 0; i < 101; ++i) c.given.push_back(at("n" + std::to_string(i), now - 1000 + i));
    for (int i = 100; i >= 1; --i) c.kept.push_back("n" + std::to_string(i));
    cases.push_back(c);
  }
  {
    Case c{"100 notices stored oldest first are reordered, nothing removed", {}, {}, false};
    for (int i = 0; i < 100; ++i) c.given.push_back(at("n" + std::to_string(i), now - 1000 + i));
    for (int i = 99; i >= 0; --i) c.kept.push_back("n" + std::to_string(i));
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    Store s;
    s.notices = c.given;
    EXPECT_EQ(s.prune(now), c.removed) << c.name;
    EXPECT_EQ(ids_of(s), c.kept) << c.name;
  }
}

// A pending entry whose notice is absent is dropped, but that alone doesn't make prune return
// true.
TEST(NoticesFile, PruneDropsPendingOfMissingNoticesOnly) {
  Store s;
  s.notices = {at("kept", 100)};
  s.pending["kept"] = {"/a"};
  s.pending["gone"] = {"/b"};
  EXPECT_FALSE(s.prune(200));  // a change of pending alone is not a removal
  EXPECT_EQ(s.pending.size(), 1u);
  EXPECT_TRUE(s.pending.contains("kept"));
}

// A missing file reads as the empty store and is replaceable. Reading doesn't create the folder.
TEST(NoticesFile, MissingFileReadsEmptyAndCreatesNothing) {
  test::TempDir dir;
  auto loaded = Store::read(dir / "data");
  EXPECT_TRUE(loaded.replaceable);
  EXPECT_EQ(loaded.store, Store{});
  EXPECT_FALSE(fs::exists(dir / "data"));
}

// Each file that doesn't parse is renamed aside, first to .unreadable and then to .unreadable.2,
// so nothing earlier is overwritten. The log names the missing field. notices.json is gone
// afterwards, and the store still counts as replaceable.
TEST(NoticesFile, FileThatDoesNotParseIsSetAsideAndLogged) {
  test::TempDir dir;
  test::StderrCapture log;
  test::write_file(dir / "notices.json", R"({"notices":[{"id":"n1"}]})");
  auto first = Store::read(dir.path());
  EXPECT_TRUE(first.replaceable);
  EXPECT_EQ(first.store, Store{});
  test::write_file(dir / "notices.json", "second");
  EXPECT_EQ(Store::read(dir.path()).store, Store{});
  EXPECT_NE(log.text().find("notices.json does not parse (missing field `kind`)"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "notices.json"));
  EXPECT_EQ(test::read_file(dir / "notices.json.unreadable"), R"({"notices":[{"id":"n1"}]})");
  EXPECT_EQ(test::read_file(dir / "notices.json.unreadable.2"), "second");
}

// A directory in the file's place can't be read, so the store is not replaceable, and the
// directory is left as it is.
TEST(NoticesFile, FileThatCannotBeReadIsNotReplaceable) {
  test::TempDir dir;
  fs::create_directory(dir / "notices.json");
  test::StderrCapture log;
  auto loaded = Store::read(dir.path());
  EXPECT_FALSE(loaded.replaceable);
  EXPECT_EQ(loaded.store, Store{});
  EXPECT_TRUE(fs::is_directory(dir / "notices.json"));
}

// A named pipe in place of the file reads as the empty store at once (the
// lock is not held waiting for a writer), and is never written into or
// replaced.
TEST(NoticesFile, ANamedPipeReadsAsEmptyAtOnceAndIsLeftAlone) {
  test::TempDir dir;
  test::Fifo fifo(dir / "notices.json");
  test::StderrCapture log;
  notices::Notices store(dir.path());
  // listed starts with one notice, so an empty result shows that list really ran and returned.
  std::vector<Notice> listed{at("x", 1)};
  ASSERT_TRUE(test::ends_in_time([&] { listed = store.list(1); }, fifo));
  EXPECT_TRUE(listed.empty());
  // added starts as a failure with other text, so matching kSaveFailure shows the add really ran.
  Result<std::string> added = fail("not run");
  ASSERT_TRUE(test::ends_in_time([&] { added = store.add_pravel("T", "B", std::nullopt, std::nullopt, 1); }, fifo));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), notices::kSaveFailure);
  // Even a write without a read first leaves it alone.
  Result<void> written;
  ASSERT_TRUE(test::ends_in_time([&] { written = Store::write(dir.path(), full_store()); }, fifo));
  EXPECT_FALSE(written.ok());
  EXPECT_TRUE(fifo.still_a_fifo());
  EXPECT_FALSE(fs::exists(dir / "notices.json.unreadable"));
  EXPECT_FALSE(fs::exists(dir / "notices.json.partial"));
}

// Paths that aren't valid UTF-8 are left out of the written text and logged. A list that ends up
// empty is omitted altogether, so "b" has no entry, and the notices themselves are unaffected.
TEST(NoticesFile, PendingPathsThatAreNotUtf8AreLeftOutAndLogged) {
  Store s;
  s.notices = {at("a", 1), at("b", 1)};
  const std::string bad = "/home/u/Videos/caf\xE9.mp4";  // Latin-1, not UTF-8
  s.pending["a"] = {"/ok/1.mp4", bad, "/ok/2.mp4"};
  s.pending["b"] = {bad};
  test::StderrCapture log;
  const std::string text = s.to_json_text();
  EXPECT_NE(log.text().find("not valid UTF-8"), std::string::npos);
  auto back = Store::parse(text);
  ASSERT_TRUE(back.ok()) << text;
  EXPECT_EQ(back->pending.at("a"), (std::vector<std::string>{"/ok/1.mp4", "/ok/2.mp4"}));
  EXPECT_FALSE(back->pending.contains("b"));
  EXPECT_EQ(back->notices, s.notices);
}

}  // namespace
}  // namespace ktl
