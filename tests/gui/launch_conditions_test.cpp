// A launch keeps its links and the one-writer rule whatever it was started
// with: its standard streams closed (as some launchers and services start
// programs), a session bus that cannot be reached (an address that outlived
// its login session), or another instance of its data folder out of its
// reach. The real program throughout, on the test's own bus; a second bus of
// the test's own where one is needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/folder_lock.h"
#include "base/json.h"
#include "gui/support/app_harness.h"
#include "gui/support/bus_service.h"
#include "gui/support/https_server.h"
#include "gui/support/own_system_log.h"
#include "prepare/files/outputs.h"
#include "shell/setup.h"
#include "support.h"
#include "support/disks.h"
#include "support/lock_name.h"
#include "support/program.h"

extern char** environ;

namespace ktl::test {
namespace launch_conditions {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "com.kestrelune.desktop";

fs::path kestrelune() { return binary_dir().parent_path().parent_path() / "app" / "kestrelune"; }

// The environment of a program whose folders are in `home` (its user folder
// too), with the settings (NAME=value) given.
std::vector<std::string> environment_in(const fs::path& home, const std::vector<std::string>& settings = {}) {
  fs::create_directories(home / "config");
  write_file(home / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (home / "Videos").string() + "\"\n");
  std::vector<std::string> more{"XDG_DATA_HOME=" + (home / "data").string(),
                                "XDG_CACHE_HOME=" + (home / "cache").string(),
                                "XDG_CONFIG_HOME=" + (home / "config").string()};
  more.insert(more.end(), settings.begin(), settings.end());
  return environment_with(more);
}

fs::path data_root_in(const fs::path& home) { return home / "data" / kId; }

std::string link_to(const std::string& host) { return "kestrelune://" + host + "?code=c1"; }
std::string came_in(const std::string& host) { return "Kestrelune: a link came in: kestrelune://" + host; }
bool logged_once(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  return at != std::string::npos && log.find(text, at + 1) == std::string::npos;
}

// Whether `launch` becomes the instance on this bus and its link (to
// `host`) comes in, as its standard error (`said`) shows, and still runs:
// waits for that, or for its end.
bool the_instance_with_its_link(Program& launch, const fs::path& said, const std::string& host) {
  return eventually([&] {
           return (bus_name_owner_pid(kId) == static_cast<unsigned>(launch.pid()) &&
                   read_file(said).find(came_in(host) + "\n") != std::string::npos) ||
                  launch.wait(0ms) != -1;
         }) &&
         launch.wait(0ms) == -1;
}

// What the program's own start says of a launch that ends without running.
bool says_it_could_not(const std::string& log) { return log.find("could not") != std::string::npos; }

// ---- standard streams closed ----

// Starts the program with the descriptors of `closed` closed, as a launcher
// that closed them would; standard error to `stderr_file` where it is open.
pid_t start_closing(const fs::path& program, const std::vector<std::string>& environment,
                    const std::vector<std::string>& args, const std::vector<int>& closed,
                    const fs::path& stderr_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool error_open = true;
  for (int fd : closed) {
    posix_spawn_file_actions_addclose(&actions, fd);
    error_open = error_open && fd != 2;
  }
  if (error_open) posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string path = program.string();
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Started with descriptors 0, 1 and 2 closed (or standard error alone), the
// program finds /dev/null on them, so that no log line goes into a
// descriptor it opened for something else (its bus connection became
// descriptor 2 before). It becomes the instance and stays, its link comes in
// (the system log shows it, as its standard error goes nowhere), and a second
// launch with a link hands it over to it.
TEST(LaunchConditions, StartedWithItsStandardStreamsClosedTheFirstLaunchStaysTheInstanceAndTakesEveryLink) {
  OwnSystemLog system_log;
  if (!system_log.ok()) GTEST_SKIP() << "no system log of the test's own: " << system_log.why();
  struct ClosedCase {
    const char* what;
    std::vector<int> closed;
    const char* first;   // the host of the first launch's link
    const char* second;  // and of the second's
  };
  const ClosedCase cases[] = {
      {"descriptors 0, 1 and 2 closed", {0, 1, 2}, "all-closed-first", "all-closed-second"},
      {"standard error alone closed", {2}, "error-closed-first", "error-closed-second"},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    TempDir home;
    const auto links_in = [&](const char* host) { return system_log.count(came_in(host)); };
    Program first(start_closing(kestrelune(), environment_in(home.path()), {link_to(c.first)}, c.closed,
                                home / "first-stderr"));
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(eventually([&] {
      return (bus_name_owner_pid(kId) == static_cast<unsigned>(first.pid()) && links_in(c.first) == 1) ||
             first.wait(0ms) != -1;
    }));
    ASSERT_EQ(first.wait(0ms), -1) << "it ended";
    EXPECT_EQ(links_in(c.first), 1);
    for (int fd : c.closed) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first.pid()) + "/fd/" + std::to_string(fd), ec),
                "/dev/null")
          << "descriptor " << fd;
    }
    Program second(kestrelune(), environment_in(home.path()), home / "second-stderr", {link_to(c.second)});
    ASSERT_TRUE(second.spawned());
    EXPECT_EQ(second.wait(kHangLimit), 0) << read_file(home / "second-stderr");
    EXPECT_TRUE(eventually([&] { return links_in(c.second) == 1 || first.wait(0ms) != -1; }));
    EXPECT_EQ(links_in(c.second), 1);
    ASSERT_EQ(first.wait(0ms), -1) << "it ended";
    EXPECT_EQ(bus_name_owner_pid(kId), static_cast<unsigned>(first.pid()));
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait(kHangLimit), 0);
    EXPECT_EQ(links_in(c.first), 1);
    EXPECT_EQ(links_in(c.second), 1);
  }
}

// ---- one data folder ----

// The Pravel stand-in of these tests: its page gives the program records in
// rounds, as the test orders them (a notice, settings, a file marked
// uploaded), and reports each round done.
class RecordsPage {
 public:
  RecordsPage() {
    pravel_.page("/", R"(<!doctype html><title>Pravel</title><script>
      const ipc = window.__KTL_IPC__;
      const post = (path, body) => fetch(path, { method: "POST", body: JSON.stringify(body) });
      (async () => {
        for (let round = 1; ; ++round) {
          const order = await (await fetch("/order?round=" + round)).json();
          if (!order.notice) return;
          try {
            await ipc.invoke("notices_add", { title: order.notice, body: "round " + round });
            await ipc.invoke("settings_set", order.settings);
            const { files } = await ipc.invoke("files_list");
            const file = files.find((f) => f.name === order.file);
            if (!file) throw new Error("no " + order.file + " in " + JSON.stringify(files));
            await ipc.invoke("prepare_mark_uploaded", { token: file.token, mediaId: order.mediaId });
            await post("/done", { round });
          } catch (error) {
            await post("/done", { round, error: String(error) });
          }
        }
      })();
    </script>)");
    pravel_.server().Get("/order", [this](const httplib::Request& req, httplib::Response& res) {
      const int round = std::stoi(req.get_param_value("round"));
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || orders_.count(round) > 0; });
      res.set_content(closing_ ? "{}" : orders_[round], "application/json");
    });
    pravel_.server().Post("/done", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      {
        std::lock_guard lock(mutex_);
        if (body.ok() && body->contains("round")) done_[(*body)["round"].get<int>()] = req.body;
      }
      changed_.notify_all();
      res.set_content("{}", "application/json");
    });
  }
  ~RecordsPage() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  RecordsPage(const RecordsPage&) = delete;
  RecordsPage& operator=(const RecordsPage&) = delete;

  bool start() { return pravel_.start(); }
  // Forgets the rounds of the program before: the next one starts at 1.
  void reset() {
    std::lock_guard lock(mutex_);
    orders_.clear();
    done_.clear();
  }
  // Orders a round and waits until the page has done it: "" when it did, else
  // what went wrong.
  std::string give(int round, const std::string& notice, const std::string& settings, const std::string& file,
                   const std::string& media_id) {
    {
      std::lock_guard lock(mutex_);
      orders_[round] = R"({"notice": ")" + notice + R"(", "settings": )" + settings + R"(, "file": ")" + file +
                       R"(", "mediaId": ")" + media_id + R"("})";
    }
    changed_.notify_all();
    std::string report;
    const bool reported = eventually([&] {
      std::lock_guard lock(mutex_);
      if (done_.count(round) == 0) return false;
      report = done_[round];
      return true;
    });
    if (!reported) return "the page never reported round " + std::to_string(round);
    return report.find("error") == std::string::npos ? "" : report;
  }

 private:
  HttpsServer pravel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<int, std::string> orders_;
  std::map<int, std::string> done_;
};

// Two downloaded originals in the user folder of `home`, as "files.json"
// records them, neither uploaded.
void place_originals(const fs::path& home, const std::vector<std::string>& names) {
  std::vector<prepare::outputs::Record> records;
  for (const std::string& name : names) {
    const fs::path file = home / "Videos" / "Kestrelune" / "Originals" / name;
    fs::create_directories(file.parent_path());
    write_file(file, "the bytes of " + name);
    prepare::outputs::Record record;
    record.path = file;
    record.place = prepare::outputs::Place::user;
    record.kind = prepare::outputs::Kind::original;
    record.created_ms = 1'700'000'000'000;
    record.size_bytes = fs::file_size(file);
    records.push_back(record);
  }
  fs::create_directories(data_root_in(home));
  auto index = prepare::outputs::serialize(records);
  ASSERT_TRUE(index.ok()) << index.error();
  write_file(data_root_in(home) / "files.json", *index);
}

// The files of a data folder (its stores and the lock's file), by name, as
// they read now: each one's inode, time of its last change and content, so
// that a file written again with the same words shows too. Of the rest there
// (folders), only their names.
std::map<std::string, std::string> files_of(const fs::path& data_root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_root, ec)) {
    struct stat st {};
    std::string& seen = files[entry.path().filename().string()];
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    seen = std::to_string(st.st_ino) + " at " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ": " + read_file(entry.path());
  }
  return files;
}

// A process held still (SIGSTOP) while the object lives, and let go on
// (SIGCONT) as it goes. still() says whether every thread of it has
// stopped: from then on nothing it does changes a file.
class HeldStill {
 public:
  explicit HeldStill(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~HeldStill() { ::kill(pid_, SIGCONT); }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;

  bool still() const {
    std::error_code ec;
    bool any = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      // "tid (name) state …": the name may hold anything, so the state is
      // read after its last ")".
      const std::string stat = read_file(task.path() / "stat");
      const auto close = stat.rfind(") ");
      if (close == std::string::npos || close + 2 >= stat.size()) return false;
      const char state = stat[close + 2];
      if (state != 'T' && state != 't') return false;
      any = true;
    }
    return any && !ec;
  }

 private:
  pid_t pid_;
};

// A session bus of the test's own besides the one the test runs on, as a
// second login session has: its address, while the object lives.
class SecondBus {
 public:
  explicit SecondBus(const fs::path& folder)
      : socket_(folder / "second-bus"),
        daemon_("/usr/bin/dbus-daemon", environment_with({}), folder / "second-bus-stderr",
                {"--config-file=" + (source_dir() / "tests" / "gui" / "session.conf").string(),
                 "--address=unix:path=" + socket_.string(), "--nofork", "--nopidfile"}) {}
  bool up() { return daemon_.spawned() && eventually([&] { return fs::exists(socket_) || daemon_.wait(0ms) != -1; }) && fs::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  Program daemon_;
};

enum class Bus : std::uint8_t { none, second, this_one };

// Another instance runs on the data folder: the first launch, without a
// session bus (an address that leads nowhere), on a second session bus, or on
// this one. A launch that is to become the instance there but cannot reach
// the first (it has no bus itself, or the first is not on its bus) ends with
// its message, which names the cause and the link it could not hand over,
// and status 1, touching nothing in the data folder: with the first held
// still while it runs (so that the first's own writes, such as its
// housekeeping's, cannot come between), every file there is the same file,
// of the same time and content, after it. A launch on the first's own bus
// hands its link over as ever. The first
// runs on, says once (where it has no bus) that later launches cannot hand
// their links to it, and the page's records of both rounds, before the
// launches and after, are all in "files.json", the notices and the settings.
TEST(OneDataFolder, ALaunchThatCannotReachTheInstanceOfItsDataFolderEndsSayingSoAndTouchesNoStore) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  set_default_route(true);
  RecordsPage page;
  ASSERT_TRUE(page.start());
  struct Second {
    const char* what;
    Bus bus;
  };
  const Second seconds[] = {{"a second launch without a session bus", Bus::none},
                            {"a second launch on this session bus", Bus::this_one}};
  struct FirstCase {
    const char* what;
    Bus bus;
  };
  const FirstCase cases[] = {{"the first without a session bus", Bus::none},
                             {"the first on a second session bus", Bus::second},
                             {"the first on this session bus", Bus::this_one}};
  for (const FirstCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    page.reset();
    TempDir home;
    const fs::path data_root = data_root_in(home.path());
    place_originals(home.path(), {"a.mov", "b.mov"});
    const std::string nowhere = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string();
    std::optional<SecondBus> second_bus;
    std::vector<std::string> first_settings;
    if (c.bus == Bus::none) first_settings.push_back(nowhere);
    if (c.bus == Bus::second) {
      second_bus.emplace(home.path());
      ASSERT_TRUE(second_bus->up()) << read_file(home / "second-bus-stderr");
      first_settings.push_back("DBUS_SESSION_BUS_ADDRESS=" + second_bus->address());
    }
    Program first(kestrelune(), environment_in(home.path(), first_settings), home / "first-stderr",
                  {link_to("first")});
    ASSERT_TRUE(first.spawned());
    ASSERT_EQ(page.give(1, "first round", R"({"workingLimitGb": 60})", "a.mov", "media-a"), "")
        << read_file(home / "first-stderr");

    for (std::size_t i = 0; i < std::size(seconds); ++i) {
      const Second& s = seconds[i];
      SCOPED_TRACE(s.what);
      const std::string host = "second-" + std::to_string(i);
      const fs::path said = home / ("second-" + std::to_string(i) + "-stderr");
      const bool handed_over = c.bus == Bus::this_one && s.bus == Bus::this_one;
      std::optional<HeldStill> first_still;
      std::map<std::string, std::string> before;
      if (!handed_over) {
        first_still.emplace(first.pid());
        ASSERT_TRUE(eventually([&] { return first_still->still() || first.wait(0ms) != -1; }));
        ASSERT_EQ(first.wait(0ms), -1) << read_file(home / "first-stderr");
        before = files_of(data_root);
      }
      Program second(kestrelune(), environment_in(home.path(), s.bus == Bus::none ? std::vector{nowhere} : std::vector<std::string>{}),
                     said, {link_to(host)});
      ASSERT_TRUE(second.spawned());
      const int status = second.wait(kHangLimit);
      if (handed_over) {
        // Handed over, as ever.
        EXPECT_EQ(status, 0) << read_file(said);
        EXPECT_TRUE(eventually([&] {
          return read_file(home / "first-stderr").find(came_in(host) + "\n") != std::string::npos;
        })) << read_file(home / "first-stderr");
        continue;
      }
      EXPECT_EQ(status, 1) << read_file(said);
      const std::string cause =
          s.bus == Bus::none ? "it cannot reach the session bus (Could not connect: No such file or directory), and "
                               "another instance of it runs on its data folder " +
                                   data_root.string()
                             : "another instance of it runs on its data folder " + data_root.string() +
                                   " and is not on this session bus";
      EXPECT_EQ(read_file(said), "Kestrelune could not start: " + cause +
                                     "; this link was not handed over: " + link_to(host) + "\n");
      EXPECT_EQ(files_of(data_root), before) << "it touched nothing there";
    }
    ASSERT_EQ(first.wait(0ms), -1) << read_file(home / "first-stderr");

    // The first goes on with its records.
    ASSERT_EQ(page.give(2, "second round", R"({"autoClean": false})", "b.mov", "media-b"), "")
        << read_file(home / "first-stderr");
    const std::string notices = read_file(data_root / "notices.json");
    EXPECT_NE(notices.find("first round"), std::string::npos) << notices;
    EXPECT_NE(notices.find("second round"), std::string::npos) << notices;
    auto settings = json::parse(read_file(data_root / "settings.json"));
    ASSERT_TRUE(settings.ok()) << read_file(data_root / "settings.json");
    EXPECT_EQ(settings->value("workingLimitGb", 0), 60) << read_file(data_root / "settings.json");
    EXPECT_EQ(settings->value("autoClean", true), false) << read_file(data_root / "settings.json");
    auto records = prepare::outputs::parse(read_file(data_root / "files.json"));
    ASSERT_TRUE(records.ok()) << records.error();
    std::map<std::string, std::string> uploaded;
    for (const auto& r : *records) {
      if (r.uploaded) uploaded[r.path.filename().string()] = r.media_id.value_or("");
    }
    EXPECT_EQ(uploaded, (std::map<std::string, std::string>{{"a.mov", "media-a"}, {"b.mov", "media-b"}}));

    const std::string first_said = read_file(home / "first-stderr");
    EXPECT_TRUE(logged_once(first_said, came_in("first") + "\n")) << first_said;
    const std::string unreachable = "later launches cannot hand their links to this instance";
    EXPECT_EQ(logged_once(first_said, unreachable), c.bus == Bus::none) << first_said;
    EXPECT_FALSE(says_it_could_not(first_said)) << first_said;
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait(kHangLimit), 0) << first_said;
  }
}

// The data folder held by an instance on this same bus that has let go of
// the application's name: one on its way out (quitting, or restarting into
// an update), which the launch that became the instance waits for. A holder
// of the test's own stands in for it, marked as that instance marks the
// folder. It lets go while the launch waits: the launch runs as the instance
// with its link. It keeps the folder past the bound (1 s here): the launch
// ends saying so, with its link, status 1. A quit signal while it waits ends
// it at once, status 0.
TEST(OneDataFolder, AnInstanceOnItsWayOutIsWaitedForUpToTheBound) {
  enum class Then : std::uint8_t { lets_go, keeps_it, sigterm };
  struct HolderCase {
    const char* what;
    Then then;
    const char* wait_ms;  // the bound; nullptr: the built-in 25 s
    int status;           // -1: it runs on as the instance
  };
  const HolderCase cases[] = {
      {"it lets go while the launch waits", Then::lets_go, nullptr, -1},
      {"it keeps the folder past a bound of 1 s", Then::keeps_it, "1000", 1},
      {"SIGTERM while the launch waits", Then::sigterm, nullptr, 0},
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string waiting = "Kestrelune: the instance before this one still holds the data folder; waiting for it to end\n";
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    TempDir home;
    const fs::path said = home / "stderr";
    std::optional<folder_lock::Attempt> holder(folder_lock::try_take(data_root_in(home.path()), app::data_folder_mark(bus)));
    ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(*holder));
    std::vector<std::string> settings;
    if (c.wait_ms != nullptr) settings.push_back(std::string("KTL_TEST_REGISTRATION_WAIT_MS=") + c.wait_ms);
    Program launch(kestrelune(), environment_in(home.path(), settings), said, {link_to("next")});
    ASSERT_TRUE(launch.spawned());
    ASSERT_TRUE(eventually([&] { return read_file(said).find(waiting) != std::string::npos || launch.wait(0ms) != -1; }))
        << read_file(said);
    switch (c.then) {
      case Then::lets_go:
        ASSERT_EQ(launch.wait(0ms), -1) << read_file(said);
        holder.reset();
        break;
      case Then::keeps_it:
        break;
      case Then::sigterm:
        ASSERT_EQ(launch.wait(0ms), -1) << read_file(said);
        ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
        break;
    }
    if (c.status == -1) {
      ASSERT_TRUE(eventually([&] {
        return read_file(said).find(came_in("next") + "\n") != std::string::npos || launch.wait(0ms) != -1;
      })) << read_file(said);
      ASSERT_EQ(launch.wait(0ms), -1) << read_file(said);
      EXPECT_EQ(bus_name_owner_pid(kId), static_cast<unsigned>(launch.pid()));
      ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
      EXPECT_EQ(launch.wait(kHangLimit), 0) << read_file(said);
      EXPECT_FALSE(says_it_could_not(read_file(said))) << read_file(said);
    } else {
      EXPECT_EQ(launch.wait(kHangLimit), c.status) << read_file(said);
      if (c.status == 1) {
        EXPECT_TRUE(read_file(said).ends_with("Kestrelune could not start: the instance before it still held its data "
                                              "folder " +
                                              data_root_in(home.path()).string() +
                                              " after 1 s; this link was not handed over: " + link_to("next") + "\n"))
            << read_file(said);
      } else {
        EXPECT_FALSE(says_it_could_not(read_file(said))) << read_file(said);
      }
      // Nothing of setup ran.
      EXPECT_EQ(read_file(said).find("version 0.2.0"), std::string::npos) << read_file(said);
    }
  }
  g_object_unref(bus);
}

// The same as it comes: an instance quits (the menu's Quit, or SIGTERM), and
// a launch with a link on the same data folder comes a moment later. It ends
// with its link at an instance: it becomes the instance (having waited for
// the one before to let go of the folder, where it came to it first), or it
// handed the link to the first before that quit. Neither says it could not.
TEST(OneDataFolder, ALaunchAsTheInstanceQuitsEndsWithItsLinkAtAnInstance) {
  struct Moment {
    bool by_signal;
    std::chrono::milliseconds after;
  };
  const Moment moments[] = {{false, 0ms}, {false, 100ms}, {true, 0ms}, {true, 200ms}};
  for (const Moment& m : moments) {
    const std::string what = std::string(m.by_signal ? "SIGTERM" : "Quit") + ", then a launch " +
                             std::to_string(m.after.count()) + " ms later";
    SCOPED_TRACE(what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    TempDir home;
    Program first(kestrelune(), environment_in(home.path()), home / "first-stderr");
    ASSERT_TRUE(first.spawned());
    // Up, its setup run.
    ASSERT_TRUE(eventually([&] {
      return (bus_name_owner_pid(kId) == static_cast<unsigned>(first.pid()) &&
              read_file(home / "first-stderr").find("Kestrelune: version 0.2.0") != std::string::npos) ||
             first.wait(0ms) != -1;
    })) << read_file(home / "first-stderr");
    if (m.by_signal) {
      ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    } else {
      ASSERT_TRUE(activate_remote_action(kId, "quit"));
    }
    std::this_thread::sleep_for(m.after);  // the moment itself, not a wait
    Program next(kestrelune(), environment_in(home.path()), home / "next-stderr", {link_to("next")});
    ASSERT_TRUE(next.spawned());
    EXPECT_EQ(first.wait(kHangLimit), 0) << read_file(home / "first-stderr");
    const auto next_has_it = [&] {
      return next.wait(0ms) == -1 && bus_name_owner_pid(kId) == static_cast<unsigned>(next.pid()) &&
             read_file(home / "next-stderr").find(came_in("next") + "\n") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return next_has_it() || next.wait(0ms) != -1; })) << read_file(home / "next-stderr");
    const std::string next_said = read_file(home / "next-stderr");
    if (next.wait(0ms) == -1) {
      std::cout << what << ": the next launch is the instance"
                << (next_said.find("waiting for it to end") != std::string::npos ? ", after waiting for the data folder"
                                                                                  : "")
                << "\n";
      ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
    } else {
      std::cout << what << ": the next launch handed its link to the first\n";
      EXPECT_NE(read_file(home / "first-stderr").find(came_in("next") + "\n"), std::string::npos)
          << read_file(home / "first-stderr") << next_said;
    }
    EXPECT_EQ(next.wait(kHangLimit), 0) << read_file(home / "next-stderr");
    EXPECT_FALSE(says_it_could_not(read_file(home / "first-stderr"))) << read_file(home / "first-stderr");
    EXPECT_FALSE(says_it_could_not(read_file(home / "next-stderr"))) << read_file(home / "next-stderr");
  }
}

// ---- whatever lies at the lock's name ----

// What a user (or a tool of theirs) can have left at the name of the data
// folder's lock file.
using test::AtLockName;

// The program, started as root without the rights that let root open any
// file (as a user who is not root is): a file of mode 000 is then one it
// cannot open. Nothing where the test does not run as root.
std::vector<std::string> without_root_rights() {
  if (::geteuid() != 0) return {};
  return {"--inh-caps=-dac_override,-dac_read_search", "--bounding-set=-dac_override,-dac_read_search"};
}

// Whatever lies at the name of the lock's file (a folder, a link to a user's
// file or a second name of one, a dangling link, a named pipe, a file it may
// not open), the instance
// holds its data folder by the folder's own lock: a second launch without a
// bus (an address that leads nowhere) finds it there and ends with status 1
// and its message, and the first runs on as the one instance. The user's
// file behind the link reads as it did, nothing is made where the dangling
// link leads, and what lies at the name is left as it was. The instance says
// once that its lock carries no mark.
TEST(OneDataFolder, WhateverLiesAtTheLocksNameALaunchWithoutABusMeetsTheOneInstance) {
  struct Case {
    const char* what;
    AtLockName at;
  };
  const Case cases[] = {{"a folder", AtLockName::folder},
                        {"a link to a user's file", AtLockName::link_to_a_users_file},
                        {"a second name of a user's file", AtLockName::hard_link_to_a_users_file},
                        {"a dangling link", AtLockName::dangling_link},
                        {"a named pipe", AtLockName::pipe},
                        {"a file of mode 000, run without root's rights", AtLockName::file_without_rights}};
  const fs::path setpriv = "/usr/bin/setpriv";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::vector<std::string> wrapper;
    if (c.at == AtLockName::file_without_rights) {
      wrapper = without_root_rights();
      if (!wrapper.empty() && !fs::exists(setpriv)) {
        std::cout << c.what << ": skipped, as root without " << setpriv << "\n";
        continue;
      }
    }
    // The program's path and arguments, as the row starts it.
    const auto started = [&](const std::vector<std::string>& args) {
      std::pair<fs::path, std::vector<std::string>> how{kestrelune(), args};
      if (!wrapper.empty()) {
        how.second = wrapper;
        how.second.push_back(kestrelune().string());
        how.second.insert(how.second.end(), args.begin(), args.end());
        how.first = setpriv;
      }
      return how;
    };
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    TempDir home;
    const fs::path data_root = data_root_in(home.path());
    const fs::path at = data_root / folder_lock::FILE_NAME;
    const fs::path users_file = home / "notes.txt";
    const fs::path nowhere = home / "nowhere";
    fs::create_directories(data_root);
    write_file(users_file, "the user's own words\n");
    ASSERT_TRUE(test::put_at_lock_name(c.at, at, users_file, nowhere));
    const auto users_file_time = fs::last_write_time(users_file);

    const std::string first_host = "first-" + std::to_string(i);
    const auto first_how = started({link_to(first_host)});
    Program first(first_how.first, environment_in(home.path()), home / "first-stderr", first_how.second);
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(the_instance_with_its_link(first, home / "first-stderr", first_host))
        << read_file(home / "first-stderr");

    const std::string second_host = "second-" + std::to_string(i);
    const auto second_how = started({link_to(second_host)});
    const std::string nowhere_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string();
    Program second(second_how.first, environment_in(home.path(), {nowhere_bus}), home / "second-stderr",
                   second_how.second);
    ASSERT_TRUE(second.spawned());
    EXPECT_EQ(second.wait(kHangLimit), 1) << read_file(home / "second-stderr");
    EXPECT_EQ(read_file(home / "second-stderr"),
              "Kestrelune could not start: it cannot reach the session bus (Could not connect: No such file or "
              "directory), and another instance of it runs on its data folder " +
                  data_root.string() + "; this link was not handed over: " + link_to(second_host) + "\n");

    // One instance, which runs on.
    ASSERT_EQ(first.wait(0ms), -1) << read_file(home / "first-stderr");
    EXPECT_EQ(bus_name_owner_pid(kId), static_cast<unsigned>(first.pid()));
    // What lies at the name is as it was, and so is everything it leads to.
    EXPECT_EQ(read_file(users_file), "the user's own words\n");
    EXPECT_EQ(fs::last_write_time(users_file), users_file_time);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "nothing made where the link leads";
    const auto status = fs::symlink_status(at);
    switch (c.at) {
      case AtLockName::folder:
        EXPECT_TRUE(fs::is_directory(status));
        EXPECT_TRUE(fs::is_empty(at));
        break;
      case AtLockName::link_to_a_users_file:
        EXPECT_EQ(fs::read_symlink(at), users_file);
        break;
      case AtLockName::hard_link_to_a_users_file:
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_TRUE(fs::equivalent(at, users_file));
        break;
      case AtLockName::dangling_link:
        EXPECT_EQ(fs::read_symlink(at), nowhere);
        break;
      case AtLockName::pipe:
        EXPECT_TRUE(fs::is_fifo(status));
        break;
      case AtLockName::file_without_rights:
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_EQ(status.permissions(), fs::perms::none);
        EXPECT_EQ(fs::file_size(at), 0U);
        break;
    }
    const std::string first_said = read_file(home / "first-stderr");
    EXPECT_TRUE(logged_once(first_said, "the data folder is locked without its mark in .instance.lock")) << first_said;
    EXPECT_FALSE(says_it_could_not(first_said)) << first_said;
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait(kHangLimit), 0) << first_said;
  }
}

// An instance whose lock carries no mark (a named pipe lies at the lock
// file's name) and that this launch cannot reach: it runs on a second
// session bus, or without one. A launch on this bus tells so by the holding
// process, which has no connection to this bus, and ends at once with its
// message (status 1), not at the bound (25 s here), which would say only that
// another instance runs there.
TEST(OneDataFolder, AnUnmarkedInstanceOutOfReachIsToldByItsProcessAtOnce) {
  const Bus firsts[] = {Bus::second, Bus::none};
  for (const Bus first_bus : firsts) {
    SCOPED_TRACE(first_bus == Bus::second ? "the first on a second session bus" : "the first without a session bus");
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    TempDir home;
    const fs::path data_root = data_root_in(home.path());
    fs::create_directories(data_root);
    ASSERT_EQ(::mkfifo((data_root / folder_lock::FILE_NAME).c_str(), 0600), 0);
    std::optional<SecondBus> second_bus;
    std::string first_address = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string();
    if (first_bus == Bus::second) {
      second_bus.emplace(home.path());
      ASSERT_TRUE(second_bus->up()) << read_file(home / "second-bus-stderr");
      first_address = "DBUS_SESSION_BUS_ADDRESS=" + second_bus->address();
    }
    Program first(kestrelune(), environment_in(home.path(), {first_address}), home / "first-stderr",
                  {link_to("first")});
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(eventually([&] {
      return read_file(home / "first-stderr").find(came_in("first") + "\n") != std::string::npos ||
             first.wait(0ms) != -1;
    })) << read_file(home / "first-stderr");
    ASSERT_EQ(first.wait(0ms), -1) << read_file(home / "first-stderr");
    Program second(kestrelune(), environment_in(home.path()), home / "second-stderr", {link_to("second")});
    ASSERT_TRUE(second.spawned());
    EXPECT_EQ(second.wait(kHangLimit), 1) << read_file(home / "second-stderr");
    EXPECT_EQ(read_file(home / "second-stderr"),
              "Kestrelune could not start: another instance of it runs on its data folder " + data_root.string() +
                  " and is not on this session bus; this link was not handed over: " + link_to("second") + "\n");
    ASSERT_EQ(first.wait(0ms), -1) << read_file(home / "first-stderr");
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait(kHangLimit), 0) << read_file(home / "first-stderr");
  }
}

// ---- a data folder out of reach ----

// The data folder cannot be reached: the user moved it to a disk of its own
// and left a link in its place, and the disk is not attached (a disk of the
// test's own, mounted at a folder that stays empty while it is away); a link
// to where nothing is (no disk to be had); a file where a folder above it
// should be. A launch with a link ends with status 1, saying that its data
// folder cannot be reached and why, on standard error and once in the system
// log, and makes nothing where the link leads. The same launch, the folder
// there again (the disk attached, the folder made, the file gone), runs as
// the instance with its link, its stores where the folder is.
TEST(OneDataFolder, ADataFolderThatCannotBeReachedEndsTheLaunchSayingSoAndMakesNothingThere) {
  OwnSystemLog system_log;
  if (!system_log.ok()) std::cout << "the system log is not looked at: " << system_log.why() << "\n";
  enum class Way : std::uint8_t { disk_not_attached, link_to_nowhere, file_in_the_way };
  struct Case {
    const char* what;
    Way way;
  };
  const Case cases[] = {{"a link to a folder on a disk that is not attached", Way::disk_not_attached},
                        {"a link to where nothing is", Way::link_to_nowhere},
                        {"a file where the folder above it should be", Way::file_in_the_way}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    TempDir home;
    const fs::path data_root = data_root_in(home.path());
    std::optional<TestDisk> disk;
    fs::path target;  // where the link leads
    switch (c.way) {
      case Way::disk_not_attached: {
        std::string why;
        if (!own_mounts(&why)) {
          std::cout << c.what << ": skipped, no disk of the test's own: " << why << "\n";
          continue;
        }
        disk.emplace(TestDisk::Kind::removable, home / "media");
        if (!disk->ok()) {
          std::cout << c.what << ": skipped, no disk of the test's own: " << disk->why() << "\n";
          continue;
        }
        target = disk->at() / "Kestrelune";
        fs::create_directories(target);
        ASSERT_TRUE(disk->away());
        break;
      }
      case Way::link_to_nowhere:
        target = home / "gone" / "Kestrelune";
        break;
      case Way::file_in_the_way:
        write_file(data_root.parent_path(), "not a folder");
        break;
    }
    if (!target.empty()) {
      fs::create_directories(data_root.parent_path());
      fs::create_symlink(target, data_root);
    }

    const std::string host = "unreached-" + std::to_string(i);
    Program refused(kestrelune(), environment_in(home.path()), home / "refused-stderr", {link_to(host)});
    ASSERT_TRUE(refused.spawned());
    EXPECT_EQ(refused.wait(kHangLimit), 1) << read_file(home / "refused-stderr");
    const std::string line = "Kestrelune could not start: its data folder " + data_root.string() +
                             " cannot be reached (" +
                             (c.way == Way::file_in_the_way ? "Not a directory" : "No such file or directory") +
                             "); this link was not handed over: " + link_to(host);
    EXPECT_EQ(read_file(home / "refused-stderr"), line + "\n");
    if (system_log.ok()) {
      EXPECT_TRUE(eventually([&] { return system_log.count(line) > 0; }));
      EXPECT_EQ(system_log.count(line), 1);
    }
    // Nothing made where the folder should be.
    switch (c.way) {
      case Way::disk_not_attached:
        EXPECT_TRUE(fs::is_empty(disk->at())) << "made on the mount point of a disk that is away";
        ASSERT_TRUE(disk->back());
        break;
      case Way::link_to_nowhere:
        EXPECT_FALSE(fs::exists(fs::symlink_status(home / "gone")));
        fs::create_directories(target);
        break;
      case Way::file_in_the_way:
        EXPECT_EQ(read_file(data_root.parent_path()), "not a folder");
        fs::remove(data_root.parent_path());
        break;
    }
    if (!target.empty()) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data_root)));
    }

    // The folder there again: the same launch runs.
    Program runs(kestrelune(), environment_in(home.path()), home / "runs-stderr", {link_to(host)});
    ASSERT_TRUE(runs.spawned());
    ASSERT_TRUE(the_instance_with_its_link(runs, home / "runs-stderr", host)) << read_file(home / "runs-stderr");
    const fs::path folder = target.empty() ? data_root : target;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / folder_lock::FILE_NAME)));
    ASSERT_EQ(::kill(runs.pid(), SIGTERM), 0);
    EXPECT_EQ(runs.wait(kHangLimit), 0) << read_file(home / "runs-stderr");
    EXPECT_FALSE(says_it_could_not(read_file(home / "runs-stderr"))) << read_file(home / "runs-stderr");
  }
}

// ---- one bus by two addresses ----

// A session bus of the test's own that listens at two addresses, as
// dbus-daemon does for a configuration with two <listen> entries: one bus
// with one id, whose addresses each have a GUID of their own.
class TwoAddressBus {
 public:
  explicit TwoAddressBus(const fs::path& folder)
      : first_(folder / "bus-first"), second_(folder / "bus-second"), config_(folder / "two-addresses.conf") {
    std::string text = read_file(source_dir() / "tests" / "gui" / "session.conf");
    const std::string listen = "<listen>unix:tmpdir=/tmp</listen>";
    const auto at = text.find(listen);
    if (at == std::string::npos) return;
    text.replace(at, listen.size(),
                 "<listen>unix:path=" + first_.string() + "</listen>\n  <listen>unix:path=" + second_.string() +
                     "</listen>");
    write_file(config_, text);
    daemon_.emplace("/usr/bin/dbus-daemon", environment_with({}), folder / "two-address-bus-stderr",
                    std::vector<std::string>{"--config-file=" + config_.string(), "--nofork", "--nopidfile"});
  }
  bool up() {
    return daemon_ && daemon_->spawned() &&
           eventually([&] { return (fs::exists(first_) && fs::exists(second_)) || daemon_->wait(0ms) != -1; }) &&
           daemon_->wait(0ms) == -1;
  }
  std::string first() const { return "unix:path=" + first_.string(); }
  std::string second() const { return "unix:path=" + second_.string(); }

 private:
  fs::path first_;
  fs::path second_;
  fs::path config_;
  std::optional<Program> daemon_;
};

// A connection of the test's own to the bus at `address` (nullptr where it
// cannot connect); the caller unrefs it.
GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The process that owns `name` on `bus` (0: none).
unsigned owner_pid_on(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return pid;
}

// One bus reached by two addresses. The instance came by the first; it quits,
// and holds its data folder a moment longer as it goes (a holder of the
// test's own on the first address stands in for it, marked as the instance
// marks the folder). A launch by the second address is on the same bus: it
// waits for that instance to let go, then runs as the instance with its
// link. The same with the real program on the first address, quitting as a
// launch by the second comes: the link ends at an instance, and no launch
// says it could not.
TEST(OneDataFolder, ALaunchByAnotherAddressOfTheSameBusWaitsForTheInstanceOnItsWayOut) {
  TempDir bus_home;
  TwoAddressBus bus(bus_home.path());
  ASSERT_TRUE(bus.up()) << read_file(bus_home / "two-address-bus-stderr");
  GDBusConnection* by_first = connect_to(bus.first());
  GDBusConnection* by_second = connect_to(bus.second());
  ASSERT_NE(by_first, nullptr);
  ASSERT_NE(by_second, nullptr);
  // Each address has a GUID of its own; the bus's id is one.
  EXPECT_STRNE(g_dbus_connection_get_guid(by_first), g_dbus_connection_get_guid(by_second));
  EXPECT_EQ(app::data_folder_mark(by_first), app::data_folder_mark(by_second));
  EXPECT_TRUE(app::data_folder_mark(by_first).starts_with("session bus id ")) << app::data_folder_mark(by_first);
  const auto free_on_that_bus = [&] { return owner_pid_on(by_second, kId) == 0; };
  const std::string waiting =
      "Kestrelune: the instance before this one still holds the data folder; waiting for it to end\n";

  {
    SCOPED_TRACE("a holder of the test's own on the first address");
    TempDir home;
    const fs::path said = home / "stderr";
    std::optional<folder_lock::Attempt> holder(
        folder_lock::try_take(data_root_in(home.path()), app::data_folder_mark(by_first)));
    ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(*holder));
    Program launch(kestrelune(), environment_in(home.path(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.second()}), said,
                   {link_to("by-second")});
    ASSERT_TRUE(launch.spawned());
    ASSERT_TRUE(eventually([&] { return read_file(said).find(waiting) != std::string::npos || launch.wait(0ms) != -1; }))
        << read_file(said);
    ASSERT_EQ(launch.wait(0ms), -1) << read_file(said);
    holder.reset();
    ASSERT_TRUE(eventually([&] {
      return read_file(said).find(came_in("by-second") + "\n") != std::string::npos || launch.wait(0ms) != -1;
    })) << read_file(said);
    ASSERT_EQ(launch.wait(0ms), -1) << read_file(said);
    EXPECT_EQ(owner_pid_on(by_second, kId), static_cast<unsigned>(launch.pid()));
    ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
    EXPECT_EQ(launch.wait(kHangLimit), 0) << read_file(said);
    EXPECT_FALSE(says_it_could_not(read_file(said))) << read_file(said);
  }

  for (const auto after : {0ms, 100ms, 200ms}) {
    const std::string what = "the real instance on the first address, SIGTERM, then a launch by the second " +
                             std::to_string(after.count()) + " ms later";
    SCOPED_TRACE(what);
    ASSERT_TRUE(eventually(free_on_that_bus));
    TempDir home;
    Program first(kestrelune(), environment_in(home.path(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.first()}),
                  home / "first-stderr");
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(eventually([&] {
      return (owner_pid_on(by_first, kId) == static_cast<unsigned>(first.pid()) &&
              read_file(home / "first-stderr").find("Kestrelune: version 0.2.0") != std::string::npos) ||
             first.wait(0ms) != -1;
    })) << read_file(home / "first-stderr");
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(after);  // the moment itself, not a wait
    Program next(kestrelune(), environment_in(home.path(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.second()}),
                 home / "next-stderr", {link_to("next")});
    ASSERT_TRUE(next.spawned());
    EXPECT_EQ(first.wait(kHangLimit), 0) << read_file(home / "first-stderr");
    const auto next_has_it = [&] {
      return next.wait(0ms) == -1 && owner_pid_on(by_second, kId) == static_cast<unsigned>(next.pid()) &&
             read_file(home / "next-stderr").find(came_in("next") + "\n") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return next_has_it() || next.wait(0ms) != -1; })) << read_file(home / "next-stderr");
    const std::string next_said = read_file(home / "next-stderr");
    if (next.wait(0ms) == -1) {
      std::cout << what << ": the next launch is the instance"
                << (next_said.find(waiting) != std::string::npos ? ", after waiting for the data folder" : "") << "\n";
      ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
    } else {
      std::cout << what << ": the next launch handed its link to the first\n";
      EXPECT_NE(read_file(home / "first-stderr").find(came_in("next") + "\n"), std::string::npos)
          << read_file(home / "first-stderr") << next_said;
    }
    EXPECT_EQ(next.wait(kHangLimit), 0) << next_said;
    EXPECT_FALSE(says_it_could_not(read_file(home / "first-stderr"))) << read_file(home / "first-stderr");
    EXPECT_FALSE(says_it_could_not(read_file(home / "next-stderr"))) << read_file(home / "next-stderr");
  }
  g_object_unref(by_first);
  g_object_unref(by_second);
}

// ---- the refusal in the system log ----

// A launch that cannot run, started with descriptors 0, 1 and 2 closed (as a
// launcher or a service may start it), leaves its reason in the system log:
// one line, escaped, that names the link it could not hand over. The data
// folder is held by an instance out of its reach (a holder of the test's own,
// marked as an instance without a bus marks it).
TEST(LaunchConditions, ARefusedLaunchWithItsStandardStreamsClosedLeavesItsOneLineWithItsLinkInTheSystemLog) {
  OwnSystemLog system_log;
  if (!system_log.ok()) GTEST_SKIP() << "no system log of the test's own: " << system_log.why();
  struct RefusedCase {
    const char* what;
    std::string link;
    std::string logged;  // the link as the line gives it
  };
  const RefusedCase cases[] = {
      {"a plain link", link_to("refused"), link_to("refused")},
      {"a link with a control sequence", "kestrelune://refused?code=\x1b[31mred", "kestrelune://refused?code=\\x1B[31mred"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([] { return !bus_name_owned(kId); }));
    TempDir home;
    const fs::path data_root = data_root_in(home.path());
    std::optional<folder_lock::Attempt> holder(folder_lock::try_take(data_root, app::data_folder_mark(nullptr)));
    ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(*holder));
    Program launch(start_closing(kestrelune(), environment_in(home.path()), {c.link}, {0, 1, 2}, {}));
    ASSERT_TRUE(launch.spawned());
    EXPECT_EQ(launch.wait(kHangLimit), 1);
    const std::string line = "Kestrelune could not start: another instance of it runs on its data folder " +
                             data_root.string() +
                             " and is not on this session bus; this link was not handed over: " + c.logged;
    ASSERT_TRUE(eventually([&] { return system_log.count(line) > 0; }));
    int found = 0;
    for (const std::string& message : system_log.messages()) {
      if (message.find(line) == std::string::npos) continue;
      ++found;
      // At error level (the user facility), alone on its line.
      EXPECT_TRUE(message.starts_with("<11>")) << message;
      EXPECT_TRUE(message.ends_with(line)) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
}  // namespace launch_conditions
}  // namespace ktl::test
