// The quit signals from the first moments of a start, as launchers hand them
// over: the program itself, started with SIGHUP ignored (as under nohup) or
// SIGINT ignored (as a background job of a shell without job control), or
// with neither, and sent one signal at a moment from 0.01 s to 0.5 s after
// its own code first runs (right after the dynamic loader, long before its
// main loop). A signal it was started with ignored stays ignored (the
// program then still answers and quits from the menu); every other one ends
// it as a quit, with status 0, however early it comes.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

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
#include "support.h"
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
  GApplication* remote = g_application_new(kProgramId, G_APPLICATION_DEFAULT_FLAGS);
  const bool remote_ok = g_application_register(remote, nullptr, nullptr) && g_application_get_is_remote(remote);
  if (remote_ok) {
    g_action_group_activate_action(G_ACTION_GROUP(remote), "quit", nullptr);
    g_dbus_connection_flush_sync(g_application_get_dbus_connection(remote), nullptr, nullptr);
  }
  g_object_unref(remote);
  return remote_ok;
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

}  // namespace
}  // namespace ktl::test
