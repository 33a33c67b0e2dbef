// The main thread's cost of "prepare://progress" during a conversion: 10 s of
// 1080p30 prepared through the desk's converter run on a worker thread while
// the main loop delivers every progress event to a real web view on the
// Pravel origin, the way the shell's page-event sink does (one queue, drained
// on the main thread, each script handed to the view without waiting). The
// main thread's CPU time inside the drains is measured, and the longest
// main-loop stall of the whole conversion.
//
// Needs a display: xvfb-run -a dbus-run-session -- bench_progress_events
// Last line: main-thread milliseconds per second of conversion.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/ids.h"
#include "base/process.h"
#include "host/context.h"
#include "host/events.h"
#include "prepare/command_lines.h"
#include "prepare/converter.h"
#include "prepare/desk.h"
#include "prepare/media_tools.h"
#include "shell/main_thread.h"

namespace fs = std::filesystem;
using namespace ktl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The shell's page-event sink, evaluating in this bench's view, with the
// main thread's CPU time of every drain added up.
class TimedSink final : public events::Sink {
 public:
  explicit TimedSink(WebKitWebView* view) : view_(view) {}

  void raise(std::string name, std::string detail_json) override {
    std::string script = events::page_script(context::pravel_origin_text(), name, detail_json);
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(script));
    }
    shell::on_main([this] { drain(); });
  }

  double busy_ms = 0;  // main thread only
  int scripts = 0;

 private:
  void drain() {
    double start = thread_cpu_ms();
    for (;;) {
      std::string script;
      {
        std::lock_guard guard(lock_);
        if (queue_.empty()) break;
        script = std::move(queue_.front());
        queue_.pop_front();
      }
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      ++scripts;
    }
    busy_ms += thread_cpu_ms() - start;
  }

  WebKitWebView* view_;
  std::mutex lock_;
  std::deque<std::string> queue_;
};

void spin_until(const std::function<bool()>& pred) {
  while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

int page_count(WebKitWebView* view) {
  int count = -1;
  bool done = false;
  struct Answer {
    int* count;
    bool* done;
  } answer{&count, &done};
  webkit_web_view_evaluate_javascript(
      view, "window.seen", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* a = static_cast<Answer*>(p);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          *a->count = jsc_value_to_int32(value);
          g_object_unref(value);
        }
        *a->done = true;
      },
      &answer);
  spin_until([&] { return done; });
  return count;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto ffmpeg = prepare::jobs::media_tool_path(prepare::jobs::MediaTool::ffmpeg);
  if (!ffmpeg) {
    std::fprintf(stderr, "%s\n", ffmpeg.error().c_str());
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("ktl-bench-" + ids::new_id());
  fs::create_directories(dir);
  std::string source = (dir / "source.mp4").string();
  {
    auto child = process::Child::spawn(
        {*ffmpeg,
         {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
          "-shortest", source}});
    if (!child || !child->wait().exit.success()) {
      std::fprintf(stderr, "the source could not be made\n");
      return 1;
    }
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view,
                            "<title>bench</title><p id=p></p><script>window.seen = 0;"
                            "addEventListener('prepare://progress', (e) => { window.seen++;"
                            " document.getElementById('p').textContent = e.detail.percent + ' %'; });</script>",
                            (std::string(context::pravel_origin_text()) + "/").c_str());
  spin_until([&] { return loaded; });

  TimedSink sink(view);
  events::set_sink(&sink);
  auto desk = prepare::commands::make_desk(dir / "user", dir / "data", "0.2.0");
  std::string job_id = ids::new_id();
  {
    std::lock_guard guard(desk->shared->lock);
    prepare::jobs::Job job;
    job.token = "source";
    job.state = prepare::jobs::JobState::preparing;
    desk->shared->table.jobs.emplace(job_id, job);
    desk->shared->table.current = job_id;
  }
  prepare::jobs::ConverterRun run;
  run.args = prepare::jobs::encode_args(source, (dir / "out.mp4").string(),
                                        prepare::rules::OutputPlan{std::nullopt, 30, 1920, 1080, 8000}, true, "bench");
  run.report = true;
  run.duration_ms = 10'000;
  run.to = 92;
  run.limit = 3600s;

  struct Stall {
    Clock::time_point last = Clock::now();
    double worst_ms = 0;
  } stall;
  guint ticker = g_timeout_add_full(
      G_PRIORITY_HIGH, 1,
      +[](gpointer p) -> gboolean {
        auto* s = static_cast<Stall*>(p);
        auto now = Clock::now();
        s->worst_ms = std::max(s->worst_ms, std::chrono::duration<double, std::milli>(now - s->last).count() - 1.0);
        s->last = now;
        return G_SOURCE_CONTINUE;
      },
      &stall, nullptr);

  bool finished = false;
  Result<void> outcome;
  auto start = Clock::now();
  std::thread worker([&] {
    outcome = prepare::jobs::run_ffmpeg(prepare::jobs::start_run_progress(*desk->shared, *desk->emit, job_id, "source"),
                                        run);
    shell::on_main([&] { finished = true; });
  });
  spin_until([&] { return finished; });
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  worker.join();
  g_source_remove(ticker);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
  }
  int seen = page_count(view);
  events::set_sink(nullptr);
  gtk_widget_destroy(window);
  fs::remove_all(dir);

  std::printf("conversion %.1f s; %d progress events raised, %d seen by the page\n", seconds, sink.scripts, seen);
  std::printf("main thread in the event drains: %.2f ms in all, %.1f us per event; longest main-loop stall %.2f ms\n",
              sink.busy_ms, 1000.0 * sink.busy_ms / std::max(1, sink.scripts), stall.worst_ms);
  std::printf("progress events' main-thread cost: %.3f ms per second of conversion\n", sink.busy_ms / seconds);
  return 0;
}
