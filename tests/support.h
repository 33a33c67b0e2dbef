// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace ktl::test {

// How long a test waits for what it needs (a page's signal, a window mapped,
// an event seen, a child reaped) before it counts as hung. Far beyond what a
// slow, loaded machine takes: only a hang ends a wait. (CTest ends a whole
// test after 600 s.)
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::minutes(2);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The source tree (for fixtures) and the folder of the running test binary.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// Captures what is written to standard error (file descriptor 2) while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string so_far();  // what was written until now, capturing on
  std::string text();    // stops capturing and returns what was written

 private:
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
  std::string text_;
};

}  // namespace ktl::test
