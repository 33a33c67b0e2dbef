// Does one piece of the program's file work on the outputs index, for tests
// that kill it (SIGKILL) part way and then look at what it left:
//
//   index_kill_helper SCENARIO run|start DATA_ROOT USER_FOLDER KILL_AT [KILL_AFTER_US [FROM_POINT]]
//
// SCENARIO "migrate": the start's settling and carry-over of the older
// "prepared" folder (the test makes it). "outputs": a job places an output,
// makes a thumbnail under its ".partial" name and renames it, and finishes
// the output in the working area, which is then marked uploaded now.
// "keep": two kept outputs placed and finished into the user folder.
// "download": two downloads started, written and finished, the first kept
// in the working area, the second in the user folder. "keep-back" and
// "download-back": the same as "keep" and "download", where a file the user
// had moved out to "Away" in the user folder (the test puts it there, or
// not) is moved back to its earlier name the first time that name is being
// given to a new file, between the write that records it and the file: at
// "finishing: recorded, before the file moves" to "Prepared/Clip 0
// (prepared).mp4", at "placing: recorded, before the file is made" to
// "working/originals/Original 0 (downloading).mov". The move never replaces
// a file.
//
// A scenario word ending in ":named" makes every new file at its name and
// every copy across file systems at a temporary name, as on a file system
// without unnamed files.
//
// "run" does the scenario; "start" does what the program's start does with
// these files (settling stopped moves, the carry-over, one housekeeping pass).
// "start-full" does the same on a full disk (no file may grow past 16 KiB),
// "start-unreadable" with the working file of every stopped move unreadable
// (given back its mode at the end).
// Lines on standard output: "go" before the work, "point NAME<tab>US" at each
// fault point reached, US microseconds after the work began, "marked MS"
// once the upload mark (time MS) is saved, "back" once a file is moved
// back, "took US" with the time the work took in microseconds, and "done"
// at the end.
// KILL_AT n > 0: the program kills itself (SIGKILL) at the n-th point.
// KILL_AFTER_US: a timer of the kernel sends the program SIGKILL that many
// microseconds after the FROM_POINT-th point was reached (0, the default: the
// start of the work), wherever it then is. So a test can aim a kill at a
// random instant between two given points, however short the stretch.
// Times are on the monotonic clock: the processor time of a process moves in
// steps of the kernel's tick on some machines, longer than a whole stretch.
//
//   index_kill_helper serve
//
// does the same for each line of standard input (the arguments above, tab
// between them) in a child forked for it, so that a test of many runs pays
// for loading the program once: the child's lines, then "ended CODE SIGNAL"
// once it is gone (SIGNAL 0 when it exited). Each child is a whole program
// run as far as the files are concerned: it makes its own desk and dies
// with it.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault_point.h"
#include "base/ids.h"
#include "base/state_file.h"
#include "base/unique_fd.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/job_body.h"
#include "prepare/files/digests.h"
#include "prepare/files/helper_records.h"
#include "prepare/files/housekeeping.h"
#include "prepare/files/outputs.h"

namespace fs = std::filesystem;
using namespace ktl;
using namespace ktl::prepare;

namespace {

long g_kill_at = 0;
long g_reached = 0;
long g_timer_from = -1;   // the point whose arrival arms the timer (0: the start)
long g_timer_after_us = 0;
std::chrono::steady_clock::time_point g_began;

void say(std::string_view line, bool newline = true) {
  std::string text(line);
  if (newline) text.push_back('\n');
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

long since_began_us() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_began).count());
}

// Sends SIGKILL to the program g_timer_after_us from now.
void arm_kill_timer() {
  sigevent kill{};
  kill.sigev_notify = SIGEV_SIGNAL;
  kill.sigev_signo = SIGKILL;
  timer_t timer{};
  itimerspec at{};
  at.it_value.tv_sec = g_timer_after_us / 1'000'000;
  at.it_value.tv_nsec = (g_timer_after_us % 1'000'000) * 1000 + 1;
  if (::timer_create(CLOCK_MONOTONIC, &kill, &timer) != 0 || ::timer_settime(timer, 0, &at, nullptr) != 0) {
    ::_exit(9);
  }
}

// The user's move of a file back to its earlier name, at the first arrival
// at `g_back_at` (none: no move).
const char* g_back_at = nullptr;
fs::path g_back_from;
fs::path g_back_to;

void at_point(const char* name) {
  if (g_back_at && std::string_view(name) == g_back_at) {
    g_back_at = nullptr;
    if (state_file::rename_no_replace(g_back_from, g_back_to).ok) say("back");
  }
  say(std::string("point ") + name + "\t" + std::to_string(since_began_us()));
  ++g_reached;
  if (g_reached == g_kill_at) ::raise(SIGKILL);
  if (g_reached == g_timer_from) arm_kill_timer();
}

bool write_bytes(const fs::path& path, std::size_t size, bool flush) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  const std::string bytes(size, 'k');
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
  return !flush || ::fsync(fd.get()) == 0;
}

const std::string kSha(64, 'a');

int outputs_work(outputs::Outputs& index, bool keep) {
  for (int j = 0; j < (keep ? 2 : 1); ++j) {
    const std::string job = "0123456789abcdef0123456789abcde" + std::to_string(j);
    const std::string stem = "Clip " + std::to_string(j);
    auto folder = outputs::job_path(index, job);
    if (!folder) return 3;
    auto made = outputs::place_file(index, *folder, "unfinished", stem, "mp4",
                                    outputs::UnfinishedInfo{job, kSha, outputs::Kind::prepared, keep});
    if (!made || !write_bytes(*made, 48 * 1024, false)) return 4;
    if (!keep) {
      const fs::path thumbnail = *folder / (stem + " thumbnail.jpg");
      auto partial = jobs::partial_name(thumbnail);
      if (!partial || !outputs::record_made(index, outputs::Maker{job}, *partial)) return 5;
      if (!write_bytes(*partial, 2 * 1024, false)) return 5;  // as the converter writes it
      if (!jobs::partial_path(thumbnail) || !outputs::follow_move(index, *partial, thumbnail)) return 6;
    }
    auto finished = index.finish(*made, stem, "mp4");
    if (!finished) return 7;
    if (j == 0 && !keep) {
      const std::uint64_t now = clock::now_ms();
      auto marked = index.mark_uploaded(*finished, std::string("media1"), now);
      if (!marked || !*marked) return 8;
      say("marked " + std::to_string(now));
    }
  }
  return 0;
}

int download_work(outputs::Outputs& index) {
  // A download's record holds the digest of the bytes it is written with,
  // as a verified download's does.
  upload::Sha256 sha;
  const std::string bytes(48 * 1024, 'k');
  sha.update(bytes.data(), bytes.size());
  const std::string digest = upload::hex(sha.finish());
  for (int j = 0; j < 2; ++j) {
    const std::string stem = "Original " + std::to_string(j);
    auto made = index.start_download(j == 1, stem, "mov", digest);
    if (!made || !write_bytes(*made, 48 * 1024, true)) return 4;
    if (!index.finish(*made, stem, "mov")) return 7;
  }
  return 0;
}

// No file may grow past 16 KiB from here on: a full disk for the outputs,
// with room for the index. A write past it fails (EFBIG) instead of ending
// the program.
bool full_disk() {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{16 * 1024, 16 * 1024};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Makes the working file of every stopped move unreadable to this process:
// no permissions, and, for root, no power to override them.
bool unreadable_working_files(outputs::Outputs& index, std::vector<fs::path>& made) {
  {
    auto lock = index.lock();
    auto records = outputs::read_index(index);
    if (!records) return false;
    for (const outputs::Record& r : *records) {
      if (r.moving_to && ::chmod(r.path.c_str(), 0) == 0) made.push_back(r.path);
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace

int work(int argc, char** argv) {
  if (argc < 6 || argc > 8) return 2;
  std::string scenario = argv[1];
  const std::string mode = argv[2];
  if (scenario.ends_with(":named")) {
    scenario.resize(scenario.size() - 6);
    outputs::use_unnamed_files_for_tests(false);
  }
  const fs::path data_root = argv[3];
  const fs::path user_folder = argv[4];
  g_kill_at = std::stol(argv[5]);
  if (argc >= 7) {
    g_timer_after_us = std::stol(argv[6]);
    g_timer_from = argc == 8 ? std::stol(argv[7]) : 0;
  }
  fault::set_hook_for_tests(at_point);
  // Short stretches between points need the timer to fire on time.
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  auto desk = commands::make_desk(user_folder, data_root, "0.2.0");
  outputs::Outputs& index = desk->shared->outputs;
  say("go");
  g_began = std::chrono::steady_clock::now();
  if (g_timer_from == 0) arm_kill_timer();
  int code = 0;
  if (mode.starts_with("start") || scenario == "migrate") {
    std::vector<fs::path> unreadable;
    if (mode == "start-full") {
      if (!full_disk()) return 11;
    } else if (mode == "start-unreadable") {
      if (!unreadable_working_files(index, unreadable)) return 12;
    } else if (mode != "start" && scenario != "migrate") {
      return 2;
    }
    // What the program's start does with these files, in its order.
    outputs::settle_at_start(index);
    { auto settled = index.lock(); }  // waits for the settling's thread
    if (mode != "run") commands::housekeep(commands::Services{desk.get(), nullptr, nullptr});
    index.wait_for_start();  // the names given again, beside housekeeping
    for (const fs::path& p : unreadable) ::chmod(p.c_str(), 0644);
  } else if (scenario == "outputs" || scenario == "keep" || scenario == "keep-back") {
    if (scenario == "keep-back") {
      g_back_at = "finishing: recorded, before the file moves";
      g_back_from = user_folder / "Away" / "Clip 0 (prepared).mp4";
      g_back_to = user_folder / "Prepared" / "Clip 0 (prepared).mp4";
    }
    code = outputs_work(index, scenario != "outputs");
  } else if (scenario == "download" || scenario == "download-back") {
    if (scenario == "download-back") {
      g_back_at = "placing: recorded, before the file is made";
      g_back_from = user_folder / "Away" / "Original 0 (downloading).mov";
      g_back_to = data_root / "working" / "originals" / "Original 0 (downloading).mov";
    }
    code = download_work(index);
  } else {
    return 2;
  }
  say("took " + std::to_string(since_began_us()));
  if (code == 0) say("done");
  return code;
}

namespace {

// One line of standard input without its newline; false at its end.
bool read_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

int serve() {
  std::string line;
  while (read_line(line)) {
    std::vector<std::string> words = {"index_kill_helper"};
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      words.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 10;
    const pid_t pid = ::fork();
    if (pid < 0) return 10;
    if (pid == 0) {
      // Standard output is the pipe; standard input is not the child's.
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::_exit(work(static_cast<int>(words.size()), argv.data()));
    }
    ::close(out[1]);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      say(std::string_view(buffer, static_cast<std::size_t>(n)), false);
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    say("ended " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 0) + " " +
        std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "serve") return serve();
  return work(argc, argv);
}
