// The whole update on an Xvfb display and a session bus of the test's own: a
// copy of the test build installed as an application folder in a temporary
// prefix, with the update endpoint, key and certificate authority of the test
// (settings only a test build reads), checks a local https server, downloads
// and verifies 0.2.1, asks, and restarts into it; the page then reads 0.2.1
// from "desktop_info". A tampered package is refused and 0.2.0 keeps running.
//
// The "0.2.1" package holds the same program with a "test-version" file
// beside it, which a test build reads as its version.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "gui/support/private_display.h"
#include "support.h"
#include "support/program.h"
#include "support/update_fixtures.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.kestrelune.desktop";

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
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
// whose page reports what "desktop_info" answers, and the update server.
struct Servers {
  explicit Servers(const fs::path& dir) : ca(dir), updates(ca) {
    pravel.page("/", R"(<!doctype html><title>Pravel</title><script>
      window.__KTL_IPC__.invoke("desktop_info").then(
        (info) => fetch("/report", { method: "POST", body: JSON.stringify(info) }),
        (error) => fetch("/report", { method: "POST", body: JSON.stringify({ error: String(error) }) }));
    </script>)");
    pravel.server().Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      reports.push_back(req.body);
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
  bool start() { return pravel.start() && updates.start(); }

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
  std::vector<std::string> reports;
  std::string manifest;
  std::string package;
  int downloads = 0;
};

// The installed program, started with the test's settings.
class InstalledProgram : public Program {
 public:
  InstalledProgram(const fs::path& program, const fs::path& home, const std::vector<std::string>& settings)
      : Program(program, environment(home, settings), home / "stderr"), log_(home / "stderr") {}
  std::string log() const { return read_file(log_); }
  bool logged(const std::string& line) const { return log().find("Kestrelune: " + line + "\n") != std::string::npos; }

 private:
  static std::vector<std::string> environment(const fs::path& home, const std::vector<std::string>& settings) {
    std::vector<std::string> more{"XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string()};
    more.insert(more.end(), settings.begin(), settings.end());
    return environment_with(more);
  }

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
bool press_return(const std::string& window) {
  if (run_program({"xdotool", "windowfocus", "--sync", window}) != 0) return false;
  if (run_program({"xdotool", "key", "--clearmodifiers", "Return"}) != 0) return false;
  return wait_for([&] { return !visible(window); });
}

// Chooses a menu item of the running program, from outside (the menu's
// actions are the application's, on its bus name).
void choose(const char* action) {
  GApplication* remote = g_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  ASSERT_TRUE(g_application_register(remote, nullptr, nullptr));
  ASSERT_TRUE(g_application_get_is_remote(remote));
  g_action_group_activate_action(G_ACTION_GROUP(remote), action, nullptr);
  g_dbus_connection_flush_sync(g_application_get_dbus_connection(remote), nullptr, nullptr);
  g_object_unref(remote);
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

TEST(SelfUpdate, AnInstalledCopyDownloadsVerifiesAsksAndRestartsIntoTheNewVersion) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  set_default_route(true);
  Installation s;
  ASSERT_TRUE(s.display_started);
  ASSERT_TRUE(s.servers.start());
  s.servers.offer("0.2.1", s.package, s.signature);
  fs::create_directories(s.home);

  InstalledProgram program(s.app / "kestrelune", s.home, s.settings());
  ASSERT_TRUE(program.spawned());
  ASSERT_TRUE(wait_for([&] { return !s.servers.versions().empty(); })) << program.log();
  EXPECT_EQ(s.servers.versions().front(), "0.2.0");
  EXPECT_TRUE(program.logged("version 0.2.0; updates are on, checked at launch")) << program.log();

  // The launch check: downloaded, verified, and the question.
  ASSERT_TRUE(wait_for([&] { return program.logged("update 0.2.1 downloaded and verified"); })) << program.log();
  const std::string question = dialog_window("A new version of Kestrelune is ready");
  ASSERT_FALSE(question.empty()) << program.log();
  ASSERT_TRUE(press_return(question)) << "the restart question is still open\n" << program.log();

  // Restarted in place: the same process runs 0.2.1, and the page says so.
  ASSERT_TRUE(wait_for([&] { return s.servers.versions().size() >= 2; })) << program.log();
  EXPECT_EQ(s.servers.versions().back(), "0.2.1") << program.log();
  EXPECT_TRUE(program.logged("update 0.2.1 installed, restarting")) << program.log();
  EXPECT_EQ(program.wait(0s), -1);
  EXPECT_EQ(running(s.app / "kestrelune"), std::vector<pid_t>{program.pid()});
  EXPECT_EQ(read_file(s.app / "test-version"), "0.2.1\n");
  EXPECT_FALSE(fs::exists(s.app.parent_path() / "kestrelune.update-new"));
  EXPECT_EQ(s.servers.downloads, 1);

  // One instance: a second launch hands over and ends.
  InstalledProgram second(s.app / "kestrelune", s.home, s.settings());
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_EQ(running(s.app / "kestrelune"), std::vector<pid_t>{program.pid()});

  // 0.2.1 finds itself the latest at its own launch check, and quits cleanly.
  ASSERT_TRUE(wait_for([&] { return program.logged("no update: 0.2.1 is the latest"); })) << program.log();
  choose("quit");
  EXPECT_EQ(program.wait(60s), 0);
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
  EXPECT_EQ(program.wait(60s), 0);
  EXPECT_EQ(s.servers.versions(), std::vector<std::string>{"0.2.0"});
  EXPECT_EQ(program.log().find("installed"), std::string::npos) << program.log();
}

}  // namespace
}  // namespace ktl::test
