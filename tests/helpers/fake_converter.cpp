// A stand-in for the converter in the desk's tests: prints "-progress pipe:1"
// blocks on standard output and grows its output file (the last argument)
// with each block, so the watchdog sees progress. Stopping and continuing it
// (SIGSTOP, SIGCONT) holds and resumes it like the real converter.
//
// fake_converter [--blocks N] [--step-us U] [--every-ms M] [--gate PATH]
//                [--stall] [--exit CODE] [--noise] OUT
//   --blocks    progress blocks to print (default 5)
//   --step-us   output time added per block, in microseconds (default 100000)
//   --every-ms  wait between blocks (default 10)
//   --gate      after the blocks, wait (silently) until PATH exists
//   --stall     print and write nothing; wait until killed
//   --exit      exit code at the end (default 0)
//   --noise     also print lines the reader must ignore (N/A values, junk)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  long blocks = 5, step_us = 100000, every_ms = 10, exit_code = 0;
  bool stall = false, noise = false;
  std::string gate;
  std::string out = argc > 1 ? argv[argc - 1] : "";
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 2 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--blocks") blocks = std::atol(next().c_str());
    else if (arg == "--step-us") step_us = std::atol(next().c_str());
    else if (arg == "--every-ms") every_ms = std::atol(next().c_str());
    else if (arg == "--gate") gate = next();
    else if (arg == "--exit") exit_code = std::atol(next().c_str());
    else if (arg == "--stall") stall = true;
    else if (arg == "--noise") noise = true;
  }
  if (stall) {
    for (;;) ::pause();
  }
  std::ofstream file(out, std::ios::binary | std::ios::app);
  for (long b = 1; b <= blocks; ++b) {
    if (noise) std::printf("out_time_us=N/A\nout_time_us=\nout_time_usx=5\nspeed=N/A\n");
    long t = b * step_us;
    std::printf("frame=%ld\nfps=30.00\nstream_0_0_q=-1.0\nbitrate=N/A\ntotal_size=%ld\nout_time_us=%ld\n"
                "out_time_ms=%ld\nout_time=00:00:00.000000\ndup_frames=0\ndrop_frames=0\nspeed=1x\n"
                "progress=%s\n",
                b, b * 1000, t, t, b == blocks && gate.empty() ? "end" : "continue");
    std::fflush(stdout);
    file << std::string(1000, 'x') << std::flush;
    if (every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  if (!gate.empty()) {
    while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("progress=end\n");
  }
  std::fprintf(stderr, "fake converter done\n");
  return static_cast<int>(exit_code);
}
