// A process that runs itself again with exec: the children of the image it
// replaced (one still running, which ends as its pipe closes at the exec,
// and one already ended) are reaped by the new image, and the children the
// new image starts itself are left to its own waits.
//
// The test runs this binary as a child (KTL_INHERIT_PHASE=old), which starts
// the two children and execs this binary again (KTL_INHERIT_PHASE=new) in the
// same process.
#include "base/inherited_children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support.h"
#include "support/desk_support.h"

extern char** environ;

namespace ktl::test {
namespace {
namespace fs = std::filesystem;

constexpr const char* kPhase = "KTL_INHERIT_PHASE";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Starts a program from the old image; its id. `input`: its standard input.
pid_t spawn(const char* program, int input = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Whether the process with this id and start time is gone for good (reaped;
// a zombie still shows with its start time).
bool reaped(pid_t pid, std::uint64_t start) { return process_start_time(pid) != start; }

void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

TEST(InheritedChildren, TheReplacedImagesChildrenAreReapedAndTheNewImagesOwnAreLeftToItsWaits) {
  if (!env(kPhase).empty()) GTEST_SKIP() << "runs only in the test process";
  TempDir dir;
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  vars.push_back(std::string(kPhase) + "=old");
  vars.push_back("KTL_INHERIT_DIR=" + dir.path().string());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=InheritedChildren.Image";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(dir / "checked")) << "the new image did not check";
}

// Both images, as the child of the test above.
TEST(InheritedChildren, Image) {
  const std::string phase = env(kPhase);
  if (phase.empty()) GTEST_SKIP() << "runs only as a child of the test above";
  if (phase == "old") {
    // One child that runs until the exec closes its input (as WebKit's
    // processes end when their connections close), and one that has ended
    // and was never waited for.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const pid_t running = spawn("/bin/cat", pipe_ends[0]);
    ::close(pipe_ends[0]);
    const pid_t ended = spawn("/bin/true");
    ASSERT_TRUE(eventually([&] { return process_state(ended) == 'Z'; }));
    set("KTL_INHERIT_RUNNING", std::to_string(running) + " " + std::to_string(process_start_time(running)));
    set("KTL_INHERIT_ENDED", std::to_string(ended) + " " + std::to_string(process_start_time(ended)));
    set(kPhase, "new");
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=InheritedChildren.Image";
    char* argv[] = {self.data(), filter.data(), nullptr};
    ::execv(self.c_str(), argv);
    FAIL() << "exec failed";
  }

  // The new image: two children from before, reaped as they end.
  EXPECT_EQ(process::reap_inherited_children(), 2U);
  pid_t running = -1;
  pid_t ended = -1;
  std::uint64_t running_start = 0;
  std::uint64_t ended_start = 0;
  ASSERT_EQ(std::sscanf(env("KTL_INHERIT_RUNNING").c_str(), "%d %lu", &running, &running_start), 2);
  ASSERT_EQ(std::sscanf(env("KTL_INHERIT_ENDED").c_str(), "%d %lu", &ended, &ended_start), 2);
  // Children of its own, started and waited for meanwhile, keep their exit.
  for (int i = 0; i < 20; ++i) {
    auto own = process::Child::spawn({"/bin/sh", {"-c", "exit 7"}});
    ASSERT_TRUE(own.ok()) << own.error();
    process::Wait wait = own->wait();
    ASSERT_EQ(wait.end, process::WaitEnd::exited) << wait.error;
    EXPECT_EQ(wait.exit, (process::Exit{7, 0}));
  }
  EXPECT_TRUE(eventually([&] { return reaped(ended, ended_start); }));
  EXPECT_TRUE(eventually([&] { return reaped(running, running_start); }));
  // Nothing is left to reap.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  write_file(fs::path(env("KTL_INHERIT_DIR")) / "checked", "");
}

}  // namespace
}  // namespace ktl::test
