/*
 * Tests the notice commands (add, list, read, resolve, dismiss) and the prepared-upload calls
 * against a Notices store whose file, notices.json, sits in a fresh temporary folder. The
 * NoticeCommands fixture installs a fixed clock and a recording event sink before each test and
 * removes both afterwards. Each test drives the store, then reads the file back through
 * Store::parse and counts the raised events. Together the tests pin down the input limits, the
 * reply shapes, newest-first order, when a write and an event happen, behaviour when the file is
 * damaged or can't be saved, and that concurrent use loses no change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "host/events.h"
#include "base/ids.h"
#include "notices/notices.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using notices::Action;
using notices::Notice;
using notices::NoticeKind;
using notices::Store;
using prepare::commands::AutoClean;
using prepare::commands::StorageSummary;

// Fixed wall-clock time in milliseconds; every notice added under the fixed clock gets this as
// created_ms unless a test moves the clock.
constexpr std::uint64_t kCommandsNow = 1'700'000'000'000;

// Test clock whose now_ms returns whatever ms holds, so tests move time forward by assignment. It
// is atomic because the store may read it from other threads.
struct FixedClock : clock::Source {
  std::atomic<std::uint64_t> ms{kCommandsNow};
  std::uint64_t now_ms() override { return ms.load(); }
  std::chrono::steady_clock::time_point steady_now() override { return {}; }
};

// Records every event; optionally checks, from another thread, that the
// notices store can be used while the event is raised (it cannot when the
// raiser still holds the store's lock).
struct RecordingSink : events::Sink {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> raised;
  notices::Notices* probe = nullptr;
  std::vector<std::thread> probes;  // joined once the raisers are done
  std::atomic<int> raised_under_lock{0};

  // When a probe store is set, a helper thread calls list on it and waits up to test::kHangLimit
  // for that call to finish. If list doesn't finish in time, the raiser is taken to still hold the
  // store's lock, and raised_under_lock is counted.
  void raise(std::string name, std::string detail_json) override {
    // Once seen, a raise under the lock is not waited for again.
    if (probe && raised_under_lock == 0) {
      std::promise<void> listed;
      auto done = listed.get_future();
      // The probe thread is kept, not detached, so the destructor can join it. A list call that
      // was blocked finishes once the raiser lets go of the lock.
      probes.emplace_back([this, listed = std::move(listed)]() mutable {
        (void)probe->list(clock::now_ms());
        listed.set_value();
      });
      // Once a raise under the lock has been counted, later raises skip the probe, so a held lock
      // costs at most one hang-limit wait.
      if (done.wait_for(test::kHangLimit) != std::future_status::ready) ++raised_under_lock;
    }
    // m is taken only after the probe, so a slow probe never blocks count() or other raisers while
    // it waits.
    std::lock_guard g(m);
    raised.emplace_back(std::move(name), std::move(detail_json));
  }
  std::size_t count() {
    std::lock_guard g(m);
    return raised.size();
  }
  // Joins every probe thread, including one still waiting on the store's lock when the test ended.
  ~RecordingSink() override {
    for (auto& t : probes) t.join();
  }
};

class NoticeCommands : public ::testing::Test {
 protected:
  // Installs the fixed clock and the recording sink for each test. TearDown clears both so no
  // later test sees this fixture's objects.
  void SetUp() override {
    clock::set_source_for_tests(&clock_);
    events::set_sink(&sink_);
  }
  void TearDown() override {
    events::set_sink(nullptr);
    clock::set_source_for_tests(nullptr);
  }
  fs::path file() const { return dir_ / "notices.json"; }
  // Parses the file on disk directly, bypassing store_. It dereferences without checking, so it
  // may only be used when the file exists and parses.
  Store stored() const { return *Store::parse(test::read_file(file())); }

  // Adds a notice and returns its id. A failed add marks the test failed, tagged with the title,
  // and returns an empty string.
  std::string add(std::string title, std::string body = "", std::optional<Action> action = {},
                  std::optional<std::string> key = {}) {
    auto r = notices::notices_add(store_, title, body, action, key);
    EXPECT_TRUE(r.ok()) << title;
    return r.ok() ? (*r)["id"].get<std::string>() : std::string();
  }

  // dir_ is declared before store_ so the temporary folder exists when store_ is built from its
  // path.
  test::TempDir dir_;
  notices::Notices store_{dir_.path()};
  FixedClock clock_;
  RecordingSink sink_;
};

// Returns s repeated n times. For example, repeat("é", 121) gives 121 characters, which is 242
// bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds n data entries with distinct keys k0 to k(n-1), each holding the value "v".
notices::ActionData entries(int n) {
  notices::ActionData d;
  for (int i = 0; i < n; ++i) d["k" + std::to_string(i)] = "v";
  return d;
}

// One row of the add table. The stored_* fields give the expected title, body and action label
// after normalising, and are checked only when ok is true.
struct AddCase {
  std::string name;
  std::string title;
  std::string body;
  std::optional<Action> action;
  std::optional<std::string> key;
  bool ok;
  std::string stored_title = "";
  std::string stored_body = "";
  std::string stored_label = "";
};

// Each case fixes one add limit shown by its row. The title is cut to 120 characters and the body
// to 500. An action name must be 1 to 40 ASCII bytes with no full stop. Data may hold at most 8
// entries, with values of up to 200 characters and non-empty keys of up to 40 bytes. A resolve key
// must be 1 to 100 bytes with no slash. For "cut before trimming", 20 spaces plus 110 x's make 130
// characters; cutting to 120 leaves 20 spaces and 100 x's, and trimming leaves the 100 x's.
TEST_F(NoticeCommands, AddChecksTable) {
  const Action good{"Open", "open", {}};
  auto with_name = [&](std::string name) { return Action{"Open", std::move(name), {}}; };
  auto with_data = [&](notices::ActionData d) { return Action{"Open", "open", std::move(d)}; };
  const std::vector<AddCase> cases = {
      {"plain", "Title", "Body", {}, {}, true, "Title", "Body"},
      {"title of spaces and controls", " \t\n\x01\x7f \u00a0\u3000", "b", {}, {}, false},
      {"empty title", "", "b", {}, {}, false},
      {"body of spaces", "T", "    ", {}, {}, true, "T", ""},
      {"121 characters", repeat("é", 121), "", {}, {}, true, repeat("é", 120)},
      {"controls inside become spaces", "a\tb\nc\u0085d", "x\ry", {}, {}, true, "a b c d", "x y"},
      {"cut before trimming", repeat(" ", 20) + repeat("x", 110), "", {}, {}, true, repeat("x", 100)},
      {"Unicode white space trimmed", "\u2028\u00a0 T \u3000\u205f", "", {}, {}, true, "T"},
      {"501-character body", "T", repeat("b", 501), {}, {}, true, "T", repeat("b", 500)},
      {"action", "T", "", Action{" Go\tnow ", "Ab9_-", {{"k", "v"}}}, {}, true, "T", "", "Go now"},
      {"name with a full stop", "T", "", with_name("a.b"), {}, false},
      {"empty name", "T", "", with_name(""), {}, false},
      {"40-byte name", "T", "", with_name(repeat("n", 40)), {}, true, "T", "", "Open"},
      {"41-byte name", "T", "", with_name(repeat("n", 41)), {}, false},
      {"name beyond ASCII", "T", "", with_name("é"), {}, false},
      {"8 data entries", "T", "", with_data(entries(8)), {}, true, "T", "", "Open"},
      {"9 data entries", "T", "", with_data(entries(9)), {}, false},
      {"200-character value of 400 bytes", "T", "", with_data({{"k", repeat("é", 200)}}), {}, true, "T", "",
       "Open"},
      {"201-character value", "T", "", with_data({{"k", repeat("v", 201)}}), {}, false},
      {"empty value", "T", "", with_data({{"k", ""}}), {}, true, "T", "", "Open"},
      {"40-byte key", "T", "", with_data({{repeat("é", 20), "v"}}), {}, true, "T", "", "Open"},
      {"41-byte key", "T", "", with_data({{repeat("k", 41), "v"}}), {}, false},
      {"empty key", "T", "", with_data({{"", "v"}}), {}, false},
      {"label of white space", "T", "", Action{" \u3000\t", "open", {}}, {}, false},
      {"resolve key", "T", "", {}, "aZ9.b:c-d_e", true, "T"},
      {"100-byte resolve key", "T", "", {}, repeat("k", 100), true, "T"},
      {"101-byte resolve key", "T", "", {}, repeat("k", 101), false},
      {"resolve key with a slash", "T", "", {}, "a/b", false},
      {"empty resolve key", "T", "", {}, "", false},
      {"title not UTF-8", "caf\xe9", "", {}, {}, false},
      {"body not UTF-8", "T", "caf\xe9", {}, {}, false},
  };
  // The file is removed before each case, so a refused add must leave no file behind, and stored()
  // sees only this case's notice.
  for (const auto& c : cases) {
    fs::remove(file());
    const std::size_t events_before = sink_.count();
    auto r = notices::notices_add(store_, c.title, c.body, c.action, c.key);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      // Every refused input gets the same message, and causes no write and no event.
      EXPECT_EQ(r.error(), "This notice can’t be shown.") << c.name;
      EXPECT_FALSE(fs::exists(file())) << c.name;
      EXPECT_EQ(sink_.count(), events_before) << c.name;
      continue;
    }
    const std::string id = (*r)["id"];
    EXPECT_TRUE(ids::is_id(id)) << c.name;
    // The reply holds exactly one key, the new id.
    EXPECT_EQ(json::compact(*r), R"({"id":")" + id + R"("})");
    EXPECT_EQ(sink_.count(), events_before + 1) << c.name;
    Store s = stored();
    ASSERT_EQ(s.notices.size(), 1u) << c.name;
    const Notice& n = s.notices[0];
    EXPECT_EQ(n.id, id);
    // A notice made by notices_add always has kind pravel, is created at the clock's time and
    // starts unread.
    EXPECT_EQ(n.kind, NoticeKind::pravel);
    EXPECT_EQ(n.title, c.stored_title) << c.name;
    EXPECT_EQ(n.body, c.stored_body) << c.name;
    EXPECT_EQ(n.created_ms, kCommandsNow);
    EXPECT_FALSE(n.read_ms);
    EXPECT_EQ(n.resolve_key, c.key) << c.name;
    ASSERT_EQ(n.action.has_value(), c.action.has_value()) << c.name;
    if (c.action) {
      EXPECT_EQ(n.action->label, c.stored_label) << c.name;
      EXPECT_EQ(n.action->name, c.action->name);
      EXPECT_EQ(n.action->data, c.action->data);
    }
  }
}

// Listing an empty store replies with an empty array and creates no file. The reply lists the
// newest notice first. Absent optional keys (readMs, action, resolveKey) are left out, and data
// keys come out sorted: "a" before "b", though they were given as b, a.
TEST_F(NoticeCommands, ListRepliesWithTheFileFormNewestFirst) {
  EXPECT_EQ(json::compact(notices::notices_list(store_)), R"({"notices":[]})");
  EXPECT_FALSE(fs::exists(file()));

  const std::string first = add("First", "", Action{"Go", "go", {{"b", "2"}, {"a", "1"}}}, "k:1");
  // The clock moves 10 ms, so the second notice is newer and the read of the first is stamped
  // kCommandsNow + 10.
  clock_.ms = kCommandsNow + 10;
  const std::string second = add("Second", "Body");
  ASSERT_TRUE(notices::notices_read(store_, {first}).ok());
  EXPECT_EQ(json::compact(notices::notices_list(store_)),
            R"({"notices":[{"id":")" + second +
                R"(","kind":"pravel","title":"Second","body":"Body","createdMs":1700000000010},{"id":")" + first +
                R"(","kind":"pravel","title":"First","body":"","createdMs":1700000000000,"readMs":1700000000010,"action":{"label":"Go","name":"go","data":{"a":"1","b":"2"}},"resolveKey":"k:1"}]})");
  EXPECT_EQ(sink_.count(), 3u);  // two adds, one read; listing raises nothing
}

// Both notices share one creation time, yet the one added later is listed first.
TEST_F(NoticeCommands, NewNoticeWithAnEqualTimeIsListedFirst) {
  const std::string older = add("A");
  const std::string newer = add("B");
  auto list = store_.list(kCommandsNow);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, newer);
  EXPECT_EQ(list[1].id, older);
}

// The file is written with 100 notices, oldest first. list returns them newest first but leaves
// the file's bytes untouched, since pruning removed nothing. A 101st notice, older than all
// others, is then pruned away by list. That removal rewrites the file newest first, still without
// raising an event.
TEST_F(NoticeCommands, ListRewritesOnlyWhenPruningRemoved) {
  Store s;
  for (int i = 0; i < 100; ++i) {
    Notice n;
    n.id = "n" + std::to_string(i);
    n.title = "t";
    // created_ms rises with i, so n99 is the newest.
    n.created_ms = kCommandsNow - 1000 + i;  // oldest first
    s.notices.push_back(n);
  }
  ASSERT_TRUE(Store::write(dir_.path(), s).ok());
  const std::string hundred = test::read_file(file());
  auto listed = store_.list(kCommandsNow);
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front().id, "n99");
  EXPECT_EQ(test::read_file(file()), hundred);

  Notice extra;
  extra.id = "oldest";
  extra.title = "t";
  extra.created_ms = kCommandsNow - 5000;
  s.notices.push_back(extra);
  ASSERT_TRUE(Store::write(dir_.path(), s).ok());
  listed = store_.list(kCommandsNow);
  EXPECT_EQ(listed.size(), 100u);
  Store after = stored();
  EXPECT_EQ(after.notices.size(), 100u);
  EXPECT_EQ(after.notices.front().id, "n99");
  EXPECT_EQ(sink_.count(), 0u);
}

// A read of more than 100 ids is refused and marks nothing. Exactly 100 ids, including unknown
// ones and repeats, are accepted. The first read time is kept, and only a change raises an event.
TEST_F(NoticeCommands, ReadMarksOnceAndLimitsTheIds) {
  const std::string a = add("A");
  add("B");
  const std::size_t after_adds = sink_.count();

  std::vector<std::string> too_many(101, a);
  auto refused = notices::notices_read(store_, too_many);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many notices at once.");
  // Index 1 is A, because the file holds newest first and B was added after A at the same time.
  EXPECT_FALSE(stored().notices[1].read_ms);
  EXPECT_EQ(sink_.count(), after_adds);

  // 98 unknown ids plus two copies of a make exactly the 100 allowed.
  std::vector<std::string> hundred(98, "unknown");
  hundred.push_back(a);
  hundred.push_back(a);
  clock_.ms = kCommandsNow + 7;
  auto r = notices::notices_read(store_, hundred);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::compact(*r), "{}");
  EXPECT_EQ(sink_.count(), after_adds + 1);
  Store s = stored();
  EXPECT_EQ(s.notices[1].id, a);
  EXPECT_EQ(s.notices[1].read_ms, kCommandsNow + 7);
  EXPECT_FALSE(s.notices[0].read_ms);

  // Again, later: the first read time stays, nothing is written, no event.
  const std::string bytes = test::read_file(file());
  clock_.ms = kCommandsNow + 99;
  ASSERT_TRUE(notices::notices_read(store_, {a, "nothing"}).ok());
  EXPECT_EQ(test::read_file(file()), bytes);
  EXPECT_EQ(sink_.count(), after_adds + 1);
}

// A clean_up notice carrying the same key is written straight into the file. This checks that
// resolve matches on the key alone, not on the kind. The three removals count as one change and
// raise one event.
TEST_F(NoticeCommands, ResolveRemovesEveryNoticeWithTheKeyWhateverItsKind) {
  add("A", "", {}, "job:1");
  const std::string other = add("B", "", {}, "job:2");
  add("C", "", {}, "job:1");
  Store s = stored();
  Notice reminder;
  reminder.id = "r1";
  reminder.kind = NoticeKind::clean_up;
  reminder.title = "t";
  reminder.created_ms = kCommandsNow;
  reminder.resolve_key = "job:1";
  s.notices.push_back(reminder);
  ASSERT_TRUE(Store::write(dir_.path(), s).ok());
  const std::size_t before = sink_.count();

  auto r = notices::notices_resolve(store_, "job:1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::compact(*r), "{}");
  ASSERT_EQ(stored().notices.size(), 1u);
  EXPECT_EQ(stored().notices[0].id, other);
  EXPECT_EQ(sink_.count(), before + 1);

  // A key that matches nothing (and need not meet the add limits).
  const std::string bytes = test::read_file(file());
  // This key has a space and a slash, which add would refuse. resolve accepts it, finds nothing,
  // and neither writes nor raises an event.
  ASSERT_TRUE(notices::notices_resolve(store_, "no such / key").ok());
  EXPECT_EQ(test::read_file(file()), bytes);
  EXPECT_EQ(sink_.count(), before + 1);
}

Notice reminder_notice(std::string id) {
  Notice n;
  n.id = std::move(id);
  n.kind = NoticeKind::clean_up;
  n.title = "Kestrelune files use 21.0 GB on this computer";
  n.created_ms = kCommandsNow;
  n.action = Action{"Clean up", "openCleanUp", {}};
  return n;
}

// summary is a storage summary with auto clean on; no_desk differs only in auto_clean. In every
// case the target notice is removed and the clean-up memory's first value, kCommandsNow - 5, is
// kept. A snooze is recorded only when days are given and the notice is of kind clean_up. 365 days
// is held to 90, and 0 days snoozes until now. The expected byte total, 17'000'000'000, matches
// 15'000'000'000 + 2'000'000'000 + 0 from the summary's first three values. With no_desk it is 0.
TEST_F(NoticeCommands, DismissTable) {
  const StorageSummary summary{15'000'000'000, 2'000'000'000, 0, 100'000'000'000, 50'000'000'000, AutoClean::on};
  StorageSummary no_desk = summary;
  no_desk.auto_clean = AutoClean::no_desk;
  struct Case {
    std::string name;
    NoticeKind kind;
    std::optional<std::uint32_t> days;
    StorageSummary summary;
    notices::CleanUpMemory expected;
  };
  const notices::CleanUpMemory earlier{kCommandsNow - 5, std::nullopt, std::nullopt};
  const Case cases[] = {
      {"365 days snooze for 90", NoticeKind::clean_up, 365, summary,
       {kCommandsNow - 5, kCommandsNow + 90 * notices::kDayMs, 17'000'000'000}},
      {"0 days snooze until now", NoticeKind::clean_up, 0, summary, {kCommandsNow - 5, kCommandsNow, 17'000'000'000}},
      {"7 days", NoticeKind::clean_up, 7, summary, {kCommandsNow - 5, kCommandsNow + 7 * notices::kDayMs, 17'000'000'000}},
      {"no desk: byte total 0", NoticeKind::clean_up, 1, no_desk, {kCommandsNow - 5, kCommandsNow + notices::kDayMs, 0}},
      {"no snooze", NoticeKind::clean_up, std::nullopt, summary, earlier},
      {"snooze of another kind ignored", NoticeKind::pravel, 30, summary, earlier},
  };
  for (const auto& c : cases) {
    Store s;
    Notice target = reminder_notice("target");
    target.kind = c.kind;
    // Only the first notice with the target id is removed, so the twin must survive, at index 1.
    Notice twin = target;  // same id later in the list: only the first goes
    twin.title = "twin";
    s.notices = {reminder_notice("other"), target, twin};
    s.clean_up = earlier;
    ASSERT_TRUE(Store::write(dir_.path(), s).ok());
    const std::size_t before = sink_.count();
    auto r = notices::notices_dismiss(store_, "target", c.days, c.summary);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(json::compact(*r), "{}");
    Store after = stored();
    EXPECT_EQ(after.clean_up, c.expected) << c.name;
    ASSERT_EQ(after.notices.size(), 2u) << c.name;
    EXPECT_EQ(after.notices[0].id, "other");
    EXPECT_EQ(after.notices[1].title, "twin");
    EXPECT_EQ(sink_.count(), before + 1) << c.name;
  }

  // Dismissing an unknown id still succeeds, but it writes nothing and raises no event.
  const std::string bytes = test::read_file(file());
  const std::size_t before = sink_.count();
  auto unknown = notices::notices_dismiss(store_, "nobody", 3, summary);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(json::compact(*unknown), "{}");
  EXPECT_EQ(test::read_file(file()), bytes);
  EXPECT_EQ(sink_.count(), before);
}

TEST_F(NoticeCommands, EventIsNotices_changedWithAnEmptyDetailOncePerChange) {
  add("A", "", {}, "k");
  ASSERT_TRUE(notices::notices_resolve(store_, "k").ok());
  ASSERT_TRUE(notices::notices_resolve(store_, "k").ok());
  std::lock_guard g(sink_.m);
  ASSERT_EQ(sink_.raised.size(), 2u);
  for (const auto& [name, detail] : sink_.raised) {
    EXPECT_EQ(name, "notices://changed");
    EXPECT_EQ(detail, "{}");
  }
}

// With the probe on, each of the five changes checks that list can run while the event is being
// raised. Any event raised while the store is still locked would block that list past the hang
// limit and be counted.
TEST_F(NoticeCommands, EventIsNeverRaisedWhileTheStoreIsLocked) {
  sink_.probe = &store_;
  const std::string id = add("A", "", {}, "key");
  ASSERT_TRUE(notices::notices_read(store_, {id}).ok());
  ASSERT_TRUE(notices::notices_dismiss(store_, id, {}, StorageSummary{}).ok());
  add("B", "", {}, "key");
  ASSERT_TRUE(notices::notices_resolve(store_, "key").ok());
  EXPECT_EQ(sink_.count(), 5u);
  EXPECT_EQ(sink_.raised_under_lock.load(), 0);
}

// A directory at notices.json.partial makes every save fail, because writes go through that path.
// Each changing call then fails without touching the file or raising an event. Calls that need no
// write still succeed, and the list shows that the failed add of B was not kept.
TEST_F(NoticeCommands, FailedWriteFailsTheOperationWithoutAnEvent) {
  const std::string id = add("A", "", {}, "key");
  const std::string bytes = test::read_file(file());
  const std::size_t before = sink_.count();
  fs::create_directory(dir_ / "notices.json.partial");
  test::StderrCapture log;

  auto added = notices::notices_add(store_, "B", "", {}, {});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "Kestrelune couldn’t save your notices.");
  EXPECT_EQ(notices::notices_read(store_, {id}).error(), notices::kSaveFailure);
  EXPECT_EQ(notices::notices_resolve(store_, "key").error(), notices::kSaveFailure);
  EXPECT_EQ(notices::notices_dismiss(store_, id, 1, StorageSummary{}).error(), notices::kSaveFailure);
  // cleaned_up has nothing to remove here, so it needs no write and still succeeds.
  EXPECT_EQ(store_.cleaned_up().ok(), true);  // nothing to remove, nothing to write
  // Operations that change nothing need no write and still succeed.
  EXPECT_TRUE(notices::notices_resolve(store_, "other").ok());
  EXPECT_EQ(notices::notices_list(store_)["notices"].size(), 1u);

  EXPECT_NE(log.text().find("Notices were not saved"), std::string::npos);
  EXPECT_EQ(test::read_file(file()), bytes);
  EXPECT_EQ(sink_.count(), before);
}

// notices.json is a directory, so the file can't be read. list replies empty, and every call that
// would write fails, so the directory and its contents are never replaced.
TEST_F(NoticeCommands, FileThatCannotBeReadIsNeverWrittenOver) {
  fs::create_directory(file());
  test::write_file(file() / "inside", "keep");
  test::StderrCapture log;
  EXPECT_EQ(json::compact(notices::notices_list(store_)), R"({"notices":[]})");
  auto added = notices::notices_add(store_, "A", "", {}, {});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), notices::kSaveFailure);
  const StorageSummary many{30'000'000'000, 0, 0, 100'000'000'000, 0, AutoClean::on};
  EXPECT_FALSE(store_.check_clean_up(many, kCommandsNow).ok());
  EXPECT_EQ(test::read_file(file() / "inside"), "keep");
  EXPECT_EQ(sink_.count(), 0u);
}

// The notice lacks its body field, so the file doesn't parse. The add moves it aside to
// notices.json.unreadable, logs why, and writes a store holding only the new notice.
TEST_F(NoticeCommands, UnparsableFileIsSetAsideAndTheNextAddStartsAfresh) {
  test::write_file(file(), R"({"notices":[{"id":"x","kind":"pravel","title":"T","createdMs":1}]})");
  test::StderrCapture log;
  const std::string id = add("New");
  Store s = stored();
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].id, id);
  EXPECT_TRUE(fs::exists(dir_ / "notices.json.unreadable"));
  EXPECT_NE(log.text().find("notices.json does not parse"), std::string::npos);
}

// Unknown keys at the top level and inside a notice don't stop the notice from being read. The
// next write leaves them out.
TEST_F(NoticeCommands, KeysOfOurOwnAreDroppedByTheNextWrite) {
  test::write_file(file(),
                   R"({"mine":1,"notices":[{"id":"x","kind":"pravel","title":"T","body":"","createdMs":)" +
                       std::to_string(kCommandsNow - 1) + R"(,"extra":true}]})");
  ASSERT_EQ(store_.list(kCommandsNow).size(), 1u);
  add("New");
  const std::string text = test::read_file(file());
  EXPECT_EQ(text.find("mine"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(stored().notices.size(), 2u);
}

// Builds a prepared notice with a fresh id on every call, so two calls give distinct notices.
Notice prepared_notice() {
  Notice n;
  n.id = ids::new_id();
  n.kind = NoticeKind::prepared;
  n.title = "3 files prepared";
  n.body = "Saved in Kestrelune › Prepared.";
  n.created_ms = kCommandsNow;
  n.action = Action{"Upload to Media library", "uploadPrepared", {{"jobIds", "a,b,c"}}};
  return n;
}

// add_prepared stores the notice together with its pending paths. uploaded removes the path from
// every pending list and returns true only when a list runs empty and its notice is removed. Paths
// are matched after normalising, but a relative path never matches an absolute one.
TEST_F(NoticeCommands, UploadsEmptyThePendingListAndThenRemoveThePreparedNotice) {
  Notice batch = prepared_notice();
  ASSERT_TRUE(store_.add_prepared(batch, {"/v/K/Prepared/a.mp4", "/v/K/Prepared/b.mp4", "/v/K/Prepared/c.mp4"}, kCommandsNow)
                  .ok());
  Notice other = prepared_notice();
  ASSERT_TRUE(store_.add_prepared(other, {"/v/K/Prepared/c.mp4", "/v/K/Prepared/d.mp4"}, kCommandsNow).ok());

  EXPECT_FALSE(*store_.uploaded("/v/K/Prepared/a.mp4"));
  // The double slash, the "." part and the trailing slash are normalised away, so this matches
  // b.mp4 in the first batch.
  EXPECT_FALSE(*store_.uploaded("/v//K/./Prepared/b.mp4/"));
  Store s = stored();
  EXPECT_EQ(s.pending.at(batch.id), std::vector<std::string>{"/v/K/Prepared/c.mp4"});
  EXPECT_EQ(s.notices.size(), 2u);

  // Reported twice: the second finds nothing and writes nothing.
  const std::string bytes = test::read_file(file());
  EXPECT_FALSE(*store_.uploaded("/v/K/Prepared/a.mp4"));
  EXPECT_EQ(test::read_file(file()), bytes);
  // Relative and absolute paths differ.
  EXPECT_FALSE(*store_.uploaded("v/K/Prepared/c.mp4"));

  // c.mp4 is in both lists: the first batch's list runs empty.
  EXPECT_TRUE(*store_.uploaded("/v/K/Prepared/c.mp4"));
  s = stored();
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].id, other.id);
  EXPECT_FALSE(s.pending.contains(batch.id));
  EXPECT_EQ(s.pending.at(other.id), std::vector<std::string>{"/v/K/Prepared/d.mp4"});

  // Dismissed before its last upload: the entry goes, no notice is removed.
  ASSERT_TRUE(*store_.dismiss(other.id, {}, 0, kCommandsNow));
  EXPECT_FALSE(*store_.uploaded("/v/K/Prepared/d.mp4"));
  EXPECT_TRUE(stored().pending.empty());
}

// With no paths, the notice is stored exactly as given, and no pending entry is made.
TEST_F(NoticeCommands, PreparedNoticeWithoutPathsHasNoPendingEntry) {
  Notice batch = prepared_notice();
  ASSERT_TRUE(store_.add_prepared(batch, {}, kCommandsNow).ok());
  Store s = stored();
  EXPECT_EQ(s.notices.at(0), batch);
  EXPECT_TRUE(s.pending.empty());
}

// Four adders each add 20 keyed notices while a dismisser, a resolver and a reader run at the same
// time. With i from 0 to 19, i % 3 sends 7 ids per adder to dismissal and 7 keys to resolving, and
// leaves 6 untouched. That gives 28 + 28 + 24 = 80 notices.
TEST_F(NoticeCommands, ConcurrentUseLosesNothing) {
  clock::set_source_for_tests(nullptr);  // real time: all notices are fresh
  constexpr int kAdders = 4;
  constexpr int kPerAdder = 20;  // 80 notices, under the cap of 100

  std::mutex m;
  std::vector<std::string> to_dismiss, to_resolve, all_ids;
  std::set<std::string> dismissed, resolved;
  std::atomic<int> adders_done{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerAdder; ++i) {
        const std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        auto r = notices::notices_add(store_, "Notice " + key, "", {}, key);
        if (!r.ok()) {
          ++failures;
          continue;
        }
        const std::string id = (*r)["id"];
        std::lock_guard g(m);
        all_ids.push_back(id);
        if (i % 3 == 0) to_dismiss.push_back(id);
        if (i % 3 == 1) to_resolve.push_back(key);
      }
      ++adders_done;
    });
  }
  auto take = [&](std::vector<std::string>& queue) -> std::optional<std::string> {
    std::lock_guard g(m);
    if (queue.empty()) return std::nullopt;
    std::string v = queue.back();
    queue.pop_back();
    return v;
  };
  // A consumer stops once the adders were done before a take found nothing.
  threads.emplace_back([&] {  // dismisser
    for (;;) {
      const bool finished = adders_done == kAdders;
      auto id = take(to_dismiss);
      if (!id) {
        if (finished) break;
        std::this_thread::yield();
        continue;
      }
      // A dismissed id has i % 3 == 0, so its key is never resolved. Each dismiss must therefore
      // find its notice and return true.
      auto r = store_.dismiss(*id, 2, 0, clock::now_ms());
      if (!r.ok() || !*r) ++failures;
      std::lock_guard g(m);
      dismissed.insert(*id);
    }
  });
  threads.emplace_back([&] {  // resolver
    for (;;) {
      const bool finished = adders_done == kAdders;
      auto key = take(to_resolve);
      if (!key) {
        if (finished) break;
        std::this_thread::yield();
        continue;
      }
      auto r = store_.resolve(*key);
      // Each key belongs to exactly one notice, which nothing else removes, so each resolve must
      // return true.
      if (!r.ok() || !*r) ++failures;
      std::lock_guard g(m);
      resolved.insert(*key);
    }
  });
  threads.emplace_back([&] {  // reader
    while (adders_done < kAdders) {
      std::vector<std::string> ids;
      {
        std::lock_guard g(m);
        ids = all_ids;
      }
      // Keeps the id list within the read limit of 100, so a refusal can't be counted as a
      // failure.
      if (ids.size() > 100) ids.resize(100);
      if (!notices::notices_read(store_, ids).ok()) ++failures;
      (void)notices::notices_list(store_);
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  auto parsed = Store::parse(test::read_file(file()));
  ASSERT_TRUE(parsed.ok());
  std::set<std::string> expected;
  for (const auto& id : all_ids) {
    if (!dismissed.contains(id)) expected.insert(id);
  }
  std::set<std::string> left;
  for (const auto& n : parsed->notices) {
    // Every notice added in this test has a resolve key, so the dereference holds.
    if (resolved.contains(*n.resolve_key)) ADD_FAILURE() << "resolved notice still there: " << *n.resolve_key;
    left.insert(n.id);
  }
  EXPECT_EQ(all_ids.size(), std::size_t{kAdders * kPerAdder});
  // Each added notice must end in exactly one group: dismissed, resolved or still in the file.
  EXPECT_EQ(dismissed.size() + resolved.size() + left.size(), all_ids.size());
  for (const auto& id : left) EXPECT_TRUE(expected.contains(id)) << id;
}

}  // namespace
}  // namespace ktl
