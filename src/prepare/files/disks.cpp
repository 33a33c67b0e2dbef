#include "prepare/files/disks.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/state_file.h"
#include "prepare/files/final_names.h"

namespace ktl::prepare::outputs {
namespace fs = std::filesystem;

const std::string& disk_away_text() {
  static const std::string text = "The disk that holds the Kestrelune folder isn’t connected.";
  return text;
}
const std::string& disk_full_text() {
  static const std::string text = "The disk that holds the Kestrelune folder doesn’t have enough free space for this file.";
  return text;
}
const std::string& disk_read_only_text() {
  static const std::string text = "The disk that holds the Kestrelune folder can’t be written to.";
  return text;
}
const std::string& too_large_text() {
  static const std::string text = "This file is too large for the disk that holds the Kestrelune folder.";
  return text;
}
const std::string& name_refused_text() {
  static const std::string text = "The disk that holds the Kestrelune folder can’t take this file’s name.";
  return text;
}

namespace {

// --- The mounts ----------------------------------------------------------------------

struct TableFree {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
using Table = std::unique_ptr<libmnt_table, TableFree>;

// The mount that holds a canonical path, and whether the path is its root.
libmnt_fs* mount_of(libmnt_table* table, const fs::path& path, bool* root) {
  if (!table) return nullptr;
  libmnt_fs* found = mnt_table_find_mountpoint(table, path.c_str(), MNT_ITER_BACKWARD);
  if (found && root) {
    const char* target = mnt_fs_get_target(found);
    *root = target && same_path(fs::path(target), path);
  }
  return found;
}

// What the file system on a block device says of itself, where the device
// can be read: its UUID and its type.
struct Probed {
  std::optional<std::string> uuid;
  std::optional<std::string> type;
};
Probed probe(const char* device) {
  Probed out;
  blkid_probe probe = blkid_new_probe_from_filename(device);
  if (!probe) return out;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  if (blkid_do_safeprobe(probe) == 0) {
    const char* value = nullptr;
    if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value) out.uuid = value;
    if (blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value) out.type = value;
  }
  blkid_free_probe(probe);
  return out;
}

// The same for a block device the user cannot read: the UUID from the links
// the system keeps by UUID.
Probed identify(const char* device) {
  struct stat dev {};
  if (!device || ::stat(device, &dev) != 0 || !S_ISBLK(dev.st_mode)) return {};
  Probed found = probe(device);
  if (found.uuid) return found;
  std::error_code ec;
  for (fs::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev.st_rdev) {
      found.uuid = it->path().filename().string();
      break;
    }
  }
  return found;
}

// The mounts this process sees now, read once for one look at the folders:
// the mount table, the system's mount table (fstab) when it is asked for,
// and what each device says of itself.
class Mounts {
 public:
  Mounts() : table_(mnt_new_table_from_file("/proc/self/mountinfo")) {}

  // The file system an existing canonical path lies on; none where the
  // mounts cannot be read.
  std::optional<Volume> volume(const fs::path& path) {
    Volume v;
    libmnt_fs* mount = mount_of(table_.get(), path, &v.root);
    if (!mount) return std::nullopt;
    const char* fstype = mnt_fs_get_fstype(mount);
    const char* source = mnt_fs_get_source(mount);
    const char* device = mnt_fs_get_srcpath(mount);
    v.type = fstype ? fstype : "";
    const std::string key = device ? device : "";
    auto found = probed_.find(key);
    if (found == probed_.end()) found = probed_.emplace(key, identify(device)).first;
    if (found->second.uuid) {
      v.id = "uuid:" + *found->second.uuid;
      if (found->second.type) v.type = *found->second.type;
    } else {
      v.id = "mount:" + v.type + ":" + (source ? source : "none");
    }
    return v;
  }

  // Whether the folder is a mount point of the system's mount table with
  // nothing mounted on it: that disk is away.
  bool fstab_point_unmounted(const fs::path& folder) {
    if (!fstab_read_) {
      fstab_read_ = true;
      fstab_.reset(mnt_new_table());
      if (fstab_ && mnt_table_parse_fstab(fstab_.get(), nullptr) != 0) fstab_.reset();
    }
    if (!fstab_ || same_path(folder, "/")) return false;
    libmnt_fs* entry = mnt_table_find_target(fstab_.get(), folder.c_str(), MNT_ITER_FORWARD);
    if (!entry || mnt_fs_is_swaparea(entry)) return false;
    bool root = false;
    return mount_of(table_.get(), folder, &root) && !root;
  }

 private:
  Table table_;
  Table fstab_;
  bool fstab_read_ = false;
  std::map<std::string, Probed> probed_;
};

// --- Walking to a folder ---------------------------------------------------------------

// The way to a folder through its symbolic links: the nearest folder at or
// above it that exists (canonical), the folders missing below that, in the
// order they would be made, and whether one of those is where a symbolic
// link points (or lies within where it points).
struct Walk {
  fs::path existing;
  std::vector<fs::path> missing;
  bool beyond_link = false;
  bool blocked = false;
};

Walk walk_to(const fs::path& folder) {
  Walk w;
  struct Part {
    fs::path name;
    bool from_link;
  };
  std::deque<Part> left;
  for (const fs::path& p : folder.lexically_normal().relative_path()) left.push_back({p, false});
  fs::path out = "/";
  for (int links = 0; !left.empty();) {
    const Part part = left.front();
    left.pop_front();
    if (part.name.empty() || part.name == ".") continue;
    if (part.name == "..") {
      out = out.parent_path();
      continue;
    }
    const fs::path next = out / part.name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        w.blocked = true;
        return w;
      }
      // Everything from here on is missing.
      w.existing = out;
      fs::path made = out;
      left.push_front(part);
      for (const Part& rest : left) {
        if (rest.name.empty() || rest.name == ".") continue;
        if (rest.name == "..") {
          w.blocked = true;  // a way back out of a folder that is not there
          return w;
        }
        made /= rest.name;
        w.missing.push_back(made);
        w.beyond_link = w.beyond_link || rest.from_link;
      }
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec || ++links > 40) {
        w.blocked = true;
        return w;
      }
      std::vector<Part> parts;
      for (const fs::path& p : target.relative_path()) parts.push_back({p, true});
      left.insert(left.begin(), parts.begin(), parts.end());
      if (target.is_absolute()) out = "/";
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      w.blocked = true;
      return w;
    }
    out = next;
  }
  w.existing = out;
  return w;
}

// --- The marks ----------------------------------------------------------------------------

struct Mark {
  fs::path folder;  // as the program names it
  std::string volume;
  bool root = false;
};

fs::path marks_file(const Outputs& outputs) { return outputs.data_root() / "disks.json"; }

// The marks; `writable` false where the file exists but cannot be read
// (then it is left alone).
std::vector<Mark> read_marks(const Outputs& outputs, bool& writable) {
  writable = true;
  const fs::path file = marks_file(outputs);
  state_file::Read read = state_file::read(file);
  if (read.status == state_file::Read::Status::missing) return {};
  if (read.status == state_file::Read::Status::unreadable) {
    log::notice("where the Kestrelune folders lie could not be read: " + read.problem);
    writable = false;
    return {};
  }
  std::vector<Mark> marks;
  auto parsed = json::parse(read.bytes);
  bool good = parsed.ok() && parsed->is_object() && parsed->contains("folders") && (*parsed)["folders"].is_array();
  if (good) {
    for (const auto& item : (*parsed)["folders"]) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || !item.contains("volume") ||
          !item["volume"].is_string() || (item.contains("mountRoot") && !item["mountRoot"].is_boolean())) {
        good = false;
        break;
      }
      marks.push_back({fs::path(item["path"].get<std::string>()), item["volume"].get<std::string>(),
                       item.value("mountRoot", false)});
    }
  }
  if (good) return marks;
  auto aside = state_file::set_aside(file);
  if (!aside) {
    log::notice("where the Kestrelune folders lie does not parse, and " + aside.error());
    writable = false;
  } else {
    log::notice("where the Kestrelune folders lie does not parse; it was set aside as " + aside->string());
  }
  return {};
}

void write_marks(const Outputs& outputs, const std::vector<Mark>& marks) {
  json::Value folders = json::Value::array();
  for (const Mark& m : marks) {
    json::Value item = json::Value::object();
    item["path"] = m.folder.string();
    item["volume"] = m.volume;
    item["mountRoot"] = m.root;
    folders.push_back(std::move(item));
  }
  json::Value top = json::Value::object();
  top["folders"] = std::move(folders);
  if (auto written = state_file::write(marks_file(outputs), json::pretty(top)); !written) {
    log::notice("where the Kestrelune folders lie was not saved: " + written.error());
  }
}

const Mark* mark_of(const std::vector<Mark>& marks, const fs::path& folder) {
  for (const Mark& m : marks) {
    if (same_path(m.folder, folder)) return &m;
  }
  return nullptr;
}

// The reach of a folder judged against its mark, and the volume of the
// nearest folder at or above it that exists.
struct Judged {
  Reach reach = Reach::away;
  Walk walk;
  std::optional<Volume> volume;
};

// Never seen, a folder is made only where making it goes beyond no symbolic
// link, and, unless `deep`, only where the folder above it is there.
Judged judge(Mounts& mounts, const fs::path& folder, const Mark* mark, bool deep) {
  Judged j;
  j.walk = walk_to(folder);
  if (j.walk.blocked) {
    j.reach = Reach::blocked;
    return j;
  }
  j.volume = mounts.volume(j.walk.existing);
  if (!j.volume) {
    // The mounts cannot be read here: the folder is judged by the way to it
    // alone, as if never seen.
    mark = nullptr;
  } else if (mounts.fstab_point_unmounted(j.walk.existing)) {
    j.reach = Reach::away;
    return j;
  }
  if (j.walk.missing.empty()) {
    // A mount point left behind is not the disk that was mounted there.
    const bool left_behind = mark && mark->volume != j.volume->id && mark->root && !j.volume->root;
    j.reach = left_behind ? Reach::away : Reach::there;
    return j;
  }
  if (mark) {
    j.reach = mark->volume == j.volume->id ? Reach::makeable : Reach::away;
  } else {
    j.reach = j.walk.beyond_link || (!deep && j.walk.missing.size() > 1) ? Reach::away : Reach::makeable;
  }
  return j;
}

// Remembers where folders that are there lie (each with the volume it was
// judged on); writes only a change.
void remember(const Outputs& outputs, std::vector<Mark>& marks, bool writable, const std::vector<Mark>& seen) {
  if (!writable) return;
  bool changed = false;
  for (const Mark& now : seen) {
    auto it = std::find_if(marks.begin(), marks.end(), [&](const Mark& m) { return same_path(m.folder, now.folder); });
    if (it == marks.end()) {
      marks.push_back(now);
      changed = true;
    } else if (it->volume != now.volume || it->root != now.root) {
      *it = now;
      changed = true;
    }
  }
  if (changed) write_marks(outputs, marks);
}

std::atomic<std::uint64_t> g_fat_largest{0};  // 0: as FAT has it

}  // namespace

std::optional<Volume> volume_of(const fs::path& path) {
  auto real = real_path(path);
  if (!real) return std::nullopt;
  Mounts mounts;
  return mounts.volume(*real);
}

Reach kept_reach(const Outputs& outputs, const fs::path& folder) {
  bool writable = true;
  const std::vector<Mark> marks = read_marks(outputs, writable);
  Mounts mounts;
  const Reach user = judge(mounts, outputs.user_folder(), mark_of(marks, outputs.user_folder()), false).reach;
  const Reach own = judge(mounts, folder, mark_of(marks, folder), false).reach;
  for (Reach r : {Reach::blocked, Reach::away, Reach::makeable}) {
    if (user == r || own == r) return r;
  }
  return Reach::there;
}

Result<void> ready_kept_folder(Outputs& outputs, const fs::path& folder) {
  bool writable = true;
  std::vector<Mark> marks = read_marks(outputs, writable);
  Mounts mounts;
  std::vector<Mark> seen;
  for (const fs::path& f : {outputs.user_folder(), folder}) {
    Judged j = judge(mounts, f, mark_of(marks, f), true);
    if (j.reach == Reach::away) {
      log::notice("a kept file waits for its folder's disk: " + f.string());
      return fail(disk_away_text());
    }
    if (j.reach == Reach::blocked) return fail(not_saved_text());
    for (const fs::path& missing : j.walk.missing) {
      if (::mkdir(missing.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(errno == EROFS ? disk_read_only_text() : not_saved_text());
      }
    }
    // A folder made just now lies on the file system of the folder above it,
    // and is no mount's root.
    if (j.volume) seen.push_back({f, j.volume->id, j.walk.missing.empty() && j.volume->root});
  }
  remember(outputs, marks, writable, seen);
  return {};
}

void note_kept_folders(Outputs& outputs) {
  auto held = outputs.lock();
  bool writable = true;
  std::vector<Mark> marks = read_marks(outputs, writable);
  Mounts mounts;
  std::vector<Mark> there;
  for (const fs::path& f : {outputs.user_folder(), outputs.prepared_folder(), outputs.originals_folder()}) {
    const Judged j = judge(mounts, f, mark_of(marks, f), false);
    if (j.reach == Reach::there && j.volume) there.push_back({f, j.volume->id, j.volume->root});
  }
  remember(outputs, marks, writable, there);
}

Result<void> room_for(const fs::path& folder, std::uint64_t size) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return fail(not_saved_text());
  if ((st.f_flag & ST_RDONLY) != 0 || (::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES))) {
    return fail(disk_read_only_text());
  }
  const auto v = volume_of(folder);
  const bool fat = v && (v->type == "vfat" || v->type == "msdos" || v->type == "fat" || v->type == "fuse.fusefat");
  if (fat) {
    const std::uint64_t set = g_fat_largest.load();
    const std::uint64_t largest = set != 0 ? set : 0xFFFF'FFFFull;
    if (size > largest) return fail(too_large_text());
  }
  // The file's whole blocks, and a margin for the file system's own records;
  // where the file system tells no size (fusefat on FAT32), the copy finds
  // out.
  if (st.f_blocks == 0) return {};
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : 4096;
  const std::uint64_t needed = (size + block - 1) / block * block + (std::uint64_t{1} << 20);
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * block;
  if (free < needed) return fail(disk_full_text());
  return {};
}

bool may_refuse_names(const fs::path& folder) {
  struct statfs st {};
  if (::statfs(folder.c_str(), &st) != 0) return true;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2FC12FC1:  // ZFS
      return false;
    default:
      return true;
  }
}

const std::string& text_of_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return disk_full_text();
    case EROFS:
      return disk_read_only_text();
    case EFBIG:
      return too_large_text();
    default:
      return not_saved_text();
  }
}

void set_fat_largest_file_for_tests(std::optional<std::uint64_t> bytes) { g_fat_largest = bytes.value_or(0); }

}  // namespace ktl::prepare::outputs
