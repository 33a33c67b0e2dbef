// When work finishes: "prepare_mark_uploaded", the notice of a finished batch
// with its pending list and system notification, the bookkeeping after
// uploads (also several at once), and the download's notification.
#include "prepare/files/finished_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "base/ids.h"
#include "host/commands.h"
#include "notices/notices.h"
#include "notices/system.h"
#include "prepare/desk/background.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"
#include "support/screen.h"

namespace ktl::prepare {
namespace {
namespace fs = std::filesystem;
using notices::system::MainWindowView;
using outputs::Kind;
using outputs::Place;
using outputs::Record;
using test::Screen;
using Posts = Screen::Posts;

// `SetUp` points the command context at this fixture's store, notices and desk, so `call_command`
// reaches them. `TearDown` waits for background work before clearing the context, so no queued
// task runs against an empty one.
class FinishedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    Screen::get().show({true, false, false});
    ktl::commands::set_context({.store = &store_, .notices = &notices_, .files = &desk_->shared->files,
                                .desk = desk_.get(), .open_in_browser = {}});
  }
  void TearDown() override {
    ASSERT_TRUE(background::wait_idle(test::kHangLimit));
    ktl::commands::set_context({});
  }

  commands::Services services() { return {desk_.get(), &store_, &notices_}; }
  outputs::Outputs& outputs() { return desk_->shared->outputs; }

  // A file the program made, recorded and registered: its token.
  std::string made(const fs::path& folder, const std::string& name, Place place = Place::working) {
    // Records the file as a prepared output under its canonical path, the same form the registry
    // stores. This lets lookups by registry path find the record, and the file is then registered
    // with the Made origin.
    fs::create_directories(folder);
    test::write_file(folder / name, "x");
    Record r;
    r.path = fs::canonical(folder / name);
    r.place = place;
    r.kind = Kind::prepared;
    r.created_ms = clock::now_ms();
    // The update callback appends the record; the test only requires that the update reports
    // success.
    EXPECT_TRUE(outputs()
                    .update([&](std::vector<Record>& records) -> Result<bool> {
                      records.push_back(r);
                      return true;
                    })
                    .ok());
    auto added = desk_->shared->files.add(r.path, files::FileOrigin::Made);
    return (*added)["token"].get<std::string>();
  }
  fs::path path_of(const std::string& token) { return desk_->shared->files.get(token)->path; }
  // Reads the index under the outputs lock and copies the record out, so the copy stays valid
  // after the lock is released.
  std::optional<Record> record_of(const std::string& token) {
    auto lock = outputs().lock();
    auto records = outputs::read_index(outputs());
    const Record* r = outputs::find_record(*records, path_of(token));
    return r ? std::optional<Record>(*r) : std::nullopt;
  }
  // Waits for background work because marking finishes off the calling thread. The result becomes
  // compact JSON, or "failed: " plus the error, so the tables can compare plain strings.
  std::string mark(const std::string& args) {
    auto out = test::call_command("prepare_mark_uploaded", *json::parse(args));
    EXPECT_TRUE(background::wait_idle(test::kHangLimit));
    return out ? json::compact(*out) : "failed: " + out.error();
  }
  notices::Store stored() { return notices::Store::read(notices_.folder()).store; }

  // Members are built in declaration order, so `dir_` exists before the desk, settings and notices
  // are created inside it.
  test::TempDir dir_;
  std::unique_ptr<commands::Desk> desk_ = commands::make_desk(dir_ / "user", dir_ / "data", "0.2.0");
  settings::Store store_{dir_ / "settings"};
  notices::Notices notices_{dir_ / "notices"};
};

TEST_F(FinishedWork, MarkingTable) {
  // A frozen clock makes every uploaded_ms exactly t0 until the clock is advanced.
  test::FrozenClock clock;
  const fs::path folder = dir_ / "data" / "working" / "job1";
  const std::string a = made(folder, "a.mp4");
  const std::string b = made(folder, "b.mp4");
  const std::string c = made(folder, "c.mp4");
  test::write_file(dir_ / "mine.mov", "x");
  const std::string picked = (*desk_->shared->files.add(dir_ / "mine.mov", files::FileOrigin::Picked))["token"];
  // A snapshot of the index, to prove that marking a picked file writes nothing.
  const std::string before = test::read_file(outputs().index_file());
  const std::uint64_t t0 = clock::now_ms();

  // Neither token given, both null, an unknown output token and a wrong argument type each fail
  // before anything is recorded.
  EXPECT_EQ(mark("{}"), "failed: Say which file was uploaded.");
  EXPECT_EQ(mark(R"({"token":null,"outputToken":null,"mediaId":"m"})"), "failed: Say which file was uploaded.");
  EXPECT_EQ(mark(R"({"outputToken":"nobody"})"), "failed: This file is no longer available. Choose it again.");
  EXPECT_EQ(mark(R"({"token":7})"),
            "failed: invalid argument `token` for command `prepare_mark_uploaded`: invalid type: integer `7`, "
            "expected a string");
  EXPECT_EQ(mark(R"({"token":")" + picked + R"("})"), "{}");  // the user's own file: nothing recorded
  EXPECT_EQ(test::read_file(outputs().index_file()), before);

  // The output token alone names the file; with both, the token wins.
  EXPECT_EQ(mark(R"({"outputToken":")" + a + R"(","mediaId":"media-a"})"), "{}");
  // Given both, "token" names the file: b is marked and c is not. An empty mediaId is stored as
  // none.
  EXPECT_EQ(mark(R"({"token":")" + b + R"(","outputToken":")" + c + R"(","mediaId":""})"), "{}");
  EXPECT_TRUE(record_of(a)->uploaded);
  EXPECT_EQ(record_of(a)->uploaded_ms, t0);
  EXPECT_EQ(record_of(a)->media_id, "media-a");
  EXPECT_TRUE(record_of(b)->uploaded);
  EXPECT_EQ(record_of(b)->media_id, std::nullopt);  // empty: dropped
  EXPECT_FALSE(record_of(c)->uploaded);

  // Marked again later: the first time stays, a new media id replaces the
  // old one; one longer than 100 bytes is dropped.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(mark(R"({"token":")" + a + R"(","mediaId":")" + std::string(100, 'm') + R"("})"), "{}");
  EXPECT_EQ(record_of(a)->uploaded_ms, t0);
  EXPECT_EQ(record_of(a)->media_id, std::string(100, 'm'));
  EXPECT_EQ(mark(R"({"token":")" + c + R"(","mediaId":")" + std::string(101, 'm') + R"("})"), "{}");
  EXPECT_EQ(record_of(c)->uploaded_ms, t0 + 5000);
  EXPECT_EQ(record_of(c)->media_id, std::nullopt);
}

// One batch notice, its pending list, and the notification, by batch.
TEST_F(FinishedWork, BatchTable) {
  // From the cases: a notice needs a batch with at least one job id, and its title counts job ids.
  // The body says "Saved in…" only when every output is known and kept in the user place, and lost
  // tokens leave the pending list. A notification is posted only when the batch took at least 60 s
  // and the window is hidden or minimised.
  const fs::path prepared = dir_ / "user" / "Prepared";
  const fs::path working = dir_ / "data" / "working" / "j";
  const std::string k1 = made(prepared, "one (prepared).mp4", Place::user);
  const std::string k2 = made(prepared, "two (prepared).mp4", Place::user);
  const std::string k3 = made(prepared, "three (prepared).mp4", Place::user);
  const std::string w1 = made(working, "four (prepared).mp4");
  using std::chrono::seconds;
  const MainWindowView hidden{true, false, false}, shown{true, true, false}, minimised{true, true, true};
  struct Case {
    const char* name;
    std::optional<jobs::EndedBatch> batch;
    MainWindowView view;
    bool notice;
    const char* title;
    const char* body;
    std::vector<std::string> pending;  // tokens
    bool posted;
  };
  const Case cases[] = {
      {"three kept, a minute, hidden", jobs::EndedBatch{{"j1", "j2", "j3"}, {k1, k2, k3}, seconds(60)}, hidden, true,
       "3 files prepared", "Saved in Kestrelune › Prepared.", {k1, k2, k3}, true},
      {"one kept, 59 s, hidden", jobs::EndedBatch{{"j1"}, {k1}, seconds(59)}, hidden, true, "1 file prepared",
       "Saved in Kestrelune › Prepared.", {k1}, false},
      {"one in the working folder, minimised", jobs::EndedBatch{{"j1"}, {w1}, seconds(61)}, minimised, true,
       "1 file prepared", "Ready to upload.", {w1}, true},
      {"kept and not kept", jobs::EndedBatch{{"j1", "j2"}, {k1, w1}, seconds(600)}, hidden, true, "2 files prepared",
       "Ready to upload.", {k1, w1}, true},
      {"an output the registry lost", jobs::EndedBatch{{"j1", "j2"}, {k2, "gone"}, seconds(1)}, hidden, true,
       "2 files prepared", "Ready to upload.", {k2}, false},
      {"done with no outputs", jobs::EndedBatch{{"j1"}, {}, seconds(3600)}, hidden, true, "1 file prepared",
       "Ready to upload.", {}, true},
      {"an hour while shown", jobs::EndedBatch{{"j1"}, {k3}, seconds(3600)}, shown, true, "1 file prepared",
       "Saved in Kestrelune › Prepared.", {k3}, false},
      {"every job failed", jobs::EndedBatch{{}, {}, seconds(600)}, hidden, false, "", "", {}, false},
      {"the batch still runs", std::nullopt, hidden, false, "", "", {}, false},
  };
  for (const auto& c : cases) {
    // A fresh notices folder per case keeps earlier cases' notices out of the counts.
    test::TempDir folder;
    notices::Notices notices(folder.path());
    Screen::get().show(c.view);
    test::EventRecorder events;
    jobs::notify_prepared({desk_.get(), &store_, &notices}, c.batch);

    const notices::Store s = notices::Store::read(folder.path()).store;
    if (!c.notice) {
      EXPECT_TRUE(s.notices.empty()) << c.name;
      EXPECT_TRUE(events.details("notices://changed").empty()) << c.name;
      EXPECT_TRUE(Screen::get().taken().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(s.notices.size(), 1u) << c.name;
    const notices::Notice& n = s.notices[0];
    EXPECT_TRUE(ids::is_id(n.id)) << c.name;
    EXPECT_EQ(n.kind, notices::NoticeKind::prepared) << c.name;
    EXPECT_EQ(n.title, c.title) << c.name;
    EXPECT_EQ(n.body, c.body) << c.name;
    EXPECT_FALSE(n.read_ms.has_value()) << c.name;
    std::string job_ids;
    // The action carries the job ids joined with commas, e.g. "j1,j2,j3".
    for (const auto& id : c.batch->job_ids) job_ids += (job_ids.empty() ? "" : ",") + id;
    EXPECT_EQ(n.action, (notices::Action{"Upload to Media library", "uploadPrepared", {{"jobIds", job_ids}}}))
        << c.name;
    std::vector<std::string> pending;
    for (const auto& token : c.pending) pending.push_back(path_of(token).string());
    if (pending.empty()) {
      EXPECT_TRUE(s.pending.empty()) << c.name;
    } else {
      // The pending list is keyed by notice id and holds the outputs' paths in batch order.
      EXPECT_EQ(s.pending.at(n.id), pending) << c.name;
    }
    EXPECT_EQ(events.details("notices://changed"), std::vector<std::string>{"{}"}) << c.name;
    if (c.posted) {
      // The notification title is the notice title with a full stop added, e.g. "3 files
      // prepared.".
      EXPECT_EQ(Screen::get().taken(), (Posts{{std::string(c.title) + ".", c.body}})) << c.name;
    } else {
      EXPECT_TRUE(Screen::get().taken().empty()) << c.name;
    }
  }
}

// The whole way from the page's marks back to an empty pending list.
TEST_F(FinishedWork, MarkingEveryFileOfABatchRemovesItsNotice) {
  const fs::path working = dir_ / "data" / "working" / "j";
  const std::string a = made(working, "a.mp4"), b = made(working, "b.mp4"), c = made(working, "c.mp4");
  jobs::notify_prepared(services(), jobs::EndedBatch{{"j1", "j2", "j3"}, {a, b, c}, std::chrono::seconds(1)});
  ASSERT_EQ(stored().notices.size(), 1u);
  test::EventRecorder events;
  // Marking two of three outputs only shrinks the pending list and raises no event; the third
  // empties it, removes the notice and raises one event, and a repeat raises nothing.
  EXPECT_EQ(mark(R"({"token":")" + a + R"("})"), "{}");
  EXPECT_EQ(mark(R"({"outputToken":")" + b + R"("})"), "{}");
  EXPECT_EQ(stored().notices.size(), 1u);
  EXPECT_EQ(stored().pending.begin()->second, std::vector<std::string>{path_of(c).string()});
  EXPECT_TRUE(events.details("notices://changed").empty());
  EXPECT_EQ(mark(R"({"token":")" + c + R"("})"), "{}");
  EXPECT_TRUE(stored().notices.empty());
  EXPECT_TRUE(stored().pending.empty());
  EXPECT_EQ(events.details("notices://changed").size(), 1u);
  // Marked again: nothing left to change, nothing raised.
  EXPECT_EQ(mark(R"({"token":")" + c + R"("})"), "{}");
  EXPECT_EQ(events.details("notices://changed").size(), 1u);
}

// Three uploads of one batch reported at the same moment: exactly one of
// them empties the list, so the notice goes once with one event.
TEST_F(FinishedWork, ThreeConcurrentUploadReportsRemoveTheNoticeOnce) {
  const fs::path working = dir_ / "data" / "working" / "j";
  const std::vector<std::string> tokens = {made(working, "a.mp4"), made(working, "b.mp4"), made(working, "c.mp4")};
  // The race is repeated for 25 rounds, and the barrier releases all three reports together each
  // time. The extra notice with no pending list must survive every round, so housekeeping only
  // removes the notice whose list was emptied.
  for (int round = 0; round < 25; ++round) {
    test::TempDir folder;
    notices::Notices notices(folder.path());
    commands::Services with{desk_.get(), &store_, &notices};
    jobs::notify_prepared(with, jobs::EndedBatch{{"j1", "j2", "j3"}, tokens, std::chrono::seconds(1)});
    notices::Notice kept;
    kept.id = ids::new_id();
    kept.kind = notices::NoticeKind::pravel;
    kept.title = "stays";
    kept.created_ms = clock::now_ms();
    ASSERT_TRUE(notices.add_prepared(kept, {}, clock::now_ms()).ok());
    test::EventRecorder events;

    std::barrier start(3);
    std::vector<std::thread> threads;
    for (const auto& token : tokens) {
      // Each path is looked up before the thread starts, so threads touch only pending lists and
      // housekeeping.
      threads.emplace_back([&, path = path_of(token)] {
        start.arrive_and_wait();
        commands::leave_pending_lists(with, path);
        commands::housekeep(with);
      });
    }
    for (auto& t : threads) t.join();
    const notices::Store s = notices::Store::read(folder.path()).store;
    ASSERT_EQ(s.notices.size(), 1u) << "round " << round;
    EXPECT_EQ(s.notices[0].id, kept.id);
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(events.details("notices://changed"), std::vector<std::string>{"{}"}) << "round " << round;
  }
}

// Each case releases a freshly made output in the working folder. `after_download` must always
// delete it by housekeeping, whether or not the download is announced.
TEST_F(FinishedWork, AFinishedLongDownloadIsAnnouncedAndEveryOneEndsWithHousekeeping) {
  using std::chrono::seconds;
  const fs::path working = dir_ / "data" / "working" / "originals";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::chrono::steady_clock::duration took;
    Posts posts;
  };
  // Only a finished download of at least 60 s is announced: 59.999 s is not, nor is a failure
  // however long it took.
  const Case cases[] = {
      {"finished after a minute", "clip.mov", seconds(60), {{"clip.mov downloaded.", "Ready to prepare."}}},
      {"finished in 59 s", "clip.mov", seconds(59) + std::chrono::milliseconds(999), {}},
      {"failed after an hour", std::nullopt, seconds(3600), {}},
  };
  for (const auto& c : cases) {
    Screen::get().show({false, std::nullopt, std::nullopt});  // no window
    const std::string token = made(working, "released.mov");
    // `release` must succeed for the file to become eligible for deletion by the following
    // housekeeping.
    ASSERT_TRUE(*outputs().release(path_of(token)));
    commands::after_download(services(), c.file, c.took);
    EXPECT_EQ(Screen::get().taken(), c.posts) << c.name;
    EXPECT_FALSE(fs::exists(working / "released.mov")) << c.name;
  }
}

}  // namespace
}  // namespace ktl::prepare
