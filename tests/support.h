// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ktl::test {

// CTest's time-out for a test (scripts/test, scripts/stress): a limit for
// hung tests only, which every test stays far below.
inline constexpr std::chrono::seconds kTestTimeout = std::chrono::seconds(600);

// How long a wait goes on with nothing moving before the test counts as
// hung: a quarter of CTest's time-out, far beyond what a slow, loaded
// machine takes for any one step (a page's signal, a window mapped, a child
// reaped, the next event of a running job). A wait for work that reports as
// it goes (events, bytes, a job's state) restarts it on each report
// (HangDeadline), so only a hang ends a wait, never a busy machine.
inline constexpr std::chrono::milliseconds kHangLimit = kTestTimeout / 4;

// A deadline that only a hang reaches: it lies `quiet` after the last sign
// that the awaited work still moves. Feed it a mark of how far the work has
// come (any text that changes as it moves: a count of events, a size, a
// state); each new mark restarts it.
class HangDeadline {
 public:
  explicit HangDeadline(std::chrono::milliseconds quiet = kHangLimit);
  // Restarts the deadline when `mark` differs from the last one noted.
  void note(std::string_view mark);
  bool passed() const { return std::chrono::steady_clock::now() >= at_; }
  std::chrono::steady_clock::time_point at() const { return at_; }

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::steady_clock::time_point at_;
  std::string mark_;
};

// How far some work has come, as a mark for HangDeadline::note.
using ProgressMark = std::function<std::string()>;

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
// A fresh folder under `parent` (the temporary folder by default), removed
// with its contents when it goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Whether /dev/shm is a file system apart from the temporary folder's: a
// folder there and one in the temporary folder make a move across them a
// copy.
bool shm_apart();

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
// the hang limit. When it did not, the FIFO is released so that the thread
// can end and be joined, and the test fails instead of hanging the suite.
bool ends_in_time(const std::function<void()>& work, const Fifo& fifo);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hex digits, through OpenSSL's
// one-shot call: a reference apart from the program's own digests.
std::string sha256_hex(std::string_view bytes);

// Polls `pred` every few milliseconds until it holds, or until nothing has
// moved for the hang limit: with `progress`, each new mark it gives restarts
// the deadline (a wait for work that reports as it goes); without, the wait
// is for something that comes without steps (a state, a process stopped).
bool eventually(const std::function<bool()>& pred, const ProgressMark& progress = {});

// The processor time the process and its reaped children have used, as a
// mark of its work (empty when there is no such process): a child that
// computes moves, a deadlocked one does not.
std::string process_work(int pid);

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

// The messages the system log is given while alive, in order (the log's
// test hook, restored to the system log when the object goes).
class SystemLogLines {
 public:
  SystemLogLines();
  ~SystemLogLines();
  SystemLogLines(const SystemLogLines&) = delete;
  SystemLogLines& operator=(const SystemLogLines&) = delete;
  std::vector<std::string> lines();

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace ktl::test
