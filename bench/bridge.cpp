// The page bridge in a real web view (needs a display): round trips of a
// small command and of an 8 MiB "file_read", timed natively from one call's
// arrival at the message handler to the next call's arrival (the page calls
// one after another, so that is one whole round trip), and the longest stall
// of the main loop while four task commands run at once.
//
// Beside it, in the same run, the floor any bridge pays: a bare reply-capable
// message handler in the default world of a second web view, which the page
// posts the same message to and which answers it with the same command's
// reply from the command table, straight back, with nothing of the bridge
// (no relay, no key, no checks). The two are timed the same way, in
// alternating blocks, so that a busy machine slows both alike.
//
// The page is loaded as HTML with the Pravel origin as its address, so no
// server is needed. Run it as: xvfb-run -a dbus-run-session -- bench_bridge
// Last line: the small command's median in milliseconds, the bare handler's,
// and their ratio (goal: at most 1.6).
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
#include "prepare/files/files.h"
#include "settings/settings.h"

namespace {
using Clock = std::chrono::steady_clock;

// Arrival times of "call" messages, recorded before the bridge handles them.
std::vector<Clock::time_point> g_calls;
// Arrival times of the bare handler's messages.
std::vector<Clock::time_point> g_bare_calls;

gboolean record(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply*, gpointer) {
  JSCValue* kind = jsc_value_object_get_property_at_index(message, 1);
  char* text = jsc_value_to_string(kind);
  if (g_strcmp0(text, "call") == 0) g_calls.push_back(Clock::now());
  g_free(text);
  g_object_unref(kind);
  return FALSE;  // the bridge handles it
}

// The bare handler: the message is [key, "call", command, args] as the
// relay sends it; the command runs through the command table and its reply
// goes straight back, tagged as the bridge tags it.
gboolean bare_answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  g_bare_calls.push_back(Clock::now());
  auto text_at = [&](unsigned i) {
    JSCValue* item = jsc_value_object_get_property_at_index(message, i);
    char* text = jsc_value_to_string(item);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(item);
    return out;
  };
  auto args = ktl::json::parse(text_at(3));
  auto* held = webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  bool found = ktl::commands::invoke_handler(
      text_at(2), ktl::commands::Payload::json(args ? std::move(*args) : ktl::json::Value::object()),
      ktl::commands::Caller{}, [held, context](ktl::Result<ktl::commands::Reply> result) {
        std::string text = result ? "j" + result->data : "e" + result.error();
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(held, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(held);
        g_object_unref(context);
      });
  if (!found) std::exit(1);
  return TRUE;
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
std::vector<double> gap_list(const std::vector<Clock::time_point>& calls, std::size_t first) {
  std::vector<double> ms;
  for (std::size_t i = first + 1; i < calls.size(); ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(calls[i] - calls[i - 1]).count());
  }
  return ms;
}

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

Figures gaps(std::size_t first) { return figures(gap_list(g_calls, first)); }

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

  // The bare handler's view: its own content manager, the handler in the
  // default world, the same page address.
  GtkWidget* bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* bare_manager = webkit_user_content_manager_new();
  auto* bare_view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", bare_manager, nullptr));
  webkit_user_content_manager_register_script_message_handler_with_reply(bare_manager, "bare", nullptr);
  g_signal_connect(bare_manager, "script-message-with-reply-received::bare", G_CALLBACK(bare_answer), nullptr);
  gtk_container_add(GTK_CONTAINER(bare_window), GTK_WIDGET(bare_view));
  gtk_widget_show_all(bare_window);
  bool bare_loaded = false;
  g_signal_connect(bare_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &bare_loaded);
  webkit_web_view_load_html(bare_view, "<title>bench</title>",
                            (std::string(context::pravel_origin_text()) + "/").c_str());
  spin_until([&] { return bare_loaded; });
  const std::string bare_call =
      "{ const r = await window.webkit.messageHandlers.bare.postMessage(['k', 'call', 'desktop_info', '{}']);"
      " if (r[0] !== 'j') throw r; JSON.parse(r.slice(1)); }";

  // Small command, through the bridge and through the bare handler, in
  // alternating blocks.
  run(view, "for (let i = 0; i < 300; ++i) await window.__KTL_IPC__.invoke('desktop_info');");
  run(bare_view, "for (let i = 0; i < 300; ++i) " + bare_call);
  std::vector<double> bridged, bare, block_ratios;
  for (int block = 0; block < 6; ++block) {
    std::size_t first = g_calls.size();
    run(view, "for (let i = 0; i < 500; ++i) await window.__KTL_IPC__.invoke('desktop_info');");
    auto b = gap_list(g_calls, first);
    bridged.insert(bridged.end(), b.begin(), b.end());
    first = g_bare_calls.size();
    run(bare_view, "for (let i = 0; i < 500; ++i) " + bare_call);
    auto f = gap_list(g_bare_calls, first);
    bare.insert(bare.end(), f.begin(), f.end());
    block_ratios.push_back(figures(b).median_ms / figures(f).median_ms);
  }
  Figures small = figures(bridged);
  Figures floor = figures(bare);
  std::sort(block_ratios.begin(), block_ratios.end());
  std::size_t first = 0;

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
  std::printf("desktop_info round trip, bare handler in the default world: median %.3f ms, p99 %.3f ms (3000 calls)\n",
              floor.median_ms, floor.p99_ms);
  std::printf("settings_get round trip (blocking pool, reads settings.json): median %.3f ms, p99 %.3f ms\n",
              pooled.median_ms, pooled.p99_ms);
  std::printf("file_read 8 MiB round trip: median %.1f ms, p99 %.1f ms (%.0f MiB/s)\n", big.median_ms, big.p99_ms,
              8.0 / (big.median_ms / 1000.0));
  std::printf(
      "4 x 10 file_read 8 MiB at once: %.2f s; longest main-loop stall %.2f ms (main thread busy %.2f ms of it)\n",
      four_s, stall.worst_ms, stall.worst_cpu_ms);
  // A block's ratio sets two neighbours in time side by side, which a busy
  // machine slows alike.
  std::printf("small command median: bridge %.3f ms, bare handler %.3f ms, ratio %.2f (of each block: median %.2f, "
              "%.2f-%.2f)\n",
              small.median_ms, floor.median_ms, small.median_ms / floor.median_ms,
              (block_ratios[2] + block_ratios[3]) / 2, block_ratios.front(), block_ratios.back());
  gtk_widget_destroy(bare_window);
  gtk_widget_destroy(window);
  std::filesystem::remove_all(dir);
  return 0;
}
