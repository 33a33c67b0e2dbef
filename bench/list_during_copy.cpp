// "files_list" while a kept output of 445 MiB is copied onto an exFAT disk
// through its FUSE driver (an image on a loop device, mounted in a mount
// namespace of this program's own; as root): by a finish, and by a start
// that completes a stopped move. Prints the listing's answer times beside
// those with nothing running (over an index of 2,000 records) and the copy's
// time. Last line: the longest answer during the copies, against the
// longest with nothing running.
//
//   scripts/bench list_during_copy
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "prepare/desk/desk.h"
#include "prepare/files/folders.h"
#include "prepare/files/outputs.h"
#include "support.h"
#include "support/disks.h"

namespace fs = std::filesystem;
using namespace ktl;
using namespace ktl::prepare;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecords = 2'000;
constexpr std::size_t kOutputBytes = std::size_t{445} << 20;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Times {
  std::vector<double> ms;
  double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double median() const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// One listing, timed.
double list_once(commands::DeskShared& shared) {
  const auto t = Clock::now();
  auto listed = commands::files_list(shared);
  if (!listed) std::fprintf(stderr, "files_list failed: %s\n", listed.error().c_str());
  return ms_since(t);
}

void write_output(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'k');
  for (std::size_t i = 0; i < kOutputBytes / block.size(); ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

fs::path working_output(outputs::Outputs& index, const std::string& job) {
  auto made = outputs::place_file(index, *outputs::job_path(index, job), "unfinished", "Holiday " + job, "mp4",
                                  outputs::UnfinishedInfo{job, std::string(64, 'a'), outputs::Kind::prepared, true});
  if (!made) {
    std::fprintf(stderr, "no working file: %s\n", made.error().c_str());
    std::exit(1);
  }
  write_output(*made);
  // On disk before the work begins, as a converter's output long written is.
  ::sync();
  return *made;
}

}  // namespace

int main() {
  std::string why;
  if (!test::own_mounts(&why)) {
    std::fprintf(stderr, "no mounts of its own (run as root): %s\n", why.c_str());
    return 1;
  }
  // The disk's image in memory, as a disk of its own would be: apart from the
  // data folder's disk, whose writes the copy's would otherwise hold up.
  test::TempDir base;
  test::TempDir image_base("/dev/shm");
  fs::create_directories(image_base / "mounts");
  test::TestDisk disk(test::TestDisk::Kind::exfat, image_base / "mounts", std::uint64_t{1} << 30);
  if (!disk.ok()) {
    std::fprintf(stderr, "no exFAT disk: %s\n", disk.why().c_str());
    return 1;
  }
  const fs::path user = disk.at() / "Kestrelune";
  const fs::path data = base / "data";
  fs::create_directories(user / "Prepared");

  // An index of finished outputs in the working area, all of them there.
  {
    outputs::Outputs index(user, data);
    std::vector<outputs::Record> records;
    const fs::path folder = *outputs::job_path(index, "older");
    for (std::size_t i = 0; i < kRecords; ++i) {
      outputs::Record r = outputs::new_record(folder / ("Clip " + std::to_string(i) + " (prepared).mp4"),
                                              outputs::Kind::prepared, "older");
      std::ofstream(r.path) << "x";
      records.push_back(std::move(r));
    }
    auto lock = index.lock();
    if (!outputs::write_index(index, records)) return 1;
  }

  Times idle, at_finish, at_start;
  double finish_ms = 0, start_ms = 0;
  {
    auto desk = commands::make_desk(user, data, "0.2.0");
    commands::DeskShared& shared = *desk->shared;
    for (int i = 0; i < 20; ++i) idle.ms.push_back(list_once(shared));

    // A finish copies the output onto the disk.
    const fs::path first = working_output(shared.outputs, "job1");
    const auto t = Clock::now();
    auto finished = std::async(std::launch::async, [&] { return shared.outputs.finish(first, "Holiday job1", "mp4"); });
    while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      at_finish.ms.push_back(list_once(shared));
      ::usleep(20'000);
    }
    finish_ms = ms_since(t);
    if (!finished.get()) return 1;

    // A finish stopped before its copy, taken up by the next start.
    const fs::path second = working_output(shared.outputs, "job2");
    auto stopped = shared.outputs.update([&](std::vector<outputs::Record>& records) -> Result<bool> {
      outputs::Record* r = outputs::find_record(records, second);
      if (!r) return false;
      r->moving_to = fs::canonical(user / "Prepared") / "Holiday job2 (prepared).mp4";
      r->size_bytes = kOutputBytes;
      return true;
    });
    if (!stopped) return 1;
  }
  {
    auto desk = commands::make_desk(user, data, "0.2.0");
    commands::DeskShared& shared = *desk->shared;
    const auto t = Clock::now();
    outputs::settle_at_start(shared.outputs);
    for (;;) {
      at_start.ms.push_back(list_once(shared));
      bool moving = false;
      {
        auto lock = shared.outputs.lock();
        auto records = outputs::read_index(shared.outputs);
        for (const auto& r : records ? *records : std::vector<outputs::Record>{}) moving = moving || r.moving_to;
      }
      if (!moving) break;
      ::usleep(20'000);
    }
    start_ms = ms_since(t);
  }

  std::printf("files_list over %zu records, nothing running: median %.1f ms, longest %.1f ms (%zu answers)\n",
              kRecords, idle.median(), idle.longest(), idle.ms.size());
  std::printf("during a finish's copy of 445 MiB onto exFAT (%.1f s): median %.1f ms, longest %.1f ms (%zu answers)\n",
              finish_ms / 1000, at_finish.median(), at_finish.longest(), at_finish.ms.size());
  std::printf("during a start's copy of 445 MiB onto exFAT (%.1f s): median %.1f ms, longest %.1f ms (%zu answers)\n",
              start_ms / 1000, at_start.median(), at_start.longest(), at_start.ms.size());
  std::printf("longest files_list answer during the copies: %.1f ms (nothing running: %.1f ms)\n",
              std::max(at_finish.longest(), at_start.longest()), idle.longest());
  return 0;
}
