#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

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

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The standard stream `target` of the child: the write end of a new pipe
// (whose read end goes to `parent_end`) or the null device.
int plan_stream(SpawnSetup& setup, Stream stream, int target, UniqueFd& parent_end, UniqueFd& child_end) {
  if (stream == Stream::null) {
    return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  parent_end.reset(fds[0]);
  child_end.reset(fds[1]);
  // dup2 onto the standard descriptor clears close-on-exec there only.
  return posix_spawn_file_actions_adddup2(&setup.actions, fds[1], target);
}

}  // namespace

void fail_next_wait_for_tests(int error_number) { wait_fault = error_number; }

Result<Child> Child::spawn(const Launch& launch) {
  SpawnSetup setup;
  UniqueFd out_read, out_write, err_read, err_write;
  int error = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = plan_stream(setup, launch.out, 1, out_read, out_write);
  if (error == 0) error = plan_stream(setup, launch.err, 2, err_read, err_write);
  // Descriptors without close-on-exec that some library opened stay out too.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (error != 0) return fail(system_words("preparing " + launch.program, error));

  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attr, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attr, &signals);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(launch.args.size() + 2);
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  error = ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (error != 0) return fail(system_words("starting " + launch.program, error));

  // The child is ours and unreaped, so its id cannot have been reused yet.
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd.valid()) {
    int open_error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(system_words("pidfd_open for " + launch.program, open_error));
  }
  return Child(pid, std::move(pidfd), std::move(out_read), std::move(err_read));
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

bool Child::try_reap(std::string& error, bool& failed) {
  failed = false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    error = system_words("waiting for process " + std::to_string(pid_), errno);
    failed = true;
    return false;
  }
  if (info.si_pid == 0) return false;  // still running
  exit_ = info.si_code == CLD_EXITED ? Exit{info.si_status, 0} : Exit{0, info.si_status};
  reaped_.store(true);
  return true;
}

Wait Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (reaped_.load()) return {WaitEnd::exited, exit_, {}};
  if (int fault = take_wait_fault()) return {WaitEnd::failed, {}, system_words("waiting", fault)};
  while (true) {
    std::string error;
    bool failed = false;
    if (try_reap(error, failed)) return {WaitEnd::exited, exit_, {}};
    if (failed) return {WaitEnd::failed, {}, error};
    pollfd watch{pidfd_.get(), POLLIN, 0};
    int timeout = poll_timeout(deadline);
    int rc = ::poll(&watch, 1, timeout);
    if (rc < 0 && errno != EINTR) return {WaitEnd::failed, {}, system_words("waiting", errno)};
    if (rc == 0 && timeout == 0) {
      // One last look: the child may have exited just now.
      if (try_reap(error, failed)) return {WaitEnd::exited, exit_, {}};
      if (failed) return {WaitEnd::failed, {}, error};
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
