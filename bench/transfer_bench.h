// Shared by the transfer benchmarks: a local HTTPS storage stand-in with a
// test authority, and the curl command line run against it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "prepare/transfers/http.h"
#include "support.h"
#include "support/storage.h"
#include "support/tls_server.h"

extern char** environ;

namespace ktl::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs curl with the arguments; returns what it wrote to standard output
// (the -w text), or nothing when it failed.
inline std::optional<std::string> run_curl(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// The stand-in: a test authority, a server identity for the storage domain
// and the client's trust set up for `host`.
struct Stand {
  test::TempDir dir;
  test::TestAuthority ca{dir.path()};
  test::TlsIdentity identity = ca.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
  std::string host = test::storage_host(3);
};

}  // namespace ktl::bench
