// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// A named pipe made at `path`, in place of a state file, for tests that no
// reader or writer ever waits on one.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  bool still_a_fifo() const;  // nothing renamed over it or removed it
  // Lets an open of the pipe that is waiting for its other end go on (and
  // then see the end of the data).
  void release() const;

 private:
  std::filesystem::path path_;
};

// Runs `work` on a thread of its own and answers whether it ended within
// `deadline` (generous: only a hang misses it). When it did not, the FIFO is
// released so that the thread can end and be joined, and the test fails
// instead of hanging the suite.
bool ends_in_time(const std::function<void()>& work, const Fifo& fifo,
                  std::chrono::seconds deadline = std::chrono::seconds(60));
void write_file(const std::filesystem::path& path, std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hex digits, through OpenSSL's
// one-shot call: a reference apart from the program's own digests.
std::string sha256_hex(std::string_view bytes);

// Polls `pred` every few milliseconds until it holds or the deadline (which
// only ends a hung test) passes.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds deadline = std::chrono::seconds(60));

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
