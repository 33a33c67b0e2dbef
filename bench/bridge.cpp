// The page bridge in a real web view (needs a display): round trips of a
// small command and of an 8 MiB "file_read", timed natively from one call's
// arrival at the message handler to the next call's arrival (the page calls
// one after another, so that is one whole round trip), and the longest stall
// of the main loop while four task commands run at once.
//
// The page is loaded as HTML with the Pravel origin as its address, so no
// server is needed. Run it as: xvfb-run -a dbus-run-session -- bench_bridge
// Last line: the small command's median in milliseconds (goal: under 1).
#include "shell/bridge.h"

#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/context.h"
#include "prepare/files.h"
#include "settings/settings.h"

namespace {
using Clock = std::chrono::steady_clock;

// Arrival times of "call" messages, recorded before the bridge handles them.
std::vector<Clock::time_point> g_calls;

gboolean record(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply*, gpointer) {
  JSCValue* kind = jsc_value_object_get_property_at_index(message, 1);
  char* text = jsc_value_to_string(kind);
  if (g_strcmp0(text, "call") == 0) g_calls.push_back(Clock::now());
  g_free(text);
  g_object_unref(kind);
  return FALSE;  // the bridge handles it
}

void spin_until(const std::function<bool()>& pred) {
  while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

// Runs an async function body in the page and waits for it.
void run(WebKitWebView* view, const std::string& body) {
  bool done = false;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::fprintf(stderr, "script failed: %s\n", error ? error->message : "?");
          std::exit(1);
        }
        g_object_unref(value);
        *static_cast<bool*>(p) = true;
      },
      &done);
  spin_until([&] { return done; });
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Figures {
  double median_ms, p99_ms;
};

// Gaps between the recorded arrivals from `first` on.
Figures gaps(std::size_t first) {
  std::vector<double> ms;
  for (std::size_t i = first + 1; i < g_calls.size(); ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(g_calls[i] - g_calls[i - 1]).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main() {
  using namespace ktl;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("ktl-bench-bridge-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string bytes(8 * 1024 * 1024, '\0');
  std::mt19937_64 random(7);
  for (auto& c : bytes) c = static_cast<char>(random());
  std::ofstream(dir / "clip.mov", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  settings::Store store(dir);
  prepare::files::Files files;
  std::string token = (*files.add(dir / "clip.mov", prepare::files::FileOrigin::Picked))["token"].get<std::string>();
  commands::Context ctx;
  ctx.store = &store;
  ctx.files = &files;
  commands::set_context(std::move(ctx));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_signal_connect(manager, "script-message-with-reply-received::ktl", G_CALLBACK(record), nullptr);
  bridge::install(manager, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<title>bench</title>", (std::string(context::pravel_origin_text()) + "/").c_str());
  spin_until([&] { return loaded; });

  // Small command.
  run(view, "for (let i = 0; i < 300; ++i) await window.__KTL_IPC__.invoke('desktop_info');");
  std::size_t first = g_calls.size();
  run(view, "for (let i = 0; i < 3000; ++i) await window.__KTL_IPC__.invoke('desktop_info');");
  Figures small = gaps(first);

  // A command answered from the blocking pool.
  first = g_calls.size();
  run(view, "for (let i = 0; i < 2000; ++i) await window.__KTL_IPC__.invoke('settings_get');");
  Figures pooled = gaps(first);

  // 8 MiB reads.
  const std::string read =
      "await window.__KTL_IPC__.invoke('file_read', {token: '" + token + "', offset: 0, length: 8388608});";
  run(view, "for (let i = 0; i < 3; ++i) " + read);
  first = g_calls.size();
  run(view, "for (let i = 0; i < 40; ++i) { const b = " + read + " if (b.length !== 8388608) throw 1; }");
  Figures big = gaps(first);

  // The longest main-loop stall while four reads run at once, over and over.
  // The main thread's own CPU time inside the longest gap tells our work
  // apart from time the machine gave to other processes.
  struct Stall {
    Clock::time_point last = Clock::now();
    double last_cpu_ms = thread_cpu_ms();
    double worst_ms = 0;
    double worst_cpu_ms = 0;
  } stall;
  guint ticker = g_timeout_add_full(
      G_PRIORITY_HIGH, 1,
      +[](gpointer p) -> gboolean {
        auto* s = static_cast<Stall*>(p);
        auto now = Clock::now();
        double cpu = thread_cpu_ms();
        double gap = std::chrono::duration<double, std::milli>(now - s->last).count() - 1.0;
        if (gap > s->worst_ms) {
          s->worst_ms = gap;
          s->worst_cpu_ms = cpu - s->last_cpu_ms;
        }
        s->last = now;
        s->last_cpu_ms = cpu;
        return G_SOURCE_CONTINUE;
      },
      &stall, nullptr);
  auto four_start = Clock::now();
  run(view, "const one = async () => { for (let i = 0; i < 10; ++i) " + read +
                " }; await Promise.all([one(), one(), one(), one()]);");
  double four_s = std::chrono::duration<double>(Clock::now() - four_start).count();
  g_source_remove(ticker);

  std::printf("desktop_info round trip: median %.3f ms, p99 %.3f ms (3000 calls)\n", small.median_ms, small.p99_ms);
  std::printf("settings_get round trip (blocking pool, reads settings.json): median %.3f ms, p99 %.3f ms\n",
              pooled.median_ms, pooled.p99_ms);
  std::printf("file_read 8 MiB round trip: median %.1f ms, p99 %.1f ms (%.0f MiB/s)\n", big.median_ms, big.p99_ms,
              8.0 / (big.median_ms / 1000.0));
  std::printf(
      "4 x 10 file_read 8 MiB at once: %.2f s; longest main-loop stall %.2f ms (main thread busy %.2f ms of it)\n",
      four_s, stall.worst_ms, stall.worst_cpu_ms);
  std::printf("small command median: %.3f ms\n", small.median_ms);
  gtk_widget_destroy(window);
  std::filesystem::remove_all(dir);
  return 0;
}
