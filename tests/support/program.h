// A program a test starts as a process of its own, with its standard error
// appended to a file; killed and reaped when the object goes while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ktl::test {

// This process's environment with `more` (NAME=value) added at the end, in
// place of any entry of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& more);

class Program {
 public:
  // Starts `path` with the arguments (none by default) and with exactly
  // `environment`.
  Program(const std::filesystem::path& path, const std::vector<std::string>& environment,
          const std::filesystem::path& stderr_file, const std::vector<std::string>& args = {});
  // A child the test started itself (fork and exec), waited for and cleaned
  // up as one started here; none when `child` is not positive.
  explicit Program(pid_t child) : pid_(child), spawned_(child > 0) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool spawned() const { return spawned_; }
  // The exit status (128 + the signal when killed) once it ended, waiting up
  // to the limit; -1 while it still runs.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool spawned_ = false;
  std::optional<int> status_;
};

}  // namespace ktl::test
