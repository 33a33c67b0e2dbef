// Quitting and restarting a real single-instance application: this binary,
// started as a small program of its own (KTL_RESTART_HELPER names its
// folder), on the test's session bus; and how signals end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/support/bus_service.h"
#include "prepare/desk/desk_hooks.h"
#include "shell/leave.h"
#include "shell/menu.h"
#include "support.h"
#include "support/program.h"
#include "update/install.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.kestrelune.test.restart";
constexpr const char* kHelperVariable = "KTL_RESTART_HELPER";

// ---- the program under test ----

fs::path helper_folder() { return ::getenv(kHelperVariable); }

void note(const std::string& event) {
  std::ofstream out(helper_folder() / "events", std::ios::app);
  out << event << " " << ::getpid() << "\n";
}

// Takes a one-off instruction left by the test.
bool take(const char* name) {
  std::error_code ec;
  return fs::remove(helper_folder() / name, ec);
}

WebKitWebView* no_view() { return nullptr; }

int run_helper() {
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "startup", G_CALLBACK(+[](GtkApplication* a, gpointer) {
                     menu::build_menu(a);
                     leave::quit_on_signals(a);
                     // "hold": the quit stops in the converter's stop, as one
                     // that takes long would.
                     if (take("hold")) {
                       prepare::desk_hooks::set_stop_at_exit([] {
                         note("stopping");
                         for (;;) ::pause();
                       });
                     } else {
                       prepare::desk_hooks::set_stop_at_exit([] { note("stopped"); });
                     }
                     // "shut-down": ends as the program does once its loop
                     // has ended.
                     if (take("shut-down")) {
                       g_signal_connect(a, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) {
                                          note("shut down");
                                          leave::shut_down();
                                        }),
                                        nullptr);
                     }
                     update::set_installer([] {
                       if (!take("install")) return update::InstallOutcome{};
                       return update::InstallOutcome{update::InstallOutcome::Kind::installed, "9.9.9", ""};
                     });
                   }),
                   nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer) {
                     note("activated");
                     if (gtk_application_get_windows(a) == nullptr) gtk_widget_show(gtk_application_window_new(a));
                     if (take("restart")) leave::leave(a, leave::Leave::restart, no_view);
                   }),
                   nullptr);
  char* argv[] = {const_cast<char*>("restart_test"), nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}

// ---- the test ----

// The helper's variable naming the folder, as an environment entry.
std::string helper_entry(const fs::path& folder) {
  std::string entry = kHelperVariable;
  entry += '=';
  entry += folder.native();
  return entry;
}

// This binary again, as the program for the folder.
test::Program start_program(const fs::path& folder) {
  return test::Program(fs::read_symlink("/proc/self/exe"), test::environment_with({helper_entry(folder)}),
                       folder / "stderr");
}

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}


// Processes running the program for this folder, counted from their
// environment (reaped ones are gone).
int instances(const fs::path& folder) {
  const std::string variable = helper_entry(folder);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = test::read_file(entry.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, variable) == 0) ++count;
      at = end + 1;
    }
  }
  return count;
}

TEST(Restart, LeavesExactlyOneRunningInstanceAndQuitEndsWithStatusZero) {
  test::TempDir dir;
  const fs::path events = dir / "events";
  test::write_file(dir / "install", "");
  test::write_file(dir / "restart", "");

  test::Program first = start_program(dir.path());
  ASSERT_TRUE(first.spawned());
  const std::string pid = std::to_string(first.pid());
  // Started, asked to restart: it stopped the converter, and the same process
  // came back as the program again.
  ASSERT_TRUE(test::eventually([&] { return lines(events).size() >= 3; })) << test::read_file(events) << test::read_file(dir / "stderr");
  EXPECT_EQ(lines(events), (std::vector<std::string>{"activated " + pid, "stopped " + pid, "activated " + pid}));
  EXPECT_NE(test::read_file(dir / "stderr").find("Kestrelune: update 9.9.9 installed, restarting\n"),
            std::string::npos);
  EXPECT_EQ(first.wait(0ms), -1);

  // A second launch hands over to the restarted program and ends.
  test::Program second = start_program(dir.path());
  ASSERT_TRUE(second.spawned());
  EXPECT_EQ(second.wait(test::kHangLimit), 0);
  ASSERT_TRUE(test::eventually([&] { return lines(events).size() >= 4; }));
  EXPECT_EQ(lines(events).back(), "activated " + pid);
  EXPECT_EQ(instances(dir.path()), 1);

  // The menu's Quit, chosen from outside: the program stops its converter
  // and ends with status 0.
  ASSERT_TRUE(test::activate_remote_action(kAppId, "quit"));
  EXPECT_EQ(first.wait(test::kHangLimit), 0);
  EXPECT_EQ(lines(events).back(), "stopped " + pid);
  EXPECT_EQ(instances(dir.path()), 0);
}

// SIGTERM, SIGINT and SIGHUP end the program as the menu's Quit does,
// without asking: the converter is stopped, the loop ends, the shutdown
// installs the pending update, and the exit status is 0. A second signal
// while the quit is still under way (held in the converter's stop) ends the
// program at once, by that signal, with nothing installed.
TEST(Restart, SignalsQuitAsTheMenuDoesAndASecondSignalWhileQuittingEndsAtOnce) {
  struct Case {
    int first;
    int second;  // 0: none
  };
  const Case cases[] = {
      {SIGTERM, 0}, {SIGINT, 0}, {SIGHUP, 0}, {SIGTERM, SIGTERM}, {SIGINT, SIGHUP}, {SIGHUP, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.first)) + (c.second ? std::string(" then ") + sigabbrev_np(c.second) : ""));
    test::TempDir dir;
    const fs::path events = dir / "events";
    test::write_file(dir / "install", "");
    test::write_file(dir / "shut-down", "");
    if (c.second != 0) test::write_file(dir / "hold", "");

    test::Program program = start_program(dir.path());
    ASSERT_TRUE(program.spawned());
    const std::string pid = std::to_string(program.pid());
    ASSERT_TRUE(test::eventually([&] { return !lines(events).empty(); })) << test::read_file(dir / "stderr");
    ASSERT_EQ(::kill(program.pid(), c.first), 0);
    const std::string installed = "Kestrelune: update 9.9.9 installed on quit\n";
    if (c.second == 0) {
      EXPECT_EQ(program.wait(test::kHangLimit), 0);
      EXPECT_EQ(lines(events), (std::vector<std::string>{"activated " + pid, "stopped " + pid, "shut down " + pid,
                                                         "stopped " + pid}));
      EXPECT_NE(test::read_file(dir / "stderr").find(installed), std::string::npos) << test::read_file(dir / "stderr");
    } else {
      ASSERT_TRUE(test::eventually([&] { return lines(events).size() >= 2; })) << test::read_file(dir / "stderr");
      EXPECT_EQ(lines(events), (std::vector<std::string>{"activated " + pid, "stopping " + pid}));
      ASSERT_EQ(::kill(program.pid(), c.second), 0);
      EXPECT_EQ(program.wait(test::kHangLimit), 128 + c.second);
      EXPECT_EQ(test::read_file(dir / "stderr").find(installed), std::string::npos) << test::read_file(dir / "stderr");
    }
    EXPECT_EQ(instances(dir.path()), 0);
  }
}

// The signals a launcher chose to ignore pass on ignored through a restart
// by exec, and the new image catches the others for a quit again.
TEST(Restart, ARestartHandsOnTheSignalsTheProgramWasStartedWithIgnored) {
  test::TempDir dir;
  const fs::path events = dir / "events";
  test::write_file(dir / "install", "");
  test::write_file(dir / "restart", "");
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &before);  // as nohup starts it
  test::Program program = start_program(dir.path());
  ::sigaction(SIGHUP, &before, nullptr);
  ASSERT_TRUE(program.spawned());
  ASSERT_TRUE(test::eventually([&] { return lines(events).size() >= 3; })) << test::read_file(dir / "stderr");
  const std::string pid = std::to_string(program.pid());
  ASSERT_EQ(lines(events), (std::vector<std::string>{"activated " + pid, "stopped " + pid, "activated " + pid}));

  auto mask = [&](const std::string& field) {
    std::istringstream status(test::read_file("/proc/" + pid + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return 0ULL;
  };
  auto bit = [](int signal) { return 1ULL << (signal - 1); };
  EXPECT_NE(mask("SigIgn") & bit(SIGHUP), 0U);
  EXPECT_EQ(mask("SigCgt") & bit(SIGHUP), 0U);
  EXPECT_NE(mask("SigCgt") & bit(SIGTERM), 0U);
  EXPECT_NE(mask("SigCgt") & bit(SIGINT), 0U);
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.wait(test::kHangLimit), 0) << test::read_file(dir / "stderr");
}

}  // namespace
}  // namespace ktl

int main(int argc, char** argv) {
  if (::getenv(ktl::kHelperVariable) != nullptr) return ktl::run_helper();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
