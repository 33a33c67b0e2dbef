#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support.h"

namespace ktl {
namespace {

using namespace std::chrono_literals;
using process::Capture;
using process::Child;
using process::Stream;
using process::WaitEnd;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The state letter of /proc/<pid>/stat ("R", "S", "T" for stopped...).
char process_state(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

Child start(std::vector<std::string> args, Stream out = Stream::null) {
  Result<Child> child = Child::spawn({"/bin/sh", std::move(args), out});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return std::move(*child);
}

auto in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

using test::eventually;

TEST(Process, ExitCodesAndSignalsAreReported) {
  struct Case {
    const char* script;
    process::Exit exit;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"kill -TERM $$", {0, SIGTERM}},
      {"kill -KILL $$", {0, SIGKILL}},
  };
  for (const Case& c : cases) {
    Child child = start({"-c", c.script});
    process::Wait wait = child.wait_until(in(test::kHangLimit));
    ASSERT_EQ(wait.end, WaitEnd::exited) << c.script;
    EXPECT_EQ(wait.exit, c.exit) << c.script;
    EXPECT_EQ(wait.exit.success(), c.exit.code == 0 && c.exit.signal == 0);
    EXPECT_TRUE(child.reaped());
    EXPECT_FALSE(process_exists(child.pid()));
    EXPECT_FALSE(child.signal(SIGTERM)) << "no signal after the reap";
  }
}

TEST(Process, StartingAMissingOrNonExecutableProgramFails) {
  test::TempDir dir;
  test::write_file(dir / "plain", "not a program");
  std::size_t before = open_descriptors();
  for (std::string program : {(dir / "missing").string(), (dir / "plain").string()}) {
    Result<Child> child = Child::spawn({program, {}, Stream::pipe, Stream::pipe});
    ASSERT_FALSE(child.ok()) << program;
    EXPECT_NE(child.error().find(program), std::string::npos);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Process, TimedWaitEndsAtTheDeadlineAndTheDestructorKillsAndReaps) {
  std::size_t before = open_descriptors();
  pid_t pid;
  {
    Child child = start({"-c", "exec sleep 1000"}, Stream::pipe);
    pid = child.pid();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait_until(in(150ms)).end, WaitEnd::timed_out);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, test::kHangLimit) << "the deadline ended the wait, not the child";
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid)) << "killed and reaped, no zombie";
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Process, StopContinueAndKillFromAnotherThreadWhileTheOwnerWaits) {
  Child child = start({"-c", "exec sleep 1000"});
  std::thread controller([&] {
    std::this_thread::sleep_for(50ms);  // most likely, the owner waits by now
    ASSERT_TRUE(child.signal(SIGSTOP));
    EXPECT_TRUE(eventually([&] { return process_state(child.pid()) == 'T'; }));
    ASSERT_TRUE(child.signal(SIGCONT));
    EXPECT_TRUE(eventually([&] { return process_state(child.pid()) != 'T'; }));
    ASSERT_TRUE(child.signal(SIGKILL));
  });
  process::Wait wait = child.wait();  // a stop does not end the wait
  controller.join();
  ASSERT_EQ(wait.end, WaitEnd::exited);
  EXPECT_EQ(wait.exit.signal, SIGKILL);
}

TEST(Process, AChildDiesWithTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&] { child.emplace(start({"-c", "exec sleep 1000"})); }).join();
  ASSERT_TRUE(child.has_value());
  process::Wait wait = child->wait_until(in(test::kHangLimit));
  ASSERT_EQ(wait.end, WaitEnd::exited);
  EXPECT_EQ(wait.exit.signal, SIGKILL);
}

TEST(Process, AStoppedChildIsKilledAndReaped) {
  Child child = start({"-c", "exec sleep 30"});
  ASSERT_TRUE(child.signal(SIGSTOP));
  std::optional<process::Exit> exit = child.kill_and_reap();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_FALSE(process_exists(child.pid()));
}

TEST(Process, CaptureReadsOutputLargerThanThePipe) {
  // 1 MiB is far more than a pipe holds: the child only exits once it is read.
  Child child = start({"-c", "head -c 1048576 /dev/zero"}, Stream::pipe);
  Capture capture = child.capture_stdout(in(test::kHangLimit), 2 << 20);
  ASSERT_EQ(capture.end, Capture::End::exited);
  EXPECT_TRUE(capture.exit.success());
  EXPECT_EQ(capture.out.size(), 1048576u);
}

TEST(Process, CaptureEnds) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    std::size_t cap;
    Capture::End end;
    std::string out;
  } cases[] = {
      {"printf hello", test::kHangLimit, 100, Capture::End::exited, "hello"},
      {"printf partial; exit 2", test::kHangLimit, 100, Capture::End::exited, "partial"},
      {"printf 12345678901", test::kHangLimit, 10, Capture::End::over_cap, "1234567890"},
      {"printf early; exec sleep 30", 200ms, 100, Capture::End::timed_out, "early"},
  };
  for (const Case& c : cases) {
    std::size_t before = open_descriptors();
    Child child = start({"-c", c.script}, Stream::pipe);
    Capture capture = child.capture_stdout(in(c.limit), c.cap);
    EXPECT_EQ(capture.end, c.end) << c.script;
    EXPECT_TRUE(c.out.starts_with(capture.out)) << c.script << ": " << capture.out;
    EXPECT_TRUE(child.reaped()) << c.script;
    EXPECT_FALSE(process_exists(child.pid())) << c.script;
    EXPECT_EQ(open_descriptors(), before + 1) << c.script << ": only the pidfd stays while the Child lives";
  }
}

TEST(Process, AFailedWaitKillsAndReapsTheChild) {
  Child child = start({"-c", "exec sleep 30"}, Stream::pipe);
  process::fail_next_wait_for_tests(ENOMEM);
  Capture capture = child.capture_stdout(in(test::kHangLimit), 100);
  EXPECT_EQ(capture.end, Capture::End::wait_failed);
  EXPECT_NE(capture.error.find(std::strerror(ENOMEM)), std::string::npos);
  EXPECT_TRUE(child.reaped());
  EXPECT_FALSE(process_exists(child.pid()));
}

TEST(Process, PipesDoNotLeakIntoChildrenStartedOnOtherThreads) {
  // A long child started while another thread starts short ones: if it held a
  // copy of a short child's pipe, that child's output would not end (until
  // the capture's deadline, long before the long child ends).
  constexpr int runs = 16;
  std::vector<std::thread> threads;
  Child sleeper = start({"-c", "exec sleep 1000"}, Stream::pipe);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < runs; ++i) {
        std::optional<Child> longer;
        if (i % 2 == 0) longer.emplace(start({"-c", "exec sleep 1000"}, Stream::pipe));
        Child child = start({"-c", "printf ok"}, Stream::pipe);
        Capture capture = child.capture_stdout(in(test::kHangLimit), 100);
        EXPECT_EQ(capture.end, Capture::End::exited);
        EXPECT_EQ(capture.out, "ok");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The child's own descriptors: 0, 1, 2 and nothing else.
  std::size_t child_fds = 0;
  for ([[maybe_unused]] auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(sleeper.pid()) + "/fd")) {
    ++child_fds;
  }
  EXPECT_EQ(child_fds, 3u);
}

// Descriptors given to a child become its 3, 4, ... in order, whatever
// numbers they had (standard ones and each other's targets included), and
// the child holds nothing else.
TEST(Process, GivenDescriptorsArePlacedInOrderAndNothingElseLeaks) {
  test::TempDir dir;
  test::write_file(dir / "a", "first");
  test::write_file(dir / "b", "second");
  UniqueFd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a.valid() && b.valid());
  // The second file also at descriptor 3 in the parent: placing the first
  // there must not lose it.
  UniqueFd saved_3(::fcntl(3, F_DUPFD_CLOEXEC, 10));
  ASSERT_EQ(::dup3(b.get(), 3, O_CLOEXEC), 3);
  process::Launch launch{"/bin/sh", {"-c", "exec sleep 1000"}};
  launch.inherit = {a.get(), 3};
  Result<Child> child = Child::spawn(launch);
  if (saved_3.valid()) {
    ::dup3(saved_3.get(), 3, O_CLOEXEC);
  } else {
    ::close(3);
  }
  ASSERT_TRUE(child.ok()) << child.error();
  // Read once the program itself sleeps: until its exec the child still
  // holds what the launch uses on its way there, and after it the dynamic
  // loader and the C library open files of their own for a moment.
  const std::string proc = "/proc/" + std::to_string(child->pid());
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    if (std::filesystem::read_symlink(proc + "/exe", ec).filename() != "sleep") return false;
    std::istringstream call(test::read_file(proc + "/syscall"));
    long number = -1;
    call >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  }));
  std::map<std::string, std::string> held;
  const std::string fds = proc + "/fd";
  for (auto& entry : std::filesystem::directory_iterator(fds)) {
    held[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path()).string();
  }
  EXPECT_EQ(held.size(), 5u);
  // The program run holds them: they were placed without close-on-exec.
  EXPECT_EQ(held["3"], std::filesystem::canonical(dir / "a").string());
  EXPECT_EQ(held["4"], std::filesystem::canonical(dir / "b").string());
}

}  // namespace
}  // namespace ktl
