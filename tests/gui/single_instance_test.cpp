// The program is a single instance: a second launch hands its "kestrelune:"
// links to the running one over the session bus and exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/support/app_harness.h"
#include "gui/support/bus_relay.h"
#include "gui/support/bus_service.h"
#include "gui/support/bus_watch.h"
#include "gui/support/own_system_log.h"
#include "host/context.h"
#include "shell/app.h"
#include "shell/deep_links.h"
#include "support/program.h"

extern char** environ;

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApplicationId = "com.kestrelune.desktop";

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
  ASSERT_TRUE(pump_until([] { return bus_name_owned(kApplicationId); }));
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

// The interface of an application's actions, which a launch's registration
// asks for (DescribeAll).
constexpr const char* kActionsInterface =
    "<interface name='org.gtk.Actions'>"
    "<method name='DescribeAll'><arg type='a{s(bgav)}' direction='out'/></method>"
    "</interface>";

// Answers a registration's call for the actions: there are none.
void answer_no_actions(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@a{s(bgav)})", g_variant_new_array(G_VARIANT_TYPE("{s(bgav)}"), nullptr, 0)));
}

// Gives the application's name back to the bus from `connection`, its owner.
bool release_name_of(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  return answer == 1;  // released
}

// Stands in for a running instance that hangs: it owns the application's
// name and answers a launch's registration (it has no actions), or not even
// that, and never answers the hand-over that follows. It counts the calls
// it left unanswered.
class SilentInstance {
 public:
  explicit SilentInstance(bool answers_registration = true)
      : answers_registration_(answers_registration),
        service_(kIntrospection.c_str(), app::object_path(context::IDENTIFIER).c_str(),
                 std::string(context::IDENTIFIER).c_str(), on_call, this) {}
  ~SilentInstance() {
    std::lock_guard g(lock_);
    for (GDBusMethodInvocation* call : unanswered_) g_object_unref(call);
  }
  SilentInstance(const SilentInstance&) = delete;
  SilentInstance& operator=(const SilentInstance&) = delete;

  bool owned() const { return service_.owned(); }
  // The calls it left unanswered, by method: the registration's
  // ("DescribeAll") and the hand-overs ("Open", "Activate").
  std::vector<std::string> unanswered() {
    std::lock_guard g(lock_);
    return methods_;
  }

  // Gives the name back to the bus, the calls it holds still unanswered.
  bool let_go() { return release_name_of(service_.connection()); }
  // Leaves the bus: its connection closes, and the bus answers the calls it
  // held that their recipient went away without replying.
  bool leave() { return g_dbus_connection_close_sync(service_.connection(), nullptr, nullptr); }
  // Answers the calls it holds as GDBus answers a call to an object that is
  // not there (an instance taking its objects down on its way out).
  void refuse() {
    std::lock_guard g(lock_);
    for (GDBusMethodInvocation* call : unanswered_) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "Object does not exist at path “/com/kestrelune/desktop”");
    }
    unanswered_.clear();
  }

 private:
  static inline const std::string kIntrospection =
      std::string("<node>") + kActionsInterface +
      "<interface name='org.gtk.Application'>"
      "<method name='Activate'><arg type='a{sv}' direction='in'/></method>"
      "<method name='Open'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/></method>"
      "</interface>"
      "</node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SilentInstance*>(data);
    if (self->answers_registration_ && std::string_view(method) == "DescribeAll") {
      answer_no_actions(invocation);
      return;
    }
    std::lock_guard g(self->lock_);
    self->methods_.emplace_back(method);
    self->unanswered_.push_back(invocation);  // kept, never answered
  }

  const bool answers_registration_;
  std::mutex lock_;
  std::vector<std::string> methods_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  BusService service_;  // last: it calls on_call until it goes
};

// The program launched, its folders and standard error in `home`, with the
// settings (NAME=value) given.
std::vector<std::string> environment_in(const TempDir& home, const std::vector<std::string>& settings) {
  std::vector<std::string> more{"XDG_DATA_HOME=" + (home / "data").string(),
                                "XDG_CACHE_HOME=" + (home / "cache").string(),
                                "XDG_CONFIG_HOME=" + (home / "config").string()};
  more.insert(more.end(), settings.begin(), settings.end());
  return environment_with(more);
}
Program launch_in(const TempDir& home, const std::vector<std::string>& args,
                  const std::vector<std::string>& settings = {}) {
  return Program(program(), environment_in(home, settings), home / "stderr", args);
}

// The same with the test setting `setting` at `wait_ms` where given.
Program launch_in(const TempDir& home, const std::vector<std::string>& args, const char* setting,
                  const char* wait_ms) {
  std::vector<std::string> settings;
  if (wait_ms != nullptr) settings.push_back(std::string(setting) + "=" + wait_ms);
  return launch_in(home, args, settings);
}

// A launch that registered with the running instance waits for the answer
// to its hand-over as long as for the registration's, not for ever: when the
// instance does not answer in that time, the launch says so, naming the link
// it could not hand over, on standard error and in the system log, and ends
// with status 1. A quit signal while it waits still ends it at once, with status
// 0 (the bound is then the built-in 25 s, which the signal comes well before
// on any machine that runs this test's launch at all).
TEST(SingleInstance, ALaunchWhoseInstanceNeverAnswersTheHandOverEndsAtTheBoundSayingSo) {
  struct SilentCase {
    const char* what;
    std::vector<std::string> args;
    const char* wait_ms;  // nullptr: the built-in bound
    bool quit_while_waiting;
    const char* method;
    int status;
    const char* said;  // the launch's last line, nullptr: none
  };
  const SilentCase cases[] = {
      {"a link, no answer in 1 s", {"kestrelune://signed-in?attempt=a&code=b"}, "1000", false, "Open", 1,
       "Kestrelune could not hand its start to the running instance: it did not answer within 1 s; this link was not "
       "handed over: kestrelune://signed-in?attempt=a&code=b\n"},
      {"no link, no answer in 1.5 s", {}, "1500", false, "Activate", 1,
       "Kestrelune could not hand its start to the running instance: it did not answer within 1500 ms\n"},
      {"a link, SIGTERM while it waits", {"kestrelune://signed-in?attempt=a&code=b"}, nullptr, true, "Open", 0,
       nullptr},
  };
  OwnSystemLog system_log;
  if (!system_log.ok()) std::cout << "the system log is not looked at: " << system_log.why() << "\n";
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.what);
    SilentInstance instance;
    ASSERT_TRUE(instance.owned());
    TempDir home;
    Program second = launch_in(home, c.args, "KTL_TEST_HAND_OVER_WAIT_MS", c.wait_ms);
    ASSERT_TRUE(second.spawned());
    ASSERT_TRUE(eventually([&] { return !instance.unanswered().empty() || second.wait(0ms) != -1; }))
        << read_file(home / "stderr");
    if (c.quit_while_waiting) {
      ASSERT_EQ(second.wait(0ms), -1) << read_file(home / "stderr");
      ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
    }
    EXPECT_EQ(second.wait(kHangLimit), c.status) << read_file(home / "stderr");
    EXPECT_EQ(instance.unanswered(), std::vector<std::string>{c.method}) << "handed over once, never registered again";
    const std::string said = read_file(home / "stderr");
    if (c.said != nullptr) {
      EXPECT_TRUE(said.ends_with(c.said)) << said;
      const std::string line(c.said, std::strlen(c.said) - 1);
      if (system_log.ok()) {
        EXPECT_TRUE(eventually([&] { return system_log.count(line) == 1; })) << line;
      }
    } else {
      EXPECT_EQ(said.find("could not"), std::string::npos) << said;
    }
  }
}

// A launch whose registration the running instance never answers (it hangs,
// or it is stopped on its way out) waits for that answer no longer than the
// bound, then says so and ends with status 1. A quit signal while it waits
// ends it at once, with status 0 and no word: the bound is then the built-in
// 25 s, so that status 0 shows that the signal ended it, not the bound.
TEST(SingleInstance, ALaunchWhoseInstanceNeverAnswersTheRegistrationEndsAtTheBoundOrAtOnceOnAQuitSignal) {
  const std::string link = "kestrelune://signed-in?attempt=a&code=b";
  struct SilentCase {
    const char* what;
    std::vector<std::string> args;
    const char* wait_ms;  // nullptr: the built-in bound
    int signal;           // sent while it waits; 0: none
    int status;
    const char* said;  // the launch's last line, nullptr: none
  };
  const SilentCase cases[] = {
      {"a link, no answer in 1 s", {link}, "1000", 0, 1,
       "Kestrelune could not start: the running instance did not answer within 1 s; this link was not handed over: "
       "kestrelune://signed-in?attempt=a&code=b\n"},
      {"a link, SIGTERM while it waits", {link}, nullptr, SIGTERM, 0, nullptr},
      {"no link, SIGINT while it waits", {}, nullptr, SIGINT, 0, nullptr},
      {"a link after \"--\", SIGHUP while it waits", {"--", link}, nullptr, SIGHUP, 0, nullptr},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.what);
    SilentInstance instance(/*answers_registration=*/false);
    ASSERT_TRUE(instance.owned());
    TempDir home;
    Program second = launch_in(home, c.args, "KTL_TEST_REGISTRATION_WAIT_MS", c.wait_ms);
    ASSERT_TRUE(second.spawned());
    // The launch waits in its registration once the instance has its call.
    ASSERT_TRUE(eventually([&] { return !instance.unanswered().empty() || second.wait(0ms) != -1; }))
        << read_file(home / "stderr");
    if (c.signal != 0) {
      ASSERT_EQ(instance.unanswered(), std::vector<std::string>{"DescribeAll"});
      ASSERT_EQ(second.wait(0ms), -1) << read_file(home / "stderr");
      ASSERT_EQ(::kill(second.pid(), c.signal), 0);
    }
    EXPECT_EQ(second.wait(kHangLimit), c.status) << read_file(home / "stderr");
    for (const std::string& call : instance.unanswered()) {
      EXPECT_EQ(call, "DescribeAll") << "it never got as far as a hand-over";
    }
    const std::string said = read_file(home / "stderr");
    if (c.said != nullptr) {
      EXPECT_TRUE(said.ends_with(c.said)) << said;
    } else {
      EXPECT_EQ(said.find("could not"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
  }
}

// What GLib writes when a text it is given is not what it should be.
bool glib_complained(const std::string& said) {
  return said.find("CRITICAL") != std::string::npos || said.find("assertion") != std::string::npos ||
         said.find("Invalid UTF-8") != std::string::npos;
}
// The same, or any warning of GLib's.
bool glib_warned(const std::string& said) {
  return glib_complained(said) || said.find("WARNING") != std::string::npos;
}

// A link holding a byte that is not UTF-8, as a script can hand it over raw.
const std::string kRawLink = "kestrelune://signed-in?code=second\xC3";

// The ways a launch can be given a link: as a plain argument, or after "--".
struct LinkForm {
  const char* what;
  std::vector<std::string> args;
};
const LinkForm kLinkForms[] = {
    {"a plain argument", {kRawLink}},
    {"after \"--\"", {"--", kRawLink}},
};

// Such a link reaches the running instance from a later launch with that
// byte as its escape, the form in which the first launch takes it in too
// (LaunchArgument tests): text the bus carries, which reads as the link
// given. The launch ends with status 0 once the instance has it, and GLib
// finds nothing to complain of on the way.
TEST(SingleInstance, ALaunchHandsALinkThatIsNotUtf8OverWithThatByteEscaped) {
  App app;  // this process is the running instance
  std::vector<std::vector<std::string>> received;
  deep_links::set_listener([&](const std::vector<std::string>& urls) { received.push_back(urls); });
  for (const LinkForm& form : kLinkForms) {
    SCOPED_TRACE(form.what);
    received.clear();
    StderrCapture err;
    pid_t second = launch(form.args);
    EXPECT_EQ(exit_status(second), 0);
    ASSERT_TRUE(pump_until([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::vector<std::string>>{{"kestrelune://signed-in?code=second%C3"}});
    const std::string said = err.text();
    EXPECT_FALSE(glib_complained(said)) << said;
  }
}

// The real program takes such a link alike as its first launch's argument
// and from later launches, in either form: each comes in to the instance
// (it says so in its log), and GLib complains of none.
TEST(SingleInstance, TheRealProgramTakesALinkThatIsNotUtf8AlikeFromItsFirstAndLaterLaunches) {
  const std::string came_in = "Kestrelune: a link came in: kestrelune://\n";
  for (const LinkForm& first_form : kLinkForms) {
    SCOPED_TRACE(std::string("first launch: ") + first_form.what);
    // The name is free, not still held by the instance before.
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kApplicationId); }));
    TempDir home;
    const std::vector<std::string> environment =
        environment_with({"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                          "XDG_CONFIG_HOME=" + (home / "config").string()});
    const auto links_in = [&] {
      const std::string said = read_file(home / "stderr");
      size_t n = 0;
      for (size_t at = said.find(came_in); at != std::string::npos; at = said.find(came_in, at + 1)) ++n;
      return n;
    };
    Program first(program(), environment, home / "stderr", first_form.args);
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(eventually([&] { return links_in() == 1 || first.wait(0ms) != -1; })) << read_file(home / "stderr");
    ASSERT_EQ(links_in(), 1U) << read_file(home / "stderr");
    size_t expected = 1;
    for (const LinkForm& later_form : kLinkForms) {
      SCOPED_TRACE(std::string("later launch: ") + later_form.what);
      Program later(program(), environment, home / "later-stderr", later_form.args);
      ASSERT_TRUE(later.spawned());
      EXPECT_EQ(later.wait(kHangLimit), 0) << read_file(home / "later-stderr");
      ++expected;
      EXPECT_TRUE(eventually([&] { return links_in() == expected; })) << read_file(home / "stderr");
    }
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait(kHangLimit), 0) << read_file(home / "stderr");
    EXPECT_EQ(links_in(), expected) << read_file(home / "stderr");
    EXPECT_FALSE(glib_complained(read_file(home / "stderr"))) << read_file(home / "stderr");
    EXPECT_FALSE(glib_complained(read_file(home / "later-stderr"))) << read_file(home / "later-stderr");
  }
}

// ---- the name held with nothing behind it ----

// What a launch says when it waits for the name to change hands.
constexpr const char* kWaitingLine =
    "Kestrelune: the running instance still holds the application's name with nothing behind it; waiting for it "
    "to let go\n";

// A link of the next launch: its host is what the instance logs of it.
const std::string kNextLink = "kestrelune://next-launch?code=c1";
constexpr const char* kNextLinkCameIn = "Kestrelune: a link came in: kestrelune://next-launch\n";

// Holds the application's name on the test's bus with nothing of the
// application behind it, as a launch that gave up while it asked for the
// name holds it until the bus takes it back; or with the application's
// actions only, as an instance that takes its objects down on its way out
// has them for a moment. GDBus itself answers a call for what is not there
// ("Object does not exist at path …", "No such interface …").
class NameHolder {
 public:
  explicit NameHolder(bool with_actions)
      : service_(with_actions ? kWithActions.c_str() : "<node/>", app::object_path(context::IDENTIFIER).c_str(),
                 kApplicationId, on_call, nullptr) {}
  bool owned() const { return service_.owned(); }
  // Gives the name back to the bus.
  bool let_go() { return release_name_of(service_.connection()); }
  // Leaves the bus: its connection closes.
  bool leave() { return g_dbus_connection_close_sync(service_.connection(), nullptr, nullptr); }

 private:
  static inline const std::string kWithActions = std::string("<node>") + kActionsInterface + "</node>";
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer) {
    answer_no_actions(invocation);
  }

  BusService service_;
};

// Whether the launch runs as the one instance and has taken the link of the
// next launch.
bool instance_with_next_link(Program& launch, const fs::path& said) {
  return launch.wait(std::chrono::milliseconds(0)) == -1 &&
         bus_name_owner_pid(kApplicationId) == static_cast<unsigned>(launch.pid()) &&
         read_file(said).find(kNextLinkCameIn) != std::string::npos;
}

// A launch whose registration, or hand-over, meets an owner of the
// application's name with nothing of the application behind it takes it for
// an instance on its way out: it waits for the name to change hands, then
// registers again, and becomes the instance with its link. Against an owner
// that never lets go, it ends at the registration's bound saying so (status
// 1), or at once on a quit signal (status 0).
TEST(SingleInstance, ALaunchThatMeetsTheNameHeldWithNothingBehindItRegistersOnceTheNameIsLetGo) {
  enum class Then : std::uint8_t { lets_go, leaves_the_bus, keeps_it, sigterm };
  struct HolderCase {
    const char* what;
    bool with_actions;  // the launch registers, and meets nothing at its hand-over
    Then then;
    const char* wait_ms;  // the registration's bound; nullptr: the built-in 25 s
    int status;           // -1: it runs on as the instance
    const char* said;     // its last line, nullptr: none
  };
  const HolderCase cases[] = {
      {"nothing behind the name, then let go", false, Then::lets_go, nullptr, -1, nullptr},
      {"nothing behind the name, then the holder leaves the bus", false, Then::leaves_the_bus, nullptr, -1, nullptr},
      {"only the actions (met at the hand-over), then let go", true, Then::lets_go, nullptr, -1, nullptr},
      {"nothing behind the name, kept past a bound of 1 s", false, Then::keeps_it, "1000", 1,
       "Kestrelune could not start: the running instance did not answer within 1 s; this link was not handed over: "
       "kestrelune://next-launch?code=c1\n"},
      {"nothing behind the name, SIGTERM while it waits", false, Then::sigterm, nullptr, 0, nullptr},
  };
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kApplicationId); }));
    NameHolder holder(c.with_actions);
    ASSERT_TRUE(holder.owned());
    TempDir home;
    const fs::path said = home / "stderr";
    Program launch = launch_in(home, {kNextLink}, "KTL_TEST_REGISTRATION_WAIT_MS", c.wait_ms);
    ASSERT_TRUE(launch.spawned());
    // It met the holder, and waits for the name to change hands.
    ASSERT_TRUE(eventually([&] {
      return read_file(said).find(kWaitingLine) != std::string::npos || launch.wait(0ms) != -1;
    })) << read_file(said);
    ASSERT_NE(read_file(said).find(kWaitingLine), std::string::npos) << read_file(said);
    switch (c.then) {
      case Then::lets_go:
        ASSERT_TRUE(holder.let_go());
        break;
      case Then::leaves_the_bus:
        ASSERT_TRUE(holder.leave());
        break;
      case Then::keeps_it:
        break;
      case Then::sigterm:
        ASSERT_EQ(launch.wait(0ms), -1) << read_file(said);
        ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
        break;
    }
    if (c.status == -1) {
      ASSERT_TRUE(eventually([&] { return instance_with_next_link(launch, said) || launch.wait(0ms) != -1; }))
          << read_file(said);
      ASSERT_TRUE(instance_with_next_link(launch, said)) << read_file(said);
      ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
      EXPECT_EQ(launch.wait(kHangLimit), 0) << read_file(said);
    } else {
      EXPECT_EQ(launch.wait(kHangLimit), c.status) << read_file(said);
      if (c.said != nullptr) {
        EXPECT_TRUE(read_file(said).ends_with(c.said)) << read_file(said);
      } else {
        EXPECT_EQ(read_file(said).find("could not"), std::string::npos) << read_file(said);
      }
    }
    EXPECT_FALSE(glib_complained(read_file(said))) << read_file(said);
  }
}

// ---- an instance that leaves as it is handed the link ----

// A launch hands its link to an instance that leaves as it takes the call:
// it leaves the bus without answering, or gives the name back first, or
// another instance takes the name before it leaves, or it answers that
// nothing is there any more and lets go; or it does so as the launch
// registers. Under G_DEBUG=fatal-warnings, where
// any GLib warning ends the launch (status 133), the launch lets go of its
// registration with the instance that went away without a word, and its
// link reaches the next instance: the launch itself, registered again, or
// the one that took the name (status 0).
TEST(SingleInstance, ALaunchWhoseInstanceLeavesAsItIsHandedTheLinkEndsWithoutAWarningAndTheLinkReachesTheNextInstance) {
  enum class Leaving : std::uint8_t { leaves_the_bus, lets_go_then_leaves, another_takes_the_name, says_nothing_is_there };
  struct LeavingCase {
    const char* what;
    Leaving how;
    const char* held;  // the call it holds as it leaves: the link's, or the registration's
  };
  const LeavingCase cases[] = {
      {"it leaves the bus without answering", Leaving::leaves_the_bus, "Open"},
      {"it gives the name back, then leaves", Leaving::lets_go_then_leaves, "Open"},
      {"another instance takes the name before it leaves", Leaving::another_takes_the_name, "Open"},
      {"it answers that nothing is there, then gives the name back", Leaving::says_nothing_is_there, "Open"},
      {"it leaves the bus as the launch registers", Leaving::leaves_the_bus, "DescribeAll"},
      {"it answers the registration that nothing is there, then gives the name back",
       Leaving::says_nothing_is_there, "DescribeAll"},
  };
  const std::vector<std::string> fatal{"G_DEBUG=fatal-warnings"};
  for (const LeavingCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kApplicationId); }));
    SilentInstance instance(/*answers_registration=*/std::string_view(c.held) != "DescribeAll");
    ASSERT_TRUE(instance.owned());
    TempDir home;
    const fs::path said = home / "stderr";
    Program launch = launch_in(home, {kNextLink}, fatal);
    ASSERT_TRUE(launch.spawned());
    // The instance has the launch's call, and holds it.
    ASSERT_TRUE(eventually([&] { return !instance.unanswered().empty() || launch.wait(0ms) != -1; })) << read_file(said);
    ASSERT_EQ(instance.unanswered(), std::vector<std::string>{c.held}) << read_file(said);
    TempDir next_home;
    std::optional<Program> next;
    switch (c.how) {
      case Leaving::leaves_the_bus:
        ASSERT_TRUE(instance.leave());
        break;
      case Leaving::lets_go_then_leaves:
        ASSERT_TRUE(instance.let_go());
        ASSERT_TRUE(instance.leave());
        break;
      case Leaving::another_takes_the_name:
        ASSERT_TRUE(instance.let_go());
        next.emplace(program(), environment_in(next_home, fatal), next_home / "stderr");
        ASSERT_TRUE(next->spawned());
        ASSERT_TRUE(eventually([&] {
          return bus_name_owner_pid(kApplicationId) == static_cast<unsigned>(next->pid()) || next->wait(0ms) != -1;
        })) << read_file(next_home / "stderr");
        ASSERT_TRUE(instance.leave());
        break;
      case Leaving::says_nothing_is_there:
        instance.refuse();
        ASSERT_TRUE(instance.let_go());
        break;
    }
    if (next) {
      EXPECT_EQ(launch.wait(kHangLimit), 0) << read_file(said);
      EXPECT_TRUE(eventually([&] {
        return read_file(next_home / "stderr").find(kNextLinkCameIn) != std::string::npos || next->wait(0ms) != -1;
      }));
      EXPECT_NE(read_file(next_home / "stderr").find(kNextLinkCameIn), std::string::npos)
          << read_file(next_home / "stderr");
      ASSERT_EQ(::kill(next->pid(), SIGTERM), 0);
      EXPECT_EQ(next->wait(kHangLimit), 0) << read_file(next_home / "stderr");
      EXPECT_FALSE(glib_warned(read_file(next_home / "stderr"))) << read_file(next_home / "stderr");
    } else {
      ASSERT_TRUE(eventually([&] { return instance_with_next_link(launch, said) || launch.wait(0ms) != -1; }))
          << read_file(said);
      ASSERT_TRUE(instance_with_next_link(launch, said)) << read_file(said);
      ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
      EXPECT_EQ(launch.wait(kHangLimit), 0) << read_file(said);
    }
    EXPECT_FALSE(glib_warned(read_file(said))) << read_file(said);
    EXPECT_EQ(read_file(said).find("could not"), std::string::npos) << read_file(said);
  }
}

// ---- a launch that quits while it asks for the name ----

// A launch held at its request for the name (the bus slow to answer it) and
// given the quit signal `signal` then ends at once, with status 0. When the
// bus comes to its request and grants it the name, the launch has already
// given it back: the name is free again while the launch's connection is
// still open (the relay holds its end, as the moments of a process's exit
// would). A launch with a link made meanwhile becomes the instance with its
// link, whether the late request reaches the bus before it registers or
// after.
void quit_while_the_bus_is_slow_to_answer_the_request_for_the_name(int signal) {
  for (const bool request_first : {true, false}) {
    SCOPED_TRACE(request_first ? "the late request reaching the bus first" : "the next launch registering first");
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kApplicationId); }));
    TempDir dir;
    BusRelay relay(dir.path(), BusRelay::Hold::name_request_and_end);
    ASSERT_TRUE(relay.listening());
    TempDir first_home;
    Program first = launch_in(first_home, {}, {"DBUS_SESSION_BUS_ADDRESS=" + relay.address()});
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(eventually([&] { return relay.name_requests() >= 1 || first.wait(0ms) != -1; }))
        << read_file(first_home / "stderr");
    ASSERT_EQ(first.wait(0ms), -1) << read_file(first_home / "stderr");
    ASSERT_EQ(::kill(first.pid(), signal), 0);
    // It ends at once, the bus not having answered its request.
    EXPECT_EQ(first.wait(kHangLimit), 0) << read_file(first_home / "stderr");
    EXPECT_EQ(read_file(first_home / "stderr").find("could not"), std::string::npos)
        << read_file(first_home / "stderr");
    EXPECT_FALSE(bus_name_owned(kApplicationId));

    BusWatch owners(BusWatch::OwnerOf{kApplicationId});
    ASSERT_TRUE(owners.watching()) << owners.problem();
    if (request_first) {
      // The bus grants the late request, and takes the name back right
      // after: the connection it granted it to is still open.
      relay.let_ask(0);
      ASSERT_TRUE(eventually([&] { return owners.seen() >= 2; }))
          << "the name was never given back: " << ::testing::PrintToString(owners.texts());
      const auto changes = owners.texts();
      ASSERT_EQ(changes.size(), 2U) << ::testing::PrintToString(changes);
      EXPECT_NE(changes[0].at(2), "") << "granted";
      EXPECT_EQ(changes[1].at(2), "") << "given back";
      EXPECT_EQ(relay.closed_by_bus(), 0) << "the launch's connection is still open";
    }
    TempDir next_home;
    Program next = launch_in(next_home, {kNextLink});
    ASSERT_TRUE(next.spawned());
    ASSERT_TRUE(eventually([&] { return instance_with_next_link(next, next_home / "stderr") || next.wait(0ms) != -1; }))
        << read_file(next_home / "stderr");
    ASSERT_TRUE(instance_with_next_link(next, next_home / "stderr")) << read_file(next_home / "stderr");
    // The late launch's request and the rest of what it sent (and at last
    // its end) reach the bus, which has handled them all once it closes the
    // connection. The instance keeps the name.
    const int changed = owners.seen();
    relay.let_ask(0);
    relay.let_end(0);
    ASSERT_TRUE(eventually([&] { return relay.closed_by_bus() >= 1; }));
    EXPECT_EQ(owners.seen(), changed) << ::testing::PrintToString(owners.texts());
    EXPECT_TRUE(instance_with_next_link(next, next_home / "stderr")) << read_file(next_home / "stderr");
    ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
    EXPECT_EQ(next.wait(kHangLimit), 0) << read_file(next_home / "stderr");
  }
}

// A test per signal, so that each stays short on a loaded machine.
TEST(SingleInstance, ALaunchGivenSigtermWhileTheBusIsSlowToAnswerItsRequestForTheNameLeavesTheNameFree) {
  quit_while_the_bus_is_slow_to_answer_the_request_for_the_name(SIGTERM);
}
TEST(SingleInstance, ALaunchGivenSigintWhileTheBusIsSlowToAnswerItsRequestForTheNameLeavesTheNameFree) {
  quit_while_the_bus_is_slow_to_answer_the_request_for_the_name(SIGINT);
}
TEST(SingleInstance, ALaunchGivenSighupWhileTheBusIsSlowToAnswerItsRequestForTheNameLeavesTheNameFree) {
  quit_while_the_bus_is_slow_to_answer_the_request_for_the_name(SIGHUP);
}

// The moments of a launch's registration that a test sees from outside.
enum class Moment : std::uint8_t { talks_to_the_bus, asks_for_the_name, has_the_name };

struct NaturalCase {
  const char* what;
  Moment moment;
  std::chrono::milliseconds after;
  int signal;
};

// The same as it comes, nothing held: a quit signal at a moment around a
// launch's registration, and a launch with a link made right after it. The
// first ends with status 0; the link reaches an instance (the next launch as
// the instance, or the first before it quits), and neither launch says it
// could not start.
void quit_around_the_registration(const std::vector<NaturalCase>& cases) {
  for (const NaturalCase& c : cases) {
    SCOPED_TRACE(std::string("SIG") + sigabbrev_np(c.signal) + " " + c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kApplicationId); }));
    BusWatch hellos("Hello");
    BusWatch requests("RequestName");
    BusWatch owners(BusWatch::OwnerOf{kApplicationId});
    ASSERT_TRUE(hellos.watching() && requests.watching() && owners.watching());
    const BusWatch& moment = c.moment == Moment::talks_to_the_bus    ? hellos
                             : c.moment == Moment::asks_for_the_name ? requests
                                                                     : owners;
    const int before = moment.seen();  // the watches' own hellos
    TempDir first_home;
    Program first = launch_in(first_home, {});
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(eventually([&] { return moment.seen() > before || first.wait(0ms) != -1; }))
        << read_file(first_home / "stderr");
    std::this_thread::sleep_for(c.after);  // the moment itself, not a wait
    ASSERT_EQ(::kill(first.pid(), c.signal), 0);
    TempDir next_home;
    Program next = launch_in(next_home, {kNextLink});
    ASSERT_TRUE(next.spawned());
    EXPECT_EQ(first.wait(kHangLimit), 0) << read_file(first_home / "stderr");
    // The next launch is the instance with its link, or handed it to the
    // first before that quit (and then ended).
    ASSERT_TRUE(eventually([&] {
      return instance_with_next_link(next, next_home / "stderr") || next.wait(0ms) != -1;
    })) << read_file(next_home / "stderr");
    // How the next launch got there, for the record of the orders met.
    const std::string next_said = read_file(next_home / "stderr");
    const std::string way = next_said.find(kWaitingLine) != std::string::npos ? ", after waiting for the name"
                            : next_said.find("registering again") != std::string::npos ? ", after registering again"
                                                                                     : "";
    if (next.wait(0ms) == -1) {
      std::cout << c.what << ": the next launch is the instance" << way << "\n";
      ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
    } else {
      std::cout << c.what << ": the next launch handed its link to the first" << way << "\n";
      EXPECT_NE(read_file(first_home / "stderr").find(kNextLinkCameIn), std::string::npos)
          << read_file(first_home / "stderr") << read_file(next_home / "stderr");
    }
    EXPECT_EQ(next.wait(kHangLimit), 0) << read_file(next_home / "stderr");
    EXPECT_EQ(read_file(first_home / "stderr").find("could not"), std::string::npos)
        << read_file(first_home / "stderr");
    EXPECT_EQ(read_file(next_home / "stderr").find("could not"), std::string::npos)
        << read_file(next_home / "stderr");
  }
}

// A test per stage of the registration, so that each stays short on a
// loaded machine.
TEST(SingleInstance, ALaunchThatQuitsAsItFirstTalksToTheBusLeavesTheNextLaunchItsStart) {
  quit_around_the_registration({{"as it first talks to the bus", Moment::talks_to_the_bus, 0ms, SIGTERM}});
}
TEST(SingleInstance, ALaunchThatQuitsAsItAsksForTheNameLeavesTheNextLaunchItsStart) {
  quit_around_the_registration({{"as it asks for the name", Moment::asks_for_the_name, 0ms, SIGINT},
                                {"2 ms after it asked for the name", Moment::asks_for_the_name, 2ms, SIGHUP}});
}
TEST(SingleInstance, ALaunchThatQuitsAsItBecomesTheInstanceLeavesTheNextLaunchItsStart) {
  quit_around_the_registration({{"as it has the name", Moment::has_the_name, 0ms, SIGTERM},
                                {"100 ms into its start-up", Moment::has_the_name, 100ms, SIGINT}});
}

}  // namespace
}  // namespace ktl::test
