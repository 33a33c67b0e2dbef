// 20 s of 1080p30 with sound prepared through the desk's converter run
// (progress read and reported, error output drained, the watchdog ticking)
// against the same ffmpeg command run by hand, on all cores and pinned to
// cores 0 and 1 (as `taskset -c 0,1` does). Runs alternate, four of each
// per setting, each pair in the other order than the last; the figure is
// the median of the pairs' desk / hand wall times.
//
// Run it as: scripts/bench desk_convert
// Last line: the two ratios (goal: at most 1.02 each).
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/process.h"
#include "host/events.h"
#include "prepare/desk/command_lines.h"
#include "prepare/desk/converter.h"
#include "prepare/desk/desk.h"
#include "prepare/media/media_tools.h"

namespace fs = std::filesystem;
using namespace ktl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPairs = 4;

// Counts the events and builds what the page sink would (the detail text).
struct CountingSink : events::Sink {
  void raise(std::string, std::string detail) override { bytes += detail.size(), ++count; }
  std::size_t count = 0;
  std::size_t bytes = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run_by_hand(const std::string& ffmpeg, const std::vector<std::string>& args) {
  auto child = process::Child::spawn({ffmpeg, args});
  if (!child) return false;
  process::Wait wait = child->wait();
  return wait.end == process::WaitEnd::exited && wait.exit.success();
}

// CPU time (user + system) in seconds of this process or of its reaped
// children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto ffmpeg = prepare::jobs::media_tool_path(prepare::jobs::MediaTool::ffmpeg);
  if (!ffmpeg) {
    std::fprintf(stderr, "%s\n", ffmpeg.error().c_str());
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("ktl-bench-" + ids::new_id());
  fs::create_directories(dir);
  std::string source = (dir / "source.mp4").string();
  std::printf("making 20 s of 1080p30 with sound...\n");
  std::fflush(stdout);
  if (!run_by_hand(*ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f",
                             "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "20", "-c:v", "libx264",
                             "-preset", "ultrafast", "-c:a", "aac", "-shortest", source})) {
    std::fprintf(stderr, "the source could not be made\n");
    return 1;
  }

  CountingSink sink;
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
  prepare::rules::OutputPlan plan{std::nullopt, 30, 1920, 1080, 8000};
  std::string out = (dir / "out.mp4").string();
  std::string tag = prepare::jobs::comment_tag({"0.2.0", "recommended", 1080, std::string(64, 'a')});
  std::vector<std::string> args = prepare::jobs::encode_args(source, out, plan, true, tag);

  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);

  std::vector<double> ratios;
  for (bool pinned : {false, true}) {
    sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &two : &all);
    std::vector<double> pair_ratios;
    for (int i = 0; i < kPairs; ++i) {
      // Alternate which goes first, so that a change of the machine's load
      // during a pair falls on both sides alike.
      double hand = 0;
      double through_desk = 0;
      double own = 0;        // the desk's own CPU time during its run
      double converter = 0;  // the converter's
      double hand_converter = 0;
      for (int side = 0; side < 2; ++side) {
        bool by_hand = (side == 0) == (i % 2 == 0);
        auto start = Clock::now();
        if (by_hand) {
          double before = cpu_seconds(RUSAGE_CHILDREN);
          if (!run_by_hand(*ffmpeg, args)) return 1;
          hand = seconds_since(start);
          hand_converter = cpu_seconds(RUSAGE_CHILDREN) - before;
          continue;
        }
        sink.count = 0;
        prepare::jobs::ConverterRun run;
        run.args = args;
        run.report = true;
        run.duration_ms = 20'000;
        run.from = 0;
        run.to = 92;
        run.limit = 3600s;
        double own_before = cpu_seconds(RUSAGE_SELF);
        double children_before = cpu_seconds(RUSAGE_CHILDREN);
        auto ran = prepare::jobs::run_ffmpeg(
            prepare::jobs::start_run_progress(*desk->shared, *desk->emit, job_id, "source"), run);
        through_desk = seconds_since(start);
        own = cpu_seconds(RUSAGE_SELF) - own_before;
        converter = cpu_seconds(RUSAGE_CHILDREN) - children_before;
        if (!ran) {
          std::fprintf(stderr, "%s\n", ran.error().c_str());
          return 1;
        }
      }
      pair_ratios.push_back(through_desk / hand);
      std::printf(
          "%s: by hand %.2f s (converter CPU %.1f s), through the desk %.2f s (converter CPU %.1f s, %zu "
          "progress events, the desk's own CPU %.1f ms), ratio %.3f\n",
          pinned ? "cores 0,1" : "all cores", hand, hand_converter, through_desk, converter, sink.count, own * 1000,
          through_desk / hand);
      std::fflush(stdout);
    }
    ratios.push_back(median(pair_ratios));
  }
  events::set_sink(nullptr);
  fs::remove_all(dir);
  std::printf("desk/hand wall time, median of %d: all cores %.3f, cores 0,1 %.3f\n", kPairs, ratios[0], ratios[1]);
  return 0;
}
