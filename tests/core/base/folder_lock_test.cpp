// One process at a time in a folder: the lock is held until its holder lets
// go, another try meets the holder's mark and the holding process, whatever
// lies at the name of the lock's file, a holder that locks the file alone is
// met too, a program started by exec never holds it, and a folder that
// cannot be reached says why.
#include "base/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>

#include "support.h"
#include "support/lock_name.h"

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
    auto again = folder_lock::try_take(folder, "the tester\n");
    ASSERT_TRUE(std::holds_alternative<folder_lock::Held>(again));
    EXPECT_EQ(std::get<folder_lock::Held>(again).holder, ::getpid()) << "the holding process, as the system lists it";
    EXPECT_EQ(std::get<folder_lock::Lock>(first).unmarked_because(), "");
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
  // The child's copies close as its exec completes, which the spawn may
  // return before.
  EXPECT_TRUE(test::eventually([&] { return holder_mark(dir.path()) == std::nullopt; }))
      << "the child still runs, without the lock";
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Whatever lies at the name of the lock's file, the folder is held by one
// process at a time, without a mark: nothing is opened or made through a
// link there (the user's file behind one reads as it did, and nothing is
// made where a dangling one leads), a file with another name too (a user's
// file linked there) is neither written nor read as a mark, a pipe is never
// opened in a way that waits, and what lies there is left as it was.
TEST(FolderLock, WhateverLiesAtTheFilesNameTheFolderIsHeldByOneProcess) {
  using At = test::AtLockName;
  struct Case {
    const char* what;
    At at;
  };
  const Case cases[] = {{"a folder", At::folder},
                        {"a link to a user's file", At::link_to_a_users_file},
                        {"a second name of a user's file", At::hard_link_to_a_users_file},
                        {"a dangling link", At::dangling_link},
                        {"a named pipe", At::pipe},
                        {"a file of mode 000", At::file_without_rights}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Root opens a file of mode 000 all the same: the lock's file then
    // carries the mark as ever.
    const bool file_usable = c.at == At::file_without_rights && ::geteuid() == 0;
    test::TempDir dir;
    const fs::path folder = dir / "data";
    const fs::path at = folder / folder_lock::FILE_NAME;
    const fs::path users_file = dir / "notes.txt";
    const fs::path nowhere = dir / "nowhere";
    fs::create_directories(folder);
    test::write_file(users_file, "the user's own words\n");
    ASSERT_TRUE(test::put_at_lock_name(c.at, at, users_file, nowhere));
    const auto users_file_time = fs::last_write_time(users_file);
    {
      auto first = folder_lock::try_take(folder, "no session bus\n");
      ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(first));
      EXPECT_EQ(std::get<folder_lock::Lock>(first).unmarked_because().empty(), file_usable)
          << std::get<folder_lock::Lock>(first).unmarked_because();
      auto second = folder_lock::try_take(folder, "the tester\n");
      ASSERT_TRUE(std::holds_alternative<folder_lock::Held>(second));
      EXPECT_EQ(std::get<folder_lock::Held>(second).mark, file_usable ? "no session bus\n" : "");
      EXPECT_EQ(std::get<folder_lock::Held>(second).holder, ::getpid());
    }
    auto third = folder_lock::try_take(folder, "the tester\n");
    EXPECT_TRUE(std::holds_alternative<folder_lock::Lock>(third)) << "free once its holder let go";
    EXPECT_EQ(test::read_file(users_file), "the user's own words\n");
    EXPECT_EQ(fs::last_write_time(users_file), users_file_time);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "nothing made where the link leads";
    const auto status = fs::symlink_status(at);
    switch (c.at) {
      case At::folder:
        EXPECT_TRUE(fs::is_directory(status));
        break;
      case At::link_to_a_users_file:
        EXPECT_TRUE(fs::is_symlink(status));
        EXPECT_EQ(fs::read_symlink(at), users_file);
        break;
      case At::hard_link_to_a_users_file:
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_TRUE(fs::equivalent(at, users_file));
        EXPECT_EQ(fs::hard_link_count(users_file), 2U);
        break;
      case At::dangling_link:
        EXPECT_TRUE(fs::is_symlink(status));
        EXPECT_EQ(fs::read_symlink(at), nowhere);
        break;
      case At::pipe:
        EXPECT_TRUE(fs::is_fifo(status));
        break;
      case At::file_without_rights:
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_EQ(status.permissions(), fs::perms::none);
        break;
    }
  }
}

// A holder that locks the file alone (the builds before this one did) is met
// as a holder, with its mark; the folder's own lock is let go again, so that
// the folder is free once that holder ends.
TEST(FolderLock, AHolderOfTheFileAloneIsMetWithItsMark) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  const fs::path file = folder / folder_lock::FILE_NAME;
  test::write_file(file, "session bus 0123456789abcdef0123456789abcdef\n");
  int earlier = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(earlier, 0);
  ASSERT_EQ(::flock(earlier, LOCK_EX | LOCK_NB), 0);
  auto attempt = folder_lock::try_take(folder, "the tester\n");
  ASSERT_TRUE(std::holds_alternative<folder_lock::Held>(attempt));
  EXPECT_EQ(std::get<folder_lock::Held>(attempt).mark, "session bus 0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(std::get<folder_lock::Held>(attempt).holder, ::getpid());
  ::close(earlier);
  auto taken = folder_lock::try_take(folder, "the tester\n");
  ASSERT_TRUE(std::holds_alternative<folder_lock::Lock>(taken));
  EXPECT_EQ(test::read_file(file), "the tester\n");
}

// A folder that cannot be reached (it cannot be made, or it is a link to
// where nothing is, as to a folder on a disk that is not attached) says why
// and that it was not reached, and nothing is made where a link leads, on
// the way to the folder or at it. A link to a folder that is there is that
// folder.
TEST(FolderLock, AFolderThatCannotBeReachedSaysWhyAndMakesNothingWhereALinkLeads) {
  struct Case {
    const char* what;
    std::string folder;  // under the test's folder
    const char* why;     // "": it is taken
  };
  const Case cases[] = {
      {"a file in the way", "a-file/data", "Not a directory"},
      {"a link to a folder on a disk not attached", "link-to-disk", "No such file or directory"},
      {"a folder beneath a link to where nothing is", "link-to-nowhere/data", "No such file or directory"},
      {"a link to a folder that is there", "link-to-folder", ""},
      {"a folder beneath a link to a folder that is there", "link-to-folder/data", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::write_file(dir / "a-file", "not a folder");
    fs::create_directories(dir / "mount");  // a mount point, its disk not attached
    fs::create_symlink(dir / "mount" / "Kestrelune", dir / "link-to-disk");
    fs::create_symlink(dir / "nowhere" / "share", dir / "link-to-nowhere");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "link-to-folder");
    auto attempt = folder_lock::try_take(dir / c.folder, "holder\n");
    if (*c.why == '\0') {
      EXPECT_TRUE(std::holds_alternative<folder_lock::Lock>(attempt));
      EXPECT_TRUE(fs::is_directory(dir / c.folder));
      EXPECT_EQ(test::read_file(dir / c.folder / folder_lock::FILE_NAME), "holder\n");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<folder_lock::Unavailable>(attempt));
    EXPECT_EQ(std::get<folder_lock::Unavailable>(attempt).why, c.why);
    EXPECT_FALSE(std::get<folder_lock::Unavailable>(attempt).reached);
    EXPECT_TRUE(fs::is_empty(dir / "mount"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    EXPECT_EQ(test::read_file(dir / "a-file"), "not a folder");
  }
}

}  // namespace
}  // namespace ktl
