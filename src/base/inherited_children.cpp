#include "base/inherited_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ktl::process {
namespace {

// The parent process named in /proc/<pid>/stat (in the namespace of the
// /proc mounted here), or -1.
pid_t parent_of(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char text[1024];
  ssize_t got;
  do {
    got = ::read(fd.get(), text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return -1;
  text[got] = '\0';
  // "<pid> (<name>) <state> <ppid> ...": the name may hold any character,
  // so read from its closing parenthesis, the last in the line.
  const char* end = std::strrchr(text, ')');
  if (end == nullptr) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// Pidfds of the children this process has now.
std::vector<UniqueFd> children_now() {
  std::vector<UniqueFd> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    if (parent_of(entry->d_name) != self) continue;
    // An unreaped child's id is not used again, and nothing here reaps: the
    // pidfd names this child.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (pidfd.valid()) out.push_back(std::move(pidfd));
  }
  ::closedir(proc);
  return out;
}

void reap_as_they_end(std::vector<UniqueFd> children) {
  pthread_setname_np(pthread_self(), "ktl-reaper");
  while (!children.empty()) {
    std::vector<pollfd> watch;
    for (const auto& child : children) watch.push_back({child.get(), POLLIN, 0});
    if (::poll(watch.data(), watch.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = watch.size(); i-- > 0;) {
      if (watch[i].revents == 0) continue;
      // Readable: the child has ended. Reap it (a failure means it was no
      // child to reap after all); either way it is done with.
      siginfo_t info{};
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(children[i].get()), &info,
                      WEXITED | WNOHANG) < 0 &&
             errno == EINTR) {
      }
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace

std::size_t reap_inherited_children() {
  // No child at all: nothing to look for (WNOWAIT leaves any child as it is).
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return 0;
  std::vector<UniqueFd> children = children_now();
  const std::size_t count = children.size();
  if (count > 0) std::thread(reap_as_they_end, std::move(children)).detach();
  return count;
}

}  // namespace ktl::process
