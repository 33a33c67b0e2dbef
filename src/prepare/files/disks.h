// Where a kept file's folder lies, and whether the disk that holds it is
// there.
//
// A kept file is given its name in "Prepared" or "Originals" of the user
// folder, and any of the three may lie on a disk of its own: the folder
// itself a disk's mount point, or a symbolic link onto a disk. While such a
// disk is away, its mount point may stay behind as an empty folder of the
// system disk, or go. A folder made there, or a file put there, would lie on
// the wrong disk, hidden beneath the right one once it comes back. So the
// program remembers, in "disks.json" of the data root, where each of the
// three folders was last seen: the folder as the way to it resolved then,
// the folder where the disk that held it was mounted, that disk's mark
// (the volume's UUID where its device has one, else the mount's type and
// source), when the disk was first seen there, and which folder its mount
// hides. A folder is then:
//
//   there     it exists, and nothing shows its disk missing;
//   makeable  it is missing, and nothing shows its disk missing: the user
//             removed it, or moved the folders, or a new disk took the old
//             one's place; beyond a symbolic link on a way never seen, only
//             where the way reaches a disk mounted now (a link to where
//             nothing is stays unfollowed);
//   away      the way to it, as the user has it today and as it was seen,
//             shows a disk missing from where it was mounted: a mount point
//             of the system's mount table on the way with nothing mounted on
//             it, whatever lies beneath; the folder the disk was mounted at
//             there with no disk on it, and still the folder the disk hid:
//             holding nothing, or what lay beneath the disk (none of the
//             disk's own files the program recorded); that folder removed,
//             where it was not the kept folder itself (a desktop's mount
//             point, reached through a link or lying above); or the disk's
//             driver is gone. Nothing is made or put there;
//   blocked   something that is not a folder stands in its way.
//
// Where the user changed a link, removed it or put a folder in its place,
// made the folder at a mount point again, or copied the disk's files into
// it, what was seen of the old way no longer applies. A folder judged there,
// or made, is remembered as it is now. The marks have a lock of their own:
// no index user waits for a look at a disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "prepare/files/outputs.h"

namespace ktl::prepare::outputs {

// The texts of a kept file that cannot reach its folder's disk now.
const std::string& disk_away_text();       // the disk is not there
const std::string& disk_full_text();       // not enough free space
const std::string& disk_read_only_text();  // it cannot be written to
const std::string& too_large_text();       // larger than its largest file
const std::string& name_refused_text();    // no form of the name is taken

// The file system an existing path lies on: `id` is known again after a
// remount ("uuid:<UUID>", else "mount:<type>:<source>"); `type` is the
// volume's own type where it could be read (vfat, exfat, ntfs), else the
// mount's; `root` tells whether the path is that mount's root.
struct Volume {
  std::string id;
  std::string type;
  bool root = false;
};
std::optional<Volume> volume_of(const std::filesystem::path& path);

enum class Reach : std::uint8_t { there, makeable, away, blocked };

// How a kept folder (as the program names it: the user folder, or its
// "Prepared" or "Originals") can be reached now, judged against its mark
// and the user folder's; the folders there are remembered. `records`: the
// index as read, which tells the kept files the program put on a disk (the
// user's own copy of a disk, in the folder it was mounted at, is there).
Reach kept_reach(const Outputs& outputs, const std::filesystem::path& folder, const std::vector<Record>& records);

// Readies the kept folder a file is finished into: judges it and the user
// folder as kept_reach does, makes what is missing where it may, and
// remembers where both lie. Texts: disk_away_text(), and the texts of
// text_of_error where a folder cannot be made ("The file couldn’t be
// saved." also where something is in the way). Takes no lock of the
// index's: the caller may hold it or not.
Result<void> ready_kept_folder(const Outputs& outputs, const std::filesystem::path& folder,
                               const std::vector<Record>& records);

// Remembers where the user folder, "Prepared" and "Originals" lie, for those
// that are there (each start, beside the index's other users). The look at
// the folders runs on a thread of its own, which the program's ending does
// not wait for: a disk that does not answer holds up neither the exit nor
// anyone else; the call then returns as the ending begins. A folder at a
// disk's mount point that holds files while the disk is away is left for a
// finish to judge, which knows the disk's files from the index.
void note_kept_folders(const Outputs& outputs);

// Whether a file of `size` bytes can be copied into `folder` now: it can be
// written, the file is not larger than the largest the file system holds
// (FAT: 4 GiB less a byte), and the free space holds it. The texts above,
// or nothing.
Result<void> room_for(const std::filesystem::path& folder, std::uint64_t size);

// Whether the file system at `folder` may refuse names that Linux takes (it
// is not one of Linux's own file systems).
bool may_refuse_names(const std::filesystem::path& folder);

// Calls `each` with the name of every entry of the folder open as `dir` but
// "." and "..", until it returns false; by system calls alone, so that it
// may run apart (see ending::apart). False where the folder could not be
// read.
bool each_entry(int dir, const std::function<bool(std::string_view)>& each);

// Whether `error` is one of a disk whose driver is gone: a FUSE mount whose
// driver ended (or its connection was cut), or a device taken away under its
// file system.
bool disk_gone(int error);

// Whether the disk that holds `path` has a driver that is gone. A look at a
// folder may still be answered for a while from what the system keeps of a
// FUSE driver that ended; the free space is asked of the driver itself.
bool driver_gone_at(const std::filesystem::path& path);

// The text a failed file operation into a kept folder reports for `error`
// (disk_away_text() where the disk's driver is gone).
const std::string& text_of_error(int error);

// Tests only: the largest file a FAT disk holds (none: as FAT has it).
void set_fat_largest_file_for_tests(std::optional<std::uint64_t> bytes);

}  // namespace ktl::prepare::outputs
