// Disks of a test's own: file systems mounted for one test, in a mount
// namespace of the test's own, so that none outlives it and none is seen by
// the rest of the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ktl::test {

// Moves the calling thread, and every process it starts from now on, into a
// mount namespace of its own whose mounts reach no other (as root only).
// Once per process; false, with the reason in `why`, where it cannot.
bool own_mounts(std::string* why = nullptr);

// A file system mounted at a folder of its own:
//   removable: a memory file system, seen at the folder through a second
//     mount that can be taken away (a disk unplugged: the folder is empty)
//     and put back, its files as they were;
//   ext2: an ext2 image with 128-byte inodes through a loop device. Its
//     files have no birth time, and a file made after one is removed gets
//     the freed inode number;
//   fuse: the same ext2 file system seen through a FUSE folder (bindfs),
//     which gives neither birth times nor generation numbers;
//   exfat, fat, ntfs: the file systems of the disks people carry (FAT as
//     FAT32), each an image on a loop device through Debian's FUSE driver
//     (exfat-fuse, fusefat, ntfs-3g). None keeps birth times or generation
//     numbers; exFAT and FAT number their files in the order they are looked
//     up after each mount, and give a name only by replacing (no exclusive
//     rename, no second links). They can be unmounted and mounted again;
//   ext4: a disk of the system's own kind, an image on a loop device through
//     the kernel's driver, unmounted and mounted again as those are.
// Call own_mounts() first. ok() says whether it is there; why() says why not.
class TestDisk {
 public:
  enum class Kind { removable, ext2, fuse, exfat, fat, ntfs, ext4 };

  // Mounted at `base` / "disk"; `base` also holds what it needs besides. A
  // users' disk is an image of `size` bytes.
  TestDisk(Kind kind, const std::filesystem::path& base, std::uint64_t size = 64 << 20);
  ~TestDisk();
  TestDisk(const TestDisk&) = delete;
  TestDisk& operator=(const TestDisk&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::filesystem::path& at() const { return at_; }

  // A removable disk, or one of the users' disks: taken away (unplugged: the
  // folder is empty), and put back, its files as they were.
  bool away();
  bool back();
  // A users' disk put back read-only, or with its driver in a time zone of
  // its own (TZ; FAT keeps local times, which its driver turns into Unix
  // times in its zone). The zone holds for later puts back too.
  bool back_read_only();
  void set_zone(std::string zone) { zone_ = std::move(zone); }
  // A users' disk that is away: put back at another folder (made where
  // missing), and there from now on.
  bool back_at(const std::filesystem::path& folder);
  // A users' disk that is away: formatted again (a new, blank file system
  // with a new UUID), still away.
  bool format_again();
  // A users' disk taken away lazily (umount -l): its folder is empty at once,
  // while files open on it are still written through its driver, which ends
  // once the last of them is closed. away() then does nothing more;
  // back() waits for that driver to end first.
  bool detach();
  // The process of a users' disk's FUSE driver; -1 where there is none.
  pid_t driver() const;

 private:
  void fail(std::string why);

  Kind kind_;
  std::filesystem::path base_;
  std::filesystem::path at_;
  std::filesystem::path store_;  // removable: the memory file system; fuse: the ext2 one
  bool store_mounted_ = false;
  bool at_mounted_ = false;
  pid_t bindfs_ = -1;
  std::string loop_;  // a users' disk: its loop device
  pid_t detached_ = -1;  // the driver of the disk taken away lazily
  std::string zone_;  // the driver's time zone (empty: this process's)
  bool read_only_ = false;
  std::string why_;
};

// The system's mount table (fstab) of the test's own: a file listing
// `points` as mount points a disk is mounted at only when asked
// ("noauto,nofail", as a disk people carry is listed), seen at /etc/fstab
// by this process and what it starts, in its own mounts (call own_mounts()
// first), until it goes. ok() says whether it is there; why() says why not.
class OwnMountTable {
 public:
  OwnMountTable(const std::filesystem::path& base, const std::vector<std::filesystem::path>& points);
  ~OwnMountTable();
  OwnMountTable(const OwnMountTable&) = delete;
  OwnMountTable& operator=(const OwnMountTable&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  bool mounted_ = false;
  std::string why_;
};

// The name of a disk's kind, for test names.
const char* word_of(TestDisk::Kind kind);

// The ways to a kept folder on a disk mounted at a folder of its own, for
// tests of a disk that goes away:
//   into_disk: "Prepared" a symbolic link to a folder on the disk, whose
//     mount point stays as an empty folder while the disk is away;
//   download_into_disk: the same with "Originals", for a kept download;
//   to_disk: "Prepared" a link to the disk itself, whose mount point is
//     removed while the disk is away (and made again as it is mounted);
//   at_user_folder: the disk mounted at the user folder itself.
enum class KeptWay { into_disk, download_into_disk, to_disk, at_user_folder };
const char* word_of(KeptWay way);

// What was made where the disk of `way` was mounted while it was away: the
// mount point itself where it went, else anything in it. Empty: nothing.
std::string made_while_away(KeptWay way, const std::filesystem::path& mount);

// Every file and folder below `top`.
std::set<std::filesystem::path> everything_in(const std::filesystem::path& top);

// Every file of the program's copy-name form (".kestrelune-copy-…") in
// `folder` and the folders beneath it.
std::vector<std::filesystem::path> copies_under(const std::filesystem::path& folder);

// Whether the file system holding `path` gives its files a birth time.
bool keeps_birth_times(const std::filesystem::path& path);

}  // namespace ktl::test
