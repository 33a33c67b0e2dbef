// The whole update on an Xvfb display and a session bus of the test's own: a
// copy of the test build installed as an application folder in a temporary
// prefix, with the update endpoint, key and certificate authority of the test
// (settings only a test build reads), checks a local https server, downloads
// and verifies 0.2.1, asks, and restarts into it; the page then reads 0.2.1
// from "desktop_info". A tampered package is refused and 0.2.0 keeps running.
//
// The "0.2.1" package holds the same program with a "test-version" file
// beside it, which a test build reads as its version.
//
// How the program ends around an update: while the launch check sets up its
// connection, SIGTERM and the menu's Quit end it with status 0 (the check is
// stopped and waited for before the exit handlers run); after a restart in
// place, none of
// its children is left a zombie; a SIGTERM (the session ending) after Later,
// in the middle of a preparation, stops the converter, installs the update
// and ends with status 0, and the next start runs the new version on a
// whole "files.json".
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "gui/support/app_harness.h"
#include "gui/support/bus_relay.h"
#include "gui/support/bus_service.h"
#include "gui/support/bus_watch.h"
#include "gui/support/https_server.h"
#include "gui/support/private_display.h"
#include "support.h"
#include "prepare/files/outputs.h"
#include "support/desk_support.h"
#include "support/media.h"
#include "support/program.h"
#include "support/update_fixtures.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.kestrelune.desktop";

// Polls the condition (often through a tool run of its own) until it holds,
// or until the hang limit passes.
bool wait_for(const std::function<bool()>& condition) {
  HangDeadline deadline;
  while (!condition()) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The application folder as scripts/install lays it out, from the test build.
void install_copy(const fs::path& app) {
  const fs::path built = binary_dir().parent_path().parent_path() / "app";
  fs::create_directories(app / "icons");
  for (const char* name : {"kestrelune", "ffmpeg", "ffprobe"}) fs::copy_file(built / name, app / name);
  for (const auto& icon : fs::directory_iterator(source_dir() / "icons")) {
    fs::copy_file(icon.path(), app / "icons" / icon.path().filename());
  }
  std::string desktop = read_file(source_dir() / "packaging" / "com.kestrelune.desktop.desktop");
  const auto at = desktop.find("Exec=");
  desktop.replace(at, desktop.find('\n', at) - at, "Exec=\"" + (app / "kestrelune").string() + "\" %u");
  write_file(app / "com.kestrelune.desktop.desktop", desktop);
}

// Everything the test serves: the Pravel stand-in on https://localhost,
// whose page reports what "desktop_info" answers and then does what the test
// orders for its version (list the files, start preparing one of them), and
// the update server.
struct Servers {
  explicit Servers(const fs::path& dir) : ca(dir), updates(ca) {
    pravel.page("/", R"(<!doctype html><title>Pravel</title><script>
      const ipc = window.__KTL_IPC__;
      const post = (path, body) => fetch(path, { method: "POST", body: JSON.stringify(body) });
      ipc.invoke("desktop_info").then(
        async (info) => {
          await post("/report", info);
          const order = await (await fetch("/order?version=" + info.version)).json();
          if (!order.list) return;
          try {
            const { files } = await ipc.invoke("files_list");
            const done = { files: files.map((f) => f.name + " " + f.kind) };
            const file = files.find((f) => f.name === order.prepare);
            if (file) {
              const ends = new Map();
              let ended = () => {};
              addEventListener("prepare://progress", (e) => {
                if (!["done", "failed", "canceled"].includes(e.detail.state)) return;
                ends.set(e.detail.jobId, e.detail.state + (e.detail.error ? ": " + e.detail.error : ""));
                ended();
              });
              const target = { platform: "youtube", plan: { maxWidth: 1920, maxHeight: 1080, maxFps: 60 } };
              const started = await ipc.invoke("prepare_start", { jobs: [{ token: file.token, target, keep: true }] });
              done.job = started.jobIds[0];
              if (order.await) {
                while (!ends.has(done.job)) await new Promise((resolve) => { ended = resolve; });
                done.state = ends.get(done.job);
              }
            }
            await post("/done", done);
          } catch (error) {
            await post("/done", { error: String(error) });
          }
        },
        (error) => post("/report", { error: String(error) }));
    </script>)");
    pravel.server().Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      reports.push_back(req.body);
      res.set_content("{}", "application/json");
    });
    // Answered once the test orders something for that version (a page
    // with nothing ordered waits until the servers stop).
    pravel.server().Get("/order", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string version = req.get_param_value("version");
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return closing || orders.count(version) > 0; });
      res.set_content(closing ? "{}" : orders[version], "application/json");
    });
    pravel.server().Post("/done", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      done.push_back(req.body);
      res.set_content("{}", "application/json");
    });
    updates.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(manifest, "application/json");
    });
    updates.server().Get("/kestrelune.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++downloads;
      res.set_content(package, "application/gzip");
    });
  }
  ~Servers() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
  }
  bool start() { return pravel.start() && updates.start(); }

  // The page of this version lists the files, and starts preparing the one
  // named `prepare` when there is one; with `await_end`, it reports once the
  // preparation has ended (its "state": "done", or how it failed).
  void order(const std::string& version, const std::string& prepare = "", bool await_end = false) {
    {
      std::lock_guard lock(mutex);
      orders[version] = json::compact(json::Value{{"list", true}, {"prepare", prepare}, {"await", await_end}});
    }
    changed.notify_all();
  }
  // What the pages reported once they did what was ordered, in order.
  std::vector<json::Value> dones() {
    std::lock_guard lock(mutex);
    std::vector<json::Value> out;
    for (const auto& d : done) {
      auto v = json::parse(d);
      out.push_back(v ? *v : json::Value(d));
    }
    return out;
  }

  void offer(const std::string& version, const std::string& bytes, const std::string& signature) {
    json::Value m = {{"version", version},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", updates.url("/kestrelune.tar.gz")}, {"size", bytes.size()}, {"signature", signature}}}}}};
    std::lock_guard lock(mutex);
    manifest = json::compact(m);
    package = bytes;
  }
  // The versions the page has reported, in order.
  std::vector<std::string> versions() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : reports) {
      auto v = json::parse(r);
      out.push_back(v && v->contains("version") ? (*v)["version"].get<std::string>() : r);
    }
    return out;
  }

  TestCa ca;
  HttpsServer pravel;
  TlsServer updates;
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
  std::vector<std::string> reports;
  std::map<std::string, std::string> orders;  // by version
  std::vector<std::string> done;
  std::string manifest;
  std::string package;
  int downloads = 0;
};

// The installed program, started with the test's settings.
class InstalledProgram : public Program {
 public:
  InstalledProgram(const fs::path& program, const fs::path& home, const std::vector<std::string>& settings,
                   const std::vector<std::string>& args = {})
      : Program(program, environment(home, settings), home / "stderr", args), log_(home / "stderr") {}
  std::string log() const { return read_file(log_); }
  bool logged(const std::string& line) const { return log().find("Kestrelune: " + line + "\n") != std::string::npos; }

  // The environment the program is started with.
  static std::vector<std::string> environment(const fs::path& home, const std::vector<std::string>& settings) {
    std::vector<std::string> more{"XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string()};
    more.insert(more.end(), settings.begin(), settings.end());
    return environment_with(more);
  }

 private:
  fs::path log_;
};

// Processes running the program file of this folder, by their id in the
// test's process namespace (the last "NSpid" figure; /proc may be the
// system's).
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != program) continue;
    const std::string status = read_file(entry.path() / "status");
    const auto at = status.find("NSpid:");
    if (at == std::string::npos) continue;
    const std::string line = status.substr(at, status.find('\n', at) - at);
    out.push_back(std::stoi(line.substr(line.find_last_of(" \t") + 1)));
  }
  return out;
}

// A process named for good: its id and its start time.
struct Proc {
  pid_t pid;
  std::uint64_t start;
  bool operator==(const Proc&) const = default;
};

// The children of a process (the test's /proc: ids of its namespace).
std::vector<Proc> children_of(pid_t parent) {
  std::vector<Proc> out;
  for (const int pid : child_processes(parent)) {
    if (const auto start = process_start_time(pid); start != 0) out.push_back({pid, start});
  }
  return out;
}

// Whether that process is gone for good (reaped: a zombie still shows).
bool reaped(const Proc& p) { return process_start_time(p.pid) != p.start; }

// The program's converter (its ffmpeg encoding with libx264), if running.
std::optional<Proc> converter_of(pid_t program, const fs::path& ffmpeg) {
  for (const Proc& child : children_of(program)) {
    std::error_code ec;
    const fs::path proc = "/proc/" + std::to_string(child.pid);
    if (fs::read_symlink(proc / "exe", ec) != ffmpeg || ec) continue;
    if (read_file(proc / "cmdline").find("libx264") != std::string::npos) return child;
  }
  return std::nullopt;
}

// Runs xdotool and answers its output (empty on failure).
std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_program(argv, &out) != 0) return "";
  return out;
}

// The window of a dialog titled so, once it shows.
std::string dialog_window(const std::string& title) {
  std::string id;
  wait_for([&] {
    id = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    return !id.empty();
  });
  if (auto end = id.find('\n'); end != std::string::npos) id.resize(end);
  return id;
}

// Whether a window is still shown.
bool visible(const std::string& window) {
  const std::string shown = "\n" + xdotool({"search", "--onlyvisible", "--name", ".*"});
  return shown.find("\n" + window + "\n") != std::string::npos;
}

// Answers a dialog with its default button, as a user pressing Return, and
// waits until the dialog has gone. The key goes to the window holding the
// keyboard focus, so the dialog must hold it when the key arrives: the
// program runs on a display of the test's own (Installation), where nothing
// else takes the focus. (A key sent to a window without the focus reaches
// GTK as a synthetic event, which it ignores.)
bool press_keys(const std::string& window, const std::vector<std::string>& keys) {
  if (run_program({"xdotool", "windowfocus", "--sync", window}) != 0) return false;
  std::vector<std::string> argv{"xdotool", "key", "--clearmodifiers"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  if (run_program(argv) != 0) return false;
  return wait_for([&] { return !visible(window); });
}
bool press_return(const std::string& window) { return press_keys(window, {"Return"}); }

// Chooses a menu item of the running program, from outside (the menu's
// actions are the application's, on its bus name).
void choose(const char* action) { ASSERT_TRUE(activate_remote_action(kAppId, action)); }

// A downloaded original in the user folder of `home`, as "files.json"
// records it: `seconds` of 720p with sound. Answers its path.
fs::path place_original(const fs::path& home, const std::string& name, int seconds) {
  const fs::path videos = home / "Videos";
  fs::create_directories(home / "config");
  write_file(home / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + videos.string() + "\"\n");
  const fs::path original = videos / "Kestrelune" / "Originals" / name;
  fs::create_directories(original.parent_path());
  make_media(original, {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-c:v", "mpeg4",
                        "-q:v", "8", "-c:a", "pcm_s16le"});
  const fs::path data_root = home / "data" / "com.kestrelune.desktop";
  fs::create_directories(data_root);
  prepare::outputs::Record record;
  record.path = original;
  record.place = prepare::outputs::Place::user;
  record.kind = prepare::outputs::Kind::original;
  record.created_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  record.size_bytes = fs::file_size(original);
  auto index = prepare::outputs::serialize({record});
  EXPECT_TRUE(index.ok()) << index.error();
  if (index.ok()) write_file(data_root / "files.json", *index);
  return original;
}

struct Installation {
  Installation() : servers(dir / "tls"), key(dir / "key") {
    // The dialogs are answered with the keyboard, whose focus is one per
    // display: other GUI tests running at the same time must not take it.
    display_started = display.start();
    install_copy(app);
    // 0.2.1: the same program, saying it is 0.2.1.
    fs::copy(app, stage, fs::copy_options::recursive);
    write_file(stage / "test-version", "0.2.1\n");
    package = make_package(stage);
    signature = key.sign(package, "timestamp:1700000000\tfile:kestrelune-0.2.1.tar.gz\tversion:0.2.1");
  }
  std::vector<std::string> settings() const {
    return {"KTL_TEST_UPDATE_ENDPOINT=" + servers.updates.url("/latest.json"),
            "KTL_TEST_UPDATE_KEY=" + key.setting(), "KTL_TEST_UPDATE_CA=" + servers.ca.ca_cert.string()};
  }
  PrivateDisplay display;  // outlives the program on it
  bool display_started = false;
  TempDir dir;
  fs::path app = dir / "prefix" / "lib" / "kestrelune";
  fs::path stage = dir / "stage";
  fs::path home = dir / "home";
  Servers servers;
  MinisignKey key;
  std::string package;
  std::string signature;
};

// The display and the servers up, 0.2.1 offered, and the home made.
bool serving(Installation& s) {
  if (!s.display_started || !s.servers.start()) return false;
  s.servers.offer("0.2.1", s.package, s.signature);
  fs::create_directories(s.home);
  return true;
}

// Waits for the launch check to have the update, and answers its question
// with Later (the button left of Restart, which holds the focus): the update
// is installed when the program quits.
bool answer_later(const InstalledProgram& program) {
  if (!wait_for([&] { return program.logged("update 0.2.1 downloaded and verified"); })) return false;
  const std::string question = dialog_window("A new version of Kestrelune is ready");
  return !question.empty() && press_keys(question, {"Left", "Return"});
}

// 0.2.0 running with 0.2.1 offered and its question answered with Later:
// the update is installed when it quits. Nothing when that could not be set
// up (the failure is told).
std::unique_ptr<InstalledProgram> first_with_an_update_pending(Installation& s) {
  if (!serving(s)) {
    ADD_FAILURE() << "the servers did not start";
    return nullptr;
  }
  auto first = std::make_unique<InstalledProgram>(s.app / "kestrelune", s.home, s.settings());
  if (!first->spawned() || !answer_later(*first)) {
    ADD_FAILURE() << "the update was not pending\n" << first->log();
    return nullptr;
  }
  return first;
}

TEST(SelfUpdate, AnInstalledCopyDownloadsVerifiesAsksAndRestartsIntoTheNewVersion) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  ASSERT_TRUE(serving(s));

  InstalledProgram program(s.app / "kestrelune", s.home, s.settings());
  ASSERT_TRUE(program.spawned());
  ASSERT_TRUE(wait_for([&] { return !s.servers.versions().empty(); })) << program.log();
  EXPECT_EQ(s.servers.versions().front(), "0.2.0");
  EXPECT_TRUE(program.logged("version 0.2.0; updates are on, checked at launch")) << program.log();

  // The launch check: downloaded, verified, and the question.
  ASSERT_TRUE(wait_for([&] { return program.logged("update 0.2.1 downloaded and verified"); })) << program.log();
  const std::string question = dialog_window("A new version of Kestrelune is ready");
  ASSERT_FALSE(question.empty()) << program.log();
  // The children of the image that restarts: WebKit's processes.
  const std::vector<Proc> before = children_of(program.pid());
  EXPECT_GE(before.size(), 2U) << "WebKit's network and web processes";
  ASSERT_TRUE(press_return(question)) << "the restart question is still open\n" << program.log();

  // Restarted in place: the same process runs 0.2.1, and the page says so.
  ASSERT_TRUE(wait_for([&] { return s.servers.versions().size() >= 2; })) << program.log();
  EXPECT_EQ(s.servers.versions().back(), "0.2.1") << program.log();
  // The old image's children ended as the exec closed their connections,
  // and the new image reaped them: with its page loaded, none of its
  // children is a zombie.
  EXPECT_TRUE(wait_for([&] { return std::all_of(before.begin(), before.end(), reaped); }))
      << "a child of the old image is still there";
  const std::vector<Proc> after = children_of(program.pid());
  EXPECT_FALSE(after.empty()) << "the new image's WebKit processes";
  for (const Proc& child : after) EXPECT_NE(process_state(child.pid), 'Z') << child.pid;
  EXPECT_TRUE(program.logged("update 0.2.1 installed, restarting")) << program.log();
  EXPECT_EQ(program.wait(0s), -1);
  EXPECT_EQ(running(s.app / "kestrelune"), std::vector<pid_t>{program.pid()});
  EXPECT_EQ(read_file(s.app / "test-version"), "0.2.1\n");
  EXPECT_FALSE(fs::exists(s.app.parent_path() / "kestrelune.update-new"));
  EXPECT_EQ(s.servers.downloads, 1);

  // One instance: a second launch hands over and ends.
  InstalledProgram second(s.app / "kestrelune", s.home, s.settings());
  EXPECT_EQ(second.wait(kHangLimit), 0);
  EXPECT_EQ(running(s.app / "kestrelune"), std::vector<pid_t>{program.pid()});

  // 0.2.1 finds itself the latest at its own launch check, and quits cleanly.
  ASSERT_TRUE(wait_for([&] { return program.logged("no update: 0.2.1 is the latest"); })) << program.log();
  choose("quit");
  EXPECT_EQ(program.wait(kHangLimit), 0);
  EXPECT_FALSE(program.logged("update 0.2.1 installed on quit"));
}

TEST(SelfUpdate, ATamperedPackageIsRefusedAndTheOldVersionKeepsRunning) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  std::string tampered = s.package;
  tampered[tampered.size() / 2] ^= 0x01;
  ASSERT_TRUE(s.display_started);
  ASSERT_TRUE(s.servers.start());
  s.servers.offer("0.2.1", tampered, s.signature);
  // Checks from the menu only, so that the one check is the menu's.
  fs::create_directories(s.home / "data" / "com.kestrelune.desktop");
  write_file(s.home / "data" / "com.kestrelune.desktop" / "updates.json", R"({"checkAutomatically":false})");
  const auto before = read_file(s.app / "kestrelune");

  InstalledProgram program(s.app / "kestrelune", s.home, s.settings());
  ASSERT_TRUE(program.spawned());
  ASSERT_TRUE(wait_for([&] { return !s.servers.versions().empty(); })) << program.log();
  EXPECT_TRUE(program.logged("version 0.2.0; updates are on, checked from the menu only")) << program.log();

  choose("check-for-updates");
  const std::string refused = dialog_window("Couldn't check for updates");
  ASSERT_FALSE(refused.empty()) << program.log();
  EXPECT_NE(program.log().find("Kestrelune: update check failed: the update package was refused: "),
            std::string::npos)
      << program.log();
  EXPECT_EQ(s.servers.downloads, 1);
  EXPECT_FALSE(fs::exists(s.home / "data" / "com.kestrelune.desktop" / "update-downloaded.json"));
  ASSERT_TRUE(press_return(refused)) << "the failure message is still open\n" << program.log();

  // Still 0.2.0, untouched, and nothing installs on quit.
  EXPECT_EQ(program.wait(0s), -1);
  EXPECT_EQ(read_file(s.app / "kestrelune"), before);
  EXPECT_FALSE(fs::exists(s.app / "test-version"));
  choose("quit");
  EXPECT_EQ(program.wait(kHangLimit), 0);
  EXPECT_EQ(s.servers.versions(), std::vector<std::string>{"0.2.0"});
  EXPECT_EQ(program.log().find("installed"), std::string::npos) << program.log();
}

// Later, then the session ends (SIGTERM) while the program prepares a file:
// the quit runs as the menu's does, without asking. The converter is
// stopped, the update is installed, "files.json" is left whole, and the
// status is 0. The next start runs 0.2.1 and lists the files of that
// "files.json".
TEST(SelfUpdate, ASigtermAfterLaterDuringAPreparationInstallsTheUpdateAndEndsCleanly) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  ASSERT_TRUE(serving(s));
  // A downloaded original: half a minute, far longer to prepare than the
  // moments the test needs to catch its converter at work.
  const fs::path original = place_original(s.home, "long.mov", 30);
  const fs::path data_root = s.home / "data" / "com.kestrelune.desktop";

  {
    InstalledProgram program(s.app / "kestrelune", s.home, s.settings());
    ASSERT_TRUE(program.spawned());
    ASSERT_TRUE(answer_later(program)) << program.log();

    // The page prepares the original; the converter works on it.
    s.servers.order("0.2.0", "long.mov");
    ASSERT_TRUE(wait_for([&] { return !s.servers.dones().empty(); })) << program.log();
    ASSERT_TRUE(s.servers.dones().back().contains("job")) << s.servers.dones().back();
    std::optional<Proc> converter;
    ASSERT_TRUE(wait_for([&] { return (converter = converter_of(program.pid(), s.app / "ffmpeg")).has_value(); }))
        << program.log();
    UniqueFd held = open_process(converter->pid, converter->start);
    ASSERT_TRUE(held.valid()) << "the converter ended before the signal";
    ASSERT_FALSE(process_ended(held.get()));

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait(kHangLimit), 0) << program.log();
    // No converter outlives it: the quit killed and reaped it.
    EXPECT_TRUE(process_ended(held.get()));
    EXPECT_TRUE(program.logged("update 0.2.1 installed on quit")) << program.log();
    EXPECT_FALSE(program.logged("update 0.2.1 installed, restarting")) << program.log();
    EXPECT_EQ(read_file(s.app / "test-version"), "0.2.1\n");
    auto records = prepare::outputs::parse(read_file(data_root / "files.json"));
    ASSERT_TRUE(records.ok()) << records.error();
    bool listed = false;
    for (const auto& r : *records) listed |= r.path == original;
    EXPECT_TRUE(listed);
  }

  // The next start: 0.2.1, and it reads "files.json" whole.
  InstalledProgram next(s.app / "kestrelune", s.home, s.settings());
  ASSERT_TRUE(next.spawned());
  ASSERT_TRUE(wait_for([&] { return s.servers.versions().size() >= 2; })) << next.log();
  EXPECT_EQ(s.servers.versions(), (std::vector<std::string>{"0.2.0", "0.2.1"}));
  s.servers.order("0.2.1");
  ASSERT_TRUE(wait_for([&] { return s.servers.dones().size() >= 2; })) << next.log();
  const json::Value listing = s.servers.dones().back();
  ASSERT_TRUE(listing.contains("files")) << listing;
  EXPECT_NE(std::find(listing["files"].begin(), listing["files"].end(), "long.mov original"), listing["files"].end())
      << listing;
  for (const auto& entry : fs::directory_iterator(data_root)) {
    EXPECT_EQ(entry.path().string().find(".unreadable"), std::string::npos) << entry.path();
  }
  ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
  EXPECT_EQ(next.wait(kHangLimit), 0) << next.log();
}

// A listener on 127.0.0.1 that accepts connections and never answers them:
// the program's TLS set-up for the connection waits for a server greeting
// that never comes, so the moment of the connection is known to the test.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 8) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return ok_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Waits for the next connection (within the limit) and keeps it open.
  bool accept_one(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> accepted_;
};

// A trust bundle as large as a system's, holding the test's authority too:
// the program spends a while loading it as the connection opens, which is
// where an exit that did not wait for the check used to meet it.
fs::path large_trust_bundle(const fs::path& folder, const fs::path& test_ca) {
  std::string bundle = read_file(test_ca);
  for (const char* system : {"/etc/ssl/certs/ca-certificates.crt"}) {
    std::error_code ec;
    if (fs::exists(system, ec)) bundle += read_file(system);
  }
  const fs::path path = folder / "bundle.pem";
  write_file(path, bundle);
  return path;
}

// SIGTERM, and the menu's Quit, at the moment the launch check has opened its
// connection (0, 30 and 80 ms after the server accepted it) end the program
// with status 0 and nothing from the sanitizers: the check is stopped and
// waited for before the exit handlers (OpenSSL's clean-up among them) run,
// or, when it cannot stop within the bound, they do not run at all.
void quit_while_the_launch_check_connects(bool by_signal, int delay_ms) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  ASSERT_TRUE(s.display_started);
  ASSERT_TRUE(s.servers.start());
  SilentListener listener;
  ASSERT_TRUE(listener.ok());
  const fs::path bundle = large_trust_bundle(s.dir.path(), s.servers.ca.ca_cert);
  const std::vector<std::string> settings{"KTL_TEST_UPDATE_ENDPOINT=" + listener.url("/latest.json"),
                                          "KTL_TEST_UPDATE_KEY=" + s.key.setting(),
                                          "KTL_TEST_UPDATE_CA=" + bundle.string()};
  {
    SCOPED_TRACE(std::string(by_signal ? "SIGTERM" : "Quit") + " " + std::to_string(delay_ms) + " ms after connecting");
    const fs::path home = s.dir / ("home-" + std::to_string(delay_ms));
    fs::create_directories(home);
    InstalledProgram program(s.app / "kestrelune", home, settings);
    ASSERT_TRUE(program.spawned());
    ASSERT_TRUE(listener.accept_one(kHangLimit)) << program.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // the moment itself, not a wait
    if (by_signal) {
      ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    } else {
      choose("quit");
    }
    EXPECT_EQ(program.wait(kHangLimit), 0) << program.log();
    EXPECT_EQ(program.log().find("Sanitizer"), std::string::npos) << program.log();
    EXPECT_EQ(program.log().find("runtime error"), std::string::npos) << program.log();
    // The check was under way: the ending stopped it, or (on a machine so
    // loaded that it could not stop within the bound, inside its TLS set-up)
    // the program ended without its exit handlers.
    EXPECT_TRUE(program.logged("update check stopped: Kestrelune is quitting") ||
                program.logged("background work did not stop within 5 s; Kestrelune ends without its exit handlers"))
        << program.log();
  }
}

// A test per moment, so that each stays short on a loaded machine.
TEST(SelfUpdate, SigtermAsTheLaunchCheckConnectsEndsWithStatusZero) { quit_while_the_launch_check_connects(true, 0); }
TEST(SelfUpdate, SigtermAt30msOfTheLaunchCheckConnectionEndsWithStatusZero) {
  quit_while_the_launch_check_connects(true, 30);
}
TEST(SelfUpdate, SigtermAt80msOfTheLaunchCheckConnectionEndsWithStatusZero) {
  quit_while_the_launch_check_connects(true, 80);
}
TEST(SelfUpdate, QuitAsTheLaunchCheckConnectsEndsWithStatusZero) { quit_while_the_launch_check_connects(false, 0); }
TEST(SelfUpdate, QuitAt30msOfTheLaunchCheckConnectionEndsWithStatusZero) {
  quit_while_the_launch_check_connects(false, 30);
}
TEST(SelfUpdate, QuitAt80msOfTheLaunchCheckConnectionEndsWithStatusZero) {
  quit_while_the_launch_check_connects(false, 80);
}

// Chooses Quit in the first instance, which has an update pending, and
// holds it (SIGSTOP) as soon as its install has begun: its fresh folder
// shows. False when it ended before it could be held.
bool quit_and_hold_in_the_install(const Installation& s, InstalledProgram& first) {
  const fs::path fresh = s.app.parent_path() / "kestrelune.update-new";
  choose("quit");
  if (!wait_for([&] { return fs::exists(fresh) || first.wait(0s) != -1; })) return false;
  if (::kill(first.pid(), SIGSTOP) != 0) return false;
  return first.wait(0s) == -1;
}

// A second launch with a link while the first instance installs the update
// on its way out (Quit after Later): it asks the first for its actions while
// that one no longer answers anything, and once the first has gone it
// starts again from the program's file, as the one instance of the new
// version, with its link. The first is held (SIGSTOP) inside the install
// until the second has asked, so the moment is pinned.
TEST(SelfUpdate, ASecondLaunchDuringTheInstallOnQuitBecomesTheNewInstanceWithItsLink) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  ASSERT_TRUE(serving(s));
  const fs::path second_home = s.dir / "second-home";
  fs::create_directories(second_home);

  InstalledProgram first(s.app / "kestrelune", s.home, s.settings());
  ASSERT_TRUE(first.spawned());
  ASSERT_TRUE(answer_later(first)) << first.log();

  // Quit: held as soon as the install has begun.
  ASSERT_TRUE(quit_and_hold_in_the_install(s, first)) << first.log();

  BusWatch asks("DescribeAll");
  ASSERT_TRUE(asks.watching()) << asks.problem();
  const std::string link = "kestrelune://signed-in?attempt=a1&code=c2";
  InstalledProgram second(s.app / "kestrelune", second_home, s.settings(), {link});
  ASSERT_TRUE(second.spawned());
  ASSERT_TRUE(wait_for([&] { return asks.seen() >= 1; })) << second.log();
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);

  // The first finishes its install and ends as a quit does.
  EXPECT_EQ(first.wait(kHangLimit), 0) << first.log();
  EXPECT_TRUE(first.logged("update 0.2.1 installed on quit")) << first.log();
  // The second starts again as the one instance, of the new version, with
  // its link among its arguments.
  ASSERT_TRUE(wait_for([&] { return s.servers.versions().size() >= 2 || second.wait(0s) != -1; })) << second.log();
  EXPECT_EQ(second.wait(0s), -1) << second.log();
  EXPECT_EQ(s.servers.versions(), (std::vector<std::string>{"0.2.0", "0.2.1"})) << second.log();
  EXPECT_TRUE(second.logged("the running instance ended before it answered; starting again")) << second.log();
  EXPECT_EQ(second.log().find("could not start"), std::string::npos) << second.log();
  EXPECT_EQ(running(s.app / "kestrelune"), std::vector<pid_t>{second.pid()});
  const std::string arguments = read_file("/proc/" + std::to_string(second.pid()) + "/cmdline");
  EXPECT_NE(arguments.find(std::string("\0", 1) + link + std::string("\0", 1), 0), std::string::npos) << arguments;
  choose("quit");
  EXPECT_EQ(second.wait(kHangLimit), 0) << second.log();
}


// The device and inode of a file (links followed), to tell two files apart.
std::pair<dev_t, ino_t> identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Whether the process was started with `argument` among its arguments.
bool has_argument(pid_t pid, const std::string& argument) {
  const std::string arguments = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string nul(1, '\0');
  return arguments.find(nul + argument + nul) != std::string::npos;
}

// A launch that became the one instance with the old file, and hands itself
// on.
constexpr const char* kReplacedLine =
    "an update replaced this program's file before it became the running instance; starting the installed "
    "program in its place";
// A launch that finds its file replaced just before it asks for the name.
constexpr const char* kReplacedBeforeLine =
    "an update replaced this program's file before it registered; starting the installed program in its place";
constexpr const char* kStartingAgainLine = "the running instance ended before it answered; starting again";
constexpr const char* kRegisteringAgainLine = "the running instance ended before it answered; registering again";

// What a launch went through on its way to the one instance (or to handing
// its links to it), from its log.
std::string way_of(const InstalledProgram& launch) {
  std::string way;
  const auto add = [&](const char* line, const char* said) {
    if (launch.logged(line)) way += std::string(way.empty() ? "" : ", ") + said;
  };
  add(kStartingAgainLine, "started again once the instance it found had gone");
  add(kReplacedBeforeLine, "started the installed program before it registered");
  add(kReplacedLine, "became the instance with the old file and started the installed program in its place");
  add(kRegisteringAgainLine, "registered again");
  return way.empty() ? "registered once" : way;
}

// A launch that loaded the program before the install on quit swapped the
// folder, and that reaches the bus only once the quitting instance has
// gone: it finds its file replaced just before it would ask for the name, so
// it starts the installed program (0.2.1) in its place, with its link as it
// was given it, and that one takes the link and (where `prepares`) prepares
// a file. The launch is held at its first word to the bus (its bus is a
// relay the test opens) from before the quit until the first instance has
// installed and ended.
// The links a launch is given, made once its program and environment are
// known.
using LinksFor = std::function<std::vector<std::string>(const fs::path& program, const std::vector<std::string>& env)>;

// What the instance logs of a link as it comes in: its host, none for a link
// whose host holds bytes that are not UTF-8.
std::string host_of(const std::string& link) {
  if (!g_utf8_validate(link.data(), static_cast<gssize>(link.size()), nullptr)) return "";
  const auto start = link.find("://") + 3;
  return link.substr(start, link.find_first_of("/?", start) - start);
}

void old_launch_starts_the_installed_one(const LinksFor& links_for, bool prepares) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  ASSERT_TRUE(serving(s));
  const fs::path second_home = s.dir / "second-home";
  fs::create_directories(second_home);
  if (prepares) place_original(second_home, "short.mov", 2);

  InstalledProgram first(s.app / "kestrelune", s.home, s.settings());
  ASSERT_TRUE(first.spawned());
  ASSERT_TRUE(answer_later(first)) << first.log();

  // The second launch loads 0.2.0 and waits on its bus.
  BusRelay relay(s.dir.path());
  ASSERT_TRUE(relay.listening());
  const auto old_program = identity(s.app / "kestrelune");
  std::vector<std::string> settings = s.settings();
  settings.push_back("DBUS_SESSION_BUS_ADDRESS=" + relay.address());
  const std::vector<std::string> links =
      links_for(s.app / "kestrelune", InstalledProgram::environment(second_home, settings));
  ASSERT_FALSE(links.empty());
  InstalledProgram second(s.app / "kestrelune", second_home, settings, links);
  ASSERT_TRUE(second.spawned());
  ASSERT_TRUE(wait_for([&] { return relay.connections() >= 1 || second.wait(0s) != -1; })) << second.log();
  ASSERT_EQ(second.wait(0s), -1) << second.log();
  const fs::path second_exe = "/proc/" + std::to_string(second.pid()) + "/exe";
  EXPECT_EQ(identity(second_exe), old_program);

  // The first quits, installs 0.2.1 on its way out and ends: the file the
  // second runs is no longer the installed one.
  choose("quit");
  EXPECT_EQ(first.wait(kHangLimit), 0) << first.log();
  EXPECT_TRUE(first.logged("update 0.2.1 installed on quit")) << first.log();
  EXPECT_EQ(read_file(s.app / "test-version"), "0.2.1\n");
  EXPECT_NE(identity(s.app / "kestrelune"), old_program);
  EXPECT_EQ(identity(second_exe), old_program);

  // Let go, it registers as the one instance and starts 0.2.1 in its place.
  relay.open();
  ASSERT_TRUE(wait_for([&] { return s.servers.versions().size() >= 2 || second.wait(0s) != -1; })) << second.log();
  EXPECT_EQ(second.wait(0s), -1) << second.log();
  EXPECT_EQ(s.servers.versions(), (std::vector<std::string>{"0.2.0", "0.2.1"})) << second.log();
  EXPECT_TRUE(second.logged(kReplacedBeforeLine)) << second.log();
  EXPECT_FALSE(second.logged(kReplacedLine)) << second.log();
  EXPECT_EQ(second.log().find("could not start"), std::string::npos) << second.log();
  EXPECT_EQ(second.log().find("failed its check"), std::string::npos) << second.log();
  EXPECT_EQ(identity(second_exe), identity(s.app / "kestrelune"));
  EXPECT_EQ(running(s.app / "kestrelune"), std::vector<pid_t>{second.pid()});
  // It handed on its arguments as it was given them, and the installed
  // program took every link.
  for (const std::string& link : links) EXPECT_TRUE(has_argument(second.pid(), link)) << link.substr(0, 60);
  const auto every_link_in = [&] {
    for (const std::string& link : links) {
      if (!second.logged("a link came in: kestrelune://" + host_of(link))) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_for([&] { return every_link_in() || second.wait(0s) != -1; })) << second.log().substr(0, 4000);
  EXPECT_TRUE(every_link_in()) << second.log().substr(0, 4000);

  if (prepares) {
    // Its tools are the new folder's: a preparation runs to its end.
    s.servers.order("0.2.1", "short.mov", true);
    ASSERT_TRUE(wait_for([&] { return !s.servers.dones().empty(); })) << second.log();
    EXPECT_EQ(s.servers.dones().back().value("state", ""), "done") << s.servers.dones().back() << second.log();
  }

  choose("quit");
  EXPECT_EQ(second.wait(kHangLimit), 0) << second.log();
}

// One link, whatever the program and the environment.
LinksFor one_link(const std::string& link) {
  return [link](const fs::path&, const std::vector<std::string>&) { return std::vector<std::string>{link}; };
}

TEST(SelfUpdate, ALaunchThatLoadedTheOldProgramStartsTheInstalledOneInItsPlace) {
  old_launch_starts_the_installed_one(one_link("kestrelune://signed-in?attempt=a1&code=c2"), true);
}

// The same with a link of 50,028 bytes that are not UTF-8: their escapes
// alone (three bytes for each) would take 150,084 bytes, past the 131,072
// bytes the kernel takes for one argument. The launch hands the link on as
// it was given it, and the installed program takes it (the log names no
// host for a link that holds such bytes).
TEST(SelfUpdate, ALaunchStartsTheInstalledOneInItsPlaceWithALinkWhoseEscapesWouldPassTheLimitOfOneArgument) {
  old_launch_starts_the_installed_one(one_link("kestrelune://stray-bytes?code=" + std::string(50028, '\xFF')), false);
}

// What an exec of `program` with these arguments and this environment takes
// of the kernel's room for them: each text with its end (the file's name,
// then the arguments, the first of them the program's name, and the
// variables), and a pointer for each argument and each variable.
std::size_t exec_bytes(const fs::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  const std::size_t name = program.string().size() + 1;
  std::size_t bytes = name + name + sizeof(char*);
  for (const auto& a : args) bytes += a.size() + 1 + sizeof(char*);
  for (const auto& e : env) bytes += e.size() + 1 + sizeof(char*);
  return bytes;
}

// Whether the kernel takes an exec of a program named as long as `program`
// with these arguments and environment (0), or why not: tried with `true`,
// through a link of that name's length in `folder`.
int exec_refusal(const fs::path& folder, const fs::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  const std::size_t length = program.string().size() - folder.string().size() - 1;
  const fs::path stand_in = folder / std::string(length, 't');
  std::error_code ec;
  if (!fs::is_symlink(stand_in, ec)) fs::create_symlink("/bin/true", stand_in, ec);
  std::vector<std::string> arg_text{program.string()};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int refused = ::posix_spawn(&pid, stand_in.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (refused == 0) ::waitpid(pid, nullptr, 0);
  return refused;
}

// A launch whose arguments fill the kernel's room for an exec to within 8
// bytes: 2 MiB of links (17 and more, each below the limit of one argument).
// The launch hands itself on with exactly what it received, so the installed
// program runs and takes every link. (A hand-on that added even the 25 bytes
// of an environment variable would be refused: "Argument list too long".)
TEST(SelfUpdate, ALaunchWhoseLinksFillTheExecLimitToWithin8BytesStartsTheInstalledOneWithEveryLink) {
  old_launch_starts_the_installed_one(
      [](const fs::path& program, const std::vector<std::string>& env) {
        // The kernel's room: a quarter of the stack limit, at most 6 MiB, at
        // least 128 KiB.
        rlimit stack{};
        ::getrlimit(RLIMIT_STACK, &stack);
        const std::size_t room = std::max<std::size_t>(std::min<std::size_t>(stack.rlim_cur / 4, 6 << 20), 128 << 10);
        constexpr std::size_t kSpare = 8;
        constexpr std::size_t kLink = 120000;  // below the 131,072 bytes of one argument
        std::vector<std::string> links;
        for (int i = 0;; ++i) {
          const std::string head = "kestrelune://fill-" + std::to_string(i) + "?code=";
          const std::size_t used = exec_bytes(program, links, env);
          const std::size_t left = room - kSpare - used;
          if (left < head.size() + 1 + sizeof(char*)) {
            ADD_FAILURE() << "the links do not come out even: " << left << " bytes left";
            return links;
          }
          const std::size_t fill = std::min(kLink, left - 1 - sizeof(char*)) - head.size();
          links.push_back(head + std::string(fill, 'x'));
          if (exec_bytes(program, links, env) == room - kSpare) break;
        }
        // The kernel agrees: the links fit, and 9 bytes more (the spare and
        // one) would not.
        const fs::path folder = program.parent_path().parent_path().parent_path().parent_path();
        EXPECT_EQ(exec_refusal(folder, program, links, env), 0);
        std::vector<std::string> over = links;
        over.back() += std::string(kSpare + 1, 'x');
        EXPECT_EQ(exec_refusal(folder, program, over, env), E2BIG);
        std::cout << links.size() << " links, " << exec_bytes(program, links, env) << " of " << room << " bytes\n";
        return links;
      },
      false);
}

// The same moments as they come: a launch with a link 0.1 to 0.5 s after the
// menu's Quit (or SIGTERM) with an update pending, whatever it meets (the
// first instance still installing, the folder swapped before or after it
// loaded), ends up as the one instance of 0.2.1 with its link.
void launches_after_quit(const std::vector<std::chrono::milliseconds>& moments, bool by_signal);
void launch_after_quit(std::chrono::milliseconds delay, bool by_signal = false) {
  launches_after_quit({delay}, by_signal);
}

// A test per moment, so that each stays short on a loaded machine.
TEST(SelfUpdate, ALaunch100msAfterQuitWithAnUpdatePendingRunsTheNewVersionWithItsLink) { launch_after_quit(100ms); }
TEST(SelfUpdate, ALaunch200msAfterSigtermWithAnUpdatePendingRunsTheNewVersionWithItsLink) {
  launch_after_quit(200ms, true);
}
TEST(SelfUpdate, ALaunch300msAfterQuitWithAnUpdatePendingRunsTheNewVersionWithItsLink) { launch_after_quit(300ms); }
TEST(SelfUpdate, ALaunch400msAfterSigtermWithAnUpdatePendingRunsTheNewVersionWithItsLink) {
  launch_after_quit(400ms, true);
}
TEST(SelfUpdate, ALaunch500msAfterQuitWithAnUpdatePendingRunsTheNewVersionWithItsLink) { launch_after_quit(500ms); }


// ---- several launches during the install on quit ----

// The link of launch `i`: a host of its own, which the instance's log names
// when the link comes in (the rest of a link stays out of the log).
std::string launch_link(std::size_t i) {
  return "kestrelune://launch-" + std::to_string(i) + "?code=c" + std::to_string(i);
}
bool link_came_in(const InstalledProgram& program, std::size_t i) {
  return program.logged("a link came in: kestrelune://launch-" + std::to_string(i));
}

using Launches = std::vector<std::unique_ptr<InstalledProgram>>;

// Launch `i` of the test, with its own home and link.
std::unique_ptr<InstalledProgram> launch(const Installation& s, std::size_t i, std::vector<std::string> settings) {
  const fs::path home = s.dir / ("launch-" + std::to_string(i));
  fs::create_directories(home);
  return std::make_unique<InstalledProgram>(s.app / "kestrelune", home, settings,
                                            std::vector<std::string>{launch_link(i)});
}

// Every launch ends up with its link handled by one instance, of the
// installed version: one launch is left running, as that instance (the page
// it shows says 0.2.1), its log shows every link come in, and every other
// launch has ended with status 0, having handed its link over. No launch
// gives up, and none hands itself on more than once. Then it quits.
void expect_one_instance_with_every_link(Installation& s, const Launches& launches, const std::string& moment) {
  InstalledProgram* survivor = nullptr;
  const auto settled = [&] {
    survivor = nullptr;
    int left = 0;
    for (const auto& l : launches) {
      if (l->wait(0s) == -1) {
        ++left;
        survivor = l.get();
      }
    }
    if (left == 0) return true;  // nothing left to wait for: told below
    if (left > 1 || s.servers.versions().size() < 2) return false;
    for (std::size_t i = 0; i < launches.size(); ++i) {
      if (!link_came_in(*survivor, i)) return false;
    }
    return true;
  };
  const auto all_logs = [&] {
    std::string out;
    for (std::size_t i = 0; i < launches.size(); ++i) out += "--- launch " + std::to_string(i) + "\n" + launches[i]->log();
    return out;
  };
  ASSERT_TRUE(wait_for(settled)) << all_logs();
  ASSERT_NE(survivor, nullptr) << all_logs();
  EXPECT_EQ(s.servers.versions(), (std::vector<std::string>{"0.2.0", "0.2.1"})) << all_logs();
  EXPECT_EQ(running(s.app / "kestrelune"), std::vector<pid_t>{survivor->pid()}) << all_logs();
  for (std::size_t i = 0; i < launches.size(); ++i) {
    InstalledProgram& l = *launches[i];
    if (&l != survivor) {
      EXPECT_EQ(l.wait(kHangLimit), 0) << all_logs();
      EXPECT_FALSE(link_came_in(l, i)) << "launch " << i << " handled its own link and ended\n" << all_logs();
    }
    EXPECT_EQ(l.log().find("could not"), std::string::npos) << all_logs();
    const int handed_on = int(l.logged(kStartingAgainLine)) + int(l.logged(kReplacedBeforeLine)) +
                          int(l.logged(kReplacedLine));
    EXPECT_LE(handed_on, 1) << all_logs();
    std::cout << moment << ": launch " << i << (&l == survivor ? " (the instance)" : "") << ": " << way_of(l)
              << "\n";
  }
  choose("quit");
  EXPECT_EQ(survivor->wait(kHangLimit), 0) << survivor->log();
}

// Two launches that both loaded the old program, held in the relay just
// before each asks for the name. The first to go (A) asks while the first
// instance is held inside its install on quit, so it registers with the
// quitting instance, which never answers; once the install has swapped the
// folder and that instance has ended, A starts the installed program (P).
// Then the other old launch (Q) and P ask for the name, in the order given:
// - Q first: Q becomes the instance with the old file and hands itself on,
//   while P registers with it and waits for an answer that never comes;
// - P first: P is the instance, and Q hands its link to it.
// Either way both links reach the one instance, of 0.2.1.
void two_old_launches(bool old_one_asks_first) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  const auto started = first_with_an_update_pending(s);
  ASSERT_TRUE(started);
  InstalledProgram& first = *started;

  BusRelay relay(s.dir.path(), BusRelay::Hold::name_request);
  ASSERT_TRUE(relay.listening());
  std::vector<std::string> settings = s.settings();
  settings.push_back("DBUS_SESSION_BUS_ADDRESS=" + relay.address());
  const auto old_program = identity(s.app / "kestrelune");
  Launches launches;
  // Q is launch 1, the first to come to its name request; A is launch 0.
  launches.push_back(nullptr);
  launches.push_back(launch(s, 1, settings));
  ASSERT_TRUE(wait_for([&] { return relay.name_requests() >= 1 || launches[1]->wait(0s) != -1; }))
      << launches[1]->log();
  launches[0] = launch(s, 0, settings);
  ASSERT_TRUE(wait_for([&] { return relay.name_requests() >= 2 || launches[0]->wait(0s) != -1; }))
      << launches[0]->log();
  InstalledProgram& a = *launches[0];
  InstalledProgram& q = *launches[1];
  ASSERT_EQ(a.wait(0s), -1) << a.log();
  ASSERT_EQ(q.wait(0s), -1) << q.log();
  EXPECT_EQ(identity("/proc/" + std::to_string(a.pid()) + "/exe"), old_program);
  EXPECT_EQ(identity("/proc/" + std::to_string(q.pid()) + "/exe"), old_program);

  // The first quits, and is held as soon as its install has begun.
  ASSERT_TRUE(quit_and_hold_in_the_install(s, first)) << first.log();
  // A registers with it: the name is the first's, which answers nothing.
  BusWatch asks("DescribeAll");
  ASSERT_TRUE(asks.watching()) << asks.problem();
  relay.let_ask(1);
  ASSERT_TRUE(wait_for([&] { return asks.seen() >= 1; })) << a.log();
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(first.wait(kHangLimit), 0) << first.log();
  EXPECT_TRUE(first.logged("update 0.2.1 installed on quit")) << first.log();
  EXPECT_NE(identity(s.app / "kestrelune"), old_program);

  // A starts the installed program, which comes to its name request too.
  ASSERT_TRUE(wait_for([&] { return relay.name_requests() >= 3 || a.wait(0s) != -1; })) << a.log();
  ASSERT_EQ(a.wait(0s), -1) << a.log();
  EXPECT_TRUE(a.logged(kStartingAgainLine)) << a.log();
  EXPECT_EQ(identity("/proc/" + std::to_string(a.pid()) + "/exe"), identity(s.app / "kestrelune"));
  const int first_to_ask = old_one_asks_first ? 0 : 2;
  const int second_to_ask = old_one_asks_first ? 2 : 0;
  relay.let_ask(first_to_ask);
  ASSERT_TRUE(wait_for([&] { return bus_name_owned(kAppId); }));
  relay.let_ask(second_to_ask);
  // Whatever starts from here on (a launch handing itself on) goes through.
  relay.open();

  expect_one_instance_with_every_link(s, launches, old_one_asks_first ? "Q asks first" : "P asks first");
  if (old_one_asks_first) {
    EXPECT_TRUE(q.logged(kReplacedLine)) << q.log();
  } else {
    EXPECT_EQ(q.wait(0s), 0) << q.log();
    EXPECT_FALSE(q.logged(kReplacedLine)) << q.log();
  }
}

TEST(SelfUpdate, TwoLaunchesOfTheOldProgramTheOldOneAskingFirstEndAtOneNewInstanceWithBothLinks) {
  two_old_launches(true);
}
TEST(SelfUpdate, TwoLaunchesOfTheOldProgramTheStartedAgainOneAskingFirstEndAtOneNewInstanceWithBothLinks) {
  two_old_launches(false);
}

// The same as it comes: launches with their links at the moments given
// after the menu's Quit (or SIGTERM) with an update pending.
void launches_after_quit(const std::vector<std::chrono::milliseconds>& moments, bool by_signal) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  const auto started = first_with_an_update_pending(s);
  ASSERT_TRUE(started);
  InstalledProgram& first = *started;
  if (by_signal) {
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  } else {
    choose("quit");
  }
  const auto quit = std::chrono::steady_clock::now();
  Launches launches;
  std::string moment = by_signal ? "after SIGTERM:" : "after Quit:";
  for (std::size_t i = 0; i < moments.size(); ++i) {
    std::this_thread::sleep_until(quit + moments[i]);  // the moment itself, not a wait
    launches.push_back(launch(s, i, s.settings()));
    ASSERT_TRUE(launches.back()->spawned());
    moment += " " + std::to_string(moments[i].count()) + " ms";
  }
  EXPECT_EQ(first.wait(kHangLimit), 0) << first.log();
  EXPECT_TRUE(first.logged("update 0.2.1 installed on quit")) << first.log();
  expect_one_instance_with_every_link(s, launches, moment);
}

// A test per spread of moments, so that each stays short on a loaded machine.
TEST(SelfUpdate, TwoLaunches0And250msAfterQuitEndAtOneNewInstanceWithBothLinks) {
  launches_after_quit({0ms, 250ms}, false);
}
TEST(SelfUpdate, TwoLaunches100And300msAfterSigtermEndAtOneNewInstanceWithBothLinks) {
  launches_after_quit({100ms, 300ms}, true);
}
TEST(SelfUpdate, TwoLaunches200And250msAfterQuitEndAtOneNewInstanceWithBothLinks) {
  launches_after_quit({200ms, 250ms}, false);
}
TEST(SelfUpdate, ThreeLaunchesAtOnce150msAfterQuitEndAtOneNewInstanceWithEveryLink) {
  launches_after_quit({150ms, 150ms, 150ms}, false);
}

// Run by a program that loads it itself (here the dynamic loader, run as a
// command, as valgrind or an emulator would), the process's executable is
// the runner's file: with nothing replaced the program runs as it is, under
// the runner, and takes its link.
TEST(SelfUpdate, AStartUnderARunnerWithNothingReplacedRunsAsItIs) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) GTEST_SKIP() << "no dynamic loader at " << loader;
  set_default_route(true);
  Installation s;
  ASSERT_TRUE(serving(s));
  InstalledProgram program(loader, s.home, s.settings(), {(s.app / "kestrelune").string(), launch_link(0)});
  ASSERT_TRUE(program.spawned());
  ASSERT_TRUE(wait_for([&] { return !s.servers.versions().empty() || program.wait(0s) != -1; })) << program.log();
  ASSERT_EQ(program.wait(0s), -1) << program.log();
  EXPECT_EQ(s.servers.versions(), std::vector<std::string>{"0.2.0"}) << program.log();
  EXPECT_EQ(identity("/proc/" + std::to_string(program.pid()) + "/exe"), identity(loader));
  EXPECT_TRUE(link_came_in(program, 0)) << program.log();
  EXPECT_EQ(program.log().find("in its place"), std::string::npos) << program.log();
  EXPECT_EQ(program.log().find("could not"), std::string::npos) << program.log();
  choose("quit");
  EXPECT_EQ(program.wait(kHangLimit), 0) << program.log();
}

}  // namespace
}  // namespace ktl::test
