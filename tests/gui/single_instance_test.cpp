// The program is a single instance: a second launch hands its "kestrelune:"
// links to the running one over the session bus and exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gui/support/app_harness.h"
#include "gui/support/bus_relay.h"
#include "gui/support/bus_service.h"
#include "gui/support/bus_watch.h"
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

// Stands in for a running instance that hangs: it owns the application's
// name and answers a launch's registration (it has no actions), or not even
// that, and never answers the hand-over that follows. It counts the calls
// it left unanswered.
class SilentInstance {
 public:
  explicit SilentInstance(bool answers_registration = true)
      : answers_registration_(answers_registration),
        service_(kIntrospection, app::object_path(context::IDENTIFIER).c_str(),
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

 private:
  static constexpr const char* kIntrospection =
      "<node>"
      "<interface name='org.gtk.Actions'>"
      "<method name='DescribeAll'><arg type='a{s(bgav)}' direction='out'/></method>"
      "</interface>"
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
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a{s(bgav)})", g_variant_new_array(G_VARIANT_TYPE("{s(bgav)}"), nullptr, 0)));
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
Program launch_in(const TempDir& home, const std::vector<std::string>& args,
                  const std::vector<std::string>& settings = {}) {
  std::vector<std::string> more{"XDG_DATA_HOME=" + (home / "data").string(),
                                "XDG_CACHE_HOME=" + (home / "cache").string(),
                                "XDG_CONFIG_HOME=" + (home / "config").string()};
  more.insert(more.end(), settings.begin(), settings.end());
  return Program(program(), environment_with(more), home / "stderr", args);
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
// instance does not answer in that time, the launch says so and ends with
// status 1. A quit signal while it waits still ends it at once, with status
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
       "Kestrelune could not hand its start to the running instance: it did not answer within 1 s\n"},
      {"no link, no answer in 1.5 s", {}, "1500", false, "Activate", 1,
       "Kestrelune could not hand its start to the running instance: it did not answer within 1500 ms\n"},
      {"a link, SIGTERM while it waits", {"kestrelune://signed-in?attempt=a&code=b"}, nullptr, true, "Open", 0,
       nullptr},
  };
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
       "Kestrelune could not start: the running instance did not answer within 1 s\n"},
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

// A link of the next launch: its host is what the instance logs of it.
const std::string kNextLink = "kestrelune://next-launch?code=c1";
constexpr const char* kNextLinkCameIn = "Kestrelune: a link came in: kestrelune://next-launch\n";

// Whether the launch runs as the one instance and has taken the link of the
// next launch.
bool instance_with_next_link(Program& launch, const fs::path& said) {
  return launch.wait(std::chrono::milliseconds(0)) == -1 &&
         bus_name_owner_pid(kApplicationId) == static_cast<unsigned>(launch.pid()) &&
         read_file(said).find(kNextLinkCameIn) != std::string::npos;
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

}  // namespace
}  // namespace ktl::test
