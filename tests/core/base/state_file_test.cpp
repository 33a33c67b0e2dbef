/*
 * Tests state_file, which writes a file through a sibling with the .partial suffix that is then
 * renamed onto the target, reads a file back with a status that tells missing from unreadable, and
 * moves an unreadable file aside under a name not yet taken. The tests check that a failed or
 * killed write leaves the old bytes whole, that only a regular file is read or replaced, and that
 * whatever sits at the partial name is replaced and never written through.
 */
#include "base/state_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/json.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;

TEST(StateFile, WritesWholeFileAndLeavesNoPartial) {
  test::TempDir dir;
  // The sub folder does not exist before the first write, so the write has to create it.
  auto file = dir / "sub" / "state.json";
  ASSERT_TRUE(state_file::write(file, "{\"a\":1}").ok());
  EXPECT_EQ(test::read_file(file), "{\"a\":1}");
  ASSERT_TRUE(state_file::write(file, "{}").ok());
  EXPECT_EQ(test::read_file(file), "{}");
  EXPECT_FALSE(fs::exists(dir / "sub" / "state.json.partial"));
}

TEST(StateFile, FailedWriteKeepsOldBytesAndReportsIt) {
  // As root, a read-only folder would not stop the write, so the failure comes from a folder at
  // the target name, and the test returns before the folder-rights case below.
  if (geteuid() == 0) {
    // Root ignores folder rights; make the rename target a folder instead.
    test::TempDir dir;
    auto file = dir / "state.json";
    fs::create_directory(file);
    fs::create_directory(file / "inside");
    auto r = state_file::write(file, "{}");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_FALSE(fs::exists(dir / "state.json.partial"));
    return;
  }
  test::TempDir dir;
  auto file = dir / "state.json";
  test::write_file(file, "old");
  // Read and search rights only: the old file can still be read, but nothing new can be created
  // beside it, so the write fails before the target changes.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(state_file::write(file, "new").ok());
  // Write rights come back before the read, so only the write ran under the narrowed rights.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(test::read_file(file), "old");
}

TEST(StateFile, ReadTellsMissingFromUnreadable) {
  test::TempDir dir;
  EXPECT_EQ(state_file::read(dir / "none.json").status, state_file::Read::Status::missing);
  fs::create_directory(dir / "folder.json");
  // A folder exists but cannot be read as a file, so it is unreadable, not missing.
  EXPECT_EQ(state_file::read(dir / "folder.json").status, state_file::Read::Status::unreadable);
  test::write_file(dir / "ok.json", "{}");
  auto r = state_file::read(dir / "ok.json");
  EXPECT_EQ(r.status, state_file::Read::Status::ok);
  EXPECT_EQ(r.bytes, "{}");
  test::write_file(dir / "empty.json", "");
  // A file of zero bytes is an ok read with empty bytes, never mistaken for a missing file.
  EXPECT_EQ(state_file::read(dir / "empty.json").status, state_file::Read::Status::ok);
}

// Only regular files are read or replaced; nothing waits on a named pipe.
TEST(StateFile, ANamedPipeIsNeverReadWaitedOnOrReplaced) {
  test::TempDir dir;
  test::Fifo fifo(dir / "state.json");
  state_file::Read read;
  // The read has to end within ends_in_time; a read that opened the pipe and waited for a writer
  // would fail this assertion.
  ASSERT_TRUE(test::ends_in_time([&] { read = state_file::read(fifo.path()); }, fifo));
  EXPECT_EQ(read.status, state_file::Read::Status::unreadable);
  EXPECT_NE(read.problem.find("not a regular file"), std::string::npos) << read.problem;

  // It starts as a failure, so a lambda that never ran cannot pass as a successful write.
  Result<void> written = fail("not run");
  ASSERT_TRUE(test::ends_in_time([&] { written = state_file::write(fifo.path(), "{}"); }, fifo));
  EXPECT_FALSE(written.ok());
  EXPECT_TRUE(fifo.still_a_fifo());
  EXPECT_FALSE(fs::exists(dir / "state.json.partial"));

  // The same through a link that points at a pipe.
  fs::create_symlink(fifo.path(), dir / "linked.json");
  ASSERT_TRUE(test::ends_in_time([&] { read = state_file::read(dir / "linked.json"); }, fifo));
  EXPECT_EQ(read.status, state_file::Read::Status::unreadable);
  ASSERT_TRUE(test::ends_in_time([&] { written = state_file::write(dir / "linked.json", "{}"); }, fifo));
  EXPECT_FALSE(written.ok());
  // The link itself stays in place: the write neither follows it nor replaces it with a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(dir / "linked.json"));
  EXPECT_TRUE(fifo.still_a_fifo());
}

TEST(StateFile, ALeftoverPartialIsNeverWrittenThrough) {
  test::TempDir dir;
  auto file = dir / "state.json";
  // A named pipe left under the partial name would block the open.
  test::Fifo fifo(dir / "state.json.partial");
  Result<void> written = fail("not run");
  ASSERT_TRUE(test::ends_in_time([&] { written = state_file::write(file, "{\"a\":1}"); }, fifo));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(test::read_file(file), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(dir / "state.json.partial"));
  // A link under the partial name is replaced, not followed.
  test::write_file(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "state.json.partial");
  ASSERT_TRUE(state_file::write(file, "{}").ok());
  EXPECT_EQ(test::read_file(file), "{}");
  // The link's target still holds "keep", so the write replaced the link and did not write through
  // it.
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "keep");
}

TEST(StateFile, SetAsideNeverReplacesAnEarlierCopy) {
  test::TempDir dir;
  auto file = dir / "notices.json";
  test::write_file(file, "first");
  auto a = state_file::set_aside(file);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, dir / "notices.json.unreadable");
  test::write_file(file, "second");
  auto b = state_file::set_aside(file);
  ASSERT_TRUE(b.ok());
  // The first copy already holds the .unreadable name, so the second gets the .2 suffix and both
  // contents survive.
  EXPECT_EQ(*b, dir / "notices.json.unreadable.2");
  EXPECT_EQ(test::read_file(dir / "notices.json.unreadable"), "first");
  EXPECT_EQ(test::read_file(dir / "notices.json.unreadable.2"), "second");
  EXPECT_FALSE(fs::exists(file));
}

TEST(StateFile, RenameNoReplaceRefusesATakenName) {
  test::TempDir dir;
  test::write_file(dir / "a", "a");
  test::write_file(dir / "b", "b");
  // rename_no_replace answers a plain struct: ok false with exists true when the target name is
  // taken, and the target keeps its bytes.
  auto r = state_file::rename_no_replace(dir / "a", dir / "b");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(test::read_file(dir / "b"), "b");
  EXPECT_TRUE(state_file::rename_no_replace(dir / "a", dir / "c").ok);
  EXPECT_EQ(test::read_file(dir / "c"), "a");
}

// A child rewrites the file in a loop and is killed at random moments: the
// file always parses as the old or the new content.
TEST(StateFile, SurvivesAKillAtAnyMoment) {
  test::TempDir dir;
  auto file = dir / "files.json";
  auto content = [](char c) {
    json::Value v = {{"files", json::Value::array()}};
    for (int i = 0; i < 2000; ++i) v["files"].push_back(std::string(20, c));
    return json::pretty(v);
  };
  // About 2000 entries of 20 characters each, pretty printed, make each write large, so a kill has
  // many moments to land inside one.
  const std::string a = content('a');
  const std::string b = content('b');
  ASSERT_TRUE(state_file::write(file, a).ok());
  // A fixed seed makes the kill delays, 200 microseconds to 20 milliseconds, the same on every
  // run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        // The child alternates b, a, b... without end; it leaves only by the kill, or through
        // _exit(3) when a write fails, which skips the parent's exit handlers in the forked copy.
        if (!state_file::write(file, i % 2 ? a : b).ok()) _exit(3);
      }
    }
    usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that ended through _exit(3) is not signaled, so a failed write is told apart from
    // the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    std::string now = test::read_file(file);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": torn file of " << now.size() << " bytes";
    ASSERT_TRUE(json::parse(now).ok());
  }
}

}  // namespace
}  // namespace ktl
