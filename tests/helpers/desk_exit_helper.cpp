// Builds a desk, starts one job whose converter runs until it is killed,
// prints the converter's process id on a line of its own and waits to be
// killed. The exit tests kill this program and look for the converter.
//
// desk_exit_helper FOLDER fake|ffmpeg
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/process.h"
#include "prepare/desk/command_lines.h"
#include "prepare/desk/converter.h"
#include "prepare/desk/desk.h"
#include "support.h"
#include "support/desk_support.h"

using namespace ktl;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::filesystem::path folder = argv[1];
  bool fake = std::string(argv[2]) == "fake";
  auto desk = prepare::commands::make_desk(
      folder / "user", folder / "data", "0.2.0",
      [&](prepare::commands::DeskShared& shared, prepare::jobs::ProgressEmitter& emit,
          const prepare::jobs::TakenJob& job) -> prepare::jobs::JobOutcome {
        auto progress = prepare::jobs::start_run_progress(shared, emit, job.id, job.token);
        prepare::jobs::ConverterRun run;
        std::string out = (folder / "out.mp4").string();
        if (fake) {
          run.program = test::fake_converter().string();
          run.args = {"--stall", out};
        } else {
          run.args = prepare::jobs::head_args();
          for (const char* arg : {"-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "600", "-c:v",
                                  "libx264", "-preset", "ultrafast"}) {
            run.args.emplace_back(arg);
          }
          run.args.push_back(out);
        }
        run.limit = 3600s;
        auto ran = prepare::jobs::run_ffmpeg(progress, run);
        if (!ran) return ran.failure();
        return prepare::jobs::JobOutput{};
      });
  test::write_file(folder / "source.mov", "x");
  auto added = desk->shared->files.add(folder / "source.mov", prepare::files::FileOrigin::Picked);
  if (!added) return 3;
  auto started = prepare::commands::prepare_start(*desk, {{(*added)["token"].get<std::string>(), {}, false}});
  if (!started) return 4;
  int pid = -1;
  test::eventually([&] {
    std::lock_guard guard(desk->shared->lock);
    if (desk->shared->table.child) pid = desk->shared->table.child->pid();
    return pid > 0;
  });
  std::printf("%d\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
