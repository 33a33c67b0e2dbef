// Kept files and the disks their folders lie on: a disk that is away (its
// mount point left behind as an empty folder, gone, or the user folder
// itself; reached as it is or through a symbolic link), a name the disk
// refuses, a disk that is full, read-only or holds no file that large, and
// the index's other users while a file is copied onto a disk. The disks are
// the users' (exFAT, FAT and NTFS images through Debian's FUSE drivers), in
// a mount namespace of the test's own (tests/support/disks.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/ending.h"
#include "base/fault_point.h"
#include "base/json.h"
#include "prepare/desk/desk.h"
#include "prepare/files/digests.h"
#include "prepare/files/disks.h"
#include "prepare/files/folders.h"
#include "prepare/files/outputs.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/disks.h"

namespace ktl::kept_disks_test {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;
using test::TestDisk;

const std::string kSha(64, 'a');

// What a program's start does with the index, to its end (the destructor
// waits for the copies it makes).
void start(const fs::path& user, const fs::path& data) {
  Outputs outputs(user, data);
  settle_at_start(outputs);
}

// Bytes of a file of `size`, not all alike.
std::string bytes_of(std::size_t size, char seed = 'a') {
  std::string bytes(size, seed);
  for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>('0' + (i / 4096) % 10);
  return bytes;
}

// A finished working file to keep: a job's output, or a download.
fs::path kept_working_file(Outputs& outputs, bool download, const std::string& stem, const std::string& bytes) {
  auto made = download ? outputs.start_download(true, stem, "mov", kSha)
                       : place_file(outputs, *job_path(outputs, "job1"), "unfinished", stem, "mp4",
                                    UnfinishedInfo{"job1", kSha, Kind::prepared, true});
  EXPECT_TRUE(made.ok()) << made.error();
  if (!made) return {};
  test::write_file(*made, bytes);
  return *made;
}

// A kept output finished onto its folder: the name it was given.
fs::path kept_finished(const fs::path& user, const fs::path& data, const std::string& stem, const std::string& bytes) {
  Outputs outputs(user, data);
  auto done = outputs.finish(kept_working_file(outputs, false, stem, bytes), stem, "mp4");
  EXPECT_TRUE(done.ok()) << done.error();
  return done.ok() ? *done : fs::path();
}

// A kept output finished while its folder's disk is away: it fails saying
// so. Its working file, which waits for the disk.
fs::path kept_waiting(const fs::path& user, const fs::path& data, const std::string& stem, const std::string& bytes) {
  Outputs outputs(user, data);
  const fs::path working = kept_working_file(outputs, false, stem, bytes);
  auto done = outputs.finish(working, stem, "mp4");
  EXPECT_FALSE(done.ok()) << "finished as " << *done;
  if (!done) {
    EXPECT_EQ(done.error(), disk_away_text());
  }
  return working;
}

using test::everything_in;
using test::records_of;

// The names "files_list" lists.
std::multiset<std::string> listed(const fs::path& user, const fs::path& data) {
  auto desk = prepare::commands::make_desk(user, data, "0.2.0");
  auto files = prepare::commands::files_list(*desk->shared);
  EXPECT_TRUE(files.ok()) << files.error();
  std::multiset<std::string> names;
  if (files) {
    for (const auto& f : *files) names.insert(f.name);
  }
  return names;
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(folder.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A users' disk of the test's own, mounted at base / "mounts" / "disk"; the
// reason where it cannot be had.
std::string users_disk(std::unique_ptr<TestDisk>& disk, TestDisk::Kind kind, const test::TempDir& base,
                       std::uint64_t size = 64 << 20) {
  std::string why;
  if (!test::own_mounts(&why)) return "no disk can be mounted here: " + why;
  fs::create_directories(base / "mounts");
  disk = std::make_unique<TestDisk>(kind, base / "mounts", size);
  return disk->ok() ? "" : disk->why();
}

// "disks.json" as the build before the marks held the way and the mount
// point wrote it: each folder's path, volume and whether it was a mount's
// root.
void as_the_previous_build_wrote(const fs::path& data) {
  auto marks = json::parse(test::read_file(data / "disks.json"));
  ASSERT_TRUE(marks.ok());
  json::Value folders = json::Value::array();
  for (const auto& item : (*marks)["folders"]) {
    folders.push_back({{"path", item["path"]}, {"volume", item["volume"]}, {"mountRoot", item["mountRoot"]}});
  }
  test::write_file(data / "disks.json", json::pretty(json::Value{{"folders", folders}}));
}

// --- A disk that is away ------------------------------------------------------------

// A kept file on its way to an exFAT disk mounted at a folder of its own
// (see test::KeptWay). The program has seen the disk once. With the disk away, a kept finish
// fails saying so and keeps the file whole; two starts make nothing where
// the disk was mounted (nor the mount point that went). With the disk back,
// a start gives the file its name there, recorded and listed once, and
// nothing is left beside it. Also with "disks.json" as the build before the
// marks held the way wrote it.
class DiskAway : public ::testing::TestWithParam<std::tuple<test::KeptWay, bool>> {};

TEST_P(DiskAway, AKeptFileWaitsForItAndNothingIsMadeOnTheSystemDisk) {
  const auto [way, previous_marks] = GetParam();
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  if (auto why = users_disk(disk, TestDisk::Kind::exfat, base); !why.empty()) GTEST_SKIP() << "no exFAT disk: " << why;
  const fs::path mount = disk->at();
  const bool download = way == test::KeptWay::download_into_disk;
  const fs::path user = way == test::KeptWay::at_user_folder ? mount : base / "user";
  const fs::path data = base / "data";
  const char* kept_folder = download ? "Originals" : "Prepared";
  fs::path on_disk;  // the folder on the disk the file goes to
  fs::create_directories(user);
  if (way == test::KeptWay::into_disk || way == test::KeptWay::download_into_disk) {
    on_disk = mount / "Exports";
    fs::create_directories(on_disk);
    fs::create_directory_symlink(on_disk, user / kept_folder);
  } else if (way == test::KeptWay::to_disk) {
    on_disk = mount;
    fs::create_directory_symlink(mount, user / kept_folder);
  } else {
    on_disk = mount / kept_folder;
  }
  start(user, data);
  if (previous_marks) as_the_previous_build_wrote(data);

  Outputs outputs(user, data);
  const std::string bytes = bytes_of(3 << 20);
  const fs::path working = kept_working_file(outputs, download, "clip", bytes);
  ASSERT_FALSE(working.empty());
  ASSERT_TRUE(disk->away()) << disk->why();
  if (way == test::KeptWay::to_disk) fs::remove(mount);
  const auto nothing_made = [&](const std::string& when) {
    EXPECT_EQ(test::made_while_away(way, mount), "") << when;
    EXPECT_EQ(test::read_file(working), bytes) << when;
  };

  auto done = outputs.finish(working, "clip", download ? "mov" : "mp4");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), disk_away_text());
  nothing_made("after the finish");
  {
    // Opening the folder in the file manager makes nothing either.
    auto desk = prepare::commands::make_desk(user, data, "0.2.0");
    const auto group = download ? prepare::commands::FolderGroup::originals : prepare::commands::FolderGroup::prepared;
    EXPECT_FALSE(prepare::commands::invoke_files_open_folder(*desk->shared, group).ok());
    EXPECT_FALSE(prepare::commands::invoke_files_open_folder(*desk->shared, std::nullopt).ok());
  }
  nothing_made("after the folder was to be opened");
  for (int i = 1; i <= 2; ++i) {
    start(user, data);
    nothing_made("after start " + std::to_string(i) + " without the disk");
  }
  const auto moving = records_of(user, data);
  ASSERT_EQ(moving.size(), 1u);
  EXPECT_TRUE(moving[0].moving_to) << "the file lost its way to its name";

  if (way == test::KeptWay::to_disk) fs::create_directory(mount);
  ASSERT_TRUE(disk->back()) << disk->why();
  start(user, data);
  const fs::path name = fs::canonical(on_disk) / (download ? "clip.mov" : "clip (prepared).mp4");
  EXPECT_EQ(test::read_file(name), bytes);
  EXPECT_FALSE(fs::exists(working));
  const auto records = records_of(user, data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, name);
  EXPECT_EQ(records[0].place, Place::user);
  EXPECT_EQ(records[0].kind, download ? Kind::original : Kind::prepared);
  EXPECT_FALSE(records[0].moving_to);
  EXPECT_EQ(listed(user, data), std::multiset<std::string>{name.filename().string()});
  for (const fs::path& p : everything_in(mount)) {
    EXPECT_FALSE(p.filename().native().starts_with(".kestrelune-copy-")) << "a copy was left: " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(KeptDisks, DiskAway,
                         ::testing::Combine(::testing::Values(test::KeptWay::into_disk,
                                                              test::KeptWay::download_into_disk,
                                                              test::KeptWay::to_disk, test::KeptWay::at_user_folder),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<test::KeptWay, bool>>& info) {
                           return std::string(test::word_of(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_with_the_previous_builds_marks" : "");
                         });

// Folders the user removed from a disk that is there are made again; a
// link to a folder the user never made on a disk never seen is not followed
// into being.
TEST(KeptDisks, AFolderRemovedFromADiskThatIsThereIsMadeAgain) {
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  if (auto why = users_disk(disk, TestDisk::Kind::exfat, base); !why.empty()) GTEST_SKIP() << "no exFAT disk: " << why;
  const fs::path user = disk->at() / "Kestrelune";
  const fs::path data = base / "data";
  fs::create_directories(user / "Prepared");
  start(user, data);
  fs::remove_all(user);
  Outputs outputs(user, data);
  const fs::path working = kept_working_file(outputs, false, "clip", "bytes");
  auto done = outputs.finish(working, "clip", "mp4");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, fs::canonical(user / "Prepared") / "clip (prepared).mp4");

  // A link to where nothing is, never seen there: nothing is made beyond it.
  const fs::path other = base / "other";
  fs::create_directories(other / "user");
  fs::create_directory_symlink(base / "nowhere" / "Exports", other / "user" / "Prepared");
  Outputs elsewhere(other / "user", other / "data");
  const fs::path second = kept_working_file(elsewhere, false, "clip", "bytes");
  auto refused = elsewhere.finish(second, "clip", "mp4");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), disk_away_text());
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

// --- The user's own changes ---------------------------------------------------------------

// What the user did with the disk or the folders after the program saw them
// (each starting from a first kept output finished normally). None of them
// leaves a disk away where the program must wait for it.
enum class Change {
  new_disk_at_user_folder,        // the disk at the user folder replaced by a new blank disk
  formatted_again,                // the same disk formatted again, at the user folder
  new_disk_under_linked_user,     // the user folder a link into the disk: a new disk, "Kestrelune" made on it
  prepared_link_removed,          // "Prepared" a link into the disk: the link removed
  prepared_link_removed_away,     // the same with the disk away
  user_link_removed,              // the user folder a link into the disk: the link removed
  user_link_removed_away,         // the same with the disk away
  folder_in_place_of_link,        // "Prepared" a link to the disk: given up, a plain folder in the link's place
  given_up_files_copied,          // the disk at the user folder given up, its files copied into its folder
  given_up_folder_made_anew,      // the same, that folder removed and "Kestrelune/Prepared" made anew
  user_folder_moved_onto_disk,    // the user folder moved onto the disk (linked there) without "Prepared"
  volume_gone,                    // "disks.json" names a volume no longer there; "Prepared" removed
  prepared_linked_to_new_folder,  // "Prepared" made a link to a folder not yet made on the disk
  user_linked_to_new_folder,      // the user folder made a link to a folder not yet made on the disk
  prepared_link_repointed,        // "Prepared" a link into the disk, away: re-pointed into a new disk
  user_link_repointed,            // the user folder a link into the disk, away: re-pointed into a new disk
  user_mount_point_removed,       // the disk at the user folder given up, that folder removed
  user_mount_point_made_again,    // the same, that folder made again, empty
  prepared_mount_point_removed,   // the disk at "Prepared" given up, that folder removed
  prepared_mount_point_made_again,  // the same, that folder made again, empty
};

const char* word_of(Change c) {
  switch (c) {
    case Change::new_disk_at_user_folder: return "a_new_disk_at_the_user_folder";
    case Change::formatted_again: return "the_disk_at_the_user_folder_formatted_again";
    case Change::new_disk_under_linked_user: return "a_new_disk_under_the_linked_user_folder";
    case Change::prepared_link_removed: return "the_link_Prepared_removed";
    case Change::prepared_link_removed_away: return "the_link_Prepared_removed_with_the_disk_away";
    case Change::user_link_removed: return "the_linked_user_folder_unlinked";
    case Change::user_link_removed_away: return "the_linked_user_folder_unlinked_with_the_disk_away";
    case Change::folder_in_place_of_link: return "a_folder_in_place_of_the_link_to_a_disk_given_up";
    case Change::given_up_files_copied: return "the_disk_at_the_user_folder_given_up_its_files_copied_there";
    case Change::given_up_folder_made_anew: return "the_disk_at_the_user_folder_given_up_the_folder_made_anew";
    case Change::user_folder_moved_onto_disk: return "the_user_folder_moved_onto_the_disk";
    case Change::volume_gone: return "the_volume_seen_no_longer_there";
    case Change::prepared_linked_to_new_folder: return "Prepared_linked_to_a_folder_not_yet_made_on_the_disk";
    case Change::user_linked_to_new_folder: return "the_user_folder_linked_to_a_folder_not_yet_made_on_the_disk";
    case Change::prepared_link_repointed: return "the_link_Prepared_repointed_to_a_new_disk";
    case Change::user_link_repointed: return "the_linked_user_folder_repointed_to_a_new_disk";
    case Change::user_mount_point_removed: return "the_user_folder_that_was_the_mount_point_removed";
    case Change::user_mount_point_made_again: return "the_user_folder_that_was_the_mount_point_made_again_empty";
    case Change::prepared_mount_point_removed: return "Prepared_that_was_the_mount_point_removed";
    case Change::prepared_mount_point_made_again: return "Prepared_that_was_the_mount_point_made_again_empty";
  }
  return "?";
}

// After the change, a kept finish reaches "Prepared" where the user now has
// it, made where missing; an output that waited while the disk was away
// gets its name there at the next start; two starts leave nothing waiting;
// each output is recorded and listed once; "files_open_folder" opens it.
// On exFAT; the rows of a disk given up also on an ext4 disk (a disk of the
// system's own kind); the rows the build before the marks held the way saw
// also with "disks.json" as that build wrote it.
class UsersOwnChange : public ::testing::TestWithParam<std::tuple<Change, TestDisk::Kind, bool>> {};

TEST_P(UsersOwnChange, TakesKeptOutputsWhereTheUserNowHasTheFolder) {
  const auto [change, kind, previous_marks] = GetParam();
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  std::unique_ptr<TestDisk> second;  // a new disk, put where the first was, or beside it
  if (auto why = users_disk(disk, kind, base); !why.empty()) GTEST_SKIP() << "no such disk: " << why;
  const fs::path data = base / "data";
  const bool at_user_folder = change == Change::new_disk_at_user_folder || change == Change::formatted_again ||
                              change == Change::given_up_files_copied || change == Change::given_up_folder_made_anew ||
                              change == Change::user_mount_point_removed ||
                              change == Change::user_mount_point_made_again;
  const bool at_prepared =
      change == Change::prepared_mount_point_removed || change == Change::prepared_mount_point_made_again;
  const bool user_linked = change == Change::new_disk_under_linked_user || change == Change::user_link_removed ||
                           change == Change::user_link_removed_away || change == Change::user_link_repointed;
  const bool prepared_linked = change == Change::prepared_link_removed ||
                               change == Change::prepared_link_removed_away ||
                               change == Change::prepared_link_repointed;
  if (at_prepared) {
    ASSERT_TRUE(disk->away() && disk->back_at(base / "user" / "Prepared")) << disk->why();
  }
  const fs::path mount = disk->at();
  const fs::path user = at_user_folder ? mount : base / "user";
  if (user_linked) {
    fs::create_directories(mount / "Kestrelune");
    fs::create_directory_symlink(mount / "Kestrelune", user);
  } else {
    fs::create_directories(user);
  }
  if (prepared_linked) {
    fs::create_directories(mount / "Exports");
    fs::create_directory_symlink(mount / "Exports", user / "Prepared");
  }
  if (change == Change::folder_in_place_of_link) fs::create_directory_symlink(mount, user / "Prepared");
  start(user, data);
  {
    Outputs outputs(user, data);
    const fs::path first = kept_working_file(outputs, false, "first", "first bytes");
    ASSERT_TRUE(outputs.finish(first, "first", "mp4").ok());
  }
  if (previous_marks) as_the_previous_build_wrote(data);

  // The disk goes first, where the change has it away: a kept finish then
  // waits for it, as it should.
  const bool away_first = change != Change::prepared_link_removed && change != Change::user_link_removed &&
                          change != Change::user_folder_moved_onto_disk && change != Change::volume_gone &&
                          change != Change::prepared_linked_to_new_folder &&
                          change != Change::user_linked_to_new_folder;
  const std::string bytes = bytes_of(2 << 20);
  fs::path waiting;
  {
    Outputs outputs(user, data);
    waiting = kept_working_file(outputs, false, "second", bytes);
    if (away_first) {
      if (change == Change::given_up_files_copied) fs::copy(mount, base / "copied", fs::copy_options::recursive);
      ASSERT_TRUE(disk->away()) << disk->why();
      if (change == Change::folder_in_place_of_link) fs::remove(mount);  // as the desktop removes its mount points
      auto done = outputs.finish(waiting, "second", "mp4");
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), disk_away_text());
    }
  }

  // A new exFAT disk mounted at `at`.
  const auto new_disk = [&](const fs::path& at) {
    fs::create_directories(base / "second");
    second = std::make_unique<TestDisk>(TestDisk::Kind::exfat, base / "second");
    ASSERT_TRUE(second->ok()) << second->why();
    ASSERT_TRUE(second->away() && second->back_at(at)) << second->why();
  };
  fs::path prepared = user / "Prepared";  // where "Prepared" is after the change
  switch (change) {
    case Change::new_disk_at_user_folder:
    case Change::new_disk_under_linked_user:
      new_disk(mount);
      if (change == Change::new_disk_under_linked_user) fs::create_directory(mount / "Kestrelune");
      break;
    case Change::formatted_again:
      ASSERT_TRUE(disk->format_again() && disk->back()) << disk->why();
      break;
    case Change::prepared_link_removed:
    case Change::prepared_link_removed_away:
      fs::remove(user / "Prepared");
      break;
    case Change::user_link_removed:
    case Change::user_link_removed_away:
      fs::remove(user);
      break;
    case Change::folder_in_place_of_link:
      fs::remove(user / "Prepared");
      fs::create_directory(user / "Prepared");
      break;
    case Change::given_up_files_copied:
      fs::copy(base / "copied", mount, fs::copy_options::recursive);
      break;
    case Change::given_up_folder_made_anew:
      fs::remove(mount);
      fs::create_directories(mount / "Prepared");
      break;
    case Change::user_folder_moved_onto_disk:
      fs::create_directory(mount / "Kestrelune");
      fs::remove_all(user);
      fs::create_directory_symlink(mount / "Kestrelune", user);
      break;
    case Change::volume_gone: {
      auto marks = json::parse(test::read_file(data / "disks.json"));
      ASSERT_TRUE(marks.ok());
      for (auto& item : (*marks)["folders"]) item["volume"] = "uuid:0bad-f00d";
      test::write_file(data / "disks.json", json::pretty(*marks));
      fs::remove_all(user / "Prepared");
      break;
    }
    case Change::prepared_linked_to_new_folder:
      fs::remove_all(user / "Prepared");
      fs::create_directory_symlink(mount / "Exports", user / "Prepared");
      break;
    case Change::user_linked_to_new_folder:
      fs::remove_all(user);
      fs::create_directory_symlink(mount / "Kestrelune", user);
      break;
    case Change::prepared_link_repointed:
    case Change::user_link_repointed: {
      const fs::path link = change == Change::prepared_link_repointed ? user / "Prepared" : user;
      new_disk(base / "other");
      fs::remove(link);
      fs::create_directory_symlink(base / "other" / "Exports", link);
      break;
    }
    case Change::user_mount_point_removed:
    case Change::user_mount_point_made_again:
    case Change::prepared_mount_point_removed:
    case Change::prepared_mount_point_made_again:
      fs::remove(mount);
      if (change == Change::user_mount_point_made_again || change == Change::prepared_mount_point_made_again) {
        fs::create_directory(mount);
      }
      break;
  }

  if (!away_first) {
    Outputs outputs(user, data);
    auto done = outputs.finish(waiting, "second", "mp4");
    ASSERT_TRUE(done.ok()) << done.error();
  }
  for (int i = 0; i < 2; ++i) start(user, data);
  fs::path third;
  {
    Outputs outputs(user, data);
    third = kept_working_file(outputs, false, "third", "third bytes");
    auto done = outputs.finish(third, "third", "mp4");
    ASSERT_TRUE(done.ok()) << done.error();
  }
  for (int i = 0; i < 2; ++i) start(user, data);
  ASSERT_TRUE(fs::is_directory(prepared));
  const fs::path folder = fs::canonical(prepared);
  EXPECT_EQ(test::read_file(folder / "second (prepared).mp4"), bytes);
  EXPECT_EQ(test::read_file(folder / "third (prepared).mp4"), "third bytes");
  EXPECT_FALSE(fs::exists(waiting));
  EXPECT_FALSE(fs::exists(third));
  int second_records = 0, third_records = 0;
  for (const Record& r : records_of(user, data)) {
    EXPECT_FALSE(r.moving_to) << "a move waits: " << r.path;
    second_records += r.path == folder / "second (prepared).mp4" ? 1 : 0;
    third_records += r.path == folder / "third (prepared).mp4" ? 1 : 0;
  }
  EXPECT_EQ(second_records, 1);
  EXPECT_EQ(third_records, 1);
  const auto names = listed(user, data);
  EXPECT_EQ(names.count("second (prepared).mp4"), 1u);
  EXPECT_EQ(names.count("third (prepared).mp4"), 1u);

  // The file manager opens it.
  std::vector<fs::path> opened;
  prepare::commands::set_opener({[&](const fs::path& f) {
                                   opened.push_back(f);
                                   return true;
                                 },
                                 {}});
  {
    auto desk = prepare::commands::make_desk(user, data, "0.2.0");
    EXPECT_TRUE(prepare::commands::invoke_files_open_folder(*desk->shared, prepare::commands::FolderGroup::prepared).ok());
    EXPECT_TRUE(prepare::commands::invoke_files_open_folder(*desk->shared, std::nullopt).ok());
  }
  prepare::commands::set_opener({});
  EXPECT_EQ(opened, (std::vector<fs::path>{user / "Prepared", user}));
}

std::vector<std::tuple<Change, TestDisk::Kind, bool>> own_changes() {
  std::vector<std::tuple<Change, TestDisk::Kind, bool>> rows;
  const std::vector<Change> seen_before = {
      Change::new_disk_at_user_folder,    Change::formatted_again,           Change::new_disk_under_linked_user,
      Change::prepared_link_removed,      Change::prepared_link_removed_away, Change::user_link_removed,
      Change::user_link_removed_away,     Change::folder_in_place_of_link,   Change::given_up_files_copied,
      Change::given_up_folder_made_anew,  Change::user_folder_moved_onto_disk, Change::volume_gone};
  for (bool previous_marks : {false, true}) {
    for (Change c : seen_before) rows.emplace_back(c, TestDisk::Kind::exfat, previous_marks);
  }
  for (Change c : {Change::prepared_linked_to_new_folder, Change::user_linked_to_new_folder,
                   Change::prepared_link_repointed, Change::user_link_repointed}) {
    rows.emplace_back(c, TestDisk::Kind::exfat, false);
  }
  for (TestDisk::Kind kind : {TestDisk::Kind::exfat, TestDisk::Kind::ext4}) {
    for (Change c : {Change::user_mount_point_removed, Change::user_mount_point_made_again,
                     Change::prepared_mount_point_removed, Change::prepared_mount_point_made_again}) {
      rows.emplace_back(c, kind, false);
    }
  }
  for (Change c : {Change::folder_in_place_of_link, Change::given_up_files_copied, Change::given_up_folder_made_anew}) {
    rows.emplace_back(c, TestDisk::Kind::ext4, false);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(KeptDisks, UsersOwnChange, ::testing::ValuesIn(own_changes()),
                         [](const ::testing::TestParamInfo<std::tuple<Change, TestDisk::Kind, bool>>& info) {
                           return std::string(word_of(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == TestDisk::Kind::ext4 ? "_on_ext4" : "") +
                                  (std::get<2>(info.param) ? "_with_the_previous_builds_marks" : "");
                         });

// A folder of the system disk bound at the user folder: with the bind gone,
// its mount point left behind is not the folder. A kept finish fails saying
// the disk isn't connected, and neither it nor two starts make anything
// beneath the mount point; with the bind back, a start gives the name there.
TEST(KeptDisks, ABindMountGoneIsADiskAway) {
  test::TempDir base;
  std::string why;
  if (!test::own_mounts(&why)) GTEST_SKIP() << "no disk can be mounted here: " << why;
  const fs::path store = base / "store";
  const fs::path user = base / "user";
  const fs::path data = base / "data";
  fs::create_directories(store);
  fs::create_directories(user);
  const auto bind = [&] { return ::mount(store.c_str(), user.c_str(), nullptr, MS_BIND, nullptr) == 0; };
  ASSERT_TRUE(bind()) << std::strerror(errno);
  struct Unbind {
    fs::path at;
    ~Unbind() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unbind_at_the_end{user};
  start(user, data);
  kept_finished(user, data, "first", "first bytes");
  ASSERT_EQ(::umount2(user.c_str(), 0), 0) << std::strerror(errno);
  const std::string bytes = bytes_of(1 << 20);
  const fs::path working = kept_waiting(user, data, "clip", bytes);
  for (int i = 0; i < 2; ++i) start(user, data);
  EXPECT_TRUE(fs::is_empty(user)) << "something was made beneath the mount point";
  EXPECT_EQ(test::read_file(working), bytes);

  ASSERT_TRUE(bind()) << std::strerror(errno);
  start(user, data);
  EXPECT_EQ(test::read_file(store / "Prepared" / "clip (prepared).mp4"), bytes);
  EXPECT_FALSE(fs::exists(working));
  int named = 0;
  for (const Record& r : records_of(user, data)) {
    EXPECT_FALSE(r.moving_to);
    named += r.path == fs::canonical(user / "Prepared") / "clip (prepared).mp4" ? 1 : 0;
  }
  EXPECT_EQ(named, 1);
}

// --- What a disk hides -----------------------------------------------------------------------

// The user used the program first, then put a disk of the system's own kind
// (ext4, mounted by the kernel) at the user folder, or at the folder above
// it, over the older "Prepared" of the system disk: one holding a kept
// output, or an empty one. The disk is listed in the system's mount table,
// or was mounted by hand. While it is away, a kept finish fails saying so,
// and neither it, two starts nor opening the folder put anything beneath
// the mount point; with the disk back, a start gives the waiting output its
// name on the disk, and a kept finish after it goes there too, each
// recorded and listed once.
enum class Beneath { an_output, nothing };
enum class MountedBy { the_system_table, hand };
enum class MountedAt { the_user_folder, the_folder_above };

class HiddenBeneath : public ::testing::TestWithParam<std::tuple<Beneath, MountedBy, MountedAt>> {};

TEST_P(HiddenBeneath, NothingGoesBeneathTheDiskWhileItIsAway) {
  const auto [beneath, by, at] = GetParam();
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  if (auto why = users_disk(disk, TestDisk::Kind::ext4, base); !why.empty()) GTEST_SKIP() << "no ext4 disk: " << why;
  const fs::path videos = base / "Videos";
  const fs::path user = videos / "Kestrelune";
  const fs::path data = base / "data";
  const fs::path point = at == MountedAt::the_user_folder ? user : videos;
  fs::create_directories(user / "Prepared");
  start(user, data);
  if (beneath == Beneath::an_output) kept_finished(user, data, "older", "older bytes");
  const std::set<fs::path> hidden = everything_in(point);
  std::unique_ptr<test::OwnMountTable> table;
  if (by == MountedBy::the_system_table) {
    table = std::make_unique<test::OwnMountTable>(base.path(), std::vector<fs::path>{point});
    ASSERT_TRUE(table->ok()) << table->why();
  }
  ASSERT_TRUE(disk->away() && disk->back_at(point)) << disk->why();
  start(user, data);
  kept_finished(user, data, "first", "first bytes");

  ASSERT_TRUE(disk->away()) << disk->why();
  const std::string bytes = bytes_of(1 << 20);
  const fs::path waiting = kept_waiting(user, data, "second", bytes);
  {
    auto desk = prepare::commands::make_desk(user, data, "0.2.0");
    EXPECT_FALSE(prepare::commands::invoke_files_open_folder(*desk->shared, prepare::commands::FolderGroup::prepared).ok());
  }
  for (int i = 0; i < 2; ++i) start(user, data);
  EXPECT_EQ(everything_in(point), hidden) << "something was put beneath the disk";
  EXPECT_EQ(test::read_file(waiting), bytes);

  ASSERT_TRUE(disk->back()) << disk->why();
  start(user, data);
  kept_finished(user, data, "third", "third bytes");
  for (int i = 0; i < 2; ++i) start(user, data);
  const fs::path folder = fs::canonical(user / "Prepared");
  EXPECT_EQ(test::read_file(folder / "second (prepared).mp4"), bytes);
  EXPECT_EQ(test::read_file(folder / "third (prepared).mp4"), "third bytes");
  EXPECT_FALSE(fs::exists(waiting));
  std::multiset<fs::path> recorded;
  for (const Record& r : records_of(user, data)) {
    EXPECT_FALSE(r.moving_to) << "a move waits: " << r.path;
    recorded.insert(r.path);
  }
  EXPECT_EQ(recorded.count(folder / "second (prepared).mp4"), 1u);
  EXPECT_EQ(recorded.count(folder / "third (prepared).mp4"), 1u);
  const auto names = listed(user, data);
  EXPECT_EQ(names.count("second (prepared).mp4"), 1u);
  EXPECT_EQ(names.count("third (prepared).mp4"), 1u);
  ASSERT_TRUE(disk->away()) << disk->why();
  EXPECT_EQ(everything_in(point), hidden) << "something was put beneath the disk";
}

INSTANTIATE_TEST_SUITE_P(
    KeptDisks, HiddenBeneath,
    ::testing::Combine(::testing::Values(Beneath::an_output, Beneath::nothing),
                       ::testing::Values(MountedBy::the_system_table, MountedBy::hand),
                       ::testing::Values(MountedAt::the_user_folder, MountedAt::the_folder_above)),
    [](const ::testing::TestParamInfo<std::tuple<Beneath, MountedBy, MountedAt>>& info) {
      return std::string(std::get<2>(info.param) == MountedAt::the_user_folder ? "at_the_user_folder"
                                                                                 : "at_the_folder_above") +
             (std::get<0>(info.param) == Beneath::an_output ? "_over_an_older_output" : "_over_an_empty_Prepared") +
             (std::get<1>(info.param) == MountedBy::the_system_table ? "_listed_in_the_system_mount_table"
                                                                      : "_mounted_by_hand");
    });

// The user folder a mount point of the system's mount table whose disk the
// program never saw: while nothing is mounted there, the folder beneath is
// not the disk's, whatever it holds (here a "Prepared" with a file of the
// user's), and a kept finish waits for the disk; once it is there, a start
// gives the file its name on it.
TEST(KeptDisks, AMountPointOfTheSystemsTableWithNothingOnItIsAwayWhateverLiesBeneath) {
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  if (auto why = users_disk(disk, TestDisk::Kind::ext4, base); !why.empty()) GTEST_SKIP() << "no ext4 disk: " << why;
  const fs::path user = base / "Videos" / "Kestrelune";
  const fs::path data = base / "data";
  ASSERT_TRUE(disk->away()) << disk->why();
  test::write_file(user / "Prepared" / "notes.txt", "the user's own");
  test::OwnMountTable table(base.path(), {user});
  ASSERT_TRUE(table.ok()) << table.why();
  const std::set<fs::path> beneath = everything_in(user);
  start(user, data);
  const std::string bytes = bytes_of(1 << 20);
  const fs::path working = kept_waiting(user, data, "clip", bytes);
  start(user, data);
  EXPECT_EQ(everything_in(user), beneath) << "something was put beneath the mount point";
  EXPECT_EQ(test::read_file(working), bytes);

  ASSERT_TRUE(disk->back_at(user)) << disk->why();
  start(user, data);
  EXPECT_EQ(test::read_file(user / "Prepared" / "clip (prepared).mp4"), bytes);
  EXPECT_EQ(listed(user, data), std::multiset<std::string>{"clip (prepared).mp4"});
}

// --- A disk that does not answer -------------------------------------------------------------

// The process of the FUSE driver that serves a mount point.
pid_t driver_of(const fs::path& mount) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string line = test::read_file(it->path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(" " + mount.string()) != std::string::npos &&
        (line.find("exfat") != std::string::npos || line.find("fusefat") != std::string::npos)) {
      return static_cast<pid_t>(std::stol(pid));
    }
  }
  return -1;
}

// "Prepared" a link into an exFAT disk of the test's own, seen by a start,
// and a file finished in the working area: the index holds nothing of the
// disk. `why` says why not where there is no such disk.
struct LinkedDisk {
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  fs::path user = base / "user";
  fs::path data = base / "data";
  std::string why;

  LinkedDisk() {
    why = users_disk(disk, TestDisk::Kind::exfat, base);
    if (!why.empty()) return;
    fs::create_directories(disk->at() / "Exports");
    fs::create_directories(user);
    fs::create_directory_symlink(disk->at() / "Exports", user / "Prepared");
    start(user, data);
    finish_in_working("job1");
  }

  // A file that is not kept, finished in the working area by `job`.
  void finish_in_working(const std::string& job) {
    Outputs outputs(user, data);
    auto made = place_file(outputs, *job_path(outputs, job), "unfinished", job, "mp4",
                           UnfinishedInfo{job, kSha, Kind::prepared, false});
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made) return;
    test::write_file(*made, "bytes");
    EXPECT_TRUE(outputs.finish(*made, job, "mp4").ok());
  }
};

// A disk's driver stopped (SIGSTOP) while this lives, or until it goes on.
class StoppedDriver {
 public:
  explicit StoppedDriver(const fs::path& mount) : pid_(driver_of(mount)) {
    stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedDriver() { go_on(); }
  StoppedDriver(const StoppedDriver&) = delete;
  StoppedDriver& operator=(const StoppedDriver&) = delete;
  bool stopped() const { return stopped_; }
  void go_on() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// With the driver of the disk "Prepared" leads into stopped, a start's look
// at the kept folders waits for the disk beside the index's users, who are
// answered; and the program's ending does not wait for it.
TEST(KeptDisks, AStartWithTheDisksDriverStoppedHoldsUpNeitherTheIndexNorTheEnding) {
  LinkedDisk at;
  if (!at.why.empty()) GTEST_SKIP() << "no exFAT disk: " << at.why;
  StoppedDriver driver(at.disk->at());
  ASSERT_TRUE(driver.stopped()) << "the disk's driver was not stopped";
  {
    auto desk = prepare::commands::make_desk(at.user, at.data, "0.2.0");
    settle_at_start(desk->shared->outputs);
    auto users = std::async(std::launch::async, [&] {
      auto files = prepare::commands::files_list(*desk->shared);
      EXPECT_TRUE(files.ok()) << files.error();
      return files.ok() ? files->size() : 0u;
    });
    if (users.wait_for(test::kHangLimit) != std::future_status::ready) {
      driver.go_on();
      ADD_FAILURE() << "the index waited for the disk";
    }
    EXPECT_EQ(users.get(), 1u);
    // The program ends: the start's look is let go, and nothing waits for it.
    auto ended = std::async(std::launch::async, [&] {
      ending::begin();
      desk.reset();
    });
    if (ended.wait_for(test::kHangLimit) != std::future_status::ready) {
      driver.go_on();
      ADD_FAILURE() << "the ending waited for the disk";
    }
    ended.get();
  }
  driver.go_on();
  ending::reset_for_tests();
}

// Whether a thread of this process waits in the kernel for a FUSE disk's
// driver, as its kernel stack (or, where that cannot be read, the function
// it waits in) shows.
bool waits_for_a_fuse_driver(pid_t tid) {
  const fs::path task = "/proc/self/task/" + std::to_string(tid);
  std::string where = test::read_file(task / "stack");
  if (where.empty()) where = test::read_file(task / "wchan");
  return where.find("fuse") != std::string::npos;
}

// With the driver of the disk "Prepared" leads into stopped, opening that
// folder waits for the disk, and meanwhile "files_list" is answered and a
// finish that is not kept ends; once the driver goes on, the folder opens.
TEST(KeptDisks, OpeningAFolderOnADiskThatDoesNotAnswerHoldsUpNoIndexUser) {
  LinkedDisk at;
  if (!at.why.empty()) GTEST_SKIP() << "no exFAT disk: " << at.why;
  std::vector<fs::path> opened;
  prepare::commands::set_opener({[&](const fs::path& f) {
                                   opened.push_back(f);
                                   return true;
                                 },
                                 {}});
  auto desk = prepare::commands::make_desk(at.user, at.data, "0.2.0");
  StoppedDriver driver(at.disk->at());
  ASSERT_TRUE(driver.stopped()) << "the disk's driver was not stopped";

  std::atomic<pid_t> opener{0};
  auto opening = std::async(std::launch::async, [&] {
    opener = static_cast<pid_t>(::gettid());
    return prepare::commands::invoke_files_open_folder(*desk->shared, prepare::commands::FolderGroup::prepared).ok();
  });
  ASSERT_TRUE(test::eventually([&] { return opener != 0 && waits_for_a_fuse_driver(opener); }))
      << "the opening did not reach the disk";
  auto users = std::async(std::launch::async, [&] {
    auto files = prepare::commands::files_list(*desk->shared);
    EXPECT_TRUE(files.ok()) << files.error();
    at.finish_in_working("job2");
    return files.ok() ? files->size() : 0u;
  });
  if (users.wait_for(test::kHangLimit) != std::future_status::ready) {
    driver.go_on();
    ADD_FAILURE() << "the index's users waited for the disk";
  }
  EXPECT_EQ(users.get(), 1u);
  EXPECT_EQ(opening.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the disk answered";
  driver.go_on();
  EXPECT_TRUE(opening.get());
  prepare::commands::set_opener({});
  EXPECT_EQ(opened, std::vector<fs::path>{at.user / "Prepared"});
}

// --- Names a disk refuses -----------------------------------------------------------------

// Kept outputs and a kept download named with characters that exFAT refuses
// (? * " < > |), and FAT through fusefat besides every character beyond
// ASCII: each arrives whole under the name with those characters replaced,
// recorded and listed once; ext4 and NTFS keep every character. A name
// taken in the replaced form gives the next number, as any taken name does.
class RefusedNames : public ::testing::TestWithParam<std::optional<TestDisk::Kind>> {};

TEST_P(RefusedNames, AKeptFileReachesTheDiskUnderANameItHolds) {
  const auto kind = GetParam();
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  if (kind) {
    if (auto why = users_disk(disk, *kind, base); !why.empty()) GTEST_SKIP() << "no such disk: " << why;
  }
  const fs::path user = disk ? disk->at() / "Kestrelune" : base / "user";
  const fs::path data = base / "data";
  const bool windows = kind == TestDisk::Kind::exfat || kind == TestDisk::Kind::fat;
  const bool ascii_only = kind == TestDisk::Kind::fat;
  struct Row {
    std::string stem;
    std::string as_made;   // ext4, NTFS
    std::string windows;   // exFAT
    std::string ascii;     // FAT through fusefat
    bool download = false;
  };
  const std::vector<Row> rows = {
      {"What? Why", "What? Why (prepared 2).mp4", "What_ Why (prepared 2).mp4", "What_ Why (prepared 2).mp4"},
      {"a*b", "a*b (prepared).mp4", "a_b (prepared).mp4", "a_b (prepared).mp4"},
      {"say \"hi\"", "say \"hi\" (prepared).mp4", "say _hi_ (prepared).mp4", "say _hi_ (prepared).mp4"},
      {"<tag>", "<tag> (prepared).mp4", "_tag_ (prepared).mp4", "_tag_ (prepared).mp4"},
      {"a|b", "a|b (prepared).mp4", "a_b (prepared 2).mp4", "a_b (prepared 2).mp4"},
      {"Café", "Café (prepared).mp4", "Café (prepared).mp4", "Caf_ (prepared).mp4"},
      {"Smile 😀", "Smile 😀 (prepared).mp4", "Smile 😀 (prepared).mp4", "Smile _ (prepared).mp4"},
      {"Café", "Café.mov", "Café.mov", "Caf_.mov", true},
  };
  fs::create_directories(user / "Prepared");
  // Taken in the form the refusing disks give, and where the others would
  // give the first number.
  test::write_file(user / "Prepared" / "What_ Why (prepared).mp4", "taken");
  if (!windows) test::write_file(user / "Prepared" / "What? Why (prepared).mp4", "taken");
  start(user, data);

  Outputs outputs(user, data);
  std::multiset<std::string> expected;  // recorded and listed: the files the program made
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.stem);
    const std::string bytes = bytes_of(64 << 10, static_cast<char>('a' + i));
    const fs::path working = kept_working_file(outputs, row.download, row.stem, bytes);
    auto done = outputs.finish(working, row.stem, row.download ? "mov" : "mp4");
    ASSERT_TRUE(done.ok()) << done.error();
    const std::string want = ascii_only ? row.ascii : windows ? row.windows : row.as_made;
    const fs::path folder = fs::canonical(user / (row.download ? "Originals" : "Prepared"));
    EXPECT_EQ(*done, folder / want);
    EXPECT_EQ(test::read_file(folder / want), bytes);
    EXPECT_FALSE(fs::exists(working));
    expected.insert(want);
  }
  std::multiset<std::string> recorded;
  for (const Record& r : records_of(user, data)) {
    EXPECT_FALSE(r.moving_to) << r.path;
    EXPECT_EQ(r.place, Place::user) << r.path;
    recorded.insert(r.path.filename().string());
  }
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(listed(user, data), expected);
}

INSTANTIATE_TEST_SUITE_P(KeptDisks, RefusedNames,
                         ::testing::Values(std::nullopt, TestDisk::Kind::exfat, TestDisk::Kind::fat,
                                           TestDisk::Kind::ntfs),
                         [](const ::testing::TestParamInfo<std::optional<TestDisk::Kind>>& info) {
                           return std::string(info.param ? test::word_of(*info.param) : "system_disk");
                         });

// --- Causes that last ------------------------------------------------------------------------

// A kept finish onto a disk that is full, read-only, or takes no file that
// large (FAT's largest, lowered for the test): it fails saying so, the file
// stays whole, and two starts copy nothing onto the disk (its free space
// and its files stay as they were). Once the cause is gone, a start gives
// the file its name.
enum class Cause { full, read_only, too_large };

class LastingCause : public ::testing::TestWithParam<Cause> {};

TEST_P(LastingCause, NoStartCopiesTheFileAgainWhileItLasts) {
  const Cause cause = GetParam();
  test::TempDir base;
  std::unique_ptr<TestDisk> disk;
  const TestDisk::Kind kind = cause == Cause::too_large ? TestDisk::Kind::fat : TestDisk::Kind::exfat;
  if (auto why = users_disk(disk, kind, base); !why.empty()) GTEST_SKIP() << "no such disk: " << why;
  const fs::path user = disk->at() / "Kestrelune";
  const fs::path data = base / "data";
  fs::create_directories(user / "Prepared");
  start(user, data);
  Outputs outputs(user, data);
  const std::string bytes = bytes_of(4 << 20);
  const fs::path working = kept_working_file(outputs, false, "clip", bytes);

  std::string text;
  if (cause == Cause::full) {
    // Room for less than the file.
    const std::uint64_t leave = 2 << 20;
    test::write_file(disk->at() / "filler", std::string(free_bytes(disk->at()) - leave, 'f'));
    text = disk_full_text();
  } else if (cause == Cause::read_only) {
    ASSERT_TRUE(disk->away() && disk->back_read_only()) << disk->why();
    text = disk_read_only_text();
  } else {
    set_fat_largest_file_for_tests(1 << 20);
    text = too_large_text();
  }
  auto done = outputs.finish(working, "clip", "mp4");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), text);
  EXPECT_EQ(test::read_file(working), bytes);
  const std::uint64_t free_before = free_bytes(disk->at());
  const std::set<fs::path> files_before = everything_in(disk->at());
  for (int i = 1; i <= 2; ++i) {
    start(user, data);
    EXPECT_EQ(free_bytes(disk->at()), free_before) << "start " << i << " wrote onto the disk";
    EXPECT_EQ(everything_in(disk->at()), files_before) << "start " << i;
    EXPECT_EQ(test::read_file(working), bytes);
  }

  if (cause == Cause::full) fs::remove(disk->at() / "filler");
  if (cause == Cause::read_only) {
    ASSERT_TRUE(disk->away() && disk->back()) << disk->why();
  }
  set_fat_largest_file_for_tests(std::nullopt);
  start(user, data);
  const fs::path name = fs::canonical(user / "Prepared") / "clip (prepared).mp4";
  EXPECT_EQ(test::read_file(name), bytes);
  EXPECT_FALSE(fs::exists(working));
  const auto records = records_of(user, data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, name);
  EXPECT_FALSE(records[0].moving_to);
}

INSTANTIATE_TEST_SUITE_P(KeptDisks, LastingCause, ::testing::Values(Cause::full, Cause::read_only, Cause::too_large),
                         [](const ::testing::TestParamInfo<Cause>& info) {
                           return std::string(info.param == Cause::full        ? "a_full_disk"
                                              : info.param == Cause::read_only ? "a_read_only_disk"
                                                                               : "a_file_too_large_for_FAT");
                         });

// --- The index's other users during a copy ---------------------------------------------------

// Holds a copy part way until let go.
struct HeldCopy {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool reached = false;
  static inline bool go = false;
  static void at(const char* point) {
    if (std::string_view(point) != "copying: part way") return;
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [] { return go; });
  }
  static bool wait_reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test::kHangLimit, [] { return reached; });
  }
  static void let_go() {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  static void reset() {
    std::lock_guard lock(mutex);
    reached = go = false;
  }
};

// While a kept file is copied across file systems, by a finish and by a
// start's completion of a stopped move, "files_list", a mark and the user's
// clean-up are answered; the clean-up leaves the file being copied alone.
TEST(KeptDisks, TheIndexIsNotHeldWhileAFileIsCopied) {
  if (!test::shm_apart()) GTEST_SKIP() << "/dev/shm is not a file system of its own here: no copy across";
  for (const bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "a start's copy" : "a finish's copy");
    test::TempDir shm("/dev/shm");
    test::TempDir tmp;
    const fs::path data = shm / "data";
    const fs::path user = tmp / "user";
    const std::string bytes = bytes_of(3 << 20);
    fs::create_directories(user / "Prepared");
    fs::path working;
    {
      Outputs outputs(user, data);
      working = kept_working_file(outputs, false, "clip", bytes);
      if (at_start) {
        // A finish stopped before its copy: the move is recorded.
        ASSERT_TRUE(outputs
                        .update([&](std::vector<Record>& records) -> Result<bool> {
                          records[0].moving_to = user / "Prepared" / "clip (prepared).mp4";
                          records[0].size_bytes = bytes.size();
                          return true;
                        })
                        .ok());
      }
    }
    auto desk = prepare::commands::make_desk(user, data, "0.2.0");
    Outputs& outputs = desk->shared->outputs;
    HeldCopy::reset();
    fault::set_hook_for_tests(&HeldCopy::at);
    std::future<Result<fs::path>> finished;
    // A copy held part way goes on, whatever the test found.
    struct LetGo {
      ~LetGo() { HeldCopy::let_go(); }
    } let_go_at_the_end;
    if (at_start) {
      settle_at_start(outputs);
    } else {
      finished = std::async(std::launch::async, [&] { return outputs.finish(working, "clip", "mp4"); });
    }
    ASSERT_TRUE(HeldCopy::wait_reached());
    EXPECT_TRUE(outputs.finishing(working));
    // The index's users, while the copy is held part way: they are answered
    // before it goes on.
    auto users = std::async(std::launch::async, [&] {
      auto files = prepare::commands::files_list(*desk->shared);
      EXPECT_TRUE(files.ok()) << files.error();
      EXPECT_TRUE(outputs.set_keep(working, true).ok());
      prepare::commands::InUse in_use;
      in_use.settled = {"job1"};
      auto cleaned = outputs.clean_up(Group::working, in_use);
      EXPECT_TRUE(cleaned.ok() && cleaned->removed_count == 0) << "the clean-up took the file being copied";
    });
    EXPECT_EQ(users.wait_for(test::kHangLimit), std::future_status::ready) << "the index was held during the copy";
    EXPECT_EQ(test::read_file(working), bytes);
    HeldCopy::let_go();
    users.get();
    if (!at_start) {
      auto done = finished.get();
      ASSERT_TRUE(done.ok()) << done.error();
    }
    {
      auto settled = outputs.lock();
    }
    fault::set_hook_for_tests(nullptr);
    desk.reset();  // waits for the start's copies
    const fs::path name = fs::canonical(user / "Prepared") / "clip (prepared).mp4";
    EXPECT_EQ(test::read_file(name), bytes);
    const auto records = records_of(user, data);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, name);
    EXPECT_FALSE(records[0].moving_to);
  }
}

}  // namespace
}  // namespace ktl::kept_disks_test
