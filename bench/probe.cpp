// Probing a 60 s 1080p clip (JSON probe and packet listing) through the
// program's runner, against the same two prober runs started directly.
// The clip is made once beside the benchmark. Last line: the ratio of the
// program's median time to the direct median (close to 1 is the goal).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "prepare/media/probe.h"
#include "prepare/media/tool_run.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

fs::path folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Runs a program, reading its standard output to the end; the byte count.
std::size_t run_direct(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  fs::path clip = folder() / "bench-probe-60s-1080p.mp4";
  if (!fs::exists(clip)) {
    std::printf("making %s (once)\n", clip.c_str());
    std::fflush(stdout);
    fs::path partial = clip.string() + ".partial.mp4";
    ktl::Result<std::string> made = ktl::prepare::facts::run_program(
        (folder() / "ffmpeg").string(),
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60",
         "-c:a", "aac", "-shortest", partial.string()},
        std::chrono::minutes(10));
    if (!made.ok()) {
      std::printf("could not make the clip: %s\n", made.error().c_str());
      return 1;
    }
    fs::rename(partial, clip);
  }

  const std::string prober = (folder() / "ffprobe").string();
  constexpr int rounds = 15;
  std::vector<double> ours, direct;
  // One unmeasured run each warms the cache and the tool check.
  auto facts = ktl::prepare::facts::probe(clip, ktl::prepare::types::FileKind::video);
  if (!facts || !facts->video) {
    std::printf("the probe found no video\n");
    return 1;
  }
  run_direct(prober, ktl::prepare::facts::probe_args(clip.string()));
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    facts = ktl::prepare::facts::probe(clip, ktl::prepare::types::FileKind::video);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    start = Clock::now();
    run_direct(prober, ktl::prepare::facts::probe_args(clip.string()));
    run_direct(prober, ktl::prepare::facts::packet_args(clip.string()));
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("keyframeMaxSec %.2f, kbpsPeak %u\n", facts->video->keyframeMaxSec.value_or(-1),
              facts->video->kbpsPeak.value_or(0));
  std::printf("probe with packet listing, median of %d: %.1f ms\n", rounds, median(ours));
  std::printf("the same two prober runs started directly: %.1f ms\n", median(direct));
  std::printf("ratio %.3f\n", median(ours) / median(direct));
  return 0;
}
