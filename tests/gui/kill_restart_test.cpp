// The program is killed (SIGKILL) in the middle of a preparation and started
// again on the same data folder: "files.json" reads whole, the housekeeping
// pass of the start removes the job's unfinished output and its working
// folder, no record names a file that is not there, and the page's
// "files_list" shows exactly the recorded files that are.
//
// Both runs are this test binary run again as a child with KTL_KILL_PHASE
// set ("run", then "restart"), each a whole program with window "main" on the
// Pravel stand-in; the parent kills the first and checks what is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "base/process.h"
#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "host/context.h"
#include "prepare/desk/desk.h"
#include "prepare/files/outputs.h"
#include "shell/app.h"
#include "shell/window.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"

extern char** environ;

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using prepare::outputs::Kind;
using prepare::outputs::Record;

constexpr const char* kTarget = R"({platform: "youtube", plan: {maxWidth: 1920, maxHeight: 1080, maxFps: 60}})";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs this binary's child test with the phase, the home folder and the
// source; its process id.
pid_t spawn_child(const std::string& phase, const fs::path& home, const fs::path& source) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  vars.push_back("KTL_KILL_PHASE=" + phase);
  vars.push_back("KTL_KILL_HOME=" + home.string());
  vars.push_back("KTL_KILL_SOURCE=" + source.string());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KillAndRestart.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

// Waits for the child to end (while it works, or within the hang limit once
// it stops working); its wait status, or -1.
int reap(pid_t pid) {
  int status = -1;
  bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, [&] { return process_work(pid); });
  return ended ? status : -1;
}

std::vector<Record> records_at(const fs::path& data_root) {
  auto parsed = prepare::outputs::parse(read_file(data_root / "files.json"));
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? *parsed : std::vector<Record>{};
}

// The program on the given home folder, up and showing the Pravel stand-in.
GtkApplication* start_program(const fs::path& home, HttpsServer& pravel) {
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  fs::create_directories(home / "config");
  write_file(home / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (home / "Videos").string() + "\"\n");
  if (!app::build_context()) return nullptr;
  GtkApplication* app = app::create_application();
  if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) return nullptr;
  const std::string origin = pravel.origin() + "/";
  bool shown = pump_until([&] {
    WebKitWebView* view = window::main_view();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && std::string(uri).starts_with(origin) && !webkit_web_view_is_loading(view);
  });
  return shown ? app : nullptr;
}

TEST(KillAndRestart, AProgramKilledMidPreparationIsTidiedAtItsNextStart) {
  if (!env("KTL_KILL_PHASE").empty()) GTEST_SKIP() << "the parent runs only in the parent";
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  set_default_route(true);
  TempDir home;
  // Half a minute of 720p: far longer to convert than the moment the run
  // needs to catch its converter at work.
  const fs::path source =
      make_media(home / "long.mov", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", "30", "-c:v", "mpeg4", "-q:v", "8",
                                     "-c:a", "pcm_s16le"});
  const fs::path data_root = home / "data" / "com.kestrelune.desktop";

  // The first run: killed while its converter works on the job.
  pid_t first = spawn_child("run", home.path(), source);
  // (A run that gave up has ended: no need to wait on.)
  eventually([&] { return fs::exists(home / "running.json") || process_state(first) == 'Z'; },
             [&] { return process_work(first); });
  ASSERT_TRUE(fs::exists(home / "running.json")) << "the first run never reached its converter";
  auto running = json::parse(read_file(home / "running.json"));
  ASSERT_TRUE(running.ok());
  const fs::path unfinished = (*running)["unfinished"].get<std::string>();
  // The converter, held by a pidfd while it still works: its id alone could
  // name another process once it has gone.
  UniqueFd converter = open_process((*running)["converter"].get<int>(), (*running)["converterStart"].get<std::uint64_t>());
  ASSERT_TRUE(converter.valid()) << "the converter had ended before the kill";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const int status = reap(first);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The converter died with it; what it made so far is left behind.
  EXPECT_TRUE(eventually([&] { return process_ended(converter.get()); }));
  EXPECT_TRUE(fs::exists(unfinished));
  const fs::path job_folder = unfinished.parent_path();
  bool recorded = false;
  for (const Record& r : records_at(data_root)) recorded |= r.path == unfinished && r.kind == Kind::unfinished;
  EXPECT_TRUE(recorded);

  // The second run tidies it up (and checks what it sees itself).
  pid_t second = spawn_child("restart", home.path(), source);
  const int restarted = reap(second);
  ASSERT_TRUE(WIFEXITED(restarted) && WEXITSTATUS(restarted) == 0) << restarted;
  ASSERT_TRUE(fs::exists(home / "restarted.json")) << "the second run did not check";
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_FALSE(fs::exists(job_folder));
  const auto after = records_at(data_root);
  for (const Record& r : after) {
    EXPECT_TRUE(fs::exists(r.path)) << r.path;
    EXPECT_NE(r.kind, Kind::unfinished) << r.path;
  }
}

// The two runs of the program, as children of the test above.
TEST(KillAndRestart, Child) {
  const std::string phase = env("KTL_KILL_PHASE");
  if (phase.empty()) GTEST_SKIP() << "runs only as a child of AProgramKilledMidPreparationIsTidiedAtItsNextStart";
  const fs::path home = env("KTL_KILL_HOME");
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title>");
  ASSERT_TRUE(pravel.start());
  GtkApplication* app = start_program(home, pravel);
  ASSERT_NE(app, nullptr);
  auto* desk = shared_state::find<prepare::commands::Desk>();
  ASSERT_NE(desk, nullptr);
  prepare::outputs::Outputs& index = desk->shared->outputs;
  WebKitWebView* view = window::main_view();

  if (phase == "run") {
    const std::string token =
        (*desk->shared->files.add(env("KTL_KILL_SOURCE"), prepare::files::FileOrigin::Picked))["token"];
    json::Value started = eval(view, "return await window.__KTL_IPC__.invoke('prepare_start', {jobs: [{token: '" +
                                         token + "', target: " + kTarget + ", keep: true}]});");
    ASSERT_TRUE(started.contains("jobIds")) << started;
    const std::string job = started["jobIds"][0];
    // Its converter at work on the unfinished output.
    fs::path unfinished;
    int converter = -1;
    ASSERT_TRUE(pump_until([&] {
      {
        std::lock_guard guard(desk->shared->lock);
        if (!desk->shared->table.child) return false;
        converter = desk->shared->table.child->pid();
      }
      auto lock = index.lock();
      auto records = prepare::outputs::read_index(index);
      if (!records) return false;
      for (const Record& r : *records) {
        if (r.job_id == job && r.kind == Kind::unfinished && r.becomes == Kind::prepared) unfinished = r.path;
      }
      std::error_code error;
      return !unfinished.empty() && fs::file_size(unfinished, error) > 0 && !error;
    }));
    json::Value state = json::Value::object();
    state["unfinished"] = unfinished.string();
    state["converter"] = converter;
    state["converterStart"] = process_start_time(converter);
    write_file(home / "running.json.partial", json::compact(state));
    fs::rename(home / "running.json.partial", home / "running.json");
    // Work on until killed.
    pump_until([] { return false; }, static_cast<int>(std::chrono::milliseconds(kTestTimeout).count()));
    FAIL() << "the run was not killed";
  }

  // The restart: the housekeeping pass of the start removes what the killed
  // job left; "files.json" reads whole and names only files that are there.
  ASSERT_TRUE(pump_until([&] {
    auto lock = index.lock();
    auto records = prepare::outputs::read_index(index);
    if (!records) return false;
    for (const Record& r : *records) {
      if (r.kind == Kind::unfinished) return false;
    }
    return true;
  }));
  auto records = prepare::outputs::parse(read_file(index.index_file()));
  ASSERT_TRUE(records.ok()) << records.error();
  for (const Record& r : *records) EXPECT_TRUE(fs::exists(r.path)) << r.path;
  const fs::path working = index.working_folder();
  ASSERT_TRUE(fs::exists(working));
  for (const auto& entry : fs::directory_iterator(working)) {
    EXPECT_FALSE(entry.is_directory() && fs::is_empty(entry.path())) << "an empty folder stays: " << entry.path();
  }
  // The page's listing shows exactly the recorded files that are there.
  json::Value listed = eval(view, "return await window.__KTL_IPC__.invoke('files_list');");
  ASSERT_TRUE(listed.contains("files")) << listed;
  std::size_t listable = 0;
  for (const Record& r : *records) listable += r.kind != Kind::helper && fs::is_regular_file(fs::symlink_status(r.path));
  EXPECT_EQ(listed["files"].size(), listable);
  for (const auto& file : listed["files"]) {
    auto entry = desk->shared->files.get(file["token"].get<std::string>());
    ASSERT_TRUE(entry.ok());
    EXPECT_TRUE(fs::exists(entry->path)) << entry->path;
    EXPECT_NE(file["kind"], "unfinished") << file;
  }
  write_file(home / "restarted.json", "{}");
}

}  // namespace
}  // namespace ktl::test
