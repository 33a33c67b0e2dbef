// The quit signals from the first moments of a start, as launchers hand them
// over: the program itself, started with SIGHUP ignored (as under nohup) or
// SIGINT ignored (as a background job of a shell without job control), or
// with neither, and sent one signal at a moment from 0.01 s to 0.5 s after
// its own code first runs (right after the dynamic loader, long before its
// main loop). A signal it was started with ignored stays ignored (the
// program then still answers and quits from the menu); every other one ends
// it as a quit, with status 0, however early it comes.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/support/bus_service.h"
#include "shell/leave.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/program.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProgramId = "com.kestrelune.desktop";

fs::path the_program() { return binary_dir().parent_path().parent_path() / "app" / "kestrelune"; }

// A mask line of /proc/<pid>/status ("SigIgn", "SigCgt") as bits; 0 when it
// cannot be read.
std::uint64_t signal_mask(pid_t pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}
bool ignores(pid_t pid, int signal) { return (signal_mask(pid, "SigIgn") >> (signal - 1)) & 1U; }
bool catches(pid_t pid, int signal) { return (signal_mask(pid, "SigCgt") >> (signal - 1)) & 1U; }

bool eventually_true(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The menu's Quit, chosen from outside once the program owns its name: its
// loop answers the question for its actions, then quits.
bool choose_quit() {
  if (!eventually_true([] { return bus_name_owned(kProgramId); })) return false;
  return activate_remote_action(kProgramId, "quit");
}

// While it lives, this process ignores the signal (0: none), as a launcher
// that hands it on ignored does: the disposition passes on through the exec.
class Ignoring {
 public:
  explicit Ignoring(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (signal_ != 0) ::sigaction(signal_, &ignore, &before_);
  }
  ~Ignoring() {
    if (signal_ != 0) ::sigaction(signal_, &before_, nullptr);
  }
  Ignoring(const Ignoring&) = delete;
  Ignoring& operator=(const Ignoring&) = delete;

 private:
  int signal_;
  struct sigaction before_ {};
};

struct SignalCase {
  const char* launcher;
  int ignored;  // 0: none
  int signal;
  std::chrono::milliseconds at;
};

// The rows of one launcher (a test each, so that each stays short).
void run_cases(const std::string& launcher) {
  const SignalCase table[] = {
      {"nohup", SIGHUP, SIGHUP, 10ms},          {"nohup", SIGHUP, SIGHUP, 100ms},
      {"nohup", SIGHUP, SIGHUP, 300ms},         {"nohup", SIGHUP, SIGHUP, 500ms},
      {"nohup", SIGHUP, SIGTERM, 10ms},         {"nohup", SIGHUP, SIGINT, 250ms},
      {"background", SIGINT, SIGINT, 10ms},     {"background", SIGINT, SIGINT, 200ms},
      {"background", SIGINT, SIGINT, 500ms},    {"background", SIGINT, SIGHUP, 50ms},
      {"background", SIGINT, SIGTERM, 400ms},   {"terminal", 0, SIGTERM, 10ms},
      {"terminal", 0, SIGINT, 30ms},            {"terminal", 0, SIGHUP, 100ms},
      {"terminal", 0, SIGTERM, 300ms},          {"terminal", 0, SIGHUP, 500ms},
  };
  for (const SignalCase& c : table) {
    if (c.launcher != launcher) continue;
    SCOPED_TRACE(std::string(c.launcher) + ": SIG" + sigabbrev_np(c.signal) + " at " + std::to_string(c.at.count()) +
                 " ms");
    TempDir home;
    std::optional<Program> started;
    {
      Ignoring launcher(c.ignored);
      started.emplace(the_program(),
                      environment_with({"XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string()}),
                      home / "stderr");
    }
    Program& program = *started;
    ASSERT_TRUE(program.spawned());
    const auto spawned = std::chrono::steady_clock::now();
    // From the first moment the program's own code runs (as soon as the
    // dynamic loader hands over, before any library initialises) it catches
    // the signals it may: nothing can act on one before that.
    ASSERT_TRUE(eventually_true([&] { return catches(program.pid(), SIGTERM) || program.wait(0ms) != -1; }));
    const auto caught = std::chrono::steady_clock::now();
    std::cout << c.launcher << ": catching " << std::chrono::duration_cast<std::chrono::milliseconds>(caught - spawned).count()
              << " ms after the spawn\n";
    std::this_thread::sleep_for(c.at);  // the moment itself, not a wait
    if (c.signal == c.ignored) {
      // Ignored before, when and after it is sent: the kernel drops it.
      EXPECT_TRUE(ignores(program.pid(), c.signal));
      ASSERT_EQ(::kill(program.pid(), c.signal), 0);
      EXPECT_TRUE(ignores(program.pid(), c.signal));
      // Still running: it answers from its loop and quits as asked.
      ASSERT_TRUE(choose_quit()) << read_file(home / "stderr");
      EXPECT_EQ(program.wait(kHangLimit), 0) << read_file(home / "stderr");
    } else {
      ASSERT_EQ(::kill(program.pid(), c.signal), 0);
      EXPECT_EQ(program.wait(kHangLimit), 0) << read_file(home / "stderr");
    }
  }
}

TEST(StartSignals, UnderNohupHangupStaysIgnoredAndTheOthersQuitWithStatusZero) { run_cases("nohup"); }

TEST(StartSignals, InABackgroundJobInterruptStaysIgnoredAndTheOthersQuitWithStatusZero) { run_cases("background"); }

TEST(StartSignals, FromATerminalEverySignalQuitsWithStatusZeroFromTheFirstMoment) { run_cases("terminal"); }


// How a start was marked as the program's own.
enum class Mark : std::uint8_t {
  none,         // a launch from outside
  signal,       // this version's mark: a signal that waits through the exec
  environment,  // an earlier version's: the environment names the held signals
};

// The program started as the program itself starts it in its own place
// (after an update, or once the instance before it has gone): the quit
// signals are blocked through the exec, one may be waiting, and the mark
// names the signals held back for it (`blocked`, as the exec's caller
// blocks them). `blocked` and `pending` are signals (0: none); the standard
// error goes to the file.
pid_t start_handed_on(const fs::path& program, const std::vector<std::string>& environment, Mark mark,
                      const std::vector<int>& blocked, int pending, const fs::path& stderr_file) {
  std::string path = program.string();
  std::vector<std::string> env_text = environment;
  if (mark == Mark::environment) env_text.emplace_back("KTL_STARTED_AGAIN=15,2,1");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {path.data(), nullptr};
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : blocked) sigaddset(&mask, signal);
  sigset_t held = mask;
  if (mark == Mark::signal) sigaddset(&mask, leave::mark_signal());
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only calls that are safe after a fork from here.
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (pending != 0) ::kill(::getpid(), pending);
  if (mark == Mark::signal && !leave::mark_next_program(held)) ::_exit(126);
  const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (err >= 0) ::dup2(err, 2);
  ::execve(path.c_str(), argv, env.data());
  ::_exit(127);
}

// The children of a process that run programs of their own, by id (a child
// between its fork and its exec still runs the parent's program and shows
// the environment the parent started with).
std::vector<pid_t> child_pids_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path own = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec);
  for (const int pid : child_processes(parent)) {
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe != own) out.push_back(pid);
  }
  return out;
}

// A start that the program hands on takes the quit signals held back for it:
// one that came during the hand-over quits it (status 0), and none stays
// blocked, nor the mark's signal. So does a start that an earlier version
// hands on, marked in the environment. Signals its launcher blocked, with no
// hand-over, stay blocked as they were given. The mark of a hand-over reaches
// none of its children.
TEST(StartSignals, AStartTheProgramHandsOnTakesTheQuitSignalsHeldBackForIt) {
  struct Case {
    const char* name;
    Mark mark;
    std::vector<int> blocked;
    int pending;
  };
  const Case cases[] = {
      {"a quit signal came during the hand-over", Mark::signal, {SIGTERM, SIGINT, SIGHUP}, SIGTERM},
      {"a hangup came during the hand-over", Mark::signal, {SIGTERM, SIGINT, SIGHUP}, SIGHUP},
      {"nothing came during the hand-over", Mark::signal, {SIGTERM, SIGINT, SIGHUP}, 0},
      {"an earlier version's hand-over, a quit signal came", Mark::environment, {SIGTERM, SIGINT, SIGHUP}, SIGTERM},
      {"an earlier version's hand-over, nothing came", Mark::environment, {SIGTERM, SIGINT, SIGHUP}, 0},
      {"blocked by its launcher", Mark::none, {SIGTERM}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is free, not still held by the connection of the start
    // before until the bus has seen it close.
    ASSERT_TRUE(eventually_true([] { return !bus_name_owned(kProgramId); }));
    TempDir home;
    std::vector<std::string> more{"XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string()};
    Program program(
        start_handed_on(the_program(), environment_with(more), c.mark, c.blocked, c.pending, home / "stderr"));
    ASSERT_TRUE(program.spawned());
    const pid_t pid = program.pid();
    if (c.pending != 0) {
      EXPECT_EQ(program.wait(kHangLimit), 0) << read_file(home / "stderr");
      continue;
    }
    // Running as the one instance, with its window's processes started.
    ASSERT_TRUE(eventually_true([&] {
      return bus_name_owner_pid(kProgramId) == static_cast<unsigned>(pid) && !child_pids_of(pid).empty();
    })) << read_file(home / "stderr");
    // The blocked set of its main thread, read outside the moments it
    // blocks everything to start a process.
    const std::uint64_t quit_bits = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1));
    std::uint64_t blocked = 0;
    ASSERT_TRUE(eventually_true([&] {
      blocked = signal_mask(pid, "SigBlk");
      return (blocked & ~quit_bits) == 0;
    }));
    const bool launcher_blocked = c.mark == Mark::none;
    EXPECT_EQ(((blocked >> (SIGTERM - 1)) & 1U) != 0, launcher_blocked) << read_file(home / "stderr");
    EXPECT_EQ((blocked >> (SIGINT - 1)) & 1U, 0U) << read_file(home / "stderr");
    EXPECT_EQ((blocked >> (SIGHUP - 1)) & 1U, 0U) << read_file(home / "stderr");
    EXPECT_TRUE(catches(pid, SIGINT));
    for (pid_t child : child_pids_of(pid)) {
      EXPECT_EQ(read_file("/proc/" + std::to_string(child) + "/environ").find("KTL_STARTED_AGAIN"), std::string::npos)
          << child;
    }
    if (launcher_blocked) {
      ASSERT_TRUE(choose_quit()) << read_file(home / "stderr");
    } else {
      ASSERT_EQ(::kill(pid, SIGINT), 0);
    }
    EXPECT_EQ(program.wait(kHangLimit), 0) << read_file(home / "stderr");
  }
}

}  // namespace
}  // namespace ktl::test
