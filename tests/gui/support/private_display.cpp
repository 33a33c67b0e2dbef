#include "gui/support/private_display.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ktl::test {

namespace {

// The first display number tried, far above those xvfb-run and desktops take.
constexpr int kFirstDisplay = 500;
constexpr int kDisplays = 500;

// Starts Xvfb on display `number`; its process id, or -1 when it did not
// come up (it wrote no display number before it ended).
GPid start_xvfb(int number) {
  // -displayfd: the server writes the number once it is ready.
  //
  // -noreset: the server stays as it is when its last client goes, as when
  // the program restarts itself. A reset re-creates the listening socket
  // whose file has gone meanwhile, and a client that connects during that
  // reset can be left unanswered for ever (about 1 in 300 in a loop here).
  // -nolisten unix: no socket file in /tmp/.X11-unix, only the abstract
  // socket, which is private to the test's network namespace.
  // -nolock: the display is this test's by the lock of display_lock; the
  // server's own lock file holds a process id that servers in other process
  // namespaces misread, so that two of them took one display number and
  // then broke each other's keymap files.
  const std::string display = ":" + std::to_string(number);
  const char* argv[] = {"Xvfb",      display.c_str(), "-displayfd", "1",         "-screen", "0",       "1280x800x24",
                        "-noreset",  "-nolisten",     "tcp",        "-nolisten", "unix",    "-nolock", nullptr};
  GPid pid = 0;
  int out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    g_clear_error(&error);
    return -1;
  }
  std::string written;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') written += c;
  ::close(out);
  if (written == std::to_string(number)) return pid;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

bool PrivateDisplay::start() {
  // A display number no other test holds, whatever namespaces it runs in:
  // the lock of a file of that number, held while the display lives (the
  // kernel's, so it goes with the process). A number whose server cannot
  // come up (one a server outside the tests has) is passed over.
  for (int number = kFirstDisplay; number < kFirstDisplay + kDisplays; ++number) {
    const std::string lock = "/tmp/ktl-private-display-" + std::to_string(number) + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const GPid pid = start_xvfb(number);
    if (pid <= 0) {
      ::close(fd);
      continue;
    }
    pid_ = pid;
    lock_fd_ = fd;
    ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    return true;
  }
  return false;
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace ktl::test
