// Start-up of the program against the least GTK 3 + WebKitGTK window that
// shows the same mark, side by side: the time from starting the process to
// the loader's mark painted in the middle of the screen (the orange of the
// mark appears there), and the idle memory of the whole process tree, WebKit's
// web and network processes included, as PSS (shared pages divided among the
// processes that share them) and as RSS (shared pages counted in every
// process). Rounds alternate which of the two starts first; every start gets
// a fresh data, cache and configuration folder (a first start), or with
// --warm the folders of the round before (a later start). --program names
// another build of the program.
//
// Build it without the sanitizers (scripts/bench startup builds it into
// build/bench) and run it on a display with a session bus and no network (as
// root, in a network namespace of its own):
//
//   unshare -n -- sh -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1920x1080x24"
//     dbus-run-session --config-file=tests/gui/session.conf --
//     env NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory build/bench/tests/bin/bench_startup'
//
// Last line: the ratios, program over least window, of the start-up time and
// of the idle memory (PSS and RSS).
//
// With --index it compares the program with itself instead: starting on a
// "files.json" of 50,000 records with a stopped copy of 1 GiB to settle (its
// file's pages dropped from the cache before each start) against starting on
// an empty index. It also notes when the copy was settled. Last line: the
// ratio of the start-up times, with the index over without.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "host/loader.h"
#include "prepare/files/outputs.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kRounds = 7;

std::string file_text(std::string_view key) {
  for (const auto& f : ktl::loader::embedded_files()) {
    if (f.path == key) return *ktl::loader::decompress(f.brotli);
  }
  return {};
}

// The least window: the loader's page and style with the mark inline, no
// script, in a plain GtkWindow with one default web view.
int least_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string svg = file_text("/mark.svg");
  gchar* mark = g_base64_encode(reinterpret_cast<const guchar*>(svg.data()), svg.size());
  std::string page = file_text("/index.html");
  auto replace = [&](const std::string& from, const std::string& to) {
    page.replace(page.find(from), from.size(), to);
  };
  replace("<link rel=\"stylesheet\" href=\"loader.css\">", "<style>" + file_text("/loader.css") + "</style>");
  replace("<script src=\"loader.js\" defer></script>", "");
  replace("src=\"mark.svg\"", std::string("src=\"data:image/svg+xml;base64,") + mark + "\"");
  g_free(mark);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

// True when the middle of the screen shows the mark's orange.
bool mark_painted() {
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  const int side = 240;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, w / 2 - side / 2, h / 2 - side / 2, side, side);
  if (!shot) return false;
  bool found = false;
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  for (int y = 0; y < side && !found; ++y) {
    for (int x = 0; x < side && !found; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      found = p[0] > 200 && p[1] > 70 && p[1] < 150 && p[2] < 90;
    }
  }
  g_object_unref(shot);
  return found;
}

// A small file of /proc read whole, or nothing when the process is gone.
std::string proc_text(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t top) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::string text = proc_text(entry.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    parent[pid] = std::atoi(text.c_str() + close + 4);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    pid_t p = pid;
    while (p > 1 && p != top) p = parent.count(p) ? parent[p] : 0;
    if (p == top) out.push_back(pid);
  }
  return out;
}

// CPU time (user + system, in clock ticks) of the tree.
long tree_cpu_ticks(pid_t top) {
  long total = 0;
  for (pid_t pid : tree(top)) {
    std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the command: state (3), ..., utime (14), stime (15).
    const char* p = text.c_str() + close + 2;
    long fields[13] = {};
    char state = 0;
    if (std::sscanf(p, "%c %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &state, &fields[0], &fields[1],
                    &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7], &fields[8], &fields[9],
                    &fields[10], &fields[11]) == 13) {
      total += fields[10] + fields[11];
    }
  }
  return total;
}

struct Memory {
  double pss_mib = 0;
  double rss_mib = 0;
  int processes = 0;
};

Memory tree_memory(pid_t top) {
  Memory m;
  long pss = 0, rss = 0;
  for (pid_t pid : tree(top)) {
    std::istringstream rollup(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    bool counted = false;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) pss += std::atol(line.c_str() + 4), counted = true;
      if (line.rfind("Rss:", 0) == 0) rss += std::atol(line.c_str() + 4);
    }
    m.processes += counted ? 1 : 0;
  }
  m.pss_mib = static_cast<double>(pss) / 1024.0;
  m.rss_mib = static_cast<double>(rss) / 1024.0;
  return m;
}

// Waits until the tree has been idle (under 2% of one CPU) for a second, or
// 15 s have passed.
void settle(pid_t top) {
  const long hz = sysconf(_SC_CLK_TCK);
  const auto start = Clock::now();
  long last = tree_cpu_ticks(top);
  int quiet = 0;
  while (quiet < 4 && Clock::now() - start < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    long now = tree_cpu_ticks(top);
    quiet = (now - last) * 1000 / hz <= 5 ? quiet + 1 : 0;
    last = now;
  }
}

struct Sample {
  double paint_ms = -1;
  double settled_ms = -1;  // with an arranged index: when it was settled
  Memory memory;
};

// What a start finds in its folders beyond the fresh ones (nothing by
// default); returns the file whose going marks the start's settling (none:
// not watched).
using Arrange = std::function<std::optional<fs::path>(const fs::path& home)>;

Sample run_once(const std::vector<std::string>& args, const fs::path& home, bool fresh, const Arrange& arrange = {}) {
  if (fresh) fs::remove_all(home);
  fs::create_directories(home);
  std::optional<fs::path> settled_when_gone;
  if (arrange) settled_when_gone = arrange(home);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Sample s;
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return s;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (mark_painted()) {
      s.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (settled_when_gone) {
    while (Clock::now() - start < std::chrono::seconds(60)) {
      if (!fs::exists(fs::symlink_status(*settled_when_gone))) {
        s.settled_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  settle(pid);
  s.memory = tree_memory(pid);
  std::vector<pid_t> helpers = tree(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // The helpers leave with their parent: wait until they have, so that the
  // next start has the machine to itself.
  auto gone = [&] {
    return std::none_of(helpers.begin(), helpers.end(), [](pid_t p) {
      std::string text = proc_text("/proc/" + std::to_string(p) + "/stat");
      auto close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    });
  };
  for (int i = 0; i < 300 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s;
}

// The folders of a start at `home`, as the program finds them: the data root
// and the user folder (the videos folder named in the configuration).
fs::path data_root_at(const fs::path& home) { return home / "data" / "com.kestrelune.desktop"; }
fs::path user_folder_at(const fs::path& home) { return home / "Videos" / "Kestrelune"; }

void name_videos_folder(const fs::path& home) {
  fs::create_directories(home / "config");
  std::FILE* f = std::fopen((home / "config" / "user-dirs.dirs").c_str(), "we");
  std::fprintf(f, "XDG_VIDEOS_DIR=\"%s\"\n", (home / "Videos").c_str());
  std::fclose(f);
}

// Writes `bytes` bytes of changing data.
bool write_big(const fs::path& path, std::uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return false;
  std::vector<unsigned char> block(1 << 20);
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<unsigned char>((done >> 20) + i);
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return std::fclose(f), false;
  }
  return std::fclose(f) == 0;
}

void drop_from_cache(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The index of 50,000 records and the stopped copy: a kept output of 1 GiB
// whose copy into "Prepared" had ended whole before its working file went.
// The two big files are made once in `store` and linked into each start's
// folders (the start removes only its own link).
struct BigIndex {
  fs::path store;
  bool make() {
    fs::create_directories(store);
    return (fs::exists(store / "working") || write_big(store / "working", 1ull << 30)) &&
           (fs::exists(store / "copy") || fs::copy_file(store / "working", store / "copy"));
  }
  std::optional<fs::path> operator()(const fs::path& home) const {
    namespace outputs = ktl::prepare::outputs;
    name_videos_folder(home);
    const fs::path root = data_root_at(home), user = user_folder_at(home);
    fs::create_directories(root / "working" / "job1");
    fs::create_directories(user / "Prepared");
    const fs::path job = fs::canonical(root / "working" / "job1");
    const fs::path prepared = fs::canonical(user / "Prepared");
    const fs::path from = job / "big (unfinished).mp4", to = prepared / "big (prepared).mp4";
    fs::create_hard_link(store / "working", from);
    fs::create_hard_link(store / "copy", to);
    drop_from_cache(from);
    drop_from_cache(to);
    std::vector<outputs::Record> records;
    records.reserve(50'000);
    for (int i = 0; i < 49'999; ++i) {
      outputs::Record r;
      r.path = prepared / ("clip " + std::to_string(i) + " (prepared).mp4");
      r.place = outputs::Place::user;
      r.kind = outputs::Kind::prepared;
      r.source_sha256 = std::string(64, 'a');
      r.created_ms = 1'700'000'000'000ull + static_cast<std::uint64_t>(i);
      r.size_bytes = 12'345'678;
      r.job_id = "job" + std::to_string(i);
      records.push_back(std::move(r));
    }
    outputs::Record big;
    big.path = from;
    big.kind = outputs::Kind::unfinished;
    big.becomes = outputs::Kind::prepared;
    big.keep = true;
    big.job_id = "job1";
    big.created_ms = 1'700'000'100'000ull;
    big.moving_to = to;
    records.push_back(std::move(big));
    std::FILE* f = std::fopen((root / "files.json").c_str(), "we");
    const std::string text = *outputs::serialize(records);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return from;
  }
};

std::optional<fs::path> empty_index(const fs::path& home) {
  name_videos_folder(home);
  fs::create_directories(data_root_at(home));
  std::FILE* f = std::fopen((data_root_at(home) / "files.json").c_str(), "we");
  std::fputs("{\n  \"files\": []\n}", f);
  std::fclose(f);
  return std::nullopt;
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// --index: the program on the big index against the program on an empty one.
int index_rounds(const fs::path& program, const fs::path& home) {
  BigIndex big{home.string() + "-store"};
  if (!big.make()) {
    std::fprintf(stderr, "could not make the 1 GiB files in %s\n", big.store.c_str());
    return 1;
  }
  const Arrange arrange[2] = {big, empty_index};
  const char* names[2] = {"50,000 records and a stopped 1 GiB copy", "an empty index"};
  const double load_before = load_average();
  std::vector<double> paint[2], settled, ratio;
  for (int round = 0; round < kRounds; ++round) {
    Sample s[2];
    for (int k = 0; k < 2; ++k) {
      const int i = round % 2 == 0 ? k : 1 - k;
      s[i] = run_once({program.string()}, home / std::to_string(i), true, arrange[i]);
      if (s[i].paint_ms < 0 || (i == 0 && s[i].settled_ms < 0)) {
        std::fprintf(stderr, "round %d: with %s the program never %s\n", round, names[i],
                     s[i].paint_ms < 0 ? "painted" : "settled the copy");
        return 1;
      }
      paint[i].push_back(s[i].paint_ms);
    }
    settled.push_back(s[0].settled_ms);
    ratio.push_back(s[0].paint_ms / s[1].paint_ms);
    std::printf("round %d: with the index painted at %.0f ms, settled at %.0f ms; empty index painted at %.0f ms\n",
                round, s[0].paint_ms, s[0].settled_ms, s[1].paint_ms);
    std::fflush(stdout);
  }
  fs::remove_all(home);
  fs::remove_all(big.store);
  std::printf("first starts, %d rounds; load average %.1f before, %.1f after\n", kRounds, load_before, load_average());
  for (int i = 0; i < 2; ++i) {
    Spread p = spread(paint[i]);
    std::printf("%s: start to mark painted: median %.0f ms (%.0f-%.0f)\n", names[i], p.median, p.low, p.high);
  }
  Spread st = spread(settled), rr = spread(ratio);
  std::printf("the stopped copy settled (its working file gone): median %.0f ms after the start (%.0f-%.0f)\n",
              st.median, st.low, st.high);
  std::printf("start-up ratio with the index / empty index, each round: median %.2f (%.2f-%.2f)\n", rr.median, rr.low,
              rr.high);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--least") return least_window();
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path program = self.parent_path().parent_path().parent_path() / "app" / "kestrelune";
  bool warm = false;
  bool index = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--warm") {
      warm = true;
    } else if (arg == "--index") {
      index = true;
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];  // another build of the program, to compare two builds back to back
    } else {
      std::fprintf(stderr, "usage: bench_startup [--warm | --index] [--program <executable>]\n");
      return 2;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run with a session bus\n");
    return 1;
  }
  fs::path home = fs::temp_directory_path() / ("ktl-bench-startup-" + std::to_string(getpid()));
  const std::vector<std::string> commands[2] = {{program.string()}, {self.string(), "--least"}};
  const char* names[2] = {"program", "least window"};
  if (index) return index_rounds(program, home);
  const double load_before = load_average();
  if (warm) {
    for (int i = 0; i < 2; ++i) run_once(commands[i], home / std::to_string(i), true);
  }
  std::vector<double> paint[2], pss[2], rss[2];
  for (int round = 0; round < kRounds; ++round) {
    Sample s[2];
    for (int k = 0; k < 2; ++k) {
      const int i = round % 2 == 0 ? k : 1 - k;
      s[i] = run_once(commands[i], home / std::to_string(i), !warm);
      if (s[i].paint_ms < 0) {
        std::fprintf(stderr, "round %d: the %s never painted\n", round, names[i]);
        return 1;
      }
      paint[i].push_back(s[i].paint_ms);
      pss[i].push_back(s[i].memory.pss_mib);
      rss[i].push_back(s[i].memory.rss_mib);
    }
    std::printf("round %d: program %.0f ms, PSS %.1f MiB, RSS %.1f MiB (%d processes); "
                "least window %.0f ms, PSS %.1f MiB, RSS %.1f MiB (%d processes)\n",
                round, s[0].paint_ms, s[0].memory.pss_mib, s[0].memory.rss_mib, s[0].memory.processes, s[1].paint_ms,
                s[1].memory.pss_mib, s[1].memory.rss_mib, s[1].memory.processes);
    std::fflush(stdout);
  }
  fs::remove_all(home);
  std::printf("%s starts, %d rounds; load average %.1f before, %.1f after\n", warm ? "later" : "first", kRounds,
              load_before, load_average());
  for (int i = 0; i < 2; ++i) {
    Spread p = spread(paint[i]), m = spread(pss[i]), r = spread(rss[i]);
    std::printf("%-12s start to mark painted: median %.0f ms (%.0f-%.0f); idle PSS median %.1f MiB (%.1f-%.1f); "
                "idle RSS median %.1f MiB (%.1f-%.1f)\n",
                names[i], p.median, p.low, p.high, m.median, m.low, m.high, r.median, r.low, r.high);
  }
  // Each round's own ratio as well: the two starts of a round meet the same
  // load on a shared machine, where the medians of a run may not.
  std::vector<double> round_ratio;
  for (int r = 0; r < kRounds; ++r) round_ratio.push_back(paint[0][r] / paint[1][r]);
  Spread rr = spread(round_ratio);
  std::printf("start-up ratio of each round: median %.2f (%.2f-%.2f)\n", rr.median, rr.low, rr.high);
  std::printf("ratios program / least window: start-up %.2f, memory PSS %.2f, memory RSS %.2f\n",
              spread(paint[0]).median / spread(paint[1]).median, spread(pss[0]).median / spread(pss[1]).median,
              spread(rss[0]).median / spread(rss[1]).median);
  return 0;
}
