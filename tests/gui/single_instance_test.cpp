// The program is a single instance: a second launch hands its "kestrelune:"
// links to the running one over the session bus and exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gui/support/app_harness.h"
#include "gui/support/bus_service.h"
#include "shell/deep_links.h"

extern char** environ;

namespace ktl::test {
namespace {
namespace fs = std::filesystem;

fs::path program() { return binary_dir().parent_path().parent_path() / "app" / "kestrelune"; }

pid_t launch(const std::vector<std::string>& args) {
  const std::string path = program().string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Waits (pumping the main loop) for the child to end; its exit status, or -1.
int exit_status(pid_t pid, int timeout_ms = kHangLimitMs) {
  int status = 0;
  bool ended = pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The copies of the program this test started that are still running.
int running_copies() {
  // Our process id as /proc (the system's process namespace) names it.
  const int self = std::stoi(fs::read_symlink("/proc/self").string());
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != program()) continue;
    std::string stat = read_file(entry.path() / "stat");
    // "pid (name) state ppid ..."
    auto after = stat.rfind(')');
    if (after != std::string::npos && std::atoi(stat.c_str() + after + 4) == self) ++n;
  }
  return n;
}

TEST(SingleInstance, ASecondLaunchHandsItsLinkToTheRunningInstance) {
  App app;  // this process is the running instance
  std::vector<std::vector<std::string>> received;
  deep_links::set_listener([&](const std::vector<std::string>& urls) { received.push_back(urls); });
  const std::string link = "kestrelune://signed-in?attempt=a1&code=c2";
  pid_t second = launch({"/tmp/not-a-link.mp4", link, "https://example.com/"});
  EXPECT_EQ(exit_status(second), 0);
  ASSERT_TRUE(pump_until([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::vector<std::string>>{{link}});
}

TEST(SingleInstance, TheRealProgramTwiceStaysOneProcess) {
  TempDir home;
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  pid_t first = launch({});
  ASSERT_TRUE(pump_until([] { return bus_name_owned("com.kestrelune.desktop"); }));
  pid_t second = launch({"kestrelune://signed-in?attempt=a&code=b"});
  EXPECT_EQ(exit_status(second), 0);
  pid_t third = launch({});
  EXPECT_EQ(exit_status(third), 0);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance is still running";
  EXPECT_EQ(running_copies(), 1);
  // SIGTERM quits it as the menu's Quit does.
  kill(first, SIGTERM);
  EXPECT_EQ(exit_status(first), 0);
}

// A link that any web page can hand the program reaches the log as one line:
// its host as the link's parser decoded it, escaped, and cut to the length a
// host can have; the rest of the link stays out.
TEST(SingleInstance, ALinkFromOutsideIsLoggedAsOneEscapedLineWithAHostsLengthAtMost) {
  App app;  // this process is the running instance
  std::vector<std::vector<std::string>> received;
  deep_links::set_listener([&](const std::vector<std::string>& urls) { received.push_back(urls); });
  struct LinkCase {
    const char* what;
    std::string link;
    std::string logged;  // the line's message
  };
  const std::string long_host(100000, 'a');
  const LinkCase cases[] = {
      {"control characters in the host", "kestrelune://a%0AKestrelune%3A%20forged%20line%1b%5B31m/?code=x",
       "a link came in: kestrelune://a\\nKestrelune: forged line\\x1B[31m"},
      {"a host of 100,000 characters", "kestrelune://" + long_host + "/?code=x",
       "a link came in: kestrelune://" + long_host.substr(0, 253) + "…"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    received.clear();
    SystemLogLines system_log;
    StderrCapture err;
    pid_t second = launch({c.link});
    EXPECT_EQ(exit_status(second), 0);
    ASSERT_TRUE(pump_until([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::vector<std::string>>{{c.link}});
    // Every line of standard error that the link's arrival wrote.
    std::vector<std::string> lines;
    std::istringstream text(err.text());
    for (std::string line; std::getline(text, line);) {
      if (line.find("link came in") != std::string::npos || line.find("forged") != std::string::npos) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Kestrelune: " + c.logged});
    EXPECT_EQ(system_log.lines(), std::vector<std::string>{c.logged});
  }
}

}  // namespace
}  // namespace ktl::test
