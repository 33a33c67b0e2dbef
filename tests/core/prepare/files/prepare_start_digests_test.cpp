// A start's reads and copies on the users' disks (FAT and exFAT images
// through Debian's FUSE drivers, tests/support/disks.h), and a finish's copy
// onto a disk that goes: the page's first listing never waits for a digest
// that decides nothing, nor for a copy; the program's ending stops the
// start's digests and copies; a disk that goes during a finish's copy, or
// whose mount is dead, fails the finish with the disk text, and the output
// stays whole for a later start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/ending.h"
#include "base/fault_point.h"
#include "prepare/desk/desk.h"
#include "prepare/files/disks.h"
#include "prepare/files/folders.h"
#include "prepare/files/outputs.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/disks.h"

namespace ktl::start_digests_test {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;
using test::TestDisk;

const std::string kSha(64, 'a');

// --- The fault points, as this test meets them -------------------------------------

// What a test does at each fault point the program reaches, on the thread
// that reaches it; while one lives.
std::function<void(std::string_view)>* g_at_point = nullptr;
void reach(const char* name) {
  if (g_at_point) (*g_at_point)(name);
}
class AtPoints {
 public:
  explicit AtPoints(std::function<void(std::string_view)> at) : at_(std::move(at)) {
    g_at_point = &at_;
    fault::set_hook_for_tests(reach);
  }
  ~AtPoints() {
    fault::set_hook_for_tests(nullptr);
    g_at_point = nullptr;
  }

 private:
  std::function<void(std::string_view)> at_;
};

// Points reached, and a gate the program waits at until the test opens it.
class Gate {
 public:
  void reached(std::string_view point) {
    std::lock_guard guard(lock_);
    reached_.insert(std::string(point));
    changed_.notify_all();
  }
  bool has_reached(const std::string& point) {
    std::lock_guard guard(lock_);
    return reached_.count(point) > 0;
  }
  // Waits until the gate opens (or the hang limit passes, when the test has
  // already failed).
  void wait() {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, test::kHangLimit, [&] { return open_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::string> reached_;
  bool open_ = false;
};

// Waits at the point until the program begins to end (a disk so slow that
// one read or one chunk of a copy takes until then).
void slow_until_ending() {
  test::HangDeadline deadline;
  while (!ending::sleep_unless_ending(std::chrono::milliseconds(50)) && !deadline.passed()) {
  }
}

// --- Files, records and disks ----------------------------------------------------

std::string bytes_of(std::size_t size) {
  std::string bytes(size, 'k');
  for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>('0' + (i / 4096) % 10);
  return bytes;
}

// Whether the file holds these bytes (compared without printing megabytes).
bool holds(const fs::path& file, const std::string& bytes) { return test::read_file(file) == bytes; }

void start_and_wait(const fs::path& user, const fs::path& data) {
  Outputs outputs(user, data);
  settle_at_start(outputs);
}

fs::path kept_output(const fs::path& user, const fs::path& data, const std::string& bytes) {
  Outputs outputs(user, data);
  auto made = place_file(outputs, *job_path(outputs, "job1"), "unfinished", "clip", "mp4",
                         UnfinishedInfo{"job1", kSha, Kind::prepared, true});
  EXPECT_TRUE(made.ok()) << made.error();
  if (!made) return {};
  test::write_file(*made, bytes);
  return *made;
}

// A finish of the working file in a child, killed (SIGKILL) as it reaches
// the point: what a kill of the program at that instant leaves.
const char* g_kill_at = nullptr;
void kill_at(const char* name) {
  if (g_kill_at && std::string_view(name) == g_kill_at) ::raise(SIGKILL);
}
void finish_killed_at(const fs::path& user, const fs::path& data, const fs::path& working, const char* point) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    g_kill_at = point;
    fault::set_hook_for_tests(kill_at);
    {
      Outputs outputs(user, data);
      (void)outputs.finish(working, "clip", "mp4");
    }
    ::_exit(3);  // the point was never reached
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the finish did not reach " << point;
}

// A users' disk with "Prepared" of the user folder a link into it.
struct Layout {
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  fs::path user;
  fs::path data;
  fs::path exports;  // where the kept outputs go, on the disk
  std::string why;   // why there is no such disk here

  explicit Layout(TestDisk::Kind kind) {
    if (!test::own_mounts(&why)) return;
    fs::create_directories(base / "mounts");
    disk = std::make_unique<TestDisk>(kind, base / "mounts", std::uint64_t{64} << 20);
    if (!disk->ok()) {
      why = disk->why();
      return;
    }
    user = base / "user";
    data = base / "data";
    exports = disk->at() / "Exports";
    fs::create_directories(exports);
    fs::create_directories(user);
    fs::create_directory_symlink(exports, user / "Prepared");
    start_and_wait(user, data);  // the program has seen the disk
  }
};

// Whether the mount is dead: its driver is gone.
bool dead(const fs::path& mount) {
  struct stat st {};
  return ::stat(mount.c_str(), &st) != 0 && errno == ENOTCONN;
}

// Kills the disk's driver and waits until its mount is dead.
bool kill_driver(TestDisk& disk) {
  const pid_t driver = disk.driver();
  return driver > 0 && ::kill(driver, SIGKILL) == 0 && test::eventually([&] { return dead(disk.at()); });
}

// The output whole at its name on the disk, recorded once with no move, its
// working file gone and no copy of the program's left beside it.
void expect_finished(const Layout& at, const fs::path& working, const std::string& bytes) {
  const fs::path named = fs::canonical(at.exports) / "clip (prepared).mp4";
  EXPECT_TRUE(holds(named, bytes));
  EXPECT_FALSE(fs::exists(working));
  EXPECT_TRUE(test::copies_under(at.exports).empty());
  int recorded = 0;
  for (const Record& r : test::records_of(at.user, at.data)) {
    EXPECT_FALSE(r.moving_to) << r.path;
    recorded += r.path == named ? 1 : 0;
  }
  EXPECT_EQ(recorded, 1);
}

// --- The first listing of a start ------------------------------------------------------

// What a start finds on a FAT disk: a whole copy of the output at its
// recorded temporary name, beside the working file, left by a kill at the
// copy's last byte, or by a start's copy whose disk was detached lazily
// (umount -l) and then came back.
enum class Left { killed_at_last_byte, detached_during_a_starts_copy };
const char* word_of(Left left) {
  return left == Left::killed_at_last_byte ? "KilledAtTheCopysLastByte" : "DetachedLazilyDuringAStartsCopy";
}

class FirstListing : public ::testing::TestWithParam<Left> {};

// The start throws that copy away and copies again: its digest would decide
// nothing, and none is read before the index is open. The first listing
// answers while the start's copy waits part way; then the output is whole at
// its name, recorded once, with no copy left.
TEST_P(FirstListing, AnswersWhileTheStartCopiesAgain) {
  Layout at(TestDisk::Kind::fat);
  if (!at.why.empty()) GTEST_SKIP() << "no FAT disk: " << at.why;
  const std::string bytes = bytes_of(std::size_t{8} << 20);
  const fs::path working = kept_output(at.user, at.data, bytes);
  if (GetParam() == Left::killed_at_last_byte) {
    finish_killed_at(at.user, at.data, working, "copying: whole, before it has its name");
  } else {
    // A finish stopped before its copy; the start that takes it up has its
    // disk detached lazily part way through the copy, which then ends on the
    // detached disk and cannot be given its name.
    finish_killed_at(at.user, at.data, working, "copying: made, before its bytes");
    {
      AtPoints points([&](std::string_view point) {
        if (point == "copying: part way") {
          ASSERT_TRUE(at.disk->detach()) << at.disk->why();
        }
      });
      start_and_wait(at.user, at.data);
    }
    ASSERT_TRUE(at.disk->back()) << at.disk->why();
  }
  if (HasFatalFailure()) return;
  // What the start finds: the move, and its whole copy at the temporary name.
  const std::vector<Record> records = test::records_of(at.user, at.data);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].moving_copy);
  ASSERT_EQ(fs::file_size(*records[0].moving_copy), bytes.size());
  EXPECT_TRUE(holds(working, bytes));

  Gate gate;
  {
    AtPoints points([&](std::string_view point) {
      if (point == "digests: part way" || point == "copying: part way") {
        gate.reached(point);
        gate.wait();
      }
    });
    auto desk = prepare::commands::make_desk(at.user, at.data, "0.2.0");
    settle_at_start(desk->shared->outputs);
    auto listing = std::async(std::launch::async, [&] {
      auto files = prepare::commands::files_list(*desk->shared);
      EXPECT_TRUE(files.ok()) << files.error();
      return files.ok() ? files->size() : 0u;
    });
    const bool answered = listing.wait_for(test::kHangLimit) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the first listing waited for the start"
                          << (gate.has_reached("digests: part way") ? " (it was reading a digest)" : "");
    gate.open();
    EXPECT_EQ(listing.get(), 1u);
    desk.reset();  // waits for the start's copy
  }
  EXPECT_TRUE(gate.has_reached("copying: part way")) << "the start did not copy again";
  expect_finished(at, working, bytes);
}

INSTANTIATE_TEST_SUITE_P(StartDigests, FirstListing,
                         ::testing::Values(Left::killed_at_last_byte, Left::detached_during_a_starts_copy),
                         [](const ::testing::TestParamInfo<Left>& info) { return std::string(word_of(info.param)); });

// --- The ending -------------------------------------------------------------------------

// A start on a FAT disk so slow that one read of a digest that decides (the
// copy has its name, its working file is still there: a kill before the
// working file went), or one chunk of a copy made again (a kill at the
// copy's last byte), lasts until the program begins to end: the start stops
// there, its index users and its exit wait for neither, and it leaves the
// move as it found it (a kill would); the next start completes it.
enum class Slow { digest, copy };
class Ending : public ::testing::TestWithParam<Slow> {};

TEST_P(Ending, StopsTheStartsDigestAndCopy) {
  const Slow slow = GetParam();
  Layout at(TestDisk::Kind::fat);
  if (!at.why.empty()) GTEST_SKIP() << "no FAT disk: " << at.why;
  const std::string bytes = bytes_of(std::size_t{8} << 20);
  const fs::path working = kept_output(at.user, at.data, bytes);
  finish_killed_at(at.user, at.data, working,
                   slow == Slow::digest ? "finishing: copied, before the working file goes"
                                        : "copying: whole, before it has its name");
  if (HasFatalFailure()) return;
  const char* point = slow == Slow::digest ? "digests: part way" : "copying: part way";
  const std::vector<Record> before = test::records_of(at.user, at.data);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(before[0].moving_to);

  Gate gate;
  {
    AtPoints points([&](std::string_view reached) {
      if (reached != point) return;
      gate.reached(reached);
      slow_until_ending();
    });
    auto outputs = std::make_unique<Outputs>(at.user, at.data);
    settle_at_start(*outputs);
    ASSERT_TRUE(test::eventually([&] { return gate.has_reached(point); })) << "the start never reached " << point;
    auto ended = std::async(std::launch::async, [&] {
      ending::begin();
      outputs.reset();
    });
    const bool in_time = ended.wait_for(test::kHangLimit) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the ending waited for the start";
    ended.get();
    EXPECT_EQ(ending::work_count(), 0u);
  }
  ending::reset_for_tests();
  // The move as the start found it.
  const std::vector<Record> after = test::records_of(at.user, at.data);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].moving_to, before[0].moving_to);
  EXPECT_TRUE(holds(working, bytes));
  if (slow == Slow::copy) {
    EXPECT_FALSE(fs::exists(fs::canonical(at.exports) / "clip (prepared).mp4"));
  }

  start_and_wait(at.user, at.data);
  expect_finished(at, working, bytes);
}

INSTANTIATE_TEST_SUITE_P(StartDigests, Ending, ::testing::Values(Slow::digest, Slow::copy),
                         [](const ::testing::TestParamInfo<Slow>& info) {
                           return std::string(info.param == Slow::digest ? "ADigestThatDecides" : "ACopyMadeAgain");
                         });

// --- A disk that goes during a finish's copy ----------------------------------------------

// A kept finish onto an exFAT or FAT disk whose driver is killed part way
// through the copy, that is detached lazily part way (the copy ends on the
// detached disk), or whose mount is dead before (its driver killed), also
// just after a start looked at the folder (the system still answers a look
// at it for a while from what it keeps): the finish fails with the disk
// text, and the output stays whole in "working". With the disk back, a
// start gives it its name, whole, recorded once.
enum class Goes { driver_killed_during_the_copy, detached_during_the_copy, dead_before, dead_after_a_look };
const char* word_of(Goes goes) {
  switch (goes) {
    case Goes::driver_killed_during_the_copy:
      return "ItsDriverKilledDuringTheCopy";
    case Goes::detached_during_the_copy:
      return "DetachedLazilyDuringTheCopy";
    case Goes::dead_before:
      return "ItsMountDeadBefore";
    case Goes::dead_after_a_look:
      return "ItsMountDeadJustAfterAStartLookedAtIt";
  }
  return "";
}

class DiskGoes : public ::testing::TestWithParam<std::tuple<TestDisk::Kind, Goes>> {};

TEST_P(DiskGoes, AFinishSaysTheDiskIsNotConnectedAndLosesNothing) {
  const TestDisk::Kind kind = std::get<0>(GetParam());
  const Goes goes = std::get<1>(GetParam());
  Layout at(kind);
  if (!at.why.empty()) GTEST_SKIP() << "no " << test::word_of(kind) << " disk: " << at.why;
  const std::string bytes = bytes_of(std::size_t{4} << 20);
  const fs::path working = kept_output(at.user, at.data, bytes);
  const bool dead_first = goes == Goes::dead_before || goes == Goes::dead_after_a_look;
  if (goes == Goes::dead_after_a_look) start_and_wait(at.user, at.data);
  if (dead_first) {
    ASSERT_TRUE(kill_driver(*at.disk)) << "the disk's driver could not be killed";
  }
  {
    bool went = false;
    AtPoints points([&](std::string_view point) {
      if (point != "copying: part way" || dead_first) return;
      went = goes == Goes::detached_during_the_copy ? at.disk->detach() : kill_driver(*at.disk);
    });
    Outputs outputs(at.user, at.data);
    auto done = outputs.finish(working, "clip", "mp4");
    ASSERT_FALSE(done.ok()) << "finished as " << *done;
    EXPECT_EQ(done.error(), disk_away_text());
    if (!dead_first) {
      EXPECT_TRUE(went) << "the disk did not go";
    }
  }
  EXPECT_TRUE(holds(working, bytes));

  // The disk back where it was.
  if (goes != Goes::detached_during_the_copy) {
    ASSERT_TRUE(at.disk->away()) << at.disk->why();
  }
  ASSERT_TRUE(at.disk->back()) << at.disk->why();
  start_and_wait(at.user, at.data);
  expect_finished(at, working, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    StartDigests, DiskGoes,
    ::testing::Combine(::testing::Values(TestDisk::Kind::exfat, TestDisk::Kind::fat),
                       ::testing::Values(Goes::driver_killed_during_the_copy, Goes::detached_during_the_copy,
                                         Goes::dead_before, Goes::dead_after_a_look)),
    [](const ::testing::TestParamInfo<std::tuple<TestDisk::Kind, Goes>>& info) {
      return std::string(test::word_of(std::get<0>(info.param))) + "_" + word_of(std::get<1>(info.param));
    });

}  // namespace
}  // namespace ktl::start_digests_test
