#include "gui/support/private_display.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ktl::test {

bool PrivateDisplay::start() {
  // Xvfb writes the display number it took to standard output.
  //
  // -noreset: the server stays as it is when its last client goes, as when
  // the program restarts itself. A reset re-creates the listening socket
  // whose file has gone meanwhile, and a client that connects during that
  // reset can be left unanswered for ever (about 1 in 300 in a loop here).
  // -nolisten unix: no socket file in /tmp/.X11-unix, only the abstract
  // socket. Tests in network namespaces of their own all take display 0, and
  // would otherwise replace and remove each other's socket file.
  const char* argv[] = {"Xvfb",     "-displayfd", "1",   "-screen",   "0",    "1280x800x24",
                        "-noreset", "-nolisten",  "tcp", "-nolisten", "unix", nullptr};
  GPid pid = 0;
  int out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    g_clear_error(&error);
    return false;
  }
  pid_ = pid;
  std::string number;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') number += c;
  ::close(out);
  if (number.empty()) return false;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace ktl::test
