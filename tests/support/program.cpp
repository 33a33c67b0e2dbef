/*
 * Starts helper programs as processes and builds their environments. Program spawns the executable
 * at a given path with an exact environment and arguments, with its standard error appended to a
 * file, and wait polls for its status without blocking. The status is cached once reaped, so the
 * destructor kills and reaps only a child that is still unreaped.
 */
#include "support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string_view>
#include <thread>

extern char** environ;

namespace ktl::test {

std::vector<std::string> environment_with(const std::vector<std::string>& more) {
  // The name is the text before the first '='; an entry without '=' is its own name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // For example, more = {"HOME=/t"} drops this process's HOME entry and appends "HOME=/t" at the
    // end.
    for (const auto& m : more) replaced |= name_of(m) == name_of(*e);
    if (!replaced) out.emplace_back(*e);
  }
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Program::Program(const std::filesystem::path& path, const std::vector<std::string>& environment,
                 const std::filesystem::path& stderr_file, const std::vector<std::string>& args) {
  // posix_spawn takes non-const char* arrays, so the strings are copied and the pointers into them
  // stay valid through the spawn.
  std::vector<std::string> env_text = environment;
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 in the child is opened on the file for appending, created with mode 0644 if
  // absent.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string program = path.string();
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so `path` must name the executable itself; pid_ is
  // meaningful only when this is true.
  spawned_ = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (spawned_ && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Program::wait(std::chrono::milliseconds limit) {
  if (!spawned_) return -1;  // never waitpid(-1): that would take any child
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // A normal exit gives its code; a killed child gives 128 plus the signal, e.g. 137 for
      // SIGKILL (9).
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    // Polls every 10 ms until the limit; a timeout leaves status_ empty, so a later call keeps
    // waiting.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *status_;
}

}  // namespace ktl::test
