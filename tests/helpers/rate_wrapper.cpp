// Runs the test build's ffmpeg (beside this program) in place of the desk's
// converter, encoding far above the rate it was given: "-b:v", "-maxrate"
// and "-bufsize" are replaced by a near-lossless quantiser, so the result
// breaks a platform's rate limit whatever the asked rate. Each encode's
// asked rate ("-b:v") is appended as one line to the file named by
// KTL_RATE_LOG. Other runs (thumbnails) pass through unchanged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::string ffmpeg = (self.parent_path() / "ffmpeg").string();
  std::vector<std::string> args{ffmpeg};
  std::string asked;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-b:v" || arg == "-maxrate" || arg == "-bufsize") && i + 1 < argc) {
      if (arg == "-b:v") asked = argv[i + 1];
      ++i;
      continue;
    }
    args.push_back(arg);
  }
  if (!asked.empty()) {
    // Before the output path (the last argument).
    args.insert(args.end() - 1, {"-qp", "1"});
    if (const char* log = std::getenv("KTL_RATE_LOG")) std::ofstream(log, std::ios::app) << asked << "\n";
  }
  std::vector<char*> argv2;
  for (std::string& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  ::execv(ffmpeg.c_str(), argv2.data());
  std::perror("execv");
  return 127;
}
