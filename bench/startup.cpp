// Start-up of the program against a minimal GTK window with one web view
// built from the same libraries: the time from starting the process to the
// loader page painted on screen (the orange of the mark appears in the middle
// of the screen), and the memory (PSS) of the process and its WebKit helpers
// once idle. Run it on a display with a session bus:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session
//     --config-file=tests/gui/session.conf -- build/tests/bin/bench_startup
//
// Last line: the two ratios, program over minimal window.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/loader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kRounds = 5;

std::string file_text(std::string_view key) {
  for (const auto& f : ktl::loader::embedded_files()) {
    if (f.path == key) return *ktl::loader::decompress(f.brotli);
  }
  return {};
}

// The minimal window: the loader's page and style with the mark inline, no
// script, in a plain GtkWindow with one default web view.
int minimal_window() {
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

// PSS in KiB of the process and every process below it.
long tree_pss_kib(pid_t top) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    parent[pid] = std::atoi(text.c_str() + close + 4);
  }
  long total = 0;
  for (const auto& [pid, ppid] : parent) {
    pid_t p = pid;
    while (p > 1 && p != top) p = parent.count(p) ? parent[p] : 0;
    if (p != top) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

struct Sample {
  double paint_ms = -1;
  double pss_mib = 0;
};

Sample run_once(const std::vector<std::string>& args, const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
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
  std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
  s.pss_mib = static_cast<double>(tree_pss_kib(pid)) / 1024.0;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // helpers leave
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--minimal") return minimal_window();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run with a session bus\n");
    return 1;
  }
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path program = self.parent_path().parent_path().parent_path() / "app" / "kestrelune";
  fs::path home = fs::temp_directory_path() / ("ktl-bench-startup-" + std::to_string(getpid()));
  std::vector<double> paint[2], pss[2];
  for (int round = 0; round < kRounds; ++round) {
    Sample a = run_once({program.string()}, home);
    Sample b = run_once({self.string(), "--minimal"}, home);
    for (int i = 0; i < 2; ++i) {
      const Sample& s = i == 0 ? a : b;
      if (s.paint_ms < 0) {
        std::fprintf(stderr, "round %d: %s never painted\n", round, i == 0 ? "the program" : "the minimal window");
        return 1;
      }
      paint[i].push_back(s.paint_ms);
      pss[i].push_back(s.pss_mib);
    }
    std::printf("round %d: program %.0f ms %.1f MiB, minimal %.0f ms %.1f MiB\n", round, a.paint_ms, a.pss_mib,
                b.paint_ms, b.pss_mib);
  }
  fs::remove_all(home);
  double p0 = median(paint[0]), p1 = median(paint[1]), m0 = median(pss[0]), m1 = median(pss[1]);
  std::printf("median start to loader painted: program %.0f ms, minimal window %.0f ms\n", p0, p1);
  std::printf("median idle memory (PSS, all processes): program %.1f MiB, minimal window %.1f MiB\n", m0, m1);
  std::printf("start-up ratio %.2f, memory ratio %.2f\n", p0 / p1, m0 / m1);
  return 0;
}
