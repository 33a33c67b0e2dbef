// One process at a time in a folder: the lock is held until its holder lets
// go, another try meets the holder's mark, a program started by exec never
// holds it, and a folder that cannot be made says why.
#include "base/folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <variant>

#include "support.h"

extern char** environ;

namespace ktl {
namespace {
namespace fs = std::filesystem;

// The mark a try meets when the lock is held; nothing when it is not held.
std::optional<std::string> holder_mark(const fs::path& folder) {
  auto attempt = folder_lock::try_take(folder, "the tester\n");
  if (auto* held = std::get_if<folder_lock::Held>(&attempt)) return held->mark;
  return std::nullopt;
}

TEST(FolderLock, HeldUntilItsHolderLetsGoAndOthersMeetTheHoldersMark) {
  test::TempDir dir;
  const fs::path folder = dir / "data" / "com.kestrelune.desktop";  // made as it is taken
  {
    auto first = folder_lock::try_take(folder, "session bus 0123456789abcdef0123456789abcdef\n");
    ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(first));
    EXPECT_EQ(holder_mark(folder), "session bus 0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(holder_mark(folder), "session bus 0123456789abcdef0123456789abcdef\n") << "trying does not take it";
  }
  EXPECT_EQ(holder_mark(folder), std::nullopt) << "free once its holder let go";
  {
    // A shorter mark replaces a longer one whole.
    auto second = folder_lock::try_take(folder, "no session bus\n");
    ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(second));
    EXPECT_EQ(holder_mark(folder), "no session bus\n");
    EXPECT_EQ(test::read_file(folder / folder_lock::FILE_NAME), "no session bus\n");
    // Moved, it is still held.
    auto moved = std::move(std::get<folder_lock::Lock>(second));
    EXPECT_EQ(holder_mark(folder), "no session bus\n");
  }
  EXPECT_EQ(holder_mark(folder), std::nullopt);
}

// A program started from the holding process (as the media tools and the
// web view's processes are, or the program itself in the process's place)
// does not hold the lock: it goes with the exec.
TEST(FolderLock, AProgramStartedByExecDoesNotKeepIt) {
  test::TempDir dir;
  std::optional<folder_lock::Attempt> taken(folder_lock::try_take(dir.path(), "holder\n"));
  ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(*taken));
  const char* argv[] = {"sleep", "600", nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  taken.reset();
  EXPECT_EQ(holder_mark(dir.path()), std::nullopt) << "the child still runs, without the lock";
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(FolderLock, AFolderThatCannotBeMadeSaysWhy) {
  test::TempDir dir;
  test::write_file(dir / "a-file", "not a folder");
  auto attempt = folder_lock::try_take(dir / "a-file" / "data", "holder\n");
  ASSERT_TRUE(std::holds_alternative<folder_lock::Unavailable>(attempt));
  EXPECT_FALSE(std::get<folder_lock::Unavailable>(attempt).why.empty());
}

}  // namespace
}  // namespace ktl
