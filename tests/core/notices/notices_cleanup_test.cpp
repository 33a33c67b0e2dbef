/*
 * Tests the clean-up reminder that notices::Notices keeps in notices.json. check_clean_up takes a
 * StorageSummary and a time in milliseconds, then raises, replaces or withdraws the single
 * clean_up notice and records in CleanUpMemory when it raised. A raise is gated by a one-week
 * quiet period and by a snooze that needs both its time and five gigabytes of growth. dismiss sets
 * that snooze and cleaned_up removes reminders; size_text formats the byte counts shown in the
 * texts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/ids.h"
#include "notices/notices.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using notices::CleanUpMemory;
using notices::Notice;
using notices::NoticeKind;
using notices::Store;
using prepare::commands::AutoClean;
using prepare::commands::StorageSummary;

// Only used relative to kDay and kWeek.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// Seven days of 86,400,000 ms.
constexpr std::uint64_t kWeek = 604'800'000;
constexpr std::uint64_t kDay = 86'400'000;

TEST(SizeText, Table) {
  // Decimal units rounded half up: whole kilobytes below 1e6 with a floor of 1 KB, whole megabytes
  // below 1e9, and gigabytes with one decimal above that. 999,500 becomes 1000 KB rather than 1
  // MB, and even UINT64_MAX formats without overflow.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "1 KB"},
      {1'499, "1 KB"},
      {1'500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1000 KB"},
      {1'000'000, "1 MB"},
      {2'500'000, "3 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'050'000'000, "1.1 GB"},  // 1.05 lies just above the half as a double
      {20'000'000'001, "20.0 GB"},
      {UINT64_MAX, "18446744073.7 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(notices::size_text(bytes), text) << bytes;
}

// A summary that triggers nothing: few files, plenty of free space.
StorageSummary quiet() {
  // Two gigabytes of user and working files in all, much free space and auto clean on.
  return StorageSummary{1'000'000'000, 1'000'000'000, 0, 100'000'000'000, 50'000'000'000, AutoClean::on};
}

class CleanUpReminder : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "notices.json"; }
  Store stored() const { return *Store::parse(test::read_file(file())); }
  std::vector<Notice> reminders() const {
    std::vector<Notice> out;
    for (const auto& n : stored().notices) {
      if (n.kind == NoticeKind::clean_up) out.push_back(n);
    }
    return out;
  }
  // Fails the test on an error result; true means the store was changed, by a raise or a
  // withdrawal.
  bool check(const StorageSummary& s, std::uint64_t now) {
    auto r = store_.check_clean_up(s, now);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  }
  void write(const Store& s) { ASSERT_TRUE(Store::write(dir_.path(), s).ok()); }

  test::TempDir dir_;
  // Works on the same temporary directory the helpers read, so every test starts with no
  // notices.json.
  notices::Notices store_{dir_.path()};
};

TEST_F(CleanUpReminder, DecisionTable) {
  struct Case {
    std::string name;
    StorageSummary summary;
    std::optional<std::pair<std::string, std::string>> texts;  // none: not raised
  };
  auto with = [](auto edit) {
    StorageSummary s = quiet();
    edit(s);
    return s;
  };
  const std::string made_only = "Clean up removes only files Kestrelune Desktop made.";
  // The many-files trigger looks at user_bytes alone, since 20e9 with 1e9 of working files does
  // not raise, but its title shows user plus working: 20e9 + 1 + 1e9 gives 21.0 GB. Free space
  // must be below 15e9, and working bytes must be above the limit with auto clean off; with auto
  // clean on, no amount of working files raises. When several triggers hold, many files wins, then
  // working files, then free space.
  const std::vector<Case> cases = {
      {"nothing", quiet(), std::nullopt},
      {"user bytes exactly 20e9", with([](auto& s) { s.user_bytes = 20'000'000'000; }), std::nullopt},
      {"user bytes 20e9 + 1", with([](auto& s) { s.user_bytes = 20'000'000'001; }),
       std::pair{"Kestrelune files use 21.0 GB on this computer", made_only}},
      {"many files, some uploaded",
       with([](auto& s) {
         // Uploaded bytes switch the body to the copies already stored, 2.5e6 rounding to 3 MB.
         s.user_bytes = 25'000'000'000;
         s.uploaded_bytes = 2'500'000;
       }),
       std::pair{"Kestrelune files use 26.0 GB on this computer",
                 "3 MB are copies already in your library, safe to remove."}},
      {"free bytes exactly 15e9", with([](auto& s) { s.free_bytes = 15'000'000'000; }), std::nullopt},
      {"free bytes 15e9 - 1", with([](auto& s) { s.free_bytes = 14'999'999'999; }),
       std::pair{"15.0 GB free on this computer",
                 "Kestrelune files use 2.0 GB. Clean up removes only files Kestrelune Desktop made."}},
      {"working over the limit, auto clean off",
       with([](auto& s) {
         s.auto_clean = AutoClean::off;
         s.working_bytes = 5'000'000'001;
         s.limit_bytes = 5'000'000'000;
       }),
       std::pair{"Working files use 5.0 GB on this computer",
                 "Auto clean-up is off, so Kestrelune Desktop keeps them until you clean up."}},
      {"working at the limit, auto clean off",
       with([](auto& s) {
         s.auto_clean = AutoClean::off;
         s.working_bytes = 5'000'000'000;
         s.limit_bytes = 5'000'000'000;
       }),
       std::nullopt},
      {"working far over the limit, auto clean on",
       with([](auto& s) {
         s.working_bytes = 400'000'000'000;
         s.limit_bytes = 5'000'000'000;
       }),
       std::nullopt},
      {"all three: the texts of many files",
       with([](auto& s) {
         s.user_bytes = 30'000'000'000;
         s.auto_clean = AutoClean::off;
         s.working_bytes = 6'000'000'000;
         s.limit_bytes = 5'000'000'000;
         s.free_bytes = 1'000'000;
       }),
       std::pair{"Kestrelune files use 36.0 GB on this computer", made_only}},
      {"working files and little space: the texts of working files",
       with([](auto& s) {
         s.auto_clean = AutoClean::off;
         s.working_bytes = 6'000'000'000;
         s.limit_bytes = 5'000'000'000;
         s.free_bytes = 999'999;
       }),
       std::pair{"Working files use 6.0 GB on this computer",
                 "Auto clean-up is off, so Kestrelune Desktop keeps them until you clean up."}},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so a case that raises nothing must leave none.
    fs::remove(file());
    const bool raised = check(c.summary, kNow);
    EXPECT_EQ(raised, c.texts.has_value()) << c.name;
    if (!c.texts) {
      EXPECT_FALSE(fs::exists(file())) << c.name;
      continue;
    }
    Store s = stored();
    ASSERT_EQ(s.notices.size(), 1u) << c.name;
    const Notice& n = s.notices[0];
    EXPECT_EQ(n.title, c.texts->first) << c.name;
    EXPECT_EQ(n.body, c.texts->second) << c.name;
    EXPECT_TRUE(ids::is_id(n.id));
    EXPECT_EQ(n.kind, NoticeKind::clean_up);
    EXPECT_EQ(n.created_ms, kNow);
    EXPECT_FALSE(n.read_ms);
    EXPECT_FALSE(n.resolve_key);
    EXPECT_EQ(json::compact(notices::notice_json(n)["action"]), R"({"label":"Clean up","name":"openCleanUp"})");
    // A raise stores its time as last_raised_ms and clears any snooze.
    EXPECT_EQ(s.clean_up, (CleanUpMemory{kNow, std::nullopt, std::nullopt})) << c.name;
  }
}

StorageSummary many_files() {
  StorageSummary s = quiet();
  s.user_bytes = 21'000'000'000;
  return s;
}

TEST_F(CleanUpReminder, QuietPeriodAfterARaise) {
  ASSERT_TRUE(check(many_files(), kNow));
  const Notice first = reminders().at(0);
  const std::string bytes = test::read_file(file());

  // Inside the quiet week nothing is raised and the file stays byte for byte the same.
  EXPECT_FALSE(check(many_files(), kNow + 3 * kDay));
  EXPECT_FALSE(check(many_files(), kNow + kWeek - 1));
  EXPECT_EQ(test::read_file(file()), bytes);

  // At exactly kNow + kWeek the gate opens, and the old reminder is replaced by one with a new id
  // and time.
  ASSERT_TRUE(check(many_files(), kNow + kWeek));
  auto now_there = reminders();
  ASSERT_EQ(now_there.size(), 1u);  // replaced, never duplicated
  EXPECT_NE(now_there[0].id, first.id);
  EXPECT_EQ(now_there[0].created_ms, kNow + kWeek);
  EXPECT_EQ(stored().clean_up.last_raised_ms, kNow + kWeek);
}

TEST_F(CleanUpReminder, NoTriggerWithdrawsTheReminderAndKeepsTheMemory) {
  Store s;
  Notice page;
  page.id = "page";
  page.kind = NoticeKind::pravel;
  page.title = "p";
  page.created_ms = kNow - 10;
  s.notices = {page};
  s.clean_up = {kNow - 100, kNow + 5, 7};
  write(s);
  const std::string bytes = test::read_file(file());
  EXPECT_FALSE(check(quiet(), kNow));  // nothing to withdraw: not written
  EXPECT_EQ(test::read_file(file()), bytes);

  Notice reminder = page;
  reminder.id = "reminder";
  reminder.kind = NoticeKind::clean_up;
  reminder.created_ms = kNow - 5;
  s.notices.insert(s.notices.begin(), reminder);
  write(s);
  // With a reminder present and no trigger, it is withdrawn, the other notice stays, and the
  // clean-up memory is untouched.
  EXPECT_TRUE(check(quiet(), kNow));
  Store after = stored();
  ASSERT_EQ(after.notices.size(), 1u);
  EXPECT_EQ(after.notices[0].id, "page");
  EXPECT_EQ(after.clean_up, s.clean_up);
}

TEST_F(CleanUpReminder, ClosedGateKeepsAnExistingReminder) {
  Store s;
  Notice reminder;
  reminder.id = "reminder";
  reminder.kind = NoticeKind::clean_up;
  reminder.title = "old";
  reminder.created_ms = kNow - kDay;
  s.notices = {reminder};
  s.clean_up.last_raised_ms = kNow - kDay;
  write(s);
  // A raise a day ago keeps the gate closed: a trigger neither replaces nor removes the old
  // reminder, and the store is unchanged.
  EXPECT_FALSE(check(many_files(), kNow));
  EXPECT_EQ(stored(), s);
}

TEST_F(CleanUpReminder, LastRaisedExactlyAWeekAgoRaises) {
  Store s;
  s.clean_up.last_raised_ms = kNow - kWeek;
  write(s);
  EXPECT_TRUE(check(many_files(), kNow));
  s.clean_up.last_raised_ms = kNow - kWeek + 1;
  write(s);
  EXPECT_FALSE(check(many_files(), kNow));
  // The sum stops at the largest value: the gate stays closed.
  s.clean_up.last_raised_ms = UINT64_MAX - 1;
  write(s);
  EXPECT_FALSE(check(many_files(), kNow));
}

TEST_F(CleanUpReminder, SnoozeNeedsItsTimeAndFiveGigabytesOfGrowth) {
  ASSERT_TRUE(check(many_files(), kNow));
  const std::string id = reminders().at(0).id;
  // Dismissed with a one-day snooze at 22e9 bytes (user + working).
  ASSERT_TRUE(*store_.dismiss(id, 1, 22'000'000'000, kNow + 1));
  EXPECT_EQ(stored().clean_up, (CleanUpMemory{kNow, kNow + 1 + kDay, 22'000'000'000}));

  StorageSummary grown = many_files();
  grown.user_bytes = 26'000'000'000;  // total 27e9: grown by exactly 5e9
  // Past the quiet period but snoozed until later: no raise.
  Store s = stored();
  s.clean_up.snoozed_until_ms = kNow + 2 * kWeek;
  write(s);
  EXPECT_FALSE(check(grown, kNow + kWeek + kDay));

  s.clean_up.snoozed_until_ms = kNow + 2 * kDay;
  write(s);
  StorageSummary almost = grown;
  almost.user_bytes -= 1;  // grown by 4,999,999,999
  // The time has passed, but growth is one byte short of 5e9, so nothing is raised.
  EXPECT_FALSE(check(almost, kNow + kWeek + kDay));
  EXPECT_TRUE(reminders().empty());

  // 27e9 − 22e9 = 5e9 exactly, and growth of at least 5e9 raises.
  EXPECT_TRUE(check(grown, kNow + kWeek + kDay));
  EXPECT_EQ(reminders().size(), 1u);
  // Raising clears the snooze.
  EXPECT_EQ(stored().clean_up, (CleanUpMemory{kNow + kWeek + kDay, std::nullopt, std::nullopt}));
}

TEST_F(CleanUpReminder, SnoozeTimeEndsExactlyAtItsMillisecond) {
  Store s;
  s.clean_up.snoozed_until_ms = kNow;
  write(s);
  // One millisecond before the snooze ends nothing is raised; at its millisecond the reminder is.
  EXPECT_FALSE(check(many_files(), kNow - 1));
  EXPECT_TRUE(check(many_files(), kNow));
}

TEST_F(CleanUpReminder, RaisingPrunesToAHundred) {
  Store s;
  for (int i = 0; i < 100; ++i) {
    Notice n;
    n.id = "n" + std::to_string(i);
    n.title = "t";
    n.created_ms = kNow - 100 + i;
    // Inserting at the front leaves the newest, n99, first and the oldest, n0, last.
    s.notices.insert(s.notices.begin(), n);
  }
  write(s);
  // The new reminder goes first, making 101 notices, and pruning to 100 drops n0 at the end.
  ASSERT_TRUE(check(many_files(), kNow));
  Store after = stored();
  ASSERT_EQ(after.notices.size(), 100u);
  EXPECT_EQ(after.notices[0].kind, NoticeKind::clean_up);
  EXPECT_EQ(after.notices[1].id, "n99");
  EXPECT_EQ(after.notices[99].id, "n1");
}

TEST_F(CleanUpReminder, CleanedUpRemovesRemindersOnly) {
  // With no reminder present, cleaned_up reports false and writes no file.
  EXPECT_FALSE(*store_.cleaned_up());
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(check(many_files(), kNow));
  // An unrelated notice that cleaned_up must leave in place.
  ASSERT_TRUE(store_.add_pravel("Page", "", {}, {}, kNow + 1).ok());
  EXPECT_TRUE(*store_.cleaned_up());
  Store s = stored();
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].title, "Page");
  EXPECT_EQ(s.clean_up.last_raised_ms, kNow);  // the quiet period still holds
  EXPECT_FALSE(*store_.cleaned_up());
  // last_raised_ms was kept, so a day later the quiet period still blocks a new reminder.
  EXPECT_FALSE(check(many_files(), kNow + kDay));
}

}  // namespace
}  // namespace ktl
