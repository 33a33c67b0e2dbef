// "file_sha256" of a 1 GiB file against `openssl dgst -sha256` of the same
// file, both with the file in the page cache. Last line: the ratio of
// openssl's time to ours (1.0 = as fast; the goal is at least 0.9).
//
// Usage: bench_file_sha256 [folder]   (default: the system's temporary folder)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "prepare/files/file_commands.h"
#include "prepare/files/files.h"

// Declared here because posix_spawnp below is given this process's environment to pass on to
// openssl.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Spawns "openssl dgst -sha256 -r" with its standard output on a pipe, reads all of it, reaps the
// child and returns the first 64 characters; it returns an empty string if the pipe cannot be made
// or nothing is read.
static std::string run_openssl(const fs::path& file) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe's write end becomes standard output and the unused read end is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = file.string();
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>("-r"), path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent closed its own write end just above, so the read loop ends at end-of-file once
  // openssl exits instead of waiting on that end forever.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // Only a child that was actually spawned is waited for.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  // With -r the hex digest comes first, and a SHA-256 digest is 64 hex characters, so the path
  // that follows is dropped.
  return text.substr(0, 64);
}

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path file = folder / "ktl-bench-1gib.bin";
  constexpr std::size_t size = 1ull << 30;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 17);
    // Each pass writes 131,072 words of 8 bytes (1 MiB), so 1 GiB takes 1,024 passes; the fixed
    // seed gives the same bytes on every run.
    for (std::size_t written = 0; written < size; written += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Warm the cache.
  run_openssl(file);

  double ours = 1e9, theirs = 1e9;
  std::string our_hex, their_hex;
  for (int round = 0; round < 3; ++round) {
    ktl::prepare::files::Files files;  // a fresh registry: no cached digests
    // The token in the reply from add is what file_sha256 looks the file up by.
    auto token = (*files.add(file, ktl::prepare::files::FileOrigin::Picked))["token"].get<std::string>();
    auto t = Clock::now();
    auto reply = ktl::prepare::commands::file_sha256(files, token);
    ours = std::min(ours, seconds_since(t));
    if (!reply.ok()) {
      std::printf("file_sha256 failed: %s\n", reply.error().c_str());
      return 1;
    }
    our_hex = (*reply)["sha256"].get<std::string>();
    t = Clock::now();
    their_hex = run_openssl(file);
    theirs = std::min(theirs, seconds_since(t));
  }
  fs::remove(file);
  // 1 GiB in 128 pieces makes each piece 8 MiB; rates are in decimal MB (1e6 bytes).
  std::printf("file_sha256 (whole file and 128 pieces): %.3f s, %.0f MB/s\n", ours, size / ours / 1e6);
  std::printf("openssl dgst -sha256:                    %.3f s, %.0f MB/s\n", theirs, size / theirs / 1e6);
  std::printf("same digest: %s\n", our_hex == their_hex ? "yes" : "NO");
  std::printf("ratio (openssl time / file_sha256 time): %.2f\n", theirs / ours);
  // The exit status fails on differing digests, however fast either side was.
  return our_hex == their_hex ? 0 : 1;
}
