// "files_list" while a kept output of 445 MiB is copied onto an exFAT disk
// through its FUSE driver (an image on a loop device, mounted in a mount
// namespace of this program's own; as root): by a finish, and by a start
// that completes a stopped move. Prints the listing's answer times beside
// those with nothing running (over an index of 2,000 records) and the copy's
// time.
//
// Then a start's first "files_list", and a quit during that start, on a FAT
// disk: after a kill at a copy's last byte (182 MiB), after the disk was
// detached lazily (umount -l) during a start's copy of 445 MiB and came
// back, and with the disk's driver stopped (SIGSTOP) and nothing of the index
// on it. The quit is the program's: the ending begins and the exit waits for
// the background work (at most 5 s; "clean" where it ended, so that the exit
// handlers run). Last line: the longest answer during the copies, against
// the longest with nothing running.
//
//   scripts/bench list_during_copy
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/ending.h"
#include "base/fault_point.h"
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

// --- A start's first listing, and a quit during the start --------------------------

// What the fault points do in this program: the child that stands for a
// finish killed at a point dies there; the start under way notes its copy
// and may detach its disk.
const char* g_kill_at = nullptr;
std::atomic<bool> g_copying{false};
test::TestDisk* g_detach = nullptr;
void at_point(const char* name) {
  const std::string_view point(name);
  if (g_kill_at && point == g_kill_at) ::raise(SIGKILL);
  if (point == "copying: part way") {
    if (g_detach) {
      if (!g_detach->detach()) std::fprintf(stderr, "the disk could not be detached: %s\n", g_detach->why().c_str());
      g_detach = nullptr;
    }
    g_copying = true;
  }
}

// A finish of the working file, killed (SIGKILL) at the point, as the
// program would be.
bool finish_killed_at(const fs::path& user, const fs::path& data, const fs::path& working, const char* point) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    g_kill_at = point;
    {
      outputs::Outputs index(user, data);
      (void)index.finish(working, "Holiday", "mp4");
    }
    ::_exit(3);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void write_output_of(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'k');
  for (std::size_t i = 0; i < size / block.size(); ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

fs::path kept_output(const fs::path& user, const fs::path& data, const std::string& job, std::size_t size) {
  outputs::Outputs index(user, data);
  auto made = outputs::place_file(index, *outputs::job_path(index, job), "unfinished", "Holiday", "mp4",
                                  outputs::UnfinishedInfo{job, std::string(64, 'a'), outputs::Kind::prepared, true});
  if (!made) {
    std::fprintf(stderr, "no working file: %s\n", made.error().c_str());
    std::exit(1);
  }
  write_output_of(*made, size);
  ::sync();
  return *made;
}

void start_to_its_end(const fs::path& user, const fs::path& data) {
  outputs::Outputs index(user, data);
  outputs::settle_at_start(index);
}

struct StartFigures {
  double first_listing_ms = 0;  // from the start's beginning to the answer
  double quit_ms = 0;           // from the ending's beginning until the start let go
  bool clean = false;           // the work ended within the exit's bound
};

// A start, its first listing, and a quit once its copy is under way (at
// once where `copies` is false); the start is then made again to its end
// where `complete`.
StartFigures start_and_quit(const fs::path& user, const fs::path& data, bool copies, bool complete) {
  StartFigures f;
  g_copying = false;
  {
    auto desk = commands::make_desk(user, data, "0.2.0");
    const auto t = Clock::now();
    outputs::settle_at_start(desk->shared->outputs);
    list_once(*desk->shared);
    f.first_listing_ms = ms_since(t);
    for (int waited = 0; copies && !g_copying && waited < 600'000; ++waited) ::usleep(1'000);
    const auto q = Clock::now();
    ending::begin();
    f.clean = ending::wait_for_work(std::chrono::milliseconds(5000));
    desk.reset();
    f.quit_ms = ms_since(q);
  }
  if (f.clean) ending::reset_for_tests();
  if (complete && f.clean) start_to_its_end(user, data);
  return f;
}

void print_start(const char* what, const StartFigures& f) {
  std::printf("%s: first files_list answered %.1f ms after the start began; a quit during the start let go in "
              "%.1f ms (%s)\n",
              what, f.first_listing_ms, f.quit_ms, f.clean ? "clean: the exit handlers run" : "NOT clean");
}

// The three starts on a FAT disk; false where the disk cannot be had.
bool start_cases() {
  test::TempDir base;
  test::TempDir image_base("/dev/shm");
  fs::create_directories(image_base / "mounts");
  test::TestDisk disk(test::TestDisk::Kind::fat, image_base / "mounts", std::uint64_t{1} << 30);
  if (!disk.ok()) {
    std::fprintf(stderr, "no FAT disk: %s\n", disk.why().c_str());
    return false;
  }
  const fs::path user = base / "user";
  const fs::path data = base / "data";
  const fs::path exports = disk.at() / "Exports";
  fs::create_directories(exports);
  fs::create_directories(user);
  fs::create_directory_symlink(exports, user / "Prepared");
  start_to_its_end(user, data);
  fault::set_hook_for_tests(at_point);

  // A kill at the last byte of a finish's copy of 182 MiB.
  const fs::path first = kept_output(user, data, "killed", std::size_t{182} << 20);
  if (!finish_killed_at(user, data, first, "copying: whole, before it has its name")) return false;
  print_start("start after a kill at a copy's last byte (182 MiB, FAT)", start_and_quit(user, data, true, true));

  // A finish stopped before its copy; the start that takes it up has the
  // disk detached lazily during its copy of 445 MiB, which ends on the
  // detached disk; the disk comes back.
  const fs::path second = kept_output(user, data, "detached", kOutputBytes);
  if (!finish_killed_at(user, data, second, "copying: made, before its bytes")) return false;
  g_detach = &disk;
  const auto d = Clock::now();
  start_to_its_end(user, data);
  std::printf("a start's copy of 445 MiB onto FAT, its disk detached lazily part way: %.1f s\n", ms_since(d) / 1000);
  if (!disk.back()) {
    std::fprintf(stderr, "the disk did not come back: %s\n", disk.why().c_str());
    return false;
  }
  print_start("start after a disk detached lazily during a start's copy (445 MiB, FAT)",
              start_and_quit(user, data, true, true));

  // Nothing of the index on the disk, whose driver is stopped.
  {
    outputs::Outputs index(user, data);
    auto lock = index.lock();
    auto records = outputs::read_index(index);
    if (records) {
      for (auto& r : *records) r.keep = false;
      std::erase_if(*records, [](const outputs::Record& r) { return r.place == outputs::Place::user; });
      (void)outputs::write_index(index, *records);
    }
  }
  const pid_t driver = disk.driver();
  if (driver <= 0 || ::kill(driver, SIGSTOP) != 0) return false;
  const StartFigures stopped = start_and_quit(user, data, false, false);
  ::kill(driver, SIGCONT);
  print_start("start with the disk's driver stopped, nothing of the index on it (FAT)", stopped);
  if (stopped.clean) ending::reset_for_tests();
  fault::set_hook_for_tests(nullptr);
  return true;
}

}  // namespace

int main() {
  std::string why;
  if (!test::own_mounts(&why)) {
    std::fprintf(stderr, "no mounts of its own (run as root): %s\n", why.c_str());
    return 1;
  }
  // The starts on a FAT disk first, while this program runs no other work.
  if (!start_cases()) return 1;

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
