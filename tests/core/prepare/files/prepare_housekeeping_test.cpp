// Housekeeping of the working area: the tidy rules at their 7-day edges,
// what the in-use set protects whatever the clock says, the limit pass and
// its budget, the storage figures, the page's clean-up and release, and a
// pass with automatic clean-up off.
#include "prepare/files/housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "base/ids.h"
#include "host/commands.h"
#include "notices/notices.h"
#include "prepare/desk/background.h"
#include "prepare/files/finished_work.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"

namespace ktl::prepare {
namespace {
namespace fs = std::filesystem;
using commands::Desk;
using jobs::JobState;
using outputs::Kind;
using outputs::Place;
using outputs::Record;

// Milliseconds in a day; the tidy rules are measured in weeks of this.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 7 * kDay;
// A decimal gigabyte, the unit of the working limit setting and of storage_summary's limit_bytes.
constexpr std::uint64_t kGB = 1'000'000'000;

class Housekeeping : public ::testing::Test {
 protected:
  // The working folder must exist before working() can make it canonical.
  void SetUp() override { fs::create_directories(outputs().working_folder()); }
  // Releases and marks start background passes; each test waits for them to end before the desk
  // goes.
  void TearDown() override { ASSERT_TRUE(background::wait_idle(test::kHangLimit)); }

  outputs::Outputs& outputs() { return desk_->shared->outputs; }
  // Canonical, like the paths make() returns, so that record paths compare equal to those the code
  // under test sees.
  fs::path working() { return fs::canonical(outputs().working_folder()); }

  // A file of the given bytes (or a sparse file of `size` bytes) under the
  // folder; its canonical path.
  fs::path make(const fs::path& folder, const std::string& name, std::string_view bytes = "x") {
    fs::create_directories(folder);
    test::write_file(folder / name, bytes);
    return fs::canonical(folder / name);
  }
  // truncate extends the empty file to `size` bytes without writing them, so gigabyte files cost
  // little disk yet report their full size.
  fs::path make_sparse(const fs::path& folder, const std::string& name, std::uint64_t size) {
    fs::path path = make(folder, name, "");
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }

  // Records default to the working place, the only place tidying removes from; tests set the user
  // place where needed.
  static Record record(const fs::path& path, Kind kind, std::uint64_t created_ms) {
    Record r;
    r.path = path;
    r.place = Place::working;
    r.kind = kind;
    r.created_ms = created_ms;
    return r;
  }

  void save(std::vector<Record> records) {
    auto lock = outputs().lock();
    ASSERT_TRUE(outputs::write_index(outputs(), std::move(records)).ok());
  }
  // Parses files.json straight from disk without the lock, and returns no records when it does not
  // parse.
  std::vector<Record> load() {
    auto parsed = outputs::parse(test::read_file(outputs().index_file()));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? *parsed : std::vector<Record>{};
  }
  bool recorded(const fs::path& path) {
    auto records = load();
    return outputs::find_record(records, path) != nullptr;
  }

  // Puts a job in the desk's table under its lock; the id is appended to `order` only the first
  // time, so replacing a job keeps one entry.
  void add_job(const std::string& id, const std::string& token, JobState state) {
    std::lock_guard guard(desk_->shared->lock);
    jobs::Job job;
    job.token = token;
    job.state = state;
    if (!desk_->shared->table.jobs.contains(id)) desk_->shared->table.order.push_back(id);
    desk_->shared->table.jobs[id] = job;
  }
  std::string register_file(const fs::path& path, files::FileOrigin origin) {
    return test::register_file(*desk_, path, origin);
  }

  test::TempDir dir_;
  // Declared after `dir_`, which it is built from; the desk's user and data folders live in the
  // temporary tree.
  std::unique_ptr<Desk> desk_ = commands::make_desk(dir_ / "user", dir_ / "data", "0.2.0");
};

// Every kind of record around its 7-day edge, in one pass.
TEST_F(Housekeeping, TheTidyRulesAtTheirEdges) {
  // A hundred weeks in, so records created at 0 are long past every 7-day edge.
  const std::uint64_t now = 100 * kWeek;
  add_job("failedjob", "t1", JobState::failed);
  add_job("donejob", "t0", JobState::done);
  add_job("queuedjob", "t2", JobState::queued);
  add_job("runningjob", "t3", JobState::preparing);
  add_job("pausedjob", "t4", JobState::paused);

  struct Case {
    std::string name;
    Record record;
    bool removed;
  };
  std::vector<Case> cases;
  int n = 0;
  // Each case gets its own file f1, f2, … under the named working subfolder; `edit` adjusts the
  // record before it is kept with its expected outcome.
  auto add = [&](std::string name, Kind kind, std::uint64_t created, auto&& edit, bool removed,
                 std::string folder = "misc") {
    Record r = record(make(working() / folder, "f" + std::to_string(++n)), kind, created);
    edit(r);
    cases.push_back({std::move(name), r, removed});
    return r.path;
  };
  auto none = [](Record&) {};
  add("prepared, not uploaded, old", Kind::prepared, 0, none, false);
  add("prepared, released", Kind::prepared, now, [](Record& r) { r.released = true; }, true);
  // Uploaded 7 days less 1 ms ago stays and exactly 7 days goes, so an upload is due once its age
  // reaches a full week.
  add("prepared, uploaded 7 days less 1 ms ago", Kind::prepared, 0,
      [&](Record& r) { r.uploaded = true, r.uploaded_ms = now - kWeek + 1; }, false);
  add("prepared, uploaded 7 days ago", Kind::prepared, 0,
      [&](Record& r) { r.uploaded = true, r.uploaded_ms = now - kWeek; }, true);
  // Uploaded with no time has no age to measure and stays.
  add("prepared, uploaded with no time", Kind::prepared, 0, [](Record& r) { r.uploaded = true; }, false);
  // An upload time past `now` would wrap the unsigned age; the record stays instead.
  add("prepared, uploaded at the top of the clock", Kind::prepared, 0,
      [](Record& r) { r.uploaded = true, r.uploaded_ms = std::numeric_limits<std::uint64_t>::max() - 5; }, false);
  add("original, 7 days less 1 ms old", Kind::original, now - kWeek + 1, none, false);
  // Originals are aged from created_ms, with the same 7-day edge.
  add("original, 7 days old", Kind::original, now - kWeek, none, true);
  add("original, released, new", Kind::original, now, [](Record& r) { r.released = true; }, true);
  add("original, created at the top of the clock", Kind::original, std::numeric_limits<std::uint64_t>::max(), none,
      false);
  add("helper of nobody, 7 days less 1 ms old", Kind::helper, now - kWeek + 1, none, false);
  add("helper of nobody, 7 days old", Kind::helper, now - kWeek, none, true);
  // A helper with a job id but no owner stays while its job is in the table, even when old.
  add("helper of a job with no owner, old", Kind::helper, 0, [](Record& r) { r.job_id = "donejob"; }, false);
  add("helper with no owner, released", Kind::helper, now, [](Record& r) { r.released = true; }, true);
  add("helper with no owner, uploaded 7 days ago", Kind::helper, 0,
      [&](Record& r) { r.uploaded = true, r.uploaded_ms = now - kWeek; }, true);
  // An old prepared file that is never uploaded stays, so the helper that names it as owner stays
  // too.
  const fs::path owner = add("the owner of a helper", Kind::prepared, 0, none, false);
  add("helper of a recorded output", Kind::helper, 0, [&](Record& r) { r.owner = owner; }, false);
  // A helper whose owner path has no record goes at once, although it was just created.
  add("helper whose owner is not recorded", Kind::helper, now,
      [&](Record& r) { r.owner = working() / "misc" / "nobody.mp4"; }, true);
  // Both files are made here and removed before the pass, so their records point at nothing.
  const fs::path gone = make(working() / "misc", "gone.mp4");
  Record gone_record = record(gone, Kind::prepared, now);
  gone_record.released = true;
  // A released record whose file is already gone leaves the index but does not count as a removal.
  cases.push_back({"a released output already gone (dropped, not counted)", gone_record, true});
  const fs::path vanished = make(working() / "misc", "vanished.mp4");
  cases.push_back({"an output gone but not due (left for the listing to report)",
                   record(vanished, Kind::prepared, now), false});
  add("helper whose owner is gone", Kind::helper, now, [&](Record& r) { r.owner = gone; }, true);
  // A link recorded as an output stays, and is not followed; a helper owned by the link goes, as
  // if it had no real owner.
  const fs::path link = working() / "misc" / "link.mp4";
  fs::create_symlink(owner, link);
  Record link_record = record(link, Kind::prepared, now);
  cases.push_back({"an output recorded as a symbolic link", link_record, false});
  add("helper whose owner is a symbolic link", Kind::helper, now, [&](Record& r) { r.owner = link; }, true);
  add("unfinished original, 7 days less 1 ms old", Kind::unfinished, now - kWeek + 1,
      [](Record& r) { r.becomes = Kind::original; }, false);
  add("unfinished original, 7 days old", Kind::unfinished, now - kWeek, [](Record& r) { r.becomes = Kind::original; },
      true);
  // Unfinished files of a failed job, or of a job id absent from the table, go at once; the
  // folders that held them go with them.
  add("unfinished of a failed job", Kind::unfinished, now, [](Record& r) { r.job_id = "failedjob"; }, true,
      "failedjob");
  add("unfinished of a job from an earlier run", Kind::unfinished, now, [](Record& r) { r.job_id = "earlierjob"; },
      true, "earlierjob");
  // Queued, preparing and paused jobs protect their unfinished files whatever their age.
  add("unfinished of a queued job", Kind::unfinished, 0, [](Record& r) { r.job_id = "queuedjob"; }, false,
      "queuedjob");
  add("unfinished of a preparing job", Kind::unfinished, 0, [](Record& r) { r.job_id = "runningjob"; }, false,
      "runningjob");
  add("unfinished of a paused job", Kind::unfinished, 0, [](Record& r) { r.job_id = "pausedjob"; }, false,
      "pausedjob");
  // A prepared output of a failed job that was never uploaded stays.
  add("prepared of a failed job, not uploaded", Kind::prepared, 0, [](Record& r) { r.job_id = "failedjob"; }, false,
      "keptjob");
  add("unfinished output with no job", Kind::unfinished, 0, [](Record& r) { r.becomes = Kind::prepared; }, false);
  // Files in the user folder are never tidied, even uploaded long ago.
  Record kept = record(make(dir_ / "user" / "Prepared", "kept.mp4"), Kind::prepared, 0);
  kept.place = Place::user;
  kept.uploaded = true;
  kept.uploaded_ms = 0;
  cases.push_back({"a kept output in the user folder, uploaded long ago", kept, false});
  // A released file outside the working folder is left alone.
  Record outside = record(make(dir_ / "elsewhere", "outside.mp4"), Kind::prepared, now);
  outside.released = true;
  cases.push_back({"a released file outside the working folder", outside, false});
  fs::remove(gone);
  fs::remove(vanished);

  std::vector<Record> records;
  for (const auto& c : cases) records.push_back(c.record);
  save(records);
  auto counts = commands::tidy_files(*desk_, settings::Settings{}, now);

  const auto after = load();
  std::uint64_t removed_files = 0;
  for (const auto& c : cases) {
    const bool present = outputs::find_record(after, c.record.path) != nullptr;
    EXPECT_EQ(present, !c.removed) << c.name;
    // symlink_status checks the link itself, not its target; the vanished file was never there to
    // check.
    if (!c.removed && c.record.path != vanished) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.record.path))) << c.name;
    }
    // Only removals whose file existed count toward removed_count.
    if (c.removed && c.record.path != gone) ++removed_files;
  }
  EXPECT_EQ(counts.removed_count, removed_files);
  // The emptied folders of settled jobs go; those of active jobs stay.
  EXPECT_FALSE(fs::exists(working() / "failedjob"));
  EXPECT_FALSE(fs::exists(working() / "earlierjob"));
  EXPECT_TRUE(fs::exists(working() / "queuedjob"));
  EXPECT_TRUE(fs::exists(working() / "keptjob"));
}

// Old originals in the working folder, each held by something in use now.
TEST_F(Housekeeping, FilesInUseStayWhateverTheClockSays) {
  // Freezes the steady clock, so "seconds ago" below stays exact until the test advances it.
  test::FrozenClock clock;
  // The wall clock is far ahead, so every record created at 0 is long due; only being in use can
  // keep a file.
  const std::uint64_t now = clock::now_ms() + 1000 * kWeek;  // the wall clock leapt forward
  const auto steady = clock::steady_now();
  struct Case {
    std::string name;
    fs::path path;
    bool removed;
  };
  std::vector<Case> cases;
  std::vector<Record> records;
  std::map<std::string, fs::path> by_name;
  auto add = [&](const std::string& name, bool removed) {
    fs::path path = make(working() / "originals", name + ".mov");
    Record r = record(path, Kind::original, 0);
    // Each original carries a source hash; only the copy below gets one matching the running
    // download's hash.
    r.source_sha256 = std::string(64, '0');
    records.push_back(r);
    cases.push_back({name, path, removed});
    by_name[name] = path;
    return path;
  };
  // Sources of queued, preparing and paused jobs are protected; those of done and canceled jobs
  // are not.
  for (auto [name, state, removed] :
       {std::tuple{"source of a queued job", JobState::queued, false},
        std::tuple{"source of a preparing job", JobState::preparing, false},
        std::tuple{"source of a paused job", JobState::paused, false},
        std::tuple{"source of a done job", JobState::done, true},
        std::tuple{"source of a canceled job", JobState::canceled, true}}) {
    fs::path path = add(name, removed);
    add_job(ids::new_id(), register_file(path, files::FileOrigin::Downloaded), state);
  }
  // The destination of the running download is protected, and so is a recorded copy whose hash
  // matches that download's hash.
  const fs::path destination = add("destination of the running download", false);
  records.back().kind = Kind::unfinished;
  records.back().becomes = Kind::original;
  const fs::path copy = add("a copy the running download may resume", false);
  records.back().source_sha256 = std::string(64, 'F');  // compared without case
  {
    std::lock_guard guard(desk_->download.mutex);
    desk_->download.value.request_id = "dl";
    desk_->download.value.destination = destination;
    desk_->download.value.sha256 = std::string(64, 'f');
  }
  // Enters an upload use with `count` parts still being sent and the time of its last use, `ago`
  // before the frozen now.
  auto use = [&](const std::string& name, bool removed, std::uint64_t count, std::chrono::seconds ago) {
    fs::path path = add(name, removed);
    std::lock_guard guard(desk_->upload_use.mutex);
    desk_->upload_use.value[path] = commands::UploadUse{count, steady - ago};
  };
  // A running part protects its file however long ago it started; with no part running, the file
  // is protected for under 600 s after its last use: 599 s stays, 600 s goes.
  use("sent by an upload still running, started an hour ago", false, 1, std::chrono::hours(1));
  use("last sent 599 s ago", false, 0, std::chrono::seconds(599));
  use("last sent 600 s ago", true, 0, std::chrono::seconds(600));
  // A last use in the future, after the steady clock went back, still protects the file.
  use("last sent in the future (the clock went back)", false, 0, std::chrono::seconds(-5));
  // Marked uploaded: its recent uploads stop protecting it, a part still on
  // its way does not.
  use("marked uploaded while a part is on its way", false, 1, std::chrono::seconds(1));
  use("marked uploaded after its last part", true, 0, std::chrono::seconds(1));
  save(records);
  // Marking a file uploaded ends the protection of its recent uploads, but not of a part still
  // running.
  for (const char* name : {"marked uploaded while a part is on its way", "marked uploaded after its last part"}) {
    const std::string token = register_file(by_name[name], files::FileOrigin::Downloaded);
    ASSERT_TRUE(commands::prepare_mark_uploaded(*desk_, token, std::nullopt, std::nullopt, {}).ok());
  }

  commands::tidy_files(*desk_, settings::Settings{}, now);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(c.path), !c.removed) << c.name;
    EXPECT_EQ(recorded(c.path), !c.removed) << c.name;
  }

  // The download that ended frees its files; a part that ended protects its
  // file for 600 s more.
  {
    // The download ends: its destination and the copy matching its hash lose their protection.
    std::lock_guard guard(desk_->download.mutex);
    desk_->download.value = commands::DownloadSlot{};
  }
  {
    std::lock_guard guard(desk_->upload_use.mutex);
    // Ends the running part now, which starts its 600 s window.
    commands::upload_use(desk_->upload_use.value, by_name["marked uploaded while a part is on its way"], false, steady);
  }
  commands::tidy_files(*desk_, settings::Settings{}, now);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(by_name["marked uploaded while a part is on its way"]));
  // 600 s after the part ended the window is over, and the next pass removes the file.
  clock.advance(std::chrono::seconds(600));
  commands::tidy_files(*desk_, settings::Settings{}, now);
  EXPECT_FALSE(fs::exists(by_name["marked uploaded while a part is on its way"]));
}

TEST_F(Housekeeping, TheInUseSetNamesSettledJobsAndBusyPaths) {
  test::FrozenClock clock;
  add_job("donejob", "t", JobState::done);
  add_job("queuedjob", "t", JobState::queued);
  std::vector<Record> records;
  // goneJob has records but no job in the table, so it counts as settled along with the done job;
  // the queued job does not.
  for (const char* id : {"donejob", "queuedjob", "goneJob"}) {
    Record r = record(make(working() / id, "out.mp4"), Kind::unfinished, 0);
    r.job_id = id;
    records.push_back(r);
  }
  save(records);
  const fs::path source = make(dir_ / "src", "source.mov");
  add_job("runningjob", register_file(source, files::FileOrigin::Picked), JobState::preparing);
  {
    std::lock_guard guard(desk_->download.mutex);
    desk_->download.value.request_id = "dl";
    desk_->download.value.destination = dir_ / "dl.mov";
  }
  {
    std::lock_guard guard(desk_->upload_use.mutex);
    desk_->upload_use.value[dir_ / "up.mov"] = commands::UploadUse{0, clock::steady_now()};
    // Last used two hours ago with no part running, so it is not in the set.
    desk_->upload_use.value[dir_ / "old.mov"] = commands::UploadUse{0, clock::steady_now() - std::chrono::hours(2)};
  }
  const commands::InUse in_use = desk_->in_use();
  EXPECT_EQ(in_use.settled, (std::set<std::string>{"donejob", "goneJob"}));
  // Compared by components: repeated and trailing separators do not count.
  EXPECT_EQ(in_use.paths.size(), 3u);
  EXPECT_EQ(in_use.paths.count(fs::path(source.string() + "/")), 1u);
  EXPECT_EQ(in_use.paths.count(dir_ / "dl.mov"), 1u);
  EXPECT_EQ(in_use.paths.count(fs::path(dir_.path().string() + "//up.mov")), 1u);
}

// Uploaded prepared files go oldest first while the working files weigh more
// than the limit; files not uploaded never go for the limit.
TEST_F(Housekeeping, TheLimitPassTakesUploadedFilesOldestFirst) {
  const std::uint64_t now = 100 * kWeek;
  const fs::path folder = working() / "job1";
  // Each uploaded file reports 2 GB and was uploaded a day ago, so none is due by age.
  auto uploaded = [&](const std::string& name, std::uint64_t created) {
    Record r = record(make_sparse(folder, name, 2 * kGB), Kind::prepared, created);
    r.uploaded = true;
    r.uploaded_ms = now - kDay;
    return r;
  };
  Record newest = uploaded("newest.mp4", 400);
  Record oldest = uploaded("oldest.mp4", 100);
  Record third = uploaded("third.mp4", 300);
  // Same time as the oldest but after it in the file, so it goes second.
  Record tied = uploaded("tied.mp4", 100);  // as old as the oldest, later in the file
  Record waiting = record(make_sparse(folder, "waiting.mp4", 2 * kGB), Kind::prepared, 0);
  Record thumb = record(make(folder, "oldest.jpg", "jpeg"), Kind::helper, 100);
  thumb.owner = oldest.path;
  save({newest, oldest, third, tied, waiting, thumb});
  settings::Settings settings;
  // With the limit at 5 GB, the 10 GB of files (plus the 4-byte thumbnail) are over by about 5 GB.
  settings.working_limit_gb = 5;

  auto counts = commands::tidy_files(*desk_, settings, now);
  // 10 GB: the oldest (with its thumbnail), its twin, then the third; 4 GB left.
  EXPECT_EQ(counts, (outputs::CleanUpCounts{6 * kGB + 4, 4, 0}));
  for (const Record* gone : {&oldest, &tied, &third, &thumb}) EXPECT_FALSE(recorded(gone->path)) << gone->path;
  for (const Record* stays : {&newest, &waiting}) EXPECT_TRUE(fs::exists(stays->path)) << stays->path;

  // Still over the limit once the last uploaded file went: the rest stays.
  Record more = record(make_sparse(folder, "more.mp4", 5 * kGB), Kind::prepared, 0);
  auto records = load();
  records.push_back(more);
  save(records);
  auto second = commands::tidy_files(*desk_, settings, now);
  EXPECT_EQ(second.removed_count, 1u);  // only the last uploaded one
  EXPECT_FALSE(fs::exists(newest.path));
  EXPECT_TRUE(fs::exists(waiting.path));
  EXPECT_TRUE(fs::exists(more.path));
}

// At most 500 files per tidy, the limit pass included; the next pass goes on.
TEST_F(Housekeeping, OneTidyRemovesAtMost500Files) {
  const std::uint64_t now = 100 * kWeek;
  std::vector<Record> records;
  for (int i = 0; i < 499; ++i) {
    Record r = record(make(working() / "bulk", "r" + std::to_string(i)), Kind::prepared, 0);
    r.released = true;
    records.push_back(r);
  }
  // Two uploaded 4 GB files, 3 GB over the 5 GB limit; the older (created 100) goes first.
  for (std::uint64_t created : {200u, 100u}) {
    Record r = record(make_sparse(working() / "big", "u" + std::to_string(created), 4 * kGB), Kind::prepared, created);
    r.uploaded = true;
    r.uploaded_ms = now;
    records.push_back(r);
  }
  // 120 old originals, all due by age.
  for (int i = 0; i < 120; ++i) {
    Record r = record(make(working() / "more", "m" + std::to_string(i)), Kind::original, 0);
    records.push_back(r);
  }
  save(records);
  settings::Settings settings;
  settings.working_limit_gb = 5;

  // 621 records; the budget of 500 takes the 499 released files and one original, leaving 119
  // originals and both big files, 121 in all.
  auto first = commands::tidy_files(*desk_, settings, now);
  EXPECT_EQ(first.removed_count, 500u);
  EXPECT_EQ(load().size(), 121u);
  auto second = commands::tidy_files(*desk_, settings, now);
  EXPECT_EQ(second.removed_count, 120u);
  // The first pass spent its budget on candidates; the second took the rest
  // of them, then the oldest uploaded file for the limit.
  auto left = load();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path.filename(), "u200");
}

// Files recorded while a pass runs wait for the next: its in-use set may not
// know who uses them.
TEST_F(Housekeeping, RecordsMadeAfterTheInUseSetWaitForTheNextPass) {
  const std::uint64_t now = 100 * kWeek;
  const Record early = record(make(working() / "originals", "early.mov"), Kind::original, 0);
  const Record late = record(make(working() / "originals", "late.mov"), Kind::original, 0);
  save({early});
  // The hook runs during the pass after its in-use set is taken, and records a due file the set
  // cannot know about.
  commands::set_tidy_hook_for_tests([&] {
    auto records = load();
    records.push_back(late);
    save(records);
  });
  // Only the early file goes in this pass.
  EXPECT_EQ(commands::tidy_files(*desk_, settings::Settings{}, now).removed_count, 1u);
  commands::set_tidy_hook_for_tests(nullptr);
  EXPECT_FALSE(fs::exists(early.path));
  EXPECT_TRUE(recorded(late.path));
  EXPECT_EQ(commands::tidy_files(*desk_, settings::Settings{}, now).removed_count, 1u);
  EXPECT_FALSE(fs::exists(late.path));
}

// With automatic clean-up on, a tidy writes the list of files on every pass,
// also when nothing is due: a new file takes the list's name whole, its
// records as they were. With it off, the tidy touches nothing.
TEST_F(Housekeeping, ATidyWithNothingDueWritesTheIndexOnlyWithAutomaticCleanUpOn) {
  const std::uint64_t now = 100 * kWeek;
  const Record fresh = record(make(working() / "originals", "fresh.mov"), Kind::original, now);
  // A file's identity is its inode and modification time, which change when the index is written
  // again as a new file.
  const auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(outputs().index_file().c_str(), &st), 0);
    return std::tuple{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  struct Case {
    const char* what;
    bool auto_clean;
  };
  for (const Case& c : {Case{"automatic clean-up on", true}, Case{"automatic clean-up off", false}}) {
    SCOPED_TRACE(c.what);
    save({fresh});
    const auto before = identity();
    const std::string text = test::read_file(outputs().index_file());
    settings::Settings settings;
    settings.auto_clean = c.auto_clean;
    EXPECT_EQ(commands::tidy_files(*desk_, settings, now).removed_count, 0u);
    // With automatic clean-up on the index is written even though nothing was due; with it off the
    // file is untouched.
    EXPECT_EQ(identity() != before, c.auto_clean) << "written";
    // Either way the text is the same, so a rewrite keeps every record as it was.
    EXPECT_EQ(test::read_file(outputs().index_file()), text);
    EXPECT_FALSE(fs::exists(outputs().index_file().string() + ".partial"));
    EXPECT_TRUE(fs::exists(fresh.path));
  }
}

TEST_F(Housekeeping, AutomaticCleanUpOffTouchesNothingButStillChecksTheNotice) {
  const std::uint64_t now = clock::now_ms();
  Record r = record(make(working() / "job", "released.mp4"), Kind::prepared, 0);
  r.released = true;
  save({r});
  struct stat before {};
  ASSERT_EQ(::stat(outputs().index_file().c_str(), &before), 0);

  settings::Store store(dir_ / "settings");
  // The third argument turns automatic clean-up off, as storage_summary reads it back below with
  // the same call shape.
  ASSERT_TRUE(settings::settings_set(store, std::nullopt, false, std::nullopt).ok());
  notices::Notices notices(dir_ / "notices");
  // A clean-up reminder already in the notices store, which the pass must check again.
  notices::Store stale;
  notices::Notice reminder;
  reminder.id = ids::new_id();
  reminder.kind = notices::NoticeKind::clean_up;
  reminder.title = "old reminder";
  reminder.created_ms = now;
  stale.notices.push_back(reminder);
  ASSERT_TRUE(notices::Store::write(notices.folder(), stale).ok());
  test::EventRecorder events;

  commands::housekeep({desk_.get(), &store, &notices});
  EXPECT_TRUE(fs::exists(r.path));
  struct stat after {};
  ASSERT_EQ(::stat(outputs().index_file().c_str(), &after), 0);
  // Same inode and modification time, so with clean-up off the pass did not rewrite the index.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The stale reminder goes (or a fresh one takes its place when this disk
  // is short of room), with one event.
  for (const auto& n : notices.list(now)) EXPECT_NE(n.id, reminder.id);
  EXPECT_EQ(events.details("notices://changed"), std::vector<std::string>{"{}"});

  // With automatic clean-up on, the same pass removes the released file; the
  // notices have nothing new to tell.
  ASSERT_TRUE(settings::settings_set(store, std::nullopt, true, std::nullopt).ok());
  commands::housekeep({desk_.get(), &store, &notices});
  EXPECT_FALSE(fs::exists(r.path));
  // Still only the one event from the first pass.
  EXPECT_EQ(events.details("notices://changed").size(), 1u);
}

TEST_F(Housekeeping, StorageFiguresComeFromTheIndexAndTheSettings) {
  // Without a desk there are no figures.
  EXPECT_FALSE(commands::storage_summary(nullptr, nullptr).has_value());
  const fs::path user = dir_ / "user";
  Record a = record(make(user / "Prepared", "a.mp4", "12345"), Kind::prepared, 0);
  a.place = Place::user;
  a.uploaded = true;
  Record b = record(make(user / "Originals", "b.mov", "1234567"), Kind::original, 0);
  b.place = Place::user;
  Record c = record(make(working() / "j", "c.mp4", "123"), Kind::prepared, 0);
  c.uploaded = true;
  Record d = record(make(working() / "j", "d.mp4", "1"), Kind::unfinished, 0);
  Record gone = record(working() / "j" / "gone.mp4", Kind::prepared, 0);
  gone.uploaded = true;
  save({a, b, c, d, gone});
  settings::Store store(dir_ / "settings");
  ASSERT_TRUE(settings::settings_set(store, std::nullopt, false, 12.0).ok());

  // User: a 5 + b 7 = 12 bytes; working: c 3 + d 1 = 4; uploaded: a 5 + c 3 = 8, the gone file
  // adding nothing; the limit is 12 GB from the setting.
  auto summary = commands::storage_summary(desk_.get(), &store);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->user_bytes, 12u);
  EXPECT_EQ(summary->working_bytes, 4u);
  EXPECT_EQ(summary->uploaded_bytes, 8u);
  EXPECT_GT(summary->free_bytes, 0u);
  EXPECT_EQ(summary->limit_bytes, 12 * kGB);
  EXPECT_EQ(summary->auto_clean, commands::AutoClean::off);
  // Without a settings store the defaults apply: a 50 GB limit and automatic clean-up on.
  auto defaults = commands::storage_summary(desk_.get(), nullptr);
  EXPECT_EQ(defaults->limit_bytes, 50 * kGB);
  EXPECT_EQ(defaults->auto_clean, commands::AutoClean::on);
}

// The page's clean-up and release through the command table.
class CleanUpCommands : public Housekeeping {
 protected:
  void SetUp() override {
    Housekeeping::SetUp();
    // Points the command table at this fixture's store, notices, registry and desk.
    ktl::commands::set_context({.store = &store_, .notices = &notices_, .files = &desk_->shared->files,
                           .desk = desk_.get(), .open_in_browser = {}});
  }
  void TearDown() override {
    // The base waits for background work first, so nothing running still needs the context when it
    // is emptied.
    Housekeeping::TearDown();
    ktl::commands::set_context({});
  }
  // A failed call is rendered as "failed: " and its error, so successes and failures compare as
  // plain strings.
  std::string reply(const std::string& name, const std::string& args) {
    auto out = test::call_command(name, *json::parse(args));
    return out ? json::compact(*out) : "failed: " + out.error();
  }

  settings::Store store_{dir_ / "settings"};
  notices::Notices notices_{dir_ / "notices"};
};

TEST_F(CleanUpCommands, CleanUpTable) {
  const fs::path user = dir_ / "user";
  const fs::path prepared = user / "Prepared";
  std::vector<Record> records;
  auto user_record = [&](const fs::path& path, Kind kind) {
    // Every record has the same time, so the order of removal depends only on the file's order.
    Record r = record(path, kind, 5);  // equal times throughout
    r.place = Place::user;
    records.push_back(r);
    return path;
  };
  // 1,200 kept outputs, each with a thumbnail in the working folder.
  std::uint64_t output_bytes = 0;
  // 1,200 kept outputs of 2 bytes each, each owning a thumbnail in working/thumbs.
  for (int i = 0; i < 1200; ++i) {
    const std::string name = "clip " + std::to_string(i);
    const fs::path output = user_record(make(prepared, name + ".mp4", "12"), Kind::prepared);
    output_bytes += 2;
    Record thumb = record(make(working() / "thumbs", name + ".jpg"), Kind::helper, 5);
    thumb.owner = output;
    records.push_back(thumb);
  }
  // Recorded in the user folder but never written.
  const fs::path deleted = user_record(prepared / "deleted.mp4", Kind::prepared);
  const fs::path link = prepared / "link.mp4";
  fs::create_symlink(prepared / "clip 0.mp4", link);
  user_record(link, Kind::prepared);
  // Marked as having one part being sent, so clean-up must skip it.
  const fs::path in_use = user_record(make(prepared, "sending.mp4", "123"), Kind::prepared);
  const fs::path original = user_record(make(user / "Originals", "kept.mov", "1234"), Kind::original);
  const fs::path downloading = make(working() / "originals", "clip (downloading).mov", "12345");
  Record unfinished = record(downloading, Kind::unfinished, 5);
  unfinished.becomes = Kind::original;
  records.push_back(unfinished);
  save(records);
  {
    std::lock_guard guard(desk_->upload_use.mutex);
    desk_->upload_use.value[in_use] = commands::UploadUse{1, clock::steady_now()};
  }
  notices::Store reminder;
  notices::Notice notice;
  notice.id = ids::new_id();
  notice.kind = notices::NoticeKind::clean_up;
  notice.title = "Kestrelune files use 25.0 GB on this computer";
  notice.created_ms = clock::now_ms();
  reminder.notices.push_back(notice);
  ASSERT_TRUE(notices::Store::write(notices_.folder(), reminder).ok());
  test::EventRecorder events;

  struct Case {
    std::string args;
    std::string reply;
  };
  // Confirmation and both arguments are required and the group is matched exactly; the prepared
  // clean-up counts 2,400 bytes for 1,200 files and skips two; originals then counts 4 bytes;
  // working counts the 5-byte download, and a second working pass finds nothing.
  const Case cases[] = {
      {R"({"group":"prepared","confirm":false})", "failed: Clean up needs your OK first."},
      {R"({"group":"Prepared","confirm":true})",
       "failed: invalid argument `group` for command `files_clean_up`: unknown variant `Prepared`, expected one of "
       "`working`, `prepared`, `originals`"},
      {R"({"group":"prepared"})", "failed: invalid argument `confirm` for command `files_clean_up`: missing field "
                                  "`confirm`"},
      {R"({"confirm":true})", "failed: invalid argument `group` for command `files_clean_up`: missing field `group`"},
      // The link and the file being sent stay (skipped); the deleted one goes
      // from the index uncounted; thumbnails go with their outputs, uncounted.
      {R"({"group":"prepared","confirm":true})",
       R"({"removedBytes":)" + std::to_string(output_bytes) + R"(,"removedCount":1200,"skipped":2})"},
      {R"({"group":"originals","confirm":true})", R"({"removedBytes":4,"removedCount":1,"skipped":0})"},
      {R"({"group":"working","confirm":true})", R"({"removedBytes":5,"removedCount":1,"skipped":0})"},
      {R"({"group":"working","confirm":true})", R"({"removedBytes":0,"removedCount":0,"skipped":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply("files_clean_up", c.args), c.reply) << c.args;

  // Only the skipped link and the file being sent remain, in the order they were recorded.
  const auto left = load();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].path, link);
  EXPECT_EQ(left[1].path, in_use);
  EXPECT_TRUE(fs::exists(in_use));
  EXPECT_FALSE(fs::exists(original));
  EXPECT_FALSE(fs::exists(downloading));
  // The folders emptied by clean-up are removed with their last file.
  EXPECT_FALSE(fs::exists(working() / "originals"));
  EXPECT_FALSE(fs::exists(working() / "thumbs"));  // emptied folders go
  // The reminder went with the first confirmed clean-up, with one event.
  EXPECT_TRUE(notices_.list(clock::now_ms()).empty());
  EXPECT_EQ(events.details("notices://changed").size(), 1u);
  EXPECT_FALSE(fs::exists(deleted));
}

// A download that starts between the in-use set and the clean-up's look at
// the index is not yet known to the set: its new file stays, as skipped.
TEST_F(CleanUpCommands, FilesRecordedAfterTheInUseSetStay) {
  const Record early = record(make(working() / "originals", "early.mov", "12"), Kind::original, 0);
  Record late = record(make(working() / "originals", "clip (downloading).mov", ""), Kind::unfinished, 0);
  late.becomes = Kind::original;
  save({early});
  // Records the download only after clean-up has taken its in-use set.
  commands::set_tidy_hook_for_tests([&] {
    auto records = load();
    records.push_back(late);
    save(records);
  });
  auto counts = commands::files_clean_up(*desk_, nullptr, outputs::Group::working, true);
  commands::set_tidy_hook_for_tests(nullptr);
  ASSERT_TRUE(counts.ok()) << counts.error();
  // The early file counts 2 bytes; the late one is skipped, and its record and file stay.
  EXPECT_EQ(json::compact(*counts), R"({"removedBytes":2,"removedCount":1,"skipped":1})");
  EXPECT_FALSE(fs::exists(early.path));
  EXPECT_TRUE(fs::exists(late.path));
  EXPECT_TRUE(recorded(late.path));
  EXPECT_FALSE(recorded(early.path));
}

TEST_F(CleanUpCommands, ReleaseTable) {
  const fs::path working_file = make(working() / "job", "out.mp4");
  const fs::path kept_file = make(dir_ / "user" / "Prepared", "kept.mp4");
  const fs::path unrecorded = make(dir_ / "elsewhere", "mine.mov");
  Record kept = record(kept_file, Kind::prepared, 0);
  kept.place = Place::user;
  save({record(working_file, Kind::prepared, clock::now_ms()), kept});
  const std::string working_token = register_file(working_file, files::FileOrigin::Made);
  const std::string kept_token = register_file(kept_file, files::FileOrigin::Made);
  const std::string picked_token = register_file(unrecorded, files::FileOrigin::Picked);

  EXPECT_EQ(reply("files_release", R"({"token":"nobody"})"),
            "failed: This file is no longer available. Choose it again.");
  EXPECT_EQ(reply("files_release", R"({})"),
            "failed: invalid argument `token` for command `files_release`: missing field `token`");
  // Releasing a kept file or a picked file answers with success but removes nothing.
  for (const std::string& token : {kept_token, picked_token}) {
    EXPECT_EQ(reply("files_release", R"({"token":")" + token + R"("})"), "{}");
  }
  ASSERT_TRUE(background::wait_idle(test::kHangLimit));
  EXPECT_TRUE(fs::exists(kept_file));
  // The kept file's record was not marked released.
  EXPECT_FALSE(load()[1].released);

  // A working file: released, and the pass it starts removes it at once.
  EXPECT_EQ(reply("files_release", R"({"token":")" + working_token + R"("})"), "{}");
  ASSERT_TRUE(background::wait_idle(test::kHangLimit));
  EXPECT_FALSE(fs::exists(working_file));
  EXPECT_FALSE(recorded(working_file));
  EXPECT_TRUE(fs::exists(kept_file));

  // With automatic clean-up off it stays, released, until the user cleans up.
  ASSERT_TRUE(settings::settings_set(store_, std::nullopt, false, std::nullopt).ok());
  const fs::path second = make(working() / "job2", "out.mp4");
  auto records = load();
  records.push_back(record(second, Kind::prepared, clock::now_ms()));
  save(records);
  EXPECT_EQ(reply("files_release", R"({"token":")" + register_file(second, files::FileOrigin::Made) + R"("})"), "{}");
  ASSERT_TRUE(background::wait_idle(test::kHangLimit));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(outputs::find_record(load(), second)->released);
  EXPECT_EQ(reply("files_clean_up", R"({"group":"working","confirm":true})"),
            R"({"removedBytes":1,"removedCount":1,"skipped":0})");
}

// "notices_dismiss" snoozes the reminder at the bytes the program's files
// weigh now.
TEST_F(CleanUpCommands, ASnoozedReminderRemembersWhatTheFilesWeigh) {
  Record kept = record(make(dir_ / "user" / "Prepared", "a.mp4", "12345"), Kind::prepared, 0);
  kept.place = Place::user;
  save({kept, record(make(working() / "j", "b.mp4", "123"), Kind::prepared, 0)});
  notices::Store store;
  notices::Notice reminder;
  reminder.id = ids::new_id();
  reminder.kind = notices::NoticeKind::clean_up;
  reminder.title = "Kestrelune files use 25.0 GB on this computer";
  reminder.created_ms = clock::now_ms();
  store.notices.push_back(reminder);
  ASSERT_TRUE(notices::Store::write(notices_.folder(), store).ok());
  EXPECT_EQ(reply("notices_dismiss", R"({"id":")" + reminder.id + R"(","snoozeDays":3})"), "{}");
  // The snooze records what the program's files weigh now: 5 kept bytes + 3 working bytes = 8.
  EXPECT_EQ(notices::Store::read(notices_.folder()).store.clean_up.snoozed_at_bytes, 8u);
}

TEST_F(Housekeeping, BusyWhileAPartUploadOrADownloadRuns) {
  // Busy means a part upload or a download is running; with neither, the desk is idle.
  EXPECT_FALSE(commands::is_busy(*desk_));
  desk_->uploads_in_flight = 1;
  EXPECT_TRUE(commands::is_busy(*desk_));
  desk_->uploads_in_flight = 0;
  {
    std::lock_guard guard(desk_->download.mutex);
    desk_->download.value.request_id = "dl";
  }
  EXPECT_TRUE(commands::is_busy(*desk_));
}

// A tidy hook that counts the housekeeping passes and holds each one inside
// until released, so that a test can make its requests while a pass runs.
class HeldPasses {
 public:
  HeldPasses() {
    // Each pass counts itself, records how many run at once, and waits until released; running_ is
    // only changed under mutex_.
    commands::set_tidy_hook_for_tests([this] {
      std::unique_lock lock(mutex_);
      ++passes_;
      most_at_once_ = std::max(most_at_once_, ++running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return release_; });
      --running_;
    });
  }
  // A test that stopped early lets a held pass end before the hook goes.
  ~HeldPasses() { (void)release_and_wait_idle(); }
  HeldPasses(const HeldPasses&) = delete;
  HeldPasses& operator=(const HeldPasses&) = delete;

  // Waits, within the hang limit, until the first pass is inside the hook.
  bool first_pass_runs() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::kHangLimit, [&] { return passes_ == 1; });
  }
  // Lets the held pass and every later one through, waits until the desk's
  // background work is idle, and takes the hook and the test's desk away.
  bool release_and_wait_idle() {
    {
      std::lock_guard guard(mutex_);
      release_ = true;
      changed_.notify_all();
    }
    const bool idle = background::wait_idle(test::kHangLimit);
    commands::set_tidy_hook_for_tests(nullptr);
    ktl::commands::set_context({});
    return idle;
  }
  int passes() {
    std::lock_guard guard(mutex_);
    return passes_;
  }
  int most_at_once() {
    std::lock_guard guard(mutex_);
    return most_at_once_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // passes_ counts entries into the hook, running_ how many are inside it now, most_at_once_ the
  // highest value running_ reached.
  int passes_ = 0;  // each guarded by `mutex_`
  int running_ = 0;
  int most_at_once_ = 0;
  bool release_ = false;
};

// A page cancels a large batch of paused jobs at once through the command
// table. Every ended job's after-final work asks for housekeeping; one pass
// runs at a time, and all that is asked for while it runs is served by one
// more pass: two passes for the whole storm. The first pass (from the first
// cancel) is held inside until every other cancel has been answered, so
// that all of them surely come while it runs.
TEST(HousekeepingStorm, OneStormOfEndedJobsGivesAtMostTwoPasses) {
  constexpr std::size_t kJobs = 500;
  test::TempDir dir;
  notices::Notices notices(dir / "notices");
  settings::Store store(dir / "settings");
  commands::Services services;
  std::atomic<std::size_t> after_final{0};
  // Every job stays paused, so the job runner must never be called.
  auto desk = commands::make_desk(
      dir / "user", dir / "data", "0.2.0",
      [](commands::DeskShared&, jobs::ProgressEmitter&, const jobs::TakenJob&) -> jobs::JobOutcome {
        ADD_FAILURE() << "a paused job was taken";
        return fail("paused");
      },
      [&](std::optional<jobs::EndedBatch> batch) {
        ++after_final;
        jobs::notify_prepared(services, std::move(batch));
      });
  services = {desk.get(), &store, &notices};
  // Lets call_command reach this desk.
  test::use_desk(*desk);
  HeldPasses held;

  const fs::path source = dir / "take.mov";
  test::write_file(source, "not looked at: every job stays paused");
  const std::string token = test::register_file(*desk, source);
  // Pausing all first keeps the 500 jobs started below paused.
  ASSERT_TRUE(test::call_command("prepare_pause_all", json::Value::object()).ok());
  const json::Value target = *json::parse(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,)"
                                           R"("maxFps":60}})");
  json::Value jobs = json::Value::array();
  for (std::size_t i = 0; i < kJobs; ++i) {
    json::Value job = json::Value::object();
    job["token"] = token;
    job["target"] = target;
    jobs.push_back(std::move(job));
  }
  json::Value start = json::Value::object();
  start["jobs"] = std::move(jobs);
  auto started = test::call_command("prepare_start", start);
  ASSERT_TRUE(started.ok()) << started.error();
  const json::Value ids = (*started)["jobIds"];
  ASSERT_EQ(ids.size(), kJobs);

  auto cancel = [](const json::Value& id) {
    json::Value args = json::Value::object();
    args["jobId"] = id;
    auto cancelled = test::call_command("prepare_cancel", args);
    EXPECT_TRUE(cancelled.ok()) << cancelled.error();
  };
  // The first cancel starts the pass that is held; the other 499 come while it waits.
  cancel(ids[0]);
  ASSERT_TRUE(held.first_pass_runs()) << "the first pass runs";
  for (std::size_t i = 1; i < kJobs; ++i) cancel(ids[i]);
  // While the pass was held no second one started.
  EXPECT_EQ(held.passes(), 1);
  ASSERT_TRUE(held.release_and_wait_idle());
  EXPECT_EQ(held.passes(), 2) << "what was asked for during the first pass was served by one more";
  EXPECT_EQ(held.most_at_once(), 1) << "one pass at a time";
  // Two after-final calls: one for the first job and one for the other 499, merged while it
  // waited.
  EXPECT_EQ(after_final.load(), 2u) << "the first job's work, then the work of the others, merged while it waited";
  std::lock_guard table(desk->shared->lock);
  for (const json::Value& id : ids) {
    EXPECT_EQ(desk->shared->table.jobs.at(id.get<std::string>()).state, JobState::canceled);
  }
}

// A page marks hundreds of files uploaded and releases as many, as fast as
// it can, while a housekeeping pass runs. Every call is answered without
// waiting for that pass, the process gains only a few threads whatever the
// number of calls, and all they asked for is served by one more pass.
TEST(HousekeepingStorm, MarksAndReleasesShareOneThreadAndOnePass) {
  constexpr std::size_t kFiles = 150;
  test::TempDir dir;
  auto desk = commands::make_desk(dir / "user", dir / "data", "0.2.0");
  test::use_desk(*desk);
  // Made files of the working area, recorded and registered.
  std::vector<std::string> tokens;
  {
    std::vector<Record> records;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const fs::path folder = desk->shared->outputs.working_folder() / ("job" + std::to_string(i % 5));
      fs::create_directories(folder);
      Record r;
      r.path = folder / ("clip " + std::to_string(i) + " (prepared).mp4");
      test::write_file(r.path, "x");
      r.place = Place::working;
      r.kind = Kind::prepared;
      r.source_sha256 = std::string(64, 'a');
      r.created_ms = clock::now_ms();
      r.size_bytes = 1;
      records.push_back(std::move(r));
    }
    auto lock = desk->shared->outputs.lock();
    ASSERT_TRUE(outputs::write_index(desk->shared->outputs, records).ok());
  }
  for (std::size_t i = 0; i < kFiles; ++i) {
    tokens.push_back(test::register_file(*desk, desk->shared->outputs.working_folder() / ("job" + std::to_string(i % 5)) /
                                                    ("clip " + std::to_string(i) + " (prepared).mp4"),
                                         files::FileOrigin::Made));
  }
  // Counts the process's threads as entries of /proc/self/task.
  auto threads_now = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };

  HeldPasses held;
  // The first call's pass starts and is held.
  auto call = [](const char* name, const std::string& token) {
    json::Value args = json::Value::object();
    args["token"] = token;
    auto answered = test::call_command(name, args);
    EXPECT_TRUE(answered.ok()) << name << ": " << answered.error();
  };
  // The first mark starts a pass, which is held.
  call("prepare_mark_uploaded", tokens[0]);
  ASSERT_TRUE(held.first_pass_runs()) << "the first pass runs";
  const std::size_t before = threads_now();
  for (std::size_t i = 1; i < kFiles; ++i) {
    call("prepare_mark_uploaded", tokens[i]);
    call("files_release", tokens[i]);
  }
  // Fewer than five new threads for 298 calls: their housekeeping shares one waiting thread.
  EXPECT_LT(threads_now(), before + 5) << "the calls' housekeeping waits on one thread";
  EXPECT_EQ(held.passes(), 1);
  ASSERT_TRUE(held.release_and_wait_idle());
  EXPECT_EQ(held.passes(), 2) << "what was asked for during the first pass was served by one more";
  auto lock = desk->shared->outputs.lock();
  auto records = outputs::read_index(desk->shared->outputs);
  ASSERT_TRUE(records.ok());
  // No mark was lost: every record in the index is uploaded.
  for (const Record& r : *records) EXPECT_TRUE(r.uploaded) << r.path;
}

}  // namespace
}  // namespace ktl::prepare
