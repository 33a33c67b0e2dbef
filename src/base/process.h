// Child processes: start, read, wait with a deadline, signal, kill and reap.
//
// Children are started with clone (CLONE_VM | CLONE_VFORK, as posix_spawn
// does inside) so that each can ask the kernel for a parent-death signal
// before it runs its program: a child is sent SIGKILL when the thread that
// started it ends, and with it when the program ends in any way, SIGKILL
// included. Start a child from a thread that lives at least as long as the
// run (a run that blocks its caller, or a thread that never ends).
//
// Every pipe the program makes is close-on-exec and each child also closes
// every descriptor above 2 (but those it is given) before it runs, so a pipe of one child never leaks
// into a sibling started on another thread. Each child is held through a
// pidfd that comes with it (CLONE_PIDFD): waits and signals go through it,
// so a signal never reaches a process id that was reaped and reused. A Child
// that still runs when it is destroyed is killed and reaped: no tool outlives
// its owner and no zombie is left.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace ktl::process {

using ktl::UniqueFd;

// Where a standard stream of the child goes: the null device, or a new pipe
// whose other end the parent takes from the Child.
enum class Stream { null, pipe };

struct Launch {
  std::string program;            // path of the executable (no PATH search)
  std::vector<std::string> args;  // arguments after the program name, each one argument
  Stream out = Stream::null;      // standard output
  Stream err = Stream::null;      // standard error
  // Descriptors the child gets as its descriptors 3, 4, ... in this order
  // (a tool reads such a file through the name "/proc/self/fd/3"). The
  // caller keeps them open until spawn returns; they may be close-on-exec.
  std::vector<int> inherit;
  // Standard input is always the null device; the child inherits the
  // environment and working directory, with default signal dispositions and
  // an empty signal mask, and is killed when the starting thread ends.
};

// How a child ended.
struct Exit {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const Exit&) const = default;
};

enum class WaitEnd { exited, timed_out, failed };

struct Wait {
  WaitEnd end = WaitEnd::failed;
  Exit exit;          // when exited
  std::string error;  // when failed: the system's words, for the log only
  int error_number = 0;  // when failed: the errno
};

// Standard output read to its end while the child runs.
struct Capture {
  enum class End {
    exited,       // the child exited and its output reached end of file
    timed_out,    // the deadline passed: killed and reaped
    over_cap,     // more output than the cap: killed and reaped
    wait_failed,  // waiting failed: killed and reaped
  };
  End end = End::wait_failed;
  Exit exit;          // when exited
  std::string out;    // everything read (up to the cap)
  std::string error;  // when wait_failed: the system's words, for the log only
};

class Child {
 public:
  // Starts the child. The failure text is the system's words, for the log.
  static Result<Child> spawn(const Launch& launch);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }

  // The parent's read ends of the pipes asked for in the Launch (once each).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to exit (and reaps it) until the deadline. Waits
  // interrupted by signals are resumed. A failed wait leaves the child as it
  // was; call kill_and_reap.
  Wait wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits without a deadline.
  Wait wait();

  // Sends a signal (SIGSTOP, SIGCONT, SIGKILL...) through the pidfd. False
  // when the child was already reaped or the signal could not be sent. Safe
  // to call from another thread while the owner waits or reads.
  bool signal(int sig);

  // SIGKILL (a stopped child is killed too), then a blocking reap. Nothing
  // happens when the child was already reaped. The exit, when known.
  std::optional<Exit> kill_and_reap();

  bool reaped() const { return reaped_.load(); }
  // How the child ended, once reaped.
  std::optional<Exit> exit() const;

  // Reads the child's standard output (Stream::pipe) to its end while
  // waiting for the child, until the deadline, keeping at most `cap` bytes.
  // Ends when the child exited with success and the output reached end of
  // file, or at once when the child exited with another status. Every other
  // end kills and reaps the child. The output pipe is closed on return.
  Capture capture_stdout(std::chrono::steady_clock::time_point deadline, std::size_t cap);

 private:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  // Reaps an exited child without blocking; false when it has not exited.
  bool try_reap(std::string& error, bool& failed, int* error_number = nullptr);

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // open until the Child goes, so signals never reach a reused id
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::atomic<bool> reaped_{false};
  Exit exit_;
};

// Tests only: the next wait on the calling thread fails with this errno
// (0 turns it off).
void fail_next_wait_for_tests(int error_number);

}  // namespace ktl::process
