// The program killed (SIGKILL) in the middle of its file work, at random
// moments and at each of its fault points (every rename and every write of
// "files.json"), then started again. Right after each kill every file in the
// program's folders is known to "files.json" (at its path, or at the new name
// of a move under way); after the next start every such file has a record
// naming where it is, with its upload time where it had one, "files_list"
// lists the ones it shows, and housekeeping has tidied the rest by its rules.
// The work runs in a helper program (tests/helpers/index_kill_helper.cpp).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/process.h"
#include "base/state_file.h"
#include "base/unique_fd.h"
#include "prepare/desk/desk.h"
#include "prepare/files/folders.h"
#include "prepare/files/outputs.h"
#include "support.h"
#include "support/disks.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;
using prepare::PathLess;
using prepare::path_within;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 100;  // random kills per scenario

enum class Scenario { migrate, outputs, keep, download, keep_back, download_back };

const char* word_of(Scenario s) {
  switch (s) {
    case Scenario::migrate:
      return "migrate";
    case Scenario::outputs:
      return "outputs";
    case Scenario::keep:
      return "keep";
    case Scenario::download:
      return "download";
    case Scenario::keep_back:
      return "keep-back";
    case Scenario::download_back:
      return "download-back";
  }
  return "";
}

// Where one run keeps its files: the data root and the user folder. They lie
// on the memory file system of /dev/shm where there is one (a kill stops the
// program the same way there, and each run is cheap without flushes to a
// disk); with `user_elsewhere`, the user folder lies on the temporary
// folder's file system, so that finishing a kept file copies it across.
//
// While an OnDisks lives, the user folder elsewhere lies on a disk of the
// test's own (test::TestDisk) instead (`at_disk`: the disk is mounted at the
// user folder itself), and with `data_too` the data root on the same disk.
// With `linked`, the user folder lies beside the data root and its
// "Prepared" and "Originals" are symbolic links to "Exports" and "Downloads"
// on the disk, or with `to_disk`, both to the disk itself. `zone`: the time
// zone the disk's driver runs in.
struct DiskSetting {
  test::TestDisk::Kind kind;
  bool data_too = false;
  bool at_disk = false;
  bool linked = false;
  bool to_disk = false;
  std::string zone = {};
};

class OnDisks {
 public:
  explicit OnDisks(DiskSetting setting) { current() = setting; }
  ~OnDisks() { current().reset(); }
  OnDisks(const OnDisks&) = delete;
  OnDisks& operator=(const OnDisks&) = delete;
  static std::optional<DiskSetting>& current() {
    static std::optional<DiskSetting> setting;
    return setting;
  }
};

struct Layout {
  explicit Layout(bool user_elsewhere = false)
      : base(test::shm_apart() ? fs::path("/dev/shm") : fs::temp_directory_path()) {
    if (user_elsewhere && OnDisks::current()) {
      fs::create_directories(base.path() / "mounts");
      disk = std::make_unique<test::TestDisk>(OnDisks::current()->kind, base.path() / "mounts");
      data_too = OnDisks::current()->data_too;
      at_disk = OnDisks::current()->at_disk;
      linked = OnDisks::current()->linked;
      const DiskSetting& setting = *OnDisks::current();
      if (disk->ok() && !setting.zone.empty()) {
        disk->set_zone(setting.zone);
        if (!disk->away() || !disk->back()) return;
      }
      if (disk->ok() && linked) {
        fs::create_directories(user());
        const std::pair<const char*, const char*> links[] = {{"Prepared", "Exports"}, {"Originals", "Downloads"}};
        for (const auto& [name, on_disk] : links) {
          const fs::path target = setting.to_disk ? disk->at() : disk->at() / on_disk;
          fs::create_directories(target);
          fs::create_directory_symlink(target, user() / name);
        }
      }
    } else if (user_elsewhere && test::shm_apart()) {
      other = std::make_unique<test::TempDir>();
    }
  }
  fs::path data() const { return disk && data_too ? disk->at() / "data" : base.path() / "data"; }
  fs::path user() const {
    if (disk && linked) return base.path() / "user";
    if (disk) return at_disk ? disk->at() : disk->at() / "Kestrelune";
    return other ? other->path() / "Kestrelune" : base.path() / "user";
  }

  test::TempDir base;
  std::unique_ptr<test::TempDir> other;
  std::unique_ptr<test::TestDisk> disk;  // unmounted before its folder goes
  bool data_too = false;
  bool at_disk = false;
  bool linked = false;
};

// One run of the helper: how it ended and the lines it wrote.
struct HelperRun {
  process::Exit exit;
  std::vector<std::string> lines;

  bool killed() const { return exit.signal == SIGKILL; }
  bool done() const { return std::find(lines.begin(), lines.end(), "done") != lines.end(); }
  std::vector<std::string> points() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind("point ", 0) == 0) out.push_back(l.substr(6, l.find('\t') - 6));
    }
    return out;
  }
  // When the work reached each point and when it ended, in microseconds after
  // it began, as the helper measured them (empty when it did not end).
  std::vector<double> timeline() const {
    std::vector<double> out;
    for (const auto& l : lines) {
      if (l.rfind("point ", 0) == 0) out.push_back(std::stod(l.substr(l.find('\t') + 1)));
      if (l.rfind("took ", 0) == 0) {
        out.push_back(std::stod(l.substr(5)));
        return out;
      }
    }
    return {};
  }
  std::optional<std::uint64_t> marked() const {
    for (const auto& l : lines) {
      if (l.rfind("marked ", 0) == 0) return std::stoull(l.substr(7));
    }
    return std::nullopt;
  }
};

// The helper in its "serve" mode: one process for the whole test, which
// forks a child for each run (loading the program for every one of hundreds
// of runs would cost most of the test's time).
class HelperServer {
 public:
  HelperServer() {
    const std::string program = (test::binary_dir() / "index_kill_helper").string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
    // Its hundreds of runs are checked by the sanitizers as every run of the
    // program is; only the stacks where each block was allocated and freed
    // are not recorded (a report still names where the fault happened),
    // which costs a quarter of each run's time.
    gchar** env = g_get_environ();
    const char* given = g_environ_getenv(env, "ASAN_OPTIONS");
    const std::string options = std::string(given ? given : "") + (given && *given ? ":" : "") + "malloc_context_size=0";
    env = g_environ_setenv(env, "ASAN_OPTIONS", options.c_str(), TRUE);
    GError* error = nullptr;
    int in = -1, out = -1;
    started_ = g_spawn_async_with_pipes(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                        &in, &out, nullptr, &error);
    g_strfreev(env);
    EXPECT_TRUE(started_) << (error ? error->message : "");
    if (error) g_error_free(error);
    in_ = UniqueFd(in);
    out_ = UniqueFd(out);
  }
  ~HelperServer() {
    in_ = UniqueFd();  // the end of its input ends the server
    if (started_) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // One run: its lines and how it ended.
  HelperRun run(const std::vector<std::string>& args) {
    HelperRun run;
    if (!started_) return run;
    std::string request;
    for (const auto& a : args) request += (request.empty() ? "" : "\t") + a;
    request += '\n';
    EXPECT_EQ(::write(in_.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    test::HangDeadline deadline;  // restarts with each line the helper writes
    for (;;) {
      const std::size_t nl = text_.find('\n');
      if (nl != std::string::npos) {
        std::string line = text_.substr(0, nl);
        text_.erase(0, nl + 1);
        if (line.rfind("ended ", 0) == 0) {
          std::sscanf(line.c_str(), "ended %d %d", &run.exit.code, &run.exit.signal);
          return run;
        }
        run.lines.push_back(std::move(line));
        deadline.note(std::to_string(run.lines.size()));
        continue;
      }
      if (deadline.passed()) {
        ADD_FAILURE() << "the helper hung";
        run.exit.code = -1;
        return run;
      }
      pollfd watch{out_.get(), POLLIN, 0};
      if (::poll(&watch, 1, 1000) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "the helper server went away";
        run.exit.code = -1;
        return run;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  bool started_ = false;
  GPid pid_ = 0;
  UniqueFd in_;
  UniqueFd out_;
  std::string text_;
};

// Runs the helper and reads its output to the end. With `kill_after`, the
// kernel sends it SIGKILL that long after it reached its `from`-th point (0:
// the start of its work): a timer the helper sets itself, so the moment does
// not hang on when this process runs.
// While one lives, the helper makes new files at their names and copies at
// temporary names, as on a file system without unnamed files.
class NamedCopies {
 public:
  NamedCopies() { on() = true; }
  ~NamedCopies() { on() = false; }
  NamedCopies(const NamedCopies&) = delete;
  NamedCopies& operator=(const NamedCopies&) = delete;
  static bool& on() {
    static bool named = false;
    return named;
  }
};

// The one helper server of the process, started at its first run (anew
// after restart_helper_server, for one that must see the mounts made since).
std::unique_ptr<HelperServer>& helper_server() {
  static std::unique_ptr<HelperServer> server;
  return server;
}

void restart_helper_server() { helper_server().reset(); }

HelperRun run_helper(Scenario s, const char* mode, const Layout& at, long kill_at,
                     std::optional<std::chrono::microseconds> kill_after = std::nullopt, std::size_t from = 0) {
  if (!helper_server()) helper_server() = std::make_unique<HelperServer>();
  HelperServer& server = *helper_server();
  const std::string scenario = std::string(word_of(s)) + (NamedCopies::on() ? ":named" : "");
  std::vector<std::string> args = {scenario, mode, at.data().string(), at.user().string(), std::to_string(kill_at)};
  if (kill_after) {
    args.push_back(std::to_string(kill_after->count()));
    args.push_back(std::to_string(from));
  }
  return server.run(args);
}

std::vector<Record> index_of(const Layout& at) {
  Outputs outputs(at.user(), at.data());
  auto lock = outputs.lock();
  auto records = read_index(outputs);
  EXPECT_TRUE(records.ok()) << records.error();
  return records.ok() ? *records : std::vector<Record>{};
}

fs::path real(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The regular files in the program's folders: "working" of the data root at
// any depth, and "Prepared" and "Originals" of the user folder.
std::vector<fs::path> made_files(const Layout& at) {
  std::vector<fs::path> files;
  for (const fs::path& top : {at.data() / "working", at.user() / "Prepared", at.user() / "Originals"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && !it->is_symlink()) files.push_back(real(it->path()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The records by the path they name (a lookup per file keeps the checks of
// a few hundred files cheap).
using ByPath = std::map<fs::path, const Record*, PathLess>;

ByPath by_path(const std::vector<Record>& records) {
  ByPath out;
  for (const Record& r : records) out.emplace(r.path, &r);
  return out;
}

const Record* record_at(const ByPath& records, const fs::path& file) {
  auto it = records.find(file);
  return it == records.end() ? nullptr : it->second;
}

// Every file is known: named by a record's path or, when `moves` is allowed
// (right after a kill), by the new name of a move under way.
void expect_known(const std::vector<Record>& records, const std::vector<fs::path>& files, bool moves,
                  const std::string& when) {
  std::set<fs::path, PathLess> names;
  for (const Record& r : records) {
    names.insert(r.path);
    if (r.moving_to) {
      EXPECT_TRUE(moves) << when << ": a move is left unsettled: " << r.path << " -> " << *r.moving_to;
      names.insert(*r.moving_to);
    }
    if (r.moving_copy) names.insert(*r.moving_copy);
  }
  for (const fs::path& f : files) EXPECT_TRUE(names.count(f)) << when << ": no record knows " << f;
}

// "files_list" lists exactly the files that have a record it shows.
void expect_listed(const Layout& at, const std::vector<Record>& records, const std::vector<fs::path>& files,
                   const std::string& when) {
  auto desk = prepare::commands::make_desk(at.user(), at.data(), "0.2.0");
  auto listed = prepare::commands::files_list(*desk->shared);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::set<fs::path> got;
  for (const auto& l : *listed) {
    auto entry = desk->shared->files.get(l.token);
    ASSERT_TRUE(entry.ok());
    got.insert(entry->path);
  }
  std::set<fs::path> want;
  const ByPath at_path = by_path(records);
  for (const fs::path& f : files) {
    const Record* r = record_at(at_path, f);
    if (r && r->kind != Kind::helper && r->becomes != Kind::helper) want.insert(f);
  }
  EXPECT_EQ(got, want) << when;
}

// --- The older layout --------------------------------------------------------

// The same for every layout of the test, so that their ends compare.
std::uint64_t started_ms() {
  static const std::uint64_t ms = clock::now_ms();
  return ms;
}

// Job i: "job<i>" holding a prepared clip and its thumbnail, every fifth a
// ".partial" file too. The older index lists every even job with an upload
// time within the last week (so that housekeeping keeps it), every third odd
// job without one.
struct OlderLayout {
  int jobs = 0;
  std::uint64_t now_ms = 0;
  std::map<std::string, std::uint64_t> uploaded;  // job -> time
  std::vector<std::string> files;                 // "job/name"

  OlderLayout(const Layout& at, int count) : jobs(count), now_ms(started_ms()) {
    const fs::path old = at.data() / "prepared";
    std::string index = "{\"jobs\":[";
    bool first = true;
    for (int i = 0; i < jobs; ++i) {
      const std::string job = "job" + std::to_string(i);
      fs::create_directories(old / job);
      std::vector<std::pair<std::string, std::string>> made = {
          {"Clip " + std::to_string(i) + " (prepared).mp4", std::string(300 + i, 'v')},
          {"Clip " + std::to_string(i) + " thumbnail.jpg", std::string(40, 'j')}};
      if (i % 5 == 0) made.emplace_back("Clip " + std::to_string(i) + " (prepared).mp4.partial", "pp");
      for (const auto& [name, bytes] : made) {
        test::write_file(old / job / name, bytes);
        files.push_back(job + "/" + name);
      }
      if (i % 2 == 0) {
        uploaded[job] = now_ms - 1000 * static_cast<std::uint64_t>(i + 1);
        index += std::string(first ? "" : ",") + "{\"dir\":\"" + job + "\",\"uploadedMs\":" +
                 std::to_string(uploaded[job]) + "}";
        first = false;
      } else if (i % 3 == 0) {
        index += std::string(first ? "" : ",") + "[\"" + job + "\",null]";
        first = false;
      }
    }
    test::write_file(old / "index.json", index + "]}");
  }
};

// Right after a kill: no file went missing, every file in "working" has its
// record with its job's upload time, and the older index is still there
// while a job it lists is still in "prepared".
void expect_migration_after_kill(const Layout& at, const OlderLayout& older, const std::string& when) {
  const fs::path old = at.data() / "prepared";
  const fs::path working = at.data() / "working";
  for (const std::string& f : older.files) {
    const bool in_old = fs::exists(old / f);
    const bool in_working = fs::exists(working / f);
    EXPECT_FALSE(in_old && in_working) << when << ": " << f << " is twice";
    // Housekeeping at a start takes unfinished files of jobs that no longer run.
    if (fs::path(f).extension() != ".partial") {
      EXPECT_TRUE(in_old || in_working) << when << ": " << f << " is lost";
    }
  }
  const std::vector<Record> records = index_of(at);
  const std::vector<fs::path> files = made_files(at);
  expect_known(records, files, false, when);
  const ByPath at_path = by_path(records);
  for (const fs::path& f : files) {
    const Record* r = record_at(at_path, f);
    if (!r) continue;
    const std::string job = f.parent_path().filename();
    const bool partial = f.extension() == ".partial";
    auto it = older.uploaded.find(job);
    const std::optional<std::uint64_t> want =
        it != older.uploaded.end() && !partial ? std::optional(it->second) : std::nullopt;
    EXPECT_EQ(r->uploaded_ms, want) << when << ": " << f;
  }
  if (!fs::exists(old / "index.json")) {
    for (const auto& [job, ms] : older.uploaded) {
      EXPECT_FALSE(fs::exists(old / job)) << when << ": " << job << " stays without its upload time";
    }
  }
}

// What a record says apart from its creation time, its path relative to the
// data root.
std::string describe(const Record& r, const fs::path& root) {
  Record copy = r;
  copy.created_ms = 0;
  copy.path = fs::relative(r.path, root);
  return *serialize({copy});
}

std::vector<std::string> described_index(const Layout& at) {
  std::vector<std::string> out;
  const fs::path root = real(at.data());
  for (const Record& r : index_of(at)) out.push_back(describe(r, root));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> relative_files(const Layout& at) {
  std::vector<std::string> out;
  const fs::path root = real(at.data());
  for (const fs::path& f : made_files(at)) out.push_back(fs::relative(f, root));
  return out;
}

// The state an uninterrupted start reaches with the older layout.
struct Settled {
  std::vector<std::string> records;
  std::vector<std::string> files;
};

Settled uninterrupted_migration(int jobs) {
  Layout at;
  OlderLayout older(at, jobs);
  HelperRun run = run_helper(Scenario::migrate, "start", at, 0);
  EXPECT_TRUE(run.exit.success() && run.done());
  EXPECT_FALSE(fs::exists(at.data() / "prepared"));
  return {described_index(at), relative_files(at)};
}

// --- The other scenarios' checks ----------------------------------------------

// Whether a file lies in the user folder, or in a folder one of its links
// leads to ("Prepared" and "Originals" may be links to another disk).
bool in_user_folders(const Layout& at, const fs::path& f) {
  for (const fs::path& folder : {at.user(), at.user() / "Prepared", at.user() / "Originals"}) {
    if (fs::exists(folder) && path_within(f, real(folder))) return true;
  }
  return false;
}

// After the start: what each scenario's files and records must look like.
void expect_scenario_after_start(Scenario s, const Layout& at, const HelperRun& first, const std::string& when) {
  const std::vector<Record> records = index_of(at);
  const std::vector<fs::path> files = made_files(at);
  expect_known(records, files, false, when);
  expect_listed(at, records, files, when);
  const ByPath at_path = by_path(records);
  std::map<fs::path, int, PathLess> naming;
  for (const Record& r : records) ++naming[r.path];
  for (const fs::path& f : files) EXPECT_LE(naming[f], 1) << when << ": two records name " << f;
  for (const fs::path& f : files) {
    const Record* r = record_at(at_path, f);
    if (!r) continue;
    switch (s) {
      case Scenario::migrate:
        break;
      case Scenario::outputs:
      case Scenario::keep:
      case Scenario::keep_back:
        // The jobs are gone: housekeeping took their unfinished files and
        // helpers; what stays is finished.
        EXPECT_EQ(r->kind, Kind::prepared) << when << ": " << f;
        EXPECT_EQ(r->place, in_user_folders(at, f) ? Place::user : Place::working) << when << ": " << f;
        EXPECT_FALSE(r->keep) << when;
        break;
      case Scenario::download:
      case Scenario::download_back:
        EXPECT_EQ(effective_kind(*r), Kind::original) << when << ": " << f;
        break;
    }
  }
  if (s == Scenario::keep || s == Scenario::keep_back) {
    for (const fs::path& f : files) EXPECT_TRUE(in_user_folders(at, f)) << when << ": " << f;
  }
  if (auto marked = first.marked()) {
    const fs::path first_output =
        real(at.data() / "working" / "0123456789abcdef0123456789abcde0" / "Clip 0 (prepared).mp4");
    const Record* r = record_at(at_path, first_output);
    ASSERT_TRUE(r) << when << ": the uploaded output lost its record";
    EXPECT_EQ(r->uploaded_ms, marked) << when;
    EXPECT_EQ(r->media_id, "media1") << when;
  }
}

// Right after a kill: every file known, and an upload mark that was saved
// is still there.
void expect_scenario_after_kill(const Layout& at, const HelperRun& run, const std::string& when) {
  const std::vector<Record> records = index_of(at);
  expect_known(records, made_files(at), true, when);
  if (auto marked = run.marked()) {
    bool found = false;
    for (const Record& r : records) found = found || (r.uploaded_ms == marked && r.media_id == "media1");
    EXPECT_TRUE(found) << when << ": the upload mark was lost";
  }
}

// --- A file that comes back to its name -------------------------------------------

// The bytes the helper writes into each new output and download.
const std::string kNewBytes(48 * 1024, 'k');

// Whether the file holds the new bytes whole.
bool holds_new_bytes(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(file, ec)) && test::read_file(file) == kNewBytes;
}

// When the user moves the earlier file back to its name: never (it stays
// away), before the work, at the helper's point between the write that gives
// its name to a new file and that file, or after the kill, before the start.
enum class Back { never, before_the_work, at_the_point, after_the_kill };

const char* word_of(Back b) {
  switch (b) {
    case Back::never:
      return "never back";
    case Back::before_the_work:
      return "back before the work";
    case Back::at_the_point:
      return "back at the point";
    case Back::after_the_kill:
      return "back after the kill";
  }
  return "";
}

void PrintTo(Back b, std::ostream* out) { *out << word_of(b); }

// The earlier file: another size than the new file's; the same size with
// other bytes (a comment of another version); the same bytes; the first
// bytes of the new file; empty; or another size with a second name of its
// own elsewhere (a hard link).
enum class Alike { other_size, same_size, same_bytes, prefix, empty, hard_link };

const char* word_of(Alike a) {
  switch (a) {
    case Alike::other_size:
      return "another size";
    case Alike::same_size:
      return "the same size";
    case Alike::same_bytes:
      return "the same bytes";
    case Alike::prefix:
      return "the first bytes";
    case Alike::empty:
      return "empty";
    case Alike::hard_link:
      return "a hard link";
  }
  return "";
}

void PrintTo(Alike a, std::ostream* out) { *out << word_of(a); }

std::string bytes_of(Alike a) {
  switch (a) {
    case Alike::other_size:
    case Alike::hard_link:
      return "an earlier file";
    case Alike::same_size: {
      std::string bytes = kNewBytes;
      const std::string comment = "comment=Kestrelune 0.1.9";
      return bytes.replace(bytes.size() - 4096, comment.size(), comment);
    }
    case Alike::same_bytes:
      return kNewBytes;
    case Alike::prefix:
      return kNewBytes.substr(0, 32 * 1024);
    case Alike::empty:
      return "";
  }
  return "";
}

// A file the program made earlier and marked uploaded, which the user moved
// out to "Away" in the user folder: its record is stale, and the work gives
// its name to a new file. The user moves it back as `back` says (at the
// point: the helper moves it from "Away"; after the kill: the test moves it
// from "Away later"). With `backs` (and `alikes`), each layout takes the
// next of them in turn.
struct Earlier {
  Scenario s;
  Back back;
  Alike alike = Alike::other_size;
  std::vector<Back> backs = {};
  std::vector<Alike> alikes = {};
  // The earlier file is told by its bytes (another size than the new
  // output's), not by its identity: on a disk that numbers its files anew
  // at each mount.
  bool known_by_bytes = false;

  // What each layout was given: the move back, the earlier file's identity
  // (none: there is none), and how many new outputs were owed a name after
  // the kill (finished, or whole and on their recorded way to a name).
  struct State {
    std::size_t turn = 0;
    std::map<const Layout*, Back> back;
    std::map<const Layout*, Alike> alike;
    std::map<const Layout*, std::optional<std::string>> id;
    std::map<const Layout*, std::size_t> owed;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::string bytes(const Layout& at) const { return bytes_of(state->alike[&at]); }
  fs::path folder(const Layout& at) const {
    return s == Scenario::keep_back ? at.user() / "Prepared" : at.data() / "working" / "originals";
  }
  fs::path file_name() const {
    return s == Scenario::keep_back ? "Clip 0 (prepared).mp4" : "Original 0 (downloading).mov";
  }
  fs::path path(const Layout& at) const { return real(folder(at)) / file_name(); }
  // Where the earlier file may be: at its name, or away.
  std::vector<fs::path> places(const Layout& at) const {
    return {path(at), at.user() / "Away" / file_name(), at.user() / "Away later" / file_name()};
  }
  Record record(const Layout& at) const {
    Record r = new_record(path(at), s == Scenario::keep_back ? Kind::prepared : Kind::original, "old");
    r.created_ms = started_ms();
    r.place = s == Scenario::keep_back ? Place::user : Place::working;
    r.source_sha256 = std::string(64, 'e');
    r.uploaded = true;
    r.uploaded_ms = started_ms() - 1000;
    r.media_id = "media-old";
    r.size_bytes = bytes(at).size();
    return r;
  }

  void operator()(const Layout& at) const {
    const std::size_t turn = state->turn++;
    const Back b = backs.empty() ? back : backs[turn % backs.size()];
    state->back[&at] = b;
    // Every likeness with every move back, where both are given.
    state->alike[&at] = alikes.empty() ? alike : alikes[turn / std::max<std::size_t>(1, backs.size()) % alikes.size()];
    state->owed[&at] = 0;
    fs::create_directories(folder(at));
    fs::create_directories(at.user() / "Away");
    fs::create_directories(at.user() / "Away later");
    std::optional<fs::path> written;
    if (b == Back::before_the_work) written = folder(at) / file_name();
    if (b == Back::at_the_point) written = at.user() / "Away" / file_name();
    if (b == Back::after_the_kill) written = at.user() / "Away later" / file_name();
    if (written) {
      test::write_file(*written, bytes(at));
      if (state->alike[&at] == Alike::hard_link) {
        fs::create_directories(at.user() / "Also");
        fs::create_hard_link(*written, at.user() / "Also" / file_name());
      }
    }
    state->id[&at] = written ? file_id_of(*written) : std::nullopt;
    Outputs outputs(at.user(), at.data());
    auto lock = outputs.lock();
    ASSERT_TRUE(write_index(outputs, {record(at)}).ok());
  }

  // Whether the file is the earlier one (by its identity, which the user's
  // moves keep).
  bool is_earlier(const Layout& at, const fs::path& file) const {
    const auto& id = state->id[&at];
    if (known_by_bytes) {
      std::error_code ec;
      return id && fs::is_regular_file(fs::symlink_status(file, ec)) && test::read_file(file) == bytes(at);
    }
    return id && file_id_of(file) == id;
  }

  // The earlier file, wherever it is, keeps its bytes; back at its name, it
  // has its record as it was; no other record carries its marks, and after a
  // start no file other than it does.
  void check(const Layout& at, const std::string& when, bool started) const {
    const std::vector<Record> records = index_of(at);
    const Record earlier = record(at);
    if (state->id[&at]) {
      bool kept = false;
      for (const fs::path& p : places(at)) {
        if (is_earlier(at, p)) kept = kept || test::read_file(p) == bytes(at);
      }
      EXPECT_TRUE(kept) << when << ": the earlier file was removed or rewritten";
    }
    const bool back = is_earlier(at, earlier.path);
    bool found = false;
    for (const Record& r : records) {
      if (r.media_id != earlier.media_id) continue;
      EXPECT_EQ(r, earlier) << when << ": the earlier record changed";
      found = true;
    }
    EXPECT_TRUE(found || !back) << when << ": the earlier file came back and lost its record";
    EXPECT_FALSE(started && found && fs::exists(earlier.path) && !back)
        << when << ": a new file has the earlier file's record";
  }

  // The new outputs owed a name: a finished record's file whole, or a move's
  // working file whole, or the program's own file at the move's name (not
  // the earlier file).
  std::size_t outputs_with_a_name(const Layout& at, bool moves) const {
    std::size_t count = 0;
    for (const Record& r : index_of(at)) {
      if (r.media_id == record(at).media_id) continue;
      if (r.moving_to && moves) {
        const bool at_name = holds_new_bytes(*r.moving_to) && !is_earlier(at, *r.moving_to);
        count += holds_new_bytes(r.path) || at_name ? 1 : 0;
      } else if (!r.moving_to && r.kind != Kind::unfinished && holds_new_bytes(r.path) && !is_earlier(at, r.path)) {
        ++count;
      }
    }
    return count;
  }

  auto after_kill() const {
    return [*this](const Layout& at, const HelperRun& run, const std::string& when) {
      if (state->back[&at] == Back::after_the_kill) {
        const fs::path away = at.user() / "Away later" / file_name();
        const fs::path name = folder(at) / file_name();
        const state_file::NoReplace moved = state_file::rename_no_replace(away, name);
        // A disk that gives names only by replacing: the name is free.
        if (!moved.ok && !moved.exists && !fs::exists(fs::symlink_status(name))) fs::rename(away, name);
      }
      const std::string said = when + " (" + word_of(state->back[&at]) + ")";
      expect_scenario_after_kill(at, run, said);
      check(at, said, false);
      const std::size_t owed = outputs_with_a_name(at, true);
      EXPECT_GE(owed, state->owed[&at]) << said << ": an output owed a name was lost";
      state->owed[&at] = std::max(state->owed[&at], owed);
    };
  }
  auto after_start() const {
    return [*this](const Layout& at, const HelperRun& run, const std::string& when) {
      const std::string said = when + " (" + word_of(state->back[&at]) + ")";
      expect_scenario_after_start(s, at, run, said);
      check(at, said, true);
      // Every output that had a name or was on its recorded way to one is
      // whole at a name, and recorded there.
      EXPECT_GE(outputs_with_a_name(at, false), state->owed[&at]) << said << ": an output owed a name has none";
    };
  }
};

// --- Kills at random moments ---------------------------------------------------

// Has the helper killed at random moments of its work until `kKills` kills
// landed in it; after each, checks what it left, starts again and checks the
// end. Every other run has the user folder on another file system when
// `elsewhere`. Prints how many kills came after each point.
//
// A long work can be shared out among `parts` tests: the one given `part`
// lands its share of the kills in that part of the stretches, in their order
// (the parts together make the same spread as one test would, and each
// stays short on a loaded machine).
//
// The moments spread over the work's fault points: each kill picks one of
// the stretches between them (from the start to the first point, from each
// point to the next, from the last to the end) with equal chances, and a
// random instant within it, as long as the stretch took in the last
// uninterrupted runs. Uniform over the whole time, nearly every kill would
// land in the longest stretch (reading and listing, before the first write)
// and the short stretches where files move would seldom be hit; the kill
// still comes at an arbitrary instant, wherever the work then is. Each run
// that ends before its moment measures the stretches again, so the moments
// follow the work's pace on a machine whose load changes.
template <class Prepare, class AfterKill, class AfterStart>
void kill_at_random(Scenario s, bool elsewhere, Prepare prepare, AfterKill after_kill, AfterStart after_start,
                    int part = 0, int parts = 1) {
  const int wanted = (kKills + parts - 1) / parts;
  // By layout (the user folder on another file system or not): the points in
  // order, and the timelines of the uninterrupted runs.
  struct Work {
    std::vector<std::string> points;
    std::vector<std::vector<double>> timelines;
    // The median length of stretch k over the last three runs, in µs.
    double stretch_us(std::size_t k) const {
      std::vector<double> lengths;
      for (auto it = timelines.size() > 3 ? timelines.end() - 3 : timelines.begin(); it != timelines.end(); ++it) {
        lengths.push_back((*it)[k] - (k == 0 ? 0.0 : (*it)[k - 1]));
      }
      std::sort(lengths.begin(), lengths.end());
      return lengths[lengths.size() / 2];
    }
  };
  std::map<bool, Work> works;
  const auto learn = [&](bool apart, const HelperRun& run) {
    Work& w = works[apart];
    if (w.timelines.empty()) w.points = run.points();
    if (run.points() == w.points && run.timeline().size() == w.points.size() + 1) w.timelines.push_back(run.timeline());
  };
  for (bool apart : {false, true}) {
    if (apart && !(elsewhere && test::shm_apart())) continue;
    for (int i = 0; i < 3; ++i) {
      Layout at(apart);
      prepare(at);
      HelperRun run = run_helper(s, "run", at, 0);
      ASSERT_TRUE(run.exit.success() && run.done()) << run.exit.code;
      learn(apart, run);
    }
    ASSERT_FALSE(works[apart].timelines.empty());
  }
  std::mt19937 random(std::random_device{}());
  int kills = 0;
  int runs = 0;
  // By layout: kills by the point their stretch starts at, and by the last
  // point they reached.
  std::map<bool, std::map<std::string, int>> aimed, landed;
  const auto point_name = [](const std::vector<std::string>& points, std::size_t k) {
    return k == 0 ? std::string("(the start)") : std::to_string(k) + " " + points[k - 1];
  };
  // Nearly every run is killed (its moment falls within its work); a run
  // that ends first just does not count. A timer that never fires fails the
  // test after three times the runs, however slow this machine is.
  while (kills < wanted && runs < 3 * wanted && !::testing::Test::HasFailure()) {
    const bool apart = elsewhere && runs % 2 == 1 && test::shm_apart();
    Layout at(apart);
    prepare(at);
    ++runs;
    const Work& work = works[apart];
    // Stretches [first, last] of the work's points.size() + 1 fall to this part.
    const std::size_t stretches = work.points.size() + 1;
    const std::size_t first = stretches * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
    const std::size_t last =
        std::max(first, stretches * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts)) - 1;
    std::uniform_int_distribution<std::size_t> stretch(first, std::max(first, last));
    const std::size_t k = stretch(random);
    std::uniform_int_distribution<long> delay_us(0, std::max<long>(1, static_cast<long>(work.stretch_us(k))));
    HelperRun run = run_helper(s, "run", at, 0, std::chrono::microseconds(delay_us(random)), k);
    const std::string when = "run " + std::to_string(runs) + (run.killed() ? " killed" : " ended");
    if (run.killed()) {
      ++kills;
      ++aimed[apart][point_name(work.points, k)];
      const std::vector<std::string> reached = run.points();
      ++landed[apart][point_name(reached, reached.size())];
    } else {
      ASSERT_TRUE(run.exit.success() && run.done()) << when << " with " << run.exit.code;
      learn(apart, run);
    }
    after_kill(at, run, when);
    HelperRun start = run_helper(s, "start", at, 0);
    ASSERT_TRUE(start.exit.success() && start.done()) << when << ": the start ended with " << start.exit.code;
    after_start(at, run, when + ", then started");
  }
  EXPECT_GE(kills, wanted) << "only " << kills << " of " << runs << " runs were killed while they worked";
  for (const auto& [apart, work] : works) {
    std::printf("%s%s: %d kills in %d runs; %zu points, work %.2f ms uninterrupted at the end; "
                "kills aimed after / landed after each point:\n",
                word_of(s), apart ? " (the user folder on another file system)" : "", kills, runs, work.points.size(),
                work.timelines.back().back() / 1000);
    std::map<std::string, int>& to = aimed[apart];
    std::map<std::string, int>& in = landed[apart];
    std::set<std::string> names;
    for (const auto& [point, count] : to) names.insert(point);
    for (const auto& [point, count] : in) names.insert(point);
    std::vector<std::string> ordered(names.begin(), names.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const std::string& a, const std::string& b) { return std::atoi(a.c_str()) < std::atoi(b.c_str()); });
    for (const std::string& point : ordered) {
      std::printf("  %3d %3d  %s\n", to.count(point) ? to[point] : 0, in.count(point) ? in[point] : 0, point.c_str());
    }
    std::printf("%s%s: kills landed in %zu of %zu stretches; %d before the first point\n", word_of(s),
                apart ? " (the user folder on another file system)" : "", in.size(), work.points.size() + 1,
                in.count("(the start)") ? in["(the start)"] : 0);
  }
}

// --- Kills at each fault point ---------------------------------------------------

// A start of another kind between the kill and the last start: `mode` (a
// start that cannot copy), with `before` done to the layout before it and
// `after` after it. With `first_kept_finish` (or `last_finish`), only the
// points of the work's first finish of a kept output (or of its last finish)
// are aimed at: from the write that records its new name to the write that
// records the move.
struct Between {
  std::string mode = "start";
  std::function<void(Layout&)> before = [](Layout&) {};
  std::function<void(Layout&)> after = [](Layout&) {};
  bool first_kept_finish = false;
  bool last_finish = false;
};

// The points [first, last] (counted from 1) of the first finish among
// `points` (or the last): from the write before "finishing: recorded, before
// the file moves" to the write after "finishing: moved, before the move is
// recorded".
std::pair<std::size_t, std::size_t> first_finish(const std::vector<std::string>& points, bool last = false) {
  const std::string start = "finishing: recorded, before the file moves";
  auto recorded = std::find(points.begin(), points.end(), start);
  if (last) recorded = std::find(points.rbegin(), points.rend(), start).base() - 1;
  const auto moved = std::find(recorded, points.end(), "finishing: moved, before the move is recorded");
  const auto written = std::find(moved, points.end(), "index: after a write");
  const auto before = std::find(std::make_reverse_iterator(recorded), points.rend(), "index: before a write");
  const std::size_t first = before == points.rend() ? 1 : static_cast<std::size_t>(points.rend() - before);
  return {first, static_cast<std::size_t>(written - points.begin()) + (written == points.end() ? 0 : 1)};
}

// Runs the work once to learn its points, then for each point n: a run killed
// there, a start killed at its own n-th point (when it has one), the start
// `between` when given, a start to the end, with the checks after each.
template <class Prepare, class AfterKill, class AfterStart>
void kill_at_each_point(Scenario s, bool elsewhere, const std::set<std::string>& expected, Prepare prepare,
                        AfterKill after_kill, AfterStart after_start, std::optional<Between> between = std::nullopt) {
  std::vector<std::string> points;
  {
    Layout at(elsewhere);
    prepare(at);
    HelperRun run = run_helper(s, "run", at, 0);
    ASSERT_TRUE(run.exit.success() && run.done());
    points = run.points();
  }
  for (const std::string& point : expected) {
    EXPECT_TRUE(std::find(points.begin(), points.end(), point) != points.end()) << "never reached: " << point;
  }
  std::pair<std::size_t, std::size_t> aimed{1, points.size()};
  if (between && (between->first_kept_finish || between->last_finish)) {
    aimed = first_finish(points, between->last_finish);
  }
  for (std::size_t n = aimed.first; n <= aimed.second && !::testing::Test::HasFailure(); ++n) {
    Layout at(elsewhere);
    prepare(at);
    const std::string when = "killed at point " + std::to_string(n) + " (" + points[n - 1] + ")";
    HelperRun run = run_helper(s, "run", at, static_cast<long>(n));
    ASSERT_TRUE(run.killed()) << when;
    ASSERT_FALSE(run.points().empty());
    EXPECT_EQ(run.points().back(), points[n - 1]) << when;
    after_kill(at, run, when);
    HelperRun again = run_helper(s, "start", at, static_cast<long>(n));
    if (again.killed()) after_kill(at, run, when + ", and the start killed at its own");
    if (between) {
      between->before(at);
      HelperRun other = run_helper(s, between->mode.c_str(), at, 0);
      between->after(at);
      ASSERT_TRUE(other.exit.success() && other.done()) << when << ": " << between->mode << " ended with "
                                                        << other.exit.code;
      after_kill(at, run, when + ", then " + between->mode);
    }
    HelperRun start = run_helper(s, "start", at, 0);
    ASSERT_TRUE(start.exit.success() && start.done()) << when;
    after_start(at, run, when + ", then started");
  }
}

// --- The scenarios ------------------------------------------------------------------

const std::set<std::string> kIndexPoints = {"index: before a write", "state file: before its rename",
                                            "index: after a write"};

std::set<std::string> with_index_points(std::set<std::string> points) {
  points.insert(kIndexPoints.begin(), kIndexPoints.end());
  return points;
}

// The older layout of `jobs` folders; the checks compare the end with an
// uninterrupted start's.
struct Migration {
  explicit Migration(int jobs) : jobs(jobs), settled(uninterrupted_migration(jobs)) {}
  int jobs;
  Settled settled;
  std::map<const Layout*, std::unique_ptr<OlderLayout>> layouts;

  auto prepare() {
    return [this](const Layout& at) { layouts[&at] = std::make_unique<OlderLayout>(at, jobs); };
  }
  auto after_kill() {
    return [this](const Layout& at, const HelperRun&, const std::string& when) {
      expect_migration_after_kill(at, *layouts[&at], when);
    };
  }
  auto after_start() {
    return [this](const Layout& at, const HelperRun& run, const std::string& when) {
      EXPECT_FALSE(fs::exists(at.data() / "prepared")) << when;
      EXPECT_EQ(relative_files(at), settled.files) << when;
      EXPECT_EQ(described_index(at), settled.records) << when;
      expect_scenario_after_start(Scenario::migrate, at, run, when);
      layouts.erase(&at);
    };
  }
};

// The carry-over of 100 folders has some 200 fault points: its kills are
// shared out among four tests, a quarter of the stretches each.
class CarryOverKilledAtRandom : public ::testing::TestWithParam<int> {};

TEST_P(CarryOverKilledAtRandom, CarryingOverTheOlderFolders) {
  Migration m(100);
  EXPECT_EQ(m.settled.files.size(), 200u);  // the ".partial" files went with housekeeping
  kill_at_random(Scenario::migrate, false, m.prepare(), m.after_kill(), m.after_start(), GetParam(), 4);
}

INSTANTIATE_TEST_SUITE_P(KilledAtRandom, CarryOverKilledAtRandom, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "quarter_" + std::to_string(info.param + 1) + "_of_the_work";
                         });

void nothing_to_prepare(const Layout&) {}

auto after_start_of(Scenario s) {
  return [s](const Layout& at, const HelperRun& run, const std::string& when) {
    expect_scenario_after_start(s, at, run, when);
  };
}

TEST(KilledAtRandom, PlacingAndFinishingOutputs) {
  kill_at_random(Scenario::outputs, false, nothing_to_prepare, expect_scenario_after_kill,
                 after_start_of(Scenario::outputs));
}

TEST(KilledAtRandom, FinishingDownloads) {
  kill_at_random(Scenario::download, false, nothing_to_prepare, expect_scenario_after_kill,
                 after_start_of(Scenario::download));
}

// Every other run with the user folder on another file system, where it can be.
TEST(KilledAtRandom, MovingKeptOutputsToTheUserFolder) {
  kill_at_random(Scenario::keep, true, nothing_to_prepare, expect_scenario_after_kill, after_start_of(Scenario::keep));
}

TEST(KilledAtEachPoint, CarryingOverTheOlderFolders) {
  Migration m(6);
  kill_at_each_point(Scenario::migrate, false,
                     with_index_points({"carry-over: before a folder moves", "carry-over: after a folder moved",
                                        "carry-over: before the older index goes"}),
                     m.prepare(), m.after_kill(), m.after_start());
}

TEST(KilledAtEachPoint, PlacingAndFinishingOutputs) {
  kill_at_each_point(Scenario::outputs, false,
                     with_index_points({"placing: recorded, before the file is made", "placing: made",
                                        "made file: before its rename", "made file: after its rename",
                                        "finishing: recorded, before the file moves",
                                        "finishing: moved, before the move is recorded"}),
                     nothing_to_prepare, expect_scenario_after_kill, after_start_of(Scenario::outputs));
}

TEST(KilledAtEachPoint, FinishingDownloads) {
  kill_at_each_point(Scenario::download, false,
                     with_index_points({"placing: recorded, before the file is made", "placing: made",
                                        "finishing: recorded, before the file moves",
                                        "finishing: moved, before the move is recorded"}),
                     nothing_to_prepare, expect_scenario_after_kill, after_start_of(Scenario::download));
}

TEST(KilledAtEachPoint, MovingKeptOutputsToTheUserFolder) {
  const auto after_start = after_start_of(Scenario::keep);
  const std::set<std::string> points = with_index_points(
      {"placing: recorded, before the file is made", "placing: made", "finishing: recorded, before the file moves",
       "finishing: moved, before the move is recorded"});
  kill_at_each_point(Scenario::keep, false, points, nothing_to_prepare, expect_scenario_after_kill, after_start);
  if (!test::shm_apart()) GTEST_SKIP() << "/dev/shm is not a file system of its own here: no copy across";
  std::set<std::string> across = points;
  across.insert({"copying: made, before its bytes", "finishing: copied, before the working file goes"});
  kill_at_each_point(Scenario::keep, true, across, nothing_to_prepare, expect_scenario_after_kill, after_start);
}

// The earlier file back, or gone for good; kept outputs also across file
// systems.
// One test for each move back, so that each stays short on a loaded machine.
class ComesBack : public ::testing::TestWithParam<Back> {};

TEST_P(ComesBack, GivingTheNameOfAFileThatComesBackToANewOutput) {
  const std::set<std::string> points = with_index_points(
      {"placing: recorded, before the file is made", "placing: made", "finishing: recorded, before the file moves",
       "finishing: moved, before the move is recorded"});
  std::set<std::string> across = points;
  across.insert({"copying: made, before its bytes", "finishing: copied, before the working file goes"});
  const Earlier earlier{Scenario::keep_back, GetParam()};
  kill_at_each_point(Scenario::keep_back, false, points, earlier, earlier.after_kill(), earlier.after_start());
  if (test::shm_apart()) {
    kill_at_each_point(Scenario::keep_back, true, across, earlier, earlier.after_kill(), earlier.after_start());
  }
}

INSTANTIATE_TEST_SUITE_P(KilledAtEachPoint, ComesBack, ::testing::Values(Back::at_the_point, Back::never),
                         [](const ::testing::TestParamInfo<Back>& info) {
                           std::string name = word_of(info.param);
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST(KilledAtEachPoint, GivingTheNameOfAFileThatComesBackToADownload) {
  for (Back back : {Back::at_the_point, Back::never}) {
    SCOPED_TRACE(word_of(back));
    const Earlier earlier{Scenario::download_back, back};
    kill_at_each_point(Scenario::download_back, false,
                       with_index_points({"placing: recorded, before the file is made", "placing: made",
                                          "finishing: recorded, before the file moves",
                                          "finishing: moved, before the move is recorded"}),
                       earlier, earlier.after_kill(), earlier.after_start());
  }
}

TEST(KilledAtRandom, GivingTheNameOfAFileThatComesBackToANewOutput) {
  const Earlier earlier{Scenario::keep_back, Back::at_the_point};
  kill_at_random(Scenario::keep_back, true, earlier, earlier.after_kill(), earlier.after_start());
}

TEST(KilledAtRandom, GivingTheNameOfAFileThatComesBackToADownload) {
  const Earlier earlier{Scenario::download_back, Back::at_the_point};
  kill_at_random(Scenario::download_back, false, earlier, earlier.after_kill(), earlier.after_start());
}

// The earlier file like the new output (as large, its bytes other only in a
// comment or all the same, or the first of its bytes), empty, or with a
// second name elsewhere, its name given to the new output across two file
// systems (where the copy and its working file stand side by side), and the
// file moved back never, before the work, at the point or after the kill.
// A start knows the program's own file at the name by the identity its
// record names, never by bytes or size: the new bytes never carry the
// earlier record, the earlier file keeps its bytes and its record, and every
// output owed a name is whole at one and recorded.
const Back kEveryBack[] = {Back::never, Back::before_the_work, Back::at_the_point, Back::after_the_kill};

const std::set<std::string> kAcrossPoints = with_index_points(
    {"placing: recorded, before the file is made", "placing: made", "finishing: recorded, before the file moves",
     "copying: made, before its bytes", "copying: whole, before it has its name",
     "finishing: copied, before the working file goes", "finishing: moved, before the move is recorded"});

std::string test_name(Alike alike, Back back) {
  std::string name = std::string(word_of(alike)) + " " + word_of(back);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// One test for each likeness and move back, so that each stays short on a
// loaded machine.
class EarlierAlike : public ::testing::TestWithParam<std::tuple<Alike, Back>> {};

TEST_P(EarlierAlike, GivingItsNameToANewOutputAcrossFileSystems) {
  if (!test::shm_apart()) GTEST_SKIP() << "/dev/shm is not a file system of its own here: no copy across";
  const auto [alike, back] = GetParam();
  const Earlier earlier{Scenario::keep_back, back, alike};
  kill_at_each_point(Scenario::keep_back, true, kAcrossPoints, earlier, earlier.after_kill(), earlier.after_start());
}

const auto kAlikeName = [](const ::testing::TestParamInfo<std::tuple<Alike, Back>>& info) {
  return test_name(std::get<0>(info.param), std::get<1>(info.param));
};

INSTANTIATE_TEST_SUITE_P(KilledAtEachPoint, EarlierAlike,
                         ::testing::Combine(::testing::Values(Alike::same_size, Alike::same_bytes),
                                            ::testing::ValuesIn(kEveryBack)),
                         kAlikeName);

// The states: the file that comes back before the next start is the
// first bytes of the new output, an empty file, or one with a second name.
INSTANTIATE_TEST_SUITE_P(KilledAtEachPointWhileItMoves, EarlierAlike,
                         ::testing::Values(std::tuple(Alike::prefix, Back::after_the_kill),
                                           std::tuple(Alike::empty, Back::after_the_kill),
                                           std::tuple(Alike::hard_link, Back::after_the_kill)),
                         kAlikeName);

// The same where the file systems have no unnamed files: new files are made
// at their names, and copies at temporary names of the program's own.
class EarlierAlikeNamed : public ::testing::TestWithParam<std::tuple<Alike, Back>> {};

TEST_P(EarlierAlikeNamed, GivingItsNameToANewOutputAcrossFileSystemsWithoutUnnamedFiles) {
  if (!test::shm_apart()) GTEST_SKIP() << "/dev/shm is not a file system of its own here: no copy across";
  NamedCopies named;
  const auto [alike, back] = GetParam();
  const Earlier earlier{Scenario::keep_back, back, alike};
  kill_at_each_point(Scenario::keep_back, true, kAcrossPoints, earlier, earlier.after_kill(), earlier.after_start());
}

INSTANTIATE_TEST_SUITE_P(KilledAtEachPoint, EarlierAlikeNamed,
                         ::testing::Values(std::tuple(Alike::prefix, Back::at_the_point),
                                           std::tuple(Alike::same_bytes, Back::after_the_kill)),
                         kAlikeName);

// Half the kills with the user folder on another file system, half on one;
// the layouts take the moves back (and the likenesses) in turn.
void kill_at_random_beside(std::vector<Alike> alikes) {
  const Earlier earlier{
      Scenario::keep_back, Back::never, alikes.front(), {std::begin(kEveryBack), std::end(kEveryBack)}, alikes};
  kill_at_random(Scenario::keep_back, true, earlier, earlier.after_kill(), earlier.after_start());
}

TEST(KilledAtRandom, GivingTheNameOfAFileOfTheNewOutputsSizeToANewOutput) { kill_at_random_beside({Alike::same_size}); }

TEST(KilledAtRandom, GivingTheNameOfAFileOfTheNewOutputsBytesToANewOutput) {
  kill_at_random_beside({Alike::same_bytes});
}

TEST(KilledAtRandom, GivingTheNameOfAFileOfTheNewOutputsFirstBytesAnEmptyFileOrOneWithASecondNameToANewOutput) {
  kill_at_random_beside({Alike::prefix, Alike::empty, Alike::hard_link});
}

// A move across file systems stopped at each point, then a start that
// cannot copy (a full disk, or the working file unreadable), then a normal
// start. The first start keeps the move and loses nothing; housekeeping
// leaves the working file alone; the next start gives every output owed a
// name one, whole, and records it there. The layouts take turns with the
// earlier file (the first bytes of the new output) never back and back
// after the kill; a full disk where copies are made at temporary names (one
// that cannot be written whole goes), the file unreadable where they are
// unnamed.
class AStartThatCannotCopy : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(AStartThatCannotCopy, LeavesTheMoveToTheNext) {
  if (!test::shm_apart()) GTEST_SKIP() << "/dev/shm is not a file system of its own here: no copy across";
  const auto [mode, named] = GetParam();
  std::optional<NamedCopies> without_unnamed;
  if (named) without_unnamed.emplace();
  const Earlier earlier{Scenario::keep_back, Back::never, Alike::prefix, {Back::never, Back::after_the_kill}};
  // The moves that the start which could not copy left for the next.
  int left = 0;
  const auto after_kill = [&, checks = earlier.after_kill()](const Layout& at, const HelperRun& run,
                                                             const std::string& when) {
    checks(at, run, when);
    if (!when.ends_with(mode)) return;
    for (const Record& r : index_of(at)) left += r.moving_to ? 1 : 0;
  };
  kill_at_each_point(Scenario::keep_back, true, kAcrossPoints, earlier, after_kill, earlier.after_start(),
                     Between{mode});
  EXPECT_GT(left, 0) << "no start was kept from copying";
}

INSTANTIATE_TEST_SUITE_P(KilledAtEachPoint, AStartThatCannotCopy,
                         ::testing::Values(std::tuple("start-full", true), std::tuple("start-unreadable", false)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, bool>>& info) {
                           std::string name = std::get<0>(info.param) +
                                              (std::get<1>(info.param) ? " without unnamed files" : "");
                           std::replace(name.begin(), name.end(), '-', '_');
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// --- On disks of the test's own -------------------------------------------------

// Mounts of this test's own, and a helper server that sees them; the reason
// where it cannot mount.
std::string mounts_of_its_own() {
  std::string why;
  if (!test::own_mounts(&why)) return why;
  restart_helper_server();
  return "";
}

// Why a layout on the disks an OnDisks asks for cannot be had here (no
// mounts of this test's own, or no such disk); empty when it can.
std::string no_disk() {
  if (auto why = mounts_of_its_own(); !why.empty()) return "no disk can be mounted here: " + why;
  Layout probe(true);
  if (!probe.disk) return "no disk was asked for";
  return probe.disk->ok() ? "" : probe.disk->why();
}

// A move across file systems stopped at each point of the first kept
// output's finish, then a start with the user folder's disk away
// (unplugged), then one with it back. The start
// without the disk keeps every move for the next, and housekeeping leaves
// the working files alone; the one with it gives every output owed a name
// one, whole, and records it there; no copy is left hidden at a temporary
// name, and the earlier file the user had (the new output's first bytes,
// never back or back after the kill) keeps its bytes and its record. With
// and without unnamed files; one test for each, and for each move back, so
// that each stays short on a loaded machine.
class UserFolderAway : public ::testing::TestWithParam<std::tuple<bool, Back>> {};

TEST_P(UserFolderAway, AStartWithoutTheUserFoldersDiskLeavesTheMoveToTheNext) {
  OnDisks disks({test::TestDisk::Kind::removable});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no removable disk: " << why;
  const auto [named, back] = GetParam();
  std::optional<NamedCopies> without_unnamed;
  if (named) without_unnamed.emplace();
  const Earlier earlier{Scenario::keep_back, back, Alike::prefix};
  int left = 0;  // moves the start without the disk left for the next
  const Between away{"start",
                     [](Layout& at) { ASSERT_TRUE(at.disk->away()) << at.disk->why(); },
                     [&](Layout& at) {
                       for (const Record& r : index_of(at)) left += r.moving_to ? 1 : 0;
                       ASSERT_TRUE(at.disk->back()) << at.disk->why();
                     },
                     true};
  kill_at_each_point(Scenario::keep_back, true, kAcrossPoints, earlier, earlier.after_kill(), earlier.after_start(),
                     away);
  EXPECT_GT(left, 0) << "no start was kept from the move's folder";
}

INSTANTIATE_TEST_SUITE_P(KilledAtEachPoint, UserFolderAway,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Back::never, Back::after_the_kill)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Back>>& info) {
                           std::string name = std::string(std::get<0>(info.param) ? "without_unnamed_files_"
                                                                                  : "with_unnamed_files_") +
                                              word_of(std::get<1>(info.param));
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Where the file system keeps no birth time, an inode number freed by a
// removed file goes to the next file made. The work is killed once its
// first kept output has its name and before that is recorded, where a stale
// record of an earlier, uploaded file names that name too (the earlier file
// itself is away, as large as the new output). Then the user either leaves
// the output there, or removes it and copies the earlier file back to its
// name, where the copy gets the removed output's inode number. A start
// records the output that is there as the new one; the earlier file's copy
// keeps its upload mark and media id and is never taken for the output.
// On an ext2 image with 128-byte inodes (generation numbers, no birth
// times) and through a FUSE folder (neither), across file systems and within
// one.
// An earlier, uploaded file of `bytes` that the user moved out to "Away":
// its stale record still names "Prepared/Clip 0 (prepared).mp4", the name
// the work's first kept output is given.
struct EarlierAway {
  std::string bytes;

  Record stale(const Layout& at) const {
    Record r = new_record(real(at.user() / "Prepared") / "Clip 0 (prepared).mp4", Kind::prepared, "old");
    r.created_ms = started_ms();
    r.place = Place::user;
    r.source_sha256 = std::string(64, 'e');
    r.uploaded = true;
    r.uploaded_ms = started_ms() - 1000;
    r.media_id = "media-old";
    r.size_bytes = bytes.size();
    return r;
  }
  void operator()(const Layout& at) const {
    fs::create_directories(at.user() / "Prepared");
    fs::create_directories(at.user() / "Away");
    test::write_file(at.user() / "Away" / "Clip 0 (prepared).mp4", bytes);
    Outputs outputs(at.user(), at.data());
    auto lock = outputs.lock();
    ASSERT_TRUE(write_index(outputs, {stale(at)}).ok());
  }
};

class WithoutBirthTimes : public ::testing::TestWithParam<std::tuple<test::TestDisk::Kind, bool>> {};

TEST_P(WithoutBirthTimes, AFileAtTheNameOfARemovedOutputIsNotTakenForItByItsInodeNumber) {
  const auto [kind, data_too] = GetParam();
  OnDisks disks({kind, data_too});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no such disk: " << why;
  {
    Layout probe(true);
    test::write_file(probe.disk->at() / "probe", "x");
    if (test::keeps_birth_times(probe.disk->at() / "probe")) GTEST_SKIP() << "this file system keeps birth times here";
  }
  const std::string earlier_bytes = bytes_of(Alike::same_size);
  ASSERT_EQ(earlier_bytes.size(), kNewBytes.size());
  const EarlierAway prepare{earlier_bytes};
  std::size_t kill_at = 0;
  {
    Layout at(true);
    prepare(at);
    HelperRun run = run_helper(Scenario::keep, "run", at, 0);
    ASSERT_TRUE(run.exit.success() && run.done());
    const std::vector<std::string> points = run.points();
    const auto it = std::find(points.begin(), points.end(), "finishing: moved, before the move is recorded");
    ASSERT_NE(it, points.end());
    kill_at = static_cast<std::size_t>(it - points.begin()) + 1;
  }
  for (const bool copied_back : {false, true}) {
    SCOPED_TRACE(copied_back ? "the output removed and the earlier file copied to its name" : "the output left there");
    Layout at(true);
    prepare(at);
    HelperRun run = run_helper(Scenario::keep, "run", at, static_cast<long>(kill_at));
    ASSERT_TRUE(run.killed());
    const fs::path name = real(at.user() / "Prepared") / "Clip 0 (prepared).mp4";
    ASSERT_TRUE(holds_new_bytes(name));
    if (copied_back) {
      struct stat output {}, copy {};
      ASSERT_EQ(::stat(name.c_str(), &output), 0);
      ASSERT_TRUE(fs::remove(name));
      test::write_file(name, earlier_bytes);
      ASSERT_EQ(::stat(name.c_str(), &copy), 0);
      ASSERT_EQ(copy.st_ino, output.st_ino) << "the file system gave the copy another inode number";
    }
    HelperRun start = run_helper(Scenario::keep, "start", at, 0);
    ASSERT_TRUE(start.exit.success() && start.done());

    const std::vector<Record> records = index_of(at);
    const Record* at_name = nullptr;
    for (const Record& r : records) {
      if (prepare::same_path(r.path, name)) {
        EXPECT_EQ(at_name, nullptr) << "two records name " << name;
        at_name = &r;
      }
      EXPECT_FALSE(r.moving_to) << r.path;
    }
    ASSERT_TRUE(at_name);
    if (copied_back) {
      EXPECT_EQ(test::read_file(name), earlier_bytes);
      EXPECT_EQ(*at_name, prepare.stale(at)) << "the earlier file's copy lost its record";
    } else {
      EXPECT_TRUE(holds_new_bytes(name));
      EXPECT_EQ(at_name->kind, Kind::prepared);
      EXPECT_EQ(at_name->place, Place::user);
      EXPECT_FALSE(at_name->uploaded);
      EXPECT_FALSE(at_name->media_id);
    }
    EXPECT_EQ(test::read_file(at.user() / "Away" / "Clip 0 (prepared).mp4"), earlier_bytes);
    expect_listed(at, records, made_files(at), "after the start");
  }
}

INSTANTIATE_TEST_SUITE_P(
    KilledAtTheName, WithoutBirthTimes,
    ::testing::Combine(::testing::Values(test::TestDisk::Kind::ext2, test::TestDisk::Kind::fuse), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<test::TestDisk::Kind, bool>>& info) {
      return std::string(std::get<0>(info.param) == test::TestDisk::Kind::ext2 ? "ext2" : "fuse") +
             (std::get<1>(info.param) ? "_within_one_file_system" : "_across_file_systems");
    });


// --- On the disks people carry ------------------------------------------------------

// Looks every file on the disk up again, the last found first, so that a
// disk that numbers its files as they are looked up gives them other numbers
// than it gave before.
void look_up_in_reverse(const fs::path& top) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path());
  }
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    struct stat st {};
    (void)::lstat(it->c_str(), &st);
  }
}

// The points of a kept output's finish onto such a disk: across file
// systems (where the name is tried before the copy), or within the disk;
// where the disk gives names only by replacing (exFAT, FAT), the claim of
// the name.
std::set<std::string> users_disk_points(test::TestDisk::Kind kind, bool data_too) {
  std::set<std::string> points =
      with_index_points({"placing: recorded, before the file is made", "placing: made",
                         "finishing: recorded, before the file moves", "finishing: moved, before the move is recorded"});
  if (!data_too) {
    points.insert({"copying: made, before its bytes", "copying: whole, before it has its name",
                   "finishing: copied, before the working file goes"});
  }
  if (kind != test::TestDisk::Kind::ntfs) points.insert("naming: claimed, before the file takes it");
  if (!data_too) points.insert("naming: tried, before the trial goes");
  return points;
}

// A kept output finished onto an exFAT, FAT or NTFS disk through Debian's
// FUSE drivers: with nothing stopped, each output is whole at its name and
// recorded there. Then the work killed at each point of the first kept
// output's finish, and a start with the disk unmounted (where the data root
// lies elsewhere), then starts with it mounted again and every file on it
// looked up anew, the last first (numbers other than before). Every output
// owed a name ends whole at exactly one recorded name, no temporary copy or
// empty claim is left, and the earlier file the user had (away, or back at
// its name after the kill) keeps its bytes and its record. Across file
// systems, and within an exFAT disk (the data root on it too: the working
// file itself takes the name it claimed).
class UsersDisk : public ::testing::TestWithParam<std::tuple<test::TestDisk::Kind, bool>> {};

TEST_P(UsersDisk, AKeptOutputIsFinishedOntoItAndAStopAtEachPointOfThatFinishLosesNothing) {
  const auto [kind, data_too] = GetParam();
  OnDisks disks({kind, data_too});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no " << test::word_of(kind) << " disk: " << why;
  Earlier earlier{Scenario::keep_back, Back::never, Alike::other_size, {Back::never, Back::after_the_kill}};
  earlier.known_by_bytes = true;
  {
    SCOPED_TRACE("nothing stopped");
    Layout at(true);
    earlier(at);
    HelperRun run = run_helper(Scenario::keep_back, "run", at, 0);
    ASSERT_TRUE(run.exit.success() && run.done()) << run.exit.code;
    int kept = 0;
    for (const Record& r : index_of(at)) {
      if (r.media_id == earlier.record(at).media_id) continue;
      EXPECT_FALSE(r.moving_to) << r.path;
      if (r.kind != Kind::prepared || r.place != Place::user) continue;
      EXPECT_TRUE(holds_new_bytes(r.path)) << r.path;
      EXPECT_TRUE(path_within(r.path, real(at.user()) / "Prepared")) << r.path;
      ++kept;
    }
    EXPECT_EQ(kept, 2);
    HelperRun start = run_helper(Scenario::keep_back, "start", at, 0);
    ASSERT_TRUE(start.exit.success() && start.done());
    earlier.after_start()(at, run, "nothing stopped, then started");
  }
  // Without the data root on it, a start is made while the disk is away;
  // with it, the disk is only unmounted and mounted again before the start.
  int left = 0;  // moves the start without the disk left for the next
  const auto back = [&left](Layout& at) {
    if (!at.data_too) {
      for (const Record& r : index_of(at)) left += r.moving_to ? 1 : 0;
    } else {
      ASSERT_TRUE(at.disk->away()) << at.disk->why();
    }
    ASSERT_TRUE(at.disk->back()) << at.disk->why();
    look_up_in_reverse(at.disk->at());
  };
  const Between between = data_too ? Between{"start", back, [](Layout&) {}, true}
                                   : Between{"start", [](Layout& at) { ASSERT_TRUE(at.disk->away()) << at.disk->why(); },
                                             back, true};
  kill_at_each_point(Scenario::keep_back, true, users_disk_points(kind, data_too), earlier, earlier.after_kill(),
                     earlier.after_start(), between);
  if (!data_too) {
    EXPECT_GT(left, 0) << "no start was kept from the disk";
  }
}

INSTANTIATE_TEST_SUITE_P(
    KilledAtEachPoint, UsersDisk,
    ::testing::Values(std::tuple(test::TestDisk::Kind::exfat, false), std::tuple(test::TestDisk::Kind::fat, false),
                      std::tuple(test::TestDisk::Kind::ntfs, false), std::tuple(test::TestDisk::Kind::exfat, true)),
    [](const ::testing::TestParamInfo<std::tuple<test::TestDisk::Kind, bool>>& info) {
      return std::string(test::word_of(std::get<0>(info.param))) +
             (std::get<1>(info.param) ? "_within_it" : "_across_file_systems");
    });

// The point's number (counted from 1) of the first arrival at `point` in an
// uninterrupted run of the scenario.
std::size_t first_point(Scenario s, const std::function<void(const Layout&)>& prepare, const std::string& point) {
  Layout at(true);
  prepare(at);
  HelperRun run = run_helper(s, "run", at, 0);
  EXPECT_TRUE(run.exit.success() && run.done());
  const std::vector<std::string> points = run.points();
  const auto it = std::find(points.begin(), points.end(), point);
  EXPECT_NE(it, points.end()) << "never reached: " << point;
  return static_cast<std::size_t>(it - points.begin()) + 1;
}

// On an exFAT disk, which numbers its files anew at each mount and keeps no
// birth times: the work is killed once its first kept output has its name
// and its working file went, before that is recorded, beside the stale
// record of an earlier, uploaded file of another size at that name. The disk
// is unmounted and mounted again before the start.
//   - The output left there, every file looked up in reverse (its number
//     another now): recorded as the new output; the stale record goes.
//   - The output replaced by a file of its size with other bytes, looked up
//     so that it gets the number recorded for the output: not taken for it;
//     the stale record keeps the name.
//   - Killed instead once the copy was whole at its temporary name, and the
//     working file lost: the copy is given the name and recorded there.
TEST(KilledAtTheName, OnADiskThatNumbersItsFilesAnewTheOutputIsKnownByItsSizeAndDigest) {
  OnDisks disks({test::TestDisk::Kind::exfat});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no exFAT disk: " << why;
  NamedCopies named;  // as this disk has no unnamed files anyway
  const std::string other_bytes(kNewBytes.size(), 'o');
  const EarlierAway prepare{"an earlier file"};
  const std::size_t at_name = first_point(Scenario::keep, prepare, "finishing: moved, before the move is recorded");
  const std::size_t whole = first_point(Scenario::keep, prepare, "copying: whole, before it has its name");

  enum class Row { left_there, replaced, copy_at_its_temporary_name };
  for (const Row row : {Row::left_there, Row::replaced, Row::copy_at_its_temporary_name}) {
    SCOPED_TRACE(row == Row::left_there ? "the output left there"
                 : row == Row::replaced ? "the output replaced by other bytes with its number"
                                        : "the copy whole at its temporary name, the working file lost");
    Layout at(true);
    prepare(at);
    HelperRun run = run_helper(Scenario::keep, "run", at, static_cast<long>(row == Row::copy_at_its_temporary_name ? whole : at_name));
    ASSERT_TRUE(run.killed());
    const fs::path name = real(at.user() / "Prepared") / "Clip 0 (prepared).mp4";
    std::optional<Record> moving;
    for (const Record& r : index_of(at)) {
      if (r.moving_to && prepare::same_path(*r.moving_to, name)) moving = r;
    }
    ASSERT_TRUE(moving && moving->file_id);
    ASSERT_EQ(moving->file_id->find_first_not_of("0123456789"), std::string::npos)
        << "not an inode number alone: " << *moving->file_id;
    if (row == Row::copy_at_its_temporary_name) {
      ASSERT_TRUE(moving->moving_copy && holds_new_bytes(*moving->moving_copy));
      ASSERT_TRUE(fs::remove(moving->path));
    } else {
      ASSERT_TRUE(holds_new_bytes(name));
      ASSERT_FALSE(fs::exists(moving->path));
    }
    if (row == Row::replaced) {
      ASSERT_TRUE(fs::remove(name));
      test::write_file(name, other_bytes);
      fs::create_directories(at.disk->at() / "Lookups");
      for (int i = 0; i < 200; ++i) test::write_file(at.disk->at() / "Lookups" / std::to_string(i), "");
    }
    ASSERT_TRUE(at.disk->away()) << at.disk->why();
    ASSERT_TRUE(at.disk->back()) << at.disk->why();
    if (row == Row::replaced) {
      // Files are numbered in the order they are looked up: the others first,
      // until the file at the name gets the number recorded for the output.
      const unsigned long recorded = std::stoul(*moving->file_id);
      struct stat st {};
      ASSERT_EQ(::lstat(name.parent_path().c_str(), &st), 0);
      for (int i = 0; i < 200 && st.st_ino + 1 < recorded; ++i) {
        ASSERT_EQ(::lstat((at.disk->at() / "Lookups" / std::to_string(i)).c_str(), &st), 0);
      }
      ASSERT_EQ(::lstat(name.c_str(), &st), 0);
      ASSERT_EQ(st.st_ino, recorded) << "the disk did not give the file at the name the output's number";
    } else {
      look_up_in_reverse(at.disk->at());
    }
    HelperRun start = run_helper(Scenario::keep, "start", at, 0);
    ASSERT_TRUE(start.exit.success() && start.done());

    const std::vector<Record> records = index_of(at);
    const Record* named_there = nullptr;
    for (const Record& r : records) {
      EXPECT_FALSE(r.moving_to) << r.path;
      if (!prepare::same_path(r.path, name)) continue;
      EXPECT_EQ(named_there, nullptr) << "two records name " << name;
      named_there = &r;
    }
    ASSERT_TRUE(named_there);
    if (row == Row::replaced) {
      EXPECT_EQ(test::read_file(name), other_bytes);
      EXPECT_EQ(*named_there, prepare.stale(at)) << "the file at the name was taken for the output";
    } else {
      EXPECT_TRUE(holds_new_bytes(name));
      EXPECT_EQ(named_there->kind, Kind::prepared);
      EXPECT_EQ(named_there->place, Place::user);
      EXPECT_FALSE(named_there->uploaded);
      EXPECT_FALSE(named_there->media_id) << "the output carries the earlier upload's media id";
    }
    for (const auto& entry : fs::directory_iterator(at.user() / "Prepared")) {
      EXPECT_FALSE(entry.path().filename().native().starts_with(".kestrelune-copy-")) << entry.path();
    }
    EXPECT_EQ(test::read_file(at.user() / "Away" / "Clip 0 (prepared).mp4"), "an earlier file");
    expect_listed(at, records, made_files(at), "after the start");
  }
}

// A disk (an exFAT image) mounted at the user folder itself, which is an
// empty folder while the disk is away. The work is killed once its first
// kept output has its name on the disk and its working file went, before
// that is recorded. A start without the disk keeps the move (the name's
// folder is not there); the start with the disk back records the output.
TEST(KilledAtTheName, ADiskMountedAtTheUserFolderItselfIsWaitedFor) {
  OnDisks disks({test::TestDisk::Kind::exfat, false, true});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no exFAT disk: " << why;
  const std::size_t kill_at =
      first_point(Scenario::keep, [](const Layout&) {}, "finishing: moved, before the move is recorded");
  Layout at(true);
  HelperRun run = run_helper(Scenario::keep, "run", at, static_cast<long>(kill_at));
  ASSERT_TRUE(run.killed());
  const fs::path name = real(at.user() / "Prepared") / "Clip 0 (prepared).mp4";
  ASSERT_TRUE(holds_new_bytes(name));

  ASSERT_TRUE(at.disk->away()) << at.disk->why();
  ASSERT_TRUE(fs::is_empty(at.user()));
  HelperRun without = run_helper(Scenario::keep, "start", at, 0);
  ASSERT_TRUE(without.exit.success() && without.done());
  int moves = 0;
  for (const Record& r : index_of(at)) moves += r.moving_to && prepare::same_path(*r.moving_to, name) ? 1 : 0;
  EXPECT_EQ(moves, 1) << "the start without the disk ended the move";

  ASSERT_TRUE(at.disk->back()) << at.disk->why();
  look_up_in_reverse(at.disk->at());
  HelperRun start = run_helper(Scenario::keep, "start", at, 0);
  ASSERT_TRUE(start.exit.success() && start.done());
  const std::vector<Record> records = index_of(at);
  const Record* r = record_at(by_path(records), name);
  ASSERT_TRUE(r) << "the output lost its record";
  EXPECT_EQ(r->kind, Kind::prepared);
  EXPECT_EQ(r->place, Place::user);
  EXPECT_FALSE(r->moving_to);
  EXPECT_TRUE(holds_new_bytes(name));
  expect_scenario_after_start(Scenario::keep, at, run, "with the disk back");
}

// --- A disk that goes away after a kill ---------------------------------------------

// A kept output on its way to an exFAT disk mounted at a folder of its own
// (see test::KeptWay). The work is killed during its first copy onto the disk (the copy made,
// its bytes not all there). Two starts with the disk away make nothing
// where it was mounted, and keep the working file whole; with the disk back,
// a start gives every output owed a name one on the disk, recorded and
// listed once, and no copy is left on the disk.
class KilledInTheCopy : public ::testing::TestWithParam<test::KeptWay> {};

TEST_P(KilledInTheCopy, AStartWhileTheDiskIsAwayMakesNothingAndOneWithItBackGivesTheName) {
  const test::KeptWay way = GetParam();
  const bool download = way == test::KeptWay::download_into_disk;
  const Scenario s = download ? Scenario::download : Scenario::keep;
  OnDisks disks({test::TestDisk::Kind::exfat, false, way == test::KeptWay::at_user_folder,
                 way != test::KeptWay::at_user_folder, way == test::KeptWay::to_disk});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no exFAT disk: " << why;
  const std::size_t kill_at = first_point(s, [](const Layout&) {}, "copying: made, before its bytes");
  Layout at(true);
  const fs::path mount = at.disk->at();
  HelperRun run = run_helper(s, "run", at, static_cast<long>(kill_at));
  ASSERT_TRUE(run.killed());
  std::optional<Record> moving;
  for (const Record& r : index_of(at)) {
    if (r.moving_to) moving = r;
  }
  ASSERT_TRUE(moving && moving->moving_copy && fs::exists(*moving->moving_copy)) << "no copy was begun on the disk";
  ASSERT_TRUE(holds_new_bytes(moving->path));
  expect_scenario_after_kill(at, run, "after the kill");

  ASSERT_TRUE(at.disk->away()) << at.disk->why();
  if (way == test::KeptWay::to_disk) fs::remove(mount);
  for (int i = 1; i <= 2; ++i) {
    const std::string when = "start " + std::to_string(i) + " without the disk";
    HelperRun without = run_helper(s, "start", at, 0);
    ASSERT_TRUE(without.exit.success() && without.done()) << when;
    EXPECT_EQ(test::made_while_away(way, mount), "") << when;
    EXPECT_TRUE(holds_new_bytes(moving->path)) << when;
    int moves = 0;
    for (const Record& r : index_of(at)) moves += r.moving_to ? 1 : 0;
    EXPECT_EQ(moves, 1) << when << ": the move was not kept for the next start";
  }

  if (way == test::KeptWay::to_disk) fs::create_directory(mount);
  ASSERT_TRUE(at.disk->back()) << at.disk->why();
  look_up_in_reverse(mount);
  HelperRun start = run_helper(s, "start", at, 0);
  ASSERT_TRUE(start.exit.success() && start.done());
  expect_scenario_after_start(s, at, run, "with the disk back");
  int on_disk = 0;
  for (const Record& r : index_of(at)) {
    if (r.place != Place::user) continue;
    EXPECT_TRUE(path_within(r.path, real(mount))) << r.path;
    EXPECT_TRUE(holds_new_bytes(r.path)) << r.path;
    ++on_disk;
  }
  EXPECT_EQ(on_disk, 1) << "the output owed a name has none on the disk";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(mount, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(it->path().filename().native().starts_with(".kestrelune-copy-")) << "a copy was left: " << it->path();
  }
}

INSTANTIATE_TEST_SUITE_P(KilledAtAPoint, KilledInTheCopy,
                         ::testing::Values(test::KeptWay::into_disk, test::KeptWay::download_into_disk,
                                           test::KeptWay::to_disk, test::KeptWay::at_user_folder),
                         [](const ::testing::TestParamInfo<test::KeptWay>& info) {
                           return std::string(test::word_of(info.param));
                         });

// A kept output killed during its copy onto an exFAT disk that "Prepared"
// is linked into (the copy made, its bytes not all there); then, while the
// disk is away, the user either
//   - puts the disk back at another folder and links "Prepared" to follow
//     it: the next start gives the output its name there, whole, recorded
//     once, and the partial copy that came along with the disk goes;
//   - after a start that leaves the move waiting, cleans up "working",
//     which takes the waiting output: once the disk is back, a start
//     removes the partial copy it held.
// Either way no copy of the program's is left on the disk.
enum class WhileAway { disk_moved_and_link_followed, working_cleaned_up };

class StrayCopy : public ::testing::TestWithParam<WhileAway> {};

TEST_P(StrayCopy, NoPartialCopyStaysOnTheDiskOnceItIsBackAndAStartHasRun) {
  const WhileAway what = GetParam();
  OnDisks disks({test::TestDisk::Kind::exfat, false, false, true, false});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no exFAT disk: " << why;
  const std::size_t kill_at = first_point(Scenario::keep, [](const Layout&) {}, "copying: made, before its bytes");
  Layout at(true);
  HelperRun run = run_helper(Scenario::keep, "run", at, static_cast<long>(kill_at));
  ASSERT_TRUE(run.killed());
  std::optional<Record> moving;
  for (const Record& r : index_of(at)) {
    if (r.moving_to) moving = r;
  }
  ASSERT_TRUE(moving && moving->moving_copy && fs::exists(*moving->moving_copy)) << "no copy was begun on the disk";
  const fs::path copy_name = moving->moving_copy->filename();
  ASSERT_TRUE(at.disk->away()) << at.disk->why();

  if (what == WhileAway::disk_moved_and_link_followed) {
    const fs::path elsewhere = at.base.path() / "elsewhere";
    ASSERT_TRUE(at.disk->back_at(elsewhere)) << at.disk->why();
    fs::remove(at.user() / "Prepared");
    fs::create_directory_symlink(elsewhere / "Exports", at.user() / "Prepared");
    ASSERT_TRUE(fs::exists(elsewhere / "Exports" / copy_name)) << "the partial copy did not come along";
  } else {
    HelperRun without = run_helper(Scenario::keep, "start", at, 0);
    ASSERT_TRUE(without.exit.success() && without.done());
    {
      Outputs outputs(at.user(), at.data());
      prepare::commands::InUse in_use;  // the killed run's jobs are gone
      for (const Record& r : index_of(at)) {
        if (r.job_id) in_use.settled.insert(*r.job_id);
      }
      auto cleaned = outputs.clean_up(Group::working, in_use);
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      EXPECT_EQ(cleaned->removed_count, 1u) << "the clean-up did not take the waiting output";
    }
    ASSERT_TRUE(at.disk->back()) << at.disk->why();
    ASSERT_TRUE(fs::exists(*moving->moving_copy)) << "the partial copy is not on the disk";
  }

  HelperRun start = run_helper(Scenario::keep, "start", at, 0);
  ASSERT_TRUE(start.exit.success() && start.done());
  EXPECT_EQ(test::copies_under(at.disk->at()), std::vector<fs::path>{}) << "a copy of the program's was left on the disk";
  const std::vector<Record> records = index_of(at);
  for (const Record& r : records) EXPECT_FALSE(r.moving_to) << "a move still waits: " << r.path;
  if (what == WhileAway::disk_moved_and_link_followed) {
    expect_scenario_after_start(Scenario::keep, at, run, "with the link followed");
    int on_disk = 0;
    for (const Record& r : records) {
      if (r.place != Place::user) continue;
      EXPECT_TRUE(path_within(r.path, real(at.disk->at() / "Exports"))) << r.path;
      EXPECT_TRUE(holds_new_bytes(r.path)) << r.path;
      ++on_disk;
    }
    EXPECT_EQ(on_disk, 1) << "the output owed a name has none where the user has \"Prepared\" now";
  } else {
    for (const Record& r : records) EXPECT_NE(r.path, moving->path) << "the cleaned-up output is still recorded";
  }
}

INSTANTIATE_TEST_SUITE_P(KilledInTheCopy, StrayCopy,
                         ::testing::Values(WhileAway::disk_moved_and_link_followed, WhileAway::working_cleaned_up),
                         [](const ::testing::TestParamInfo<WhileAway>& info) {
                           return std::string(info.param == WhileAway::disk_moved_and_link_followed
                                                  ? "the_disk_moved_and_the_link_followed"
                                                  : "working_cleaned_up_while_away");
                         });

// A finish onto a FAT disk killed while the empty file of the program's own
// holds the name (where the name is tried before the copy, and where the
// copy is to take it), the disk's driver in a time zone of its own: Europe/
// Berlin throughout, or UTC while it was written and America/New_York once
// mounted again. FAT keeps local times, so the stamp reads back moved by the
// zone; the start still knows the empty file as the program's, removes it,
// and the output takes the first name.
class ClaimInAZone : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(ClaimInAZone, TheStartRemovesTheClaimAndTheOutputTakesTheFirstName) {
  const auto [written, read] = GetParam();
  OnDisks disks({test::TestDisk::Kind::fat, false, false, false, false, written});
  if (auto why = no_disk(); !why.empty()) GTEST_SKIP() << "no FAT disk: " << why;
  for (const char* point : {"naming: tried, before the trial goes", "naming: claimed, before the file takes it"}) {
    SCOPED_TRACE(point);
    const std::size_t kill_at = first_point(Scenario::keep, [](const Layout&) {}, point);
    Layout at(true);
    HelperRun run = run_helper(Scenario::keep, "run", at, static_cast<long>(kill_at));
    ASSERT_TRUE(run.killed());
    const fs::path name = real(at.user() / "Prepared") / "Clip 0 (prepared).mp4";
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0) << "no empty file holds the name";
    ASSERT_EQ(st.st_size, 0);
    ASSERT_TRUE(at.disk->away()) << at.disk->why();
    at.disk->set_zone(read);
    ASSERT_TRUE(at.disk->back()) << at.disk->why();
    HelperRun start = run_helper(Scenario::keep, "start", at, 0);
    ASSERT_TRUE(start.exit.success() && start.done());
    EXPECT_TRUE(holds_new_bytes(name)) << "the output did not take the first name";
    EXPECT_FALSE(fs::exists(real(at.user() / "Prepared") / "Clip 0 (prepared 2).mp4"));
    expect_scenario_after_start(Scenario::keep, at, run, "started");
  }
}

INSTANTIATE_TEST_SUITE_P(KilledAtTheClaim, ClaimInAZone,
                         ::testing::Values(std::tuple(std::string("Europe/Berlin"), std::string("Europe/Berlin")),
                                           std::tuple(std::string("UTC"), std::string("America/New_York"))),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, std::string>>& info) {
                           std::string name = "written_in_" + std::get<0>(info.param) + "_read_in_" +
                                              std::get<1>(info.param);
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

// --- "Prepared" and "Originals" as links -------------------------------------------

// "Prepared" and "Originals" of the user folder as symbolic links to folders
// on another file system: named otherwise ("Big/Exports", "Big/Downloads"),
// or themselves named "Prepared" and "Originals". The work's last finish (a
// kept output, or a kept download) is killed at each of its points. Right
// after a kill every file is known; after two starts every output owed a
// name (finished, or on its recorded way to a name) is whole at exactly one
// recorded name, kept files in the folders the links point to, and nothing
// else is left there.
struct LinkedFolders {
  bool named_alike = false;
  struct State {
    std::map<const Layout*, std::unique_ptr<test::TempDir>> disks;
    std::map<const Layout*, std::size_t> owed;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void operator()(const Layout& at) const {
    auto& disk = state->disks[&at];
    disk = std::make_unique<test::TempDir>();
    state->owed[&at] = 0;
    fs::create_directories(at.user());
    const std::pair<const char*, const char*> links[] = {{"Prepared", "Exports"}, {"Originals", "Downloads"}};
    for (const auto& [name, otherwise] : links) {
      const fs::path target = named_alike ? disk->path() / name : disk->path() / "Big" / otherwise;
      fs::create_directories(target);
      fs::create_directory_symlink(target, at.user() / name);
    }
  }

  // Records with a finished output whole at their name, or on their recorded
  // way to one.
  static std::size_t with_a_name(const Layout& at, bool moves) {
    std::size_t count = 0;
    for (const Record& r : index_of(at)) {
      if (r.moving_to && moves) {
        count += holds_new_bytes(r.path) || holds_new_bytes(real(*r.moving_to)) ? 1 : 0;
      } else if (!r.moving_to && r.kind != Kind::unfinished && holds_new_bytes(r.path)) {
        ++count;
      }
    }
    return count;
  }

  auto after_kill() const {
    return [*this](const Layout& at, const HelperRun& run, const std::string& when) {
      expect_scenario_after_kill(at, run, when);
      const std::size_t owed = with_a_name(at, true);
      EXPECT_GE(owed, state->owed[&at]) << when << ": an output owed a name was lost";
      state->owed[&at] = std::max(state->owed[&at], owed);
    };
  }
  auto after_start() const {
    return [*this](const Layout& at, const HelperRun&, const std::string& when) {
      const std::vector<Record> records = index_of(at);
      const std::vector<fs::path> files = made_files(at);
      expect_known(records, files, false, when);
      expect_listed(at, records, files, when);
      const ByPath at_path = by_path(records);
      const fs::path disk = real(state->disks[&at]->path());
      for (const fs::path& f : files) {
        const Record* r = record_at(at_path, f);
        ASSERT_TRUE(r) << when << ": " << f;
        // Only a download stays unfinished: it resumes.
        if (r->kind == Kind::unfinished) {
          EXPECT_EQ(r->becomes, Kind::original) << when << ": " << f;
        }
        EXPECT_EQ(r->place, path_within(f, disk) ? Place::user : Place::working) << when << ": " << f;
        if (path_within(f, disk)) {
          EXPECT_TRUE(holds_new_bytes(f)) << when << ": " << f;
        }
      }
      EXPECT_GE(with_a_name(at, false), state->owed[&at]) << when << ": an output owed a name has none";
    };
  }
};

class LinkedFolder : public ::testing::TestWithParam<std::tuple<Scenario, bool>> {};

TEST_P(LinkedFolder, AStopAtEachPointOfAFinishIntoItLosesNothing) {
  if (!test::shm_apart()) GTEST_SKIP() << "/dev/shm is not a file system of its own here: no copy across";
  const auto [scenario, named_alike] = GetParam();
  const LinkedFolders linked{named_alike};
  std::set<std::string> points = with_index_points(
      {"placing: recorded, before the file is made", "placing: made", "finishing: recorded, before the file moves",
       "finishing: moved, before the move is recorded", "copying: made, before its bytes",
       "copying: whole, before it has its name", "finishing: copied, before the working file goes"});
  Between again{"start"};
  again.last_finish = true;
  kill_at_each_point(scenario, false, points, linked, linked.after_kill(), linked.after_start(), again);
}

INSTANTIATE_TEST_SUITE_P(KilledAtEachPoint, LinkedFolder,
                         ::testing::Combine(::testing::Values(Scenario::keep, Scenario::download), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Scenario, bool>>& info) {
                           return std::string(std::get<0>(info.param) == Scenario::keep ? "kept_outputs"
                                                                                        : "kept_downloads") +
                                  (std::get<1>(info.param) ? "_into_a_folder_named_alike" : "_into_a_folder_named_otherwise");
                         });
}  // namespace
}  // namespace ktl
