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
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/ids.h"
#include "base/process.h"
#include "host/context.h"
#include "host/events.h"
#include "prepare/desk/command_lines.h"
#include "prepare/desk/converter.h"
#include "prepare/desk/desk.h"
#include "prepare/media/media_tools.h"
#include "page_event_bench.h"
#include "shell/main_thread.h"

namespace fs = std::filesystem;
using namespace ktl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::spin_until;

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

  bench::PageView page(
      "<title>bench</title><p id=p></p><script>window.seen = 0;"
      "addEventListener('prepare://progress', (e) => { window.seen++;"
      " document.getElementById('p').textContent = e.detail.percent + ' %'; });</script>");
  bench::TimedSink sink(page.view());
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

  bench::StallMeter stall;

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
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
  }
  int seen = page.number("window.seen");
  events::set_sink(nullptr);
  fs::remove_all(dir);

  std::printf("conversion %.1f s; %d progress events raised, %d seen by the page\n", seconds, sink.scripts, seen);
  std::printf("main thread in the event drains: %.2f ms in all, %.1f us per event; longest main-loop stall %.2f ms\n",
              sink.busy_ms, 1000.0 * sink.busy_ms / std::max(1, sink.scripts), stall.worst_ms());
  std::printf("progress events' main-thread cost: %.3f ms per second of conversion\n", sink.busy_ms / seconds);
  return 0;
}
