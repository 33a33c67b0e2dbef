// A program killed outright (SIGKILL) while a conversion runs leaves no
// converter behind: the converter asked the kernel for a parent-death
// signal when it started.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/process.h"
#include "support.h"
#include "support/desk_support.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ktl {
namespace {

using namespace std::chrono_literals;

// The first line the helper prints (it prints it as soon as its converter
// runs), or what came before the hang limit passed.
std::string first_line(int fd) {
  std::string line;
  test::HangDeadline deadline;
  while (line.find('\n') == std::string::npos && !deadline.passed()) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 1000) <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

TEST(DeskKilled, NoConverterOutlivesTheProgram) {
  // Orphans of the helper become this process's children, so the test can
  // see how the converter ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* mode : {"fake", "ffmpeg"}) {
    test::TempDir dir;
    auto helper = process::Child::spawn(
        {(test::binary_dir() / "desk_exit_helper").string(), {dir.path().string(), mode}, process::Stream::pipe});
    ASSERT_TRUE(helper.ok()) << helper.error();
    UniqueFd out = helper->take_stdout();
    std::string line = first_line(out.get());
    ASSERT_FALSE(line.empty()) << mode;
    int pid = std::stoi(line);
    UniqueFd converter(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(converter.valid()) << mode << ": the converter runs";

    ASSERT_TRUE(helper->signal(SIGKILL));
    process::Wait killed = helper->wait_until(std::chrono::steady_clock::now() + test::kHangLimit);
    ASSERT_EQ(killed.end, process::WaitEnd::exited);
    EXPECT_EQ(killed.exit.signal, SIGKILL);

    pollfd watch{converter.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, static_cast<int>(test::kHangLimit.count())), 1) << mode << ": the converter ended";
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(converter.get()), &info, WEXITED), 0)
        << std::strerror(errno);
    EXPECT_EQ(info.si_code, CLD_KILLED) << mode;
    EXPECT_EQ(info.si_status, SIGKILL) << mode;
    EXPECT_EQ(test::process_state(pid), '?') << mode;
  }
}

}  // namespace
}  // namespace ktl
