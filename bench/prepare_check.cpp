// "prepare_check" of 8 files through the command table (probe with packet
// listing per file, four files at a time, the rules, the cached thumbnails,
// the reply) against the same ffprobe commands run by hand, four files at a
// time. The files (5 s of 720p30 with sound, each its own) are made once
// beside the benchmark; one unmeasured check first makes the thumbnails and
// checks the tools. Runs alternate, each pair in the other order than the
// last; the figure is the median of the pairs' check / hand wall times.
//
// Run it as: scripts/bench prepare_check
// Last line: the ratio (goal: at most 1.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/media/media_tools.h"
#include "prepare/media/probe.h"
#include "prepare/media/tool_run.h"

namespace fs = std::filesystem;
using namespace ktl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 8;
constexpr int kPairs = 9;

fs::path folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run_by_hand(const std::string& program, const std::vector<std::string>& args) {
  auto child = process::Child::spawn({program, args, process::Stream::pipe});
  if (!child) return false;
  process::Capture capture = child->capture_stdout(Clock::now() + std::chrono::minutes(1), 64u << 20);
  return capture.end == process::Capture::End::exited && capture.exit.success();
}

// The two prober runs of each file, four files at a time.
bool probe_by_hand(const std::string& prober, const std::vector<fs::path>& files) {
  bool ok = true;
  for (std::size_t start = 0; start < files.size(); start += 4) {
    std::vector<std::future<bool>> group;
    for (std::size_t i = start; i < std::min(start + 4, files.size()); ++i) {
      group.push_back(std::async(std::launch::async, [&, i] {
        return run_by_hand(prober, prepare::facts::probe_args(files[i].string())) &&
               run_by_hand(prober, prepare::facts::packet_args(files[i].string()));
      }));
    }
    for (auto& g : group) ok = g.get() && ok;
  }
  return ok;
}

bool check(const json::Value& args) {
  std::promise<bool> answered;
  auto future = answered.get_future();
  commands::invoke_handler("prepare_check", commands::Payload::json(args), {},
                           [&](Result<commands::Reply> reply) { answered.set_value(reply.ok()); });
  return future.get();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    fs::path file = folder() / ("bench-check-" + std::to_string(i) + ".mp4");
    files.push_back(file);
    if (fs::exists(file)) continue;
    std::printf("making %s (once)\n", file.c_str());
    std::fflush(stdout);
    fs::path partial = file.string() + ".partial.mp4";
    auto made = prepare::facts::run_program(
        (folder() / "ffmpeg").string(),
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(300 + 50 * i) + ":sample_rate=48000", "-t", "5", "-c:v", "libx264",
         "-preset", "ultrafast", "-g", "60", "-c:a", "aac", "-shortest", partial.string()},
        std::chrono::minutes(5));
    if (!made.ok()) {
      std::printf("could not make the file: %s\n", made.error().c_str());
      return 1;
    }
    fs::rename(partial, file);
  }

  fs::path home = fs::temp_directory_path() / "ktl-bench-check";
  fs::remove_all(home);
  auto desk = prepare::commands::make_desk(home / "Videos", home / "data", "0.2.0");
  commands::Context ctx;
  ctx.files = &desk->shared->files;
  ctx.desk = desk.get();
  commands::set_context(std::move(ctx));
  json::Value args = json::Value::object();
  args["tokens"] = json::Value::array();
  for (const fs::path& f : files) {
    args["tokens"].push_back((*desk->shared->files.add(f, prepare::files::FileOrigin::Picked))["token"]);
  }
  args["target"] = *json::parse(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");

  auto prober = prepare::jobs::media_tool_path(prepare::jobs::MediaTool::ffprobe);
  if (!prober || !check(args) || !probe_by_hand(*prober, files)) {
    std::printf("the warm-up failed\n");
    return 1;
  }
  std::vector<double> ratios;
  std::vector<double> ours_times, hand_times;
  for (int pair = 0; pair < kPairs; ++pair) {
    double ours = 0, hand = 0;
    for (int half = 0; half < 2; ++half) {
      bool ours_now = (pair + half) % 2 == 0;
      auto start = Clock::now();
      bool ok = ours_now ? check(args) : probe_by_hand(*prober, files);
      double took = seconds_since(start);
      if (!ok) {
        std::printf("a run failed\n");
        return 1;
      }
      (ours_now ? ours : hand) = took;
    }
    ours_times.push_back(ours);
    hand_times.push_back(hand);
    ratios.push_back(ours / hand);
    std::printf("pair %d: check %.3f s, by hand %.3f s, ratio %.3f\n", pair + 1, ours, hand, ours / hand);
  }
  fs::remove_all(home);
  std::printf("median: check %.3f s, by hand %.3f s\n", median(ours_times), median(hand_times));
  std::printf("ratio %.3f\n", median(ratios));
  return 0;
}
