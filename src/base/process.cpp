#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace ktl::process {
namespace {

thread_local int wait_fault = 0;

std::string system_words(std::string_view what, int error_number) {
  return std::string(what) + ": " + std::strerror(error_number);
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A pending injected wait fault, taken once.
int take_wait_fault() { return std::exchange(wait_fault, 0); }

// Milliseconds left until the deadline for poll, rounded up, at least 0.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// What the child reads between clone and exec. It lives on the starting
// thread's stack, which the child shares (CLONE_VM) while that thread is
// suspended (CLONE_VFORK) until the child has run the program or failed.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};  // put onto 0, 1 and 2; each above 2
  const int* inherit = nullptr;   // put onto 3, 4, ...
  int* moved = nullptr;           // room for as many descriptors
  int inherit_count = 0;
  pid_t parent = -1;
  long open_max = 0;  // for closing descriptors where close_range is missing
  volatile int error = 0;  // set by the child when it fails before the program runs
};

// The child's side: only async-signal-safe calls until the program runs.
int child_main(void* data) {
  auto* setup = static_cast<ChildSetup*>(data);
  // The starting thread blocked every signal before the clone: no handler of
  // the parent runs here. Default dispositions first, then an empty mask.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &plain, nullptr);  // glibc's own ones refuse
  }
  // Killed when the starting thread ends (the whole program, SIGKILL or
  // not). A parent that went before the request leaves this child
  // adopted: then it must not run at all.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    setup->error = errno;
    ::_exit(127);
  }
  if (::getppid() != setup->parent) {
    setup->error = ESRCH;
    ::_exit(127);
  }
  // The given descriptors first go above every place they are put onto,
  // so that none is overwritten before it is placed.
  const int first_closed = 3 + setup->inherit_count;
  for (int i = 0; i < setup->inherit_count; ++i) {
    setup->moved[i] = ::fcntl(setup->inherit[i], F_DUPFD, first_closed);
    if (setup->moved[i] < 0) {
      setup->error = errno;
      ::_exit(127);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(setup->streams[target], target) < 0) {
      setup->error = errno;
      ::_exit(127);
    }
  }
  for (int i = 0; i < setup->inherit_count; ++i) {
    if (::dup2(setup->moved[i], 3 + i) < 0) {  // without close-on-exec
      setup->error = errno;
      ::_exit(127);
    }
  }
  // Descriptors without close-on-exec that some library opened stay out too.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first_closed), ~0U, 0U) != 0) {
    for (long fd = first_closed; fd < setup->open_max; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup->program, setup->argv, setup->envp);
  setup->error = errno;
  ::_exit(127);
}

// The descriptor as one above 2 (a parent started with a standard stream
// closed may hand out 0, 1 or 2 for a new pipe).
int above_standard(UniqueFd& fd) {
  if (fd.get() > 2) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

// The standard stream of the child: the write end of a new pipe (whose read
// end goes to `parent_end`) or the null device, opened for `flags`.
int plan_stream(Stream stream, int flags, UniqueFd& parent_end, UniqueFd& child_end) {
  if (stream == Stream::null) {
    child_end.reset(::open("/dev/null", flags | O_CLOEXEC));
    if (!child_end.valid()) return errno;
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    parent_end.reset(fds[0]);
    child_end.reset(fds[1]);
  }
  return above_standard(child_end);
}

// Blocks every signal on this thread while alive.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

constexpr std::size_t kChildStack = 64 * 1024;

}  // namespace

void fail_next_wait_for_tests(int error_number) { wait_fault = error_number; }

Result<Child> Child::spawn(const Launch& launch) {
  UniqueFd unused, in_child, out_read, out_child, err_read, err_child;
  int error = plan_stream(Stream::null, O_RDONLY, unused, in_child);
  if (error == 0) error = plan_stream(launch.out, O_WRONLY, out_read, out_child);
  if (error == 0) error = plan_stream(launch.err, O_WRONLY, err_read, err_child);
  if (error != 0) return fail(system_words("preparing " + launch.program, error));

  std::vector<char*> argv;
  argv.reserve(launch.args.size() + 2);
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ChildSetup setup;
  setup.program = launch.program.c_str();
  setup.argv = argv.data();
  setup.envp = environ;
  setup.streams[0] = in_child.get();
  setup.streams[1] = out_child.get();
  setup.streams[2] = err_child.get();
  std::vector<int> moved(launch.inherit.size(), -1);
  setup.inherit = launch.inherit.data();
  setup.moved = moved.data();
  setup.inherit_count = static_cast<int>(launch.inherit.size());
  setup.parent = ::getpid();
  setup.open_max = ::sysconf(_SC_OPEN_MAX);

  auto stack = std::make_unique<std::byte[]>(kChildStack);
  void* stack_top = stack.get() + kChildStack;  // the stack grows down; new[] keeps it aligned
  int pidfd = -1;
  pid_t pid;
  {
    SignalsBlocked blocked;
    // This thread sleeps until the child runs the program or gives up; the
    // pidfd comes with the child, so no reaped id is ever looked up.
    pid = ::clone(child_main, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup, &pidfd);
    if (pid < 0) error = errno;
  }
  if (pid < 0) return fail(system_words("starting " + launch.program, error));
  UniqueFd owned_pidfd(pidfd);
  if (setup.error != 0) {
    siginfo_t info;
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(owned_pidfd.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    return fail(system_words("starting " + launch.program, setup.error));
  }
  return Child(pid, std::move(owned_pidfd), std::move(out_read), std::move(err_read));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(other.reaped_.load()),
      exit_(other.exit_) {}

Child::~Child() {
  if (pid_ > 0 && !reaped_.load()) kill_and_reap();
}

std::optional<Exit> Child::exit() const {
  if (!reaped_.load()) return std::nullopt;
  return exit_;
}

bool Child::try_reap(std::string& error, bool& failed, int* error_number) {
  failed = false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int saved = errno;
    if (error_number) *error_number = saved;
    error = system_words("waiting for process " + std::to_string(pid_), saved);
    failed = true;
    return false;
  }
  if (info.si_pid == 0) return false;  // still running
  exit_ = info.si_code == CLD_EXITED ? Exit{info.si_status, 0} : Exit{0, info.si_status};
  reaped_.store(true);
  return true;
}

Wait Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto failure = [](std::string error, int error_number) {
    Wait wait{WaitEnd::failed, {}, std::move(error)};
    wait.error_number = error_number;
    return wait;
  };
  if (reaped_.load()) return {WaitEnd::exited, exit_, {}};
  if (int fault = take_wait_fault()) return failure(system_words("waiting", fault), fault);
  while (true) {
    std::string error;
    bool failed = false;
    int error_number = 0;
    if (try_reap(error, failed, &error_number)) return {WaitEnd::exited, exit_, {}};
    if (failed) return failure(error, error_number);
    pollfd watch{pidfd_.get(), POLLIN, 0};
    int timeout = poll_timeout(deadline);
    int rc = ::poll(&watch, 1, timeout);
    if (rc < 0 && errno != EINTR) {
      int saved = errno;
      return failure(system_words("waiting", saved), saved);
    }
    if (rc == 0 && timeout == 0) {
      // One last look: the child may have exited just now.
      if (try_reap(error, failed, &error_number)) return {WaitEnd::exited, exit_, {}};
      if (failed) return failure(error, error_number);
      return {WaitEnd::timed_out, {}, {}};
    }
  }
}

Wait Child::wait() { return wait_until(std::chrono::steady_clock::time_point::max()); }

bool Child::signal(int sig) {
  if (pid_ <= 0 || reaped_.load()) return false;
  return pidfd_send_signal(pidfd_.get(), sig) == 0;
}

std::optional<Exit> Child::kill_and_reap() {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_.load()) return exit_;
  signal(SIGKILL);  // a failure here shows in the wait below
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::nullopt;
  exit_ = info.si_code == CLD_EXITED ? Exit{info.si_status, 0} : Exit{0, info.si_status};
  reaped_.store(true);
  return exit_;
}

Capture Child::capture_stdout(std::chrono::steady_clock::time_point deadline, std::size_t cap) {
  Capture capture;
  UniqueFd out = take_stdout();
  auto end = [&](Capture::End how) {
    out.reset();
    if (how != Capture::End::exited) kill_and_reap();
    capture.end = how;
    capture.exit = exit_;
    return std::move(capture);
  };
  if (int fault = take_wait_fault()) {
    capture.error = system_words("waiting", fault);
    return end(Capture::End::wait_failed);
  }
  std::string buffer(64 * 1024, '\0');
  while (out.valid() || !reaped_.load()) {
    pollfd watch[2];
    nfds_t count = 0;
    if (out.valid()) watch[count++] = {out.get(), POLLIN, 0};
    if (!reaped_.load()) watch[count++] = {pidfd_.get(), POLLIN, 0};
    int timeout = poll_timeout(deadline);
    int rc = ::poll(watch, count, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      capture.error = system_words("waiting", errno);
      return end(Capture::End::wait_failed);
    }
    if (rc == 0) {
      if (timeout == 0) return end(Capture::End::timed_out);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (watch[i].revents == 0) continue;
      if (watch[i].fd == out.get()) {
        ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
        if (n > 0) {
          if (capture.out.size() + static_cast<std::size_t>(n) > cap) return end(Capture::End::over_cap);
          capture.out.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          out.reset();  // end of file, or a read error: what was read is kept
        }
      } else {
        bool failed = false;
        if (try_reap(capture.error, failed) && !exit_.success()) return end(Capture::End::exited);
        if (failed) return end(Capture::End::wait_failed);
      }
    }
  }
  return end(Capture::End::exited);
}

}  // namespace ktl::process
