// Housekeeping passes run again and again while the page marks uploads and
// releases files, parts of released files are still being sent, and a job
// makes its files from an old downloaded original: "files.json" stays whole,
// no mark is lost, and nothing in use goes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "notices/notices.h"
#include "prepare/desk/background.h"
#include "prepare/files/finished_work.h"
#include "prepare/files/housekeeping.h"
#include "support.h"
#include "support/desk_support.h"

namespace ktl::prepare {
namespace {
namespace fs = std::filesystem;
using outputs::Kind;
using outputs::Place;
using outputs::Record;

constexpr int kPool = 40;
constexpr int kReleased = 10;  // the first ten of the pool
constexpr int kSending = 3;    // the first three of those are still being sent
constexpr int kPasses = 150;
constexpr int kMarks = 400;  // each starts its own bookkeeping thread

struct JobGate {
  std::atomic<bool> open{false};
  std::atomic<bool> running{false};
  std::atomic<int> final_events{0};
  fs::path unfinished;
  fs::path thumb;
};

TEST(HousekeepingSoak, PassesAlongsideMarksReleasesAndARunningJob) {
  test::TempDir dir;
  auto gate = std::make_shared<JobGate>();
  notices::Notices notices(dir / "notices");
  settings::Store store(dir / "settings");
  std::unique_ptr<commands::Desk> desk_owner;
  commands::Services services;
  desk_owner = commands::make_desk(
      dir / "user", dir / "data", "0.2.0",
      // The files a real job makes: an unfinished output and a thumbnail in
      // its folder, the output finished and registered at the end.
      [gate](commands::DeskShared& shared, jobs::ProgressEmitter&, const jobs::TakenJob& job) -> jobs::JobOutcome {
        auto folder = outputs::job_path(shared.outputs, job.id);
        if (!folder) return folder.failure();
        auto out = outputs::place_file(shared.outputs, *folder, "unfinished", "clip", "mp4",
                                       {job.id, std::string(64, 'a'), Kind::prepared, false});
        if (!out) return out.failure();
        test::write_file(*out, "converted so far");
        test::write_file(*folder / "clip.jpg", "jpeg");
        if (auto added = outputs::add_helper(shared.outputs, job.id, *folder / "clip.jpg"); !added) {
          return added.failure();
        }
        gate->unfinished = *out;
        gate->thumb = fs::canonical(*folder / "clip.jpg");
        gate->running = true;
        while (!gate->open) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto final_path = shared.outputs.finish(*out, "clip", "mp4");
        if (!final_path) return final_path.failure();
        auto entry = shared.files.add(*final_path, files::FileOrigin::Made);
        jobs::JobOutput output;
        output.output_token = (*entry)["token"].get<std::string>();
        output.name = (*entry)["name"].get<std::string>();
        return output;
      },
      [gate, &services](std::optional<jobs::EndedBatch> batch) {
        jobs::notify_prepared(services, std::move(batch));
        ++gate->final_events;
      });
  commands::Desk& desk = *desk_owner;
  services = {&desk, &store, &notices};
  outputs::Outputs& index = desk.shared->outputs;

  // An original downloaded long ago (due for removal by age), which the job
  // prepares; and a pool of finished outputs.
  const fs::path originals = index.downloads_folder();
  fs::create_directories(originals);
  test::write_file(originals / "source.mov", "source");
  const fs::path source = fs::canonical(originals / "source.mov");
  std::vector<Record> records;
  Record old;
  old.path = source;
  old.kind = Kind::original;
  old.created_ms = 0;
  records.push_back(old);
  std::vector<fs::path> pool;
  std::vector<std::string> tokens;
  fs::create_directories(index.working_folder() / "pool");
  for (int i = 0; i < kPool; ++i) {
    const fs::path p = index.working_folder() / "pool" / ("out" + std::to_string(i) + ".mp4");
    test::write_file(p, "out");
    pool.push_back(fs::canonical(p));
    Record r;
    r.path = pool.back();
    r.kind = Kind::prepared;
    r.created_ms = clock::now_ms();
    records.push_back(r);
    tokens.push_back((*desk.shared->files.add(pool.back(), files::FileOrigin::Made))["token"].get<std::string>());
  }
  {
    auto lock = index.lock();
    ASSERT_TRUE(outputs::write_index(index, records).ok());
  }
  for (int i = 0; i < kSending; ++i) {
    std::lock_guard guard(desk.upload_use.mutex);
    commands::upload_use(desk.upload_use.value, pool[i], true, clock::steady_now());
  }
  const std::string source_token =
      (*desk.shared->files.add(source, files::FileOrigin::Downloaded))["token"].get<std::string>();
  auto started = commands::prepare_start(desk, {{source_token, {}, false}});
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(test::eventually([&] { return gate->running.load(); }));

  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<bool> marked(kPool, false);
  auto in_use_present = [&] {
    // The job runs until the passes open its gate; then its source is free.
    const bool job_running = !gate->open;
    bool ok = !job_running || (fs::exists(source) && fs::exists(gate->unfinished) && fs::exists(gate->thumb));
    for (int i = 0; i < kSending; ++i) ok = ok && fs::exists(pool[i]);
    return ok;
  };
  std::thread passes([&] {
    for (int i = 0; i < kPasses; ++i) {
      commands::housekeep(services);
      if (!in_use_present()) ++faults;
      if (i == kPasses / 2) gate->open = true;  // the job finishes half way
    }
    stop = true;
  });
  std::thread marks([&] {
    std::mt19937 random(7);
    for (int n = 0; n < kMarks && !stop; ++n) {
      const int i = static_cast<int>(random() % kPool);
      if (commands::prepare_mark_uploaded(desk, tokens[i], std::nullopt, "m" + std::to_string(i), services).ok()) {
        marked[i] = true;
      } else {
        ++faults;
      }
    }
  });
  std::thread releases([&] {
    for (int i = 0; i < kReleased; ++i) {
      if (!commands::files_release(desk, tokens[i], services).ok()) ++faults;
    }
  });
  releases.join();
  marks.join();
  passes.join();
  ASSERT_TRUE(test::eventually([&] { return gate->final_events.load() == 1; }));
  ASSERT_TRUE(background::wait_idle(test::kHangLimit));
  EXPECT_EQ(faults.load(), 0);

  // "files.json" reads whole; every record's file is there; no mark is lost.
  auto parsed = outputs::parse(test::read_file(index.index_file()));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  for (const Record& r : *parsed) EXPECT_TRUE(fs::exists(r.path)) << r.path;
  for (int i = 0; i < kPool; ++i) {
    const Record* r = outputs::find_record(*parsed, pool[i]);
    const bool should_go = i >= kSending && i < kReleased;
    EXPECT_EQ(r == nullptr, should_go) << pool[i];
    EXPECT_EQ(fs::exists(pool[i]), !should_go) << pool[i];
    if (r) {
      EXPECT_EQ(r->uploaded, marked[i]) << pool[i];
      if (marked[i]) {
        EXPECT_EQ(r->media_id, "m" + std::to_string(i));
      }
    }
  }
  // The job's output and its thumbnail, and the original it was made from
  // (free again, it goes at the next pass).
  std::size_t outputs_seen = 0;
  for (const Record& r : *parsed) {
    if (r.kind == Kind::helper) {
      EXPECT_EQ(r.path, gate->thumb);
      ASSERT_TRUE(r.owner.has_value());
      EXPECT_TRUE(fs::exists(*r.owner));
    }
    if (r.job_id && r.kind == Kind::prepared) ++outputs_seen;
    EXPECT_NE(r.kind, Kind::unfinished) << r.path;
  }
  EXPECT_EQ(outputs_seen, 1u);
  std::size_t prepared_notices = 0;
  for (const auto& n : notices.list(clock::now_ms())) prepared_notices += n.kind == notices::NoticeKind::prepared;
  EXPECT_EQ(prepared_notices, 1u);
  commands::housekeep(services);
  EXPECT_FALSE(fs::exists(source));
}

}  // namespace
}  // namespace ktl::prepare
