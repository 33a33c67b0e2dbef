#include "prepare/files/disks.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/ending.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/state_file.h"
#include "base/unique_fd.h"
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
Probed identify(const std::string& device) {
  struct stat dev {};
  if (device.empty() || ::stat(device.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode)) return {};
  Probed found = probe(device.c_str());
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

// One mount of the mount table.
struct Mount {
  fs::path target;
  std::string type;
  std::string source;
  std::string device;  // the block device's path, where the source is one
};

// The mounts this process sees now, read once for one look at the folders:
// the mount table and the system's mount table (fstab), and what each
// device says of itself once asked. Which mount holds a path is told from
// the table's text alone: nothing here looks at a folder of a disk, which
// may not answer.
class Mounts {
 public:
  Mounts() {
    Table table(mnt_new_table_from_file("/proc/self/mountinfo"));
    if (table) {
      libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
      libmnt_fs* fs = nullptr;
      while (it && mnt_table_next_fs(table.get(), it, &fs) == 0) {
        const char* target = mnt_fs_get_target(fs);
        if (!target) continue;
        const char* type = mnt_fs_get_fstype(fs);
        const char* source = mnt_fs_get_source(fs);
        const char* device = mnt_fs_get_srcpath(fs);
        mounts_.push_back({fs::path(target).lexically_normal(), type ? type : "", source ? source : "none",
                           device ? device : ""});
      }
      mnt_free_iter(it);
    }
    Table fstab(mnt_new_table());
    if (fstab && mnt_table_parse_fstab(fstab.get(), nullptr) == 0) {
      libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
      libmnt_fs* fs = nullptr;
      while (it && mnt_table_next_fs(fstab.get(), it, &fs) == 0) {
        const char* target = mnt_fs_get_target(fs);
        if (!target || target[0] != '/' || mnt_fs_is_swaparea(fs)) continue;
        const fs::path point = fs::path(target).lexically_normal();
        if (!same_path(point, "/")) fstab_.push_back(point);
      }
      mnt_free_iter(it);
    }
  }

  bool readable() const { return !mounts_.empty(); }

  // The mount that holds a canonical path: the one mounted last at the
  // deepest folder at or above it.
  const Mount* holding(const fs::path& path) const {
    const Mount* found = nullptr;
    std::size_t depth = 0;
    for (const Mount& m : mounts_) {
      if (!path_within(path, m.target)) continue;
      const auto d = static_cast<std::size_t>(std::distance(m.target.begin(), m.target.end()));
      if (!found || d >= depth) {
        found = &m;
        depth = d;
      }
    }
    return found;
  }

  // Whether a disk is mounted at the canonical folder.
  bool mounted_at(const fs::path& folder) const {
    return std::any_of(mounts_.begin(), mounts_.end(), [&](const Mount& m) { return same_path(m.target, folder); });
  }

  // Whether a folder at or above the canonical path is a mount point of the
  // system's mount table with nothing mounted on it: the disk the system
  // says belongs there is away, whatever lies beneath.
  bool fstab_point_unmounted_on(const fs::path& path) const {
    return std::any_of(fstab_.begin(), fstab_.end(),
                       [&](const fs::path& p) { return path_within(path, p) && !mounted_at(p); });
  }

  // Whether the existing canonical folder lies on a disk mounted now, other
  // than the system's own: any file system but a memory one, or any at all
  // mounted at the folder itself. The folders the desktop keeps its mount
  // points in (on the system disk, or on a memory file system such as /run)
  // are no such disk.
  bool on_a_mounted_disk(const fs::path& folder) const {
    const Mount* m = holding(folder);
    if (!m || same_path(m->target, "/")) return false;
    const bool memory = m->type == "tmpfs" || m->type == "ramfs" || m->type == "devtmpfs";
    return same_path(m->target, folder) || !memory;
  }

  // The file system an existing canonical path lies on; none where the
  // mounts cannot be read.
  std::optional<Volume> volume(const fs::path& path) {
    const Mount* mount = holding(path);
    if (!mount) return std::nullopt;
    Volume v;
    v.root = same_path(mount->target, path);
    v.type = mount->type;
    auto found = probed_.find(mount->device);
    if (found == probed_.end()) found = probed_.emplace(mount->device, identify(mount->device)).first;
    if (found->second.uuid) {
      v.id = "uuid:" + *found->second.uuid;
      if (found->second.type) v.type = *found->second.type;
    } else {
      v.id = "mount:" + v.type + ":" + mount->source;
    }
    return v;
  }

 private:
  std::vector<Mount> mounts_;
  std::vector<fs::path> fstab_;
  std::map<std::string, Probed> probed_;
};

// --- The marks ---------------------------------------------------------------------------

// Where a kept folder was last seen: the file system (`volume`, see Volume),
// the folder as the way to it then resolved (`way`), the folder where the
// disk that held it was mounted (`mount_point`), whether the folder was that
// mount's root, when that disk was first seen mounted there (`since`, Unix
// ms), and the folder the mount hides (`hidden`, its inode number; see
// hidden_folder). Earlier versions recorded only the volume and whether the
// folder was a mount's root, then also the way and the mount point.
struct Mark {
  fs::path folder;  // as the program names it
  std::string volume;
  bool root = false;
  std::optional<fs::path> way;
  std::optional<fs::path> mount_point;
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> hidden;

  bool operator==(const Mark&) const = default;
};

// The marks as read, and when their file was last written (Unix ms): no
// disk of a mark was first seen later.
struct Marks {
  std::vector<Mark> marks;
  std::uint64_t written_ms = 0;
};

// --- Looking at a folder -----------------------------------------------------------------

// The way to a folder through its symbolic links: the nearest folder at or
// above it that exists (canonical), the folders missing below that, in the
// order they would be made, and whether one of those is where a symbolic
// link points (or lies within where it points). `gone`: the way reached a
// disk whose driver is gone.
struct Walk {
  fs::path existing;
  std::vector<fs::path> missing;
  std::vector<bool> missing_from_link;  // for each missing folder: its name came from a link
  bool blocked = false;
  bool gone = false;

  // Whether a missing folder lies where a symbolic link points.
  bool beyond_link() const {
    return std::find(missing_from_link.begin(), missing_from_link.end(), true) != missing_from_link.end();
  }

  // Where the folder is, or would be made.
  const fs::path& folder() const { return missing.empty() ? existing : missing.back(); }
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
        w.gone = disk_gone(errno);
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
        w.missing_from_link.push_back(rest.from_link);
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

// The folder where the disk that held a folder was mounted when the mark
// was made; an earlier version's mark of a mount's root names the folder
// itself, as the way to it resolves today.
std::optional<fs::path> recorded_point(const Mark& mark, const Walk& walk) {
  if (mark.way) return mark.mount_point;
  return mark.root ? std::optional<fs::path>(walk.folder()) : std::nullopt;
}

// Calls `each` with the name and inode number of every entry of the folder
// open as `dir` but "." and "..", until it returns false; false where the
// folder could not be read.
bool each_entry_numbered(int dir, const std::function<bool(std::string_view, std::uint64_t)>& each) {
  alignas(8) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name != "." && name != ".." && !each(name, entry->d_ino)) return true;
    }
  }
}

// Whether a folder holds nothing. One that cannot be listed is taken to
// hold something: nothing tells it is a mount point left behind.
bool holds_nothing(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool empty = true;
  return dir.get() >= 0 && each_entry(dir.get(), [&](std::string_view) { return empty = false; }) && empty;
}

// The folder a disk is mounted at, as the folder above it lists it: the
// folder of the disk beneath, which the mount hides (its inode number). None
// where the folder above is the driver's of a FUSE disk, whose list need not
// number its entries as their own look does, or cannot be read.
std::optional<std::uint64_t> hidden_folder(const Mount& mount, const Mount* above) {
  if (same_path(mount.target, "/") || !above || above->type.starts_with("fuse")) return std::nullopt;
  UniqueFd dir(::open(mount.target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  const std::string name = mount.target.filename().string();
  std::optional<std::uint64_t> found;
  each_entry_numbered(dir.get(), [&](std::string_view entry, std::uint64_t inode) {
    if (entry != name) return true;
    found = inode;
    return false;
  });
  return found;
}

// A time of the system's in Unix ms; none before 1970.
std::optional<std::uint64_t> unix_ms(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + nanoseconds / 1'000'000;
}

// A folder where a disk was mounted, as it is now that none is: which folder
// it is (its inode number, and its birth time where the file system keeps
// it) and whether it holds nothing.
struct PointNow {
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> born_ms;
  bool empty = false;
};

std::optional<PointNow> point_now(const fs::path& point) {
  struct statx sx {};
  if (::statx(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_INO) == 0) {
    return std::nullopt;
  }
  PointNow now;
  now.inode = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) != 0) now.born_ms = unix_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  now.empty = holds_nothing(point);
  return now;
}

// What the disk shows of one folder: the way to it; the folder where its
// disk was mounted when it was last seen (`point`), where that folder is on
// the way and no disk is mounted there now; and the folder beneath the
// mount that holds the way today (see hidden_folder). Made of system calls alone,
// so that it can be left to a thread of its own (see ending::apart).
struct Look {
  Walk walk;
  std::optional<PointNow> point;
  std::optional<std::uint64_t> hidden;
};

Look look_at(const Mounts& mounts, const fs::path& folder, const Mark* mark) {
  Look look;
  look.walk = walk_to(folder);
  const std::optional<fs::path> point = mark ? recorded_point(*mark, look.walk) : std::nullopt;
  if (look.walk.blocked) return look;
  if (driver_gone_at(look.walk.existing)) {
    look.walk.gone = look.walk.blocked = true;
    return look;
  }
  if (point && path_within(look.walk.existing, *point) && !mounts.mounted_at(*point)) look.point = point_now(*point);
  if (const Mount* m = mounts.holding(look.walk.existing)) {
    look.hidden = hidden_folder(*m, mounts.holding(m->target.parent_path()));
  }
  return look;
}

// --- Reading and writing the marks ---------------------------------------------------------

fs::path marks_file(const Outputs& outputs) { return outputs.data_root() / "disks.json"; }

// The marks are read and written under a lock of their own, never under
// one that waits for a disk: a look at the folders reads them, looks with
// the lock let go, then renews them.
std::mutex& marks_lock() {
  static auto* lock = new std::mutex;  // lives for the whole process
  return *lock;
}

std::optional<fs::path> optional_path(const json::Value& item, const char* key, bool& good) {
  if (!item.contains(key)) return std::nullopt;
  if (!item[key].is_string() || item[key].get<std::string>().empty() || item[key].get<std::string>()[0] != '/') {
    good = false;
    return std::nullopt;
  }
  return fs::path(item[key].get<std::string>());
}

std::optional<std::uint64_t> optional_number(const json::Value& item, const char* key, bool& good) {
  if (!item.contains(key)) return std::nullopt;
  if (!item[key].is_number_unsigned()) {
    good = false;
    return std::nullopt;
  }
  return item[key].get<std::uint64_t>();
}

// The marks; `writable` false where the file exists but cannot be read
// (then it is left alone). Under marks_lock().
Marks read_marks(const Outputs& outputs, bool& writable) {
  writable = true;
  const fs::path file = marks_file(outputs);
  struct stat st {};
  const bool stated = ::stat(file.c_str(), &st) == 0;
  state_file::Read read = state_file::read(file);
  if (read.status == state_file::Read::Status::missing) return {};
  if (read.status == state_file::Read::Status::unreadable) {
    log::notice("where the Kestrelune folders lie could not be read: " + read.problem);
    writable = false;
    return {};
  }
  Marks marks;
  if (stated) {
    marks.written_ms = unix_ms(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)).value_or(0);
  }
  auto parsed = json::parse(read.bytes);
  bool good = parsed.ok() && parsed->is_object() && parsed->contains("folders") && (*parsed)["folders"].is_array();
  if (good) {
    for (const auto& item : (*parsed)["folders"]) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || !item.contains("volume") ||
          !item["volume"].is_string() || (item.contains("mountRoot") && !item["mountRoot"].is_boolean())) {
        good = false;
        break;
      }
      Mark m{fs::path(item["path"].get<std::string>()), item["volume"].get<std::string>(),
             item.value("mountRoot", false), optional_path(item, "way", good),
             optional_path(item, "mountPoint", good), optional_number(item, "since", good),
             optional_number(item, "hiddenInode", good)};
      if (!good) break;
      marks.marks.push_back(std::move(m));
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
    if (m.way) item["way"] = m.way->string();
    if (m.mount_point) item["mountPoint"] = m.mount_point->string();
    if (m.since) item["since"] = *m.since;
    if (m.hidden) item["hiddenInode"] = *m.hidden;
    folders.push_back(std::move(item));
  }
  json::Value top = json::Value::object();
  top["folders"] = std::move(folders);
  if (auto written = state_file::write(marks_file(outputs), json::pretty(top)); !written) {
    log::notice("where the Kestrelune folders lie was not saved: " + written.error());
  }
}

Marks load_marks(const Outputs& outputs) {
  std::lock_guard guard(marks_lock());
  bool writable = true;
  return read_marks(outputs, writable);
}

const Mark* mark_of(const std::vector<Mark>& marks, const fs::path& folder) {
  for (const Mark& m : marks) {
    if (same_path(m.folder, folder)) return &m;
  }
  return nullptr;
}

// When the disk `volume` was first seen mounted at `point`, as the marks
// that name it there tell.
std::optional<std::uint64_t> first_seen(const std::vector<Mark>& marks, const std::string& volume,
                                        const fs::path& point) {
  std::optional<std::uint64_t> first;
  for (const Mark& m : marks) {
    if (m.since && m.volume == volume && m.mount_point && same_path(*m.mount_point, point)) {
      first = std::min(first.value_or(*m.since), *m.since);
    }
  }
  return first;
}

// Remembers where folders that are there lie, over the marks as saved now;
// writes only a change.
void renew(const Outputs& outputs, const std::vector<Mark>& seen) {
  if (seen.empty()) return;
  std::lock_guard guard(marks_lock());
  bool writable = true;
  std::vector<Mark> marks = read_marks(outputs, writable).marks;
  if (!writable) return;
  bool changed = false;
  for (Mark now : seen) {
    auto it = std::find_if(marks.begin(), marks.end(), [&](const Mark& m) { return same_path(m.folder, now.folder); });
    // The disk was first seen there when a mark first named it there; a
    // mark of an earlier version that names the same disk does not tell when.
    const bool same_disk = it != marks.end() && it->volume == now.volume &&
                           (!it->mount_point || it->mount_point == now.mount_point);
    now.since = same_disk ? it->since : first_seen(marks, now.volume, *now.mount_point).value_or(clock::now_ms());
    if (it == marks.end()) {
      marks.push_back(now);
      changed = true;
    } else if (*it != now) {
      *it = now;
      changed = true;
    }
  }
  if (changed) write_marks(outputs, marks);
}

// --- Judging a folder ----------------------------------------------------------------------

// The reach of a folder, and the volume of the nearest folder at or above it
// that exists.
struct Judged {
  Reach reach = Reach::away;
  Walk walk;
  std::optional<Volume> volume;
};

// Whether the folder at a disk's mount point, now that no disk is mounted
// there, is the one the disk hid: not made since the disk was first seen
// there, and where the mark names the hidden folder, that very folder.
bool hidden_by_the_disk(const PointNow& now, const Mark& mark, std::uint64_t marks_written_ms) {
  const std::uint64_t since = mark.since.value_or(marks_written_ms);
  if (now.born_ms && *now.born_ms > since) return false;
  return !mark.hidden || *mark.hidden == now.inode;
}

// Whether kept files the program put on the disk mounted at `point` are
// where it recorded them, as they were: the user's own copy of the disk in
// the folder it was mounted at. Only files made since the disk was first
// seen there count, where the mark tells when that was.
bool disks_files_there(const std::vector<Record>* records, const Marks& marks, const fs::path& point,
                       const Mark& mark) {
  if (!records) return false;
  const std::optional<std::uint64_t> since = mark.since ? first_seen(marks.marks, mark.volume, point) : std::nullopt;
  for (const Record& r : *records) {
    if (r.place != Place::user || r.kind == Kind::unfinished || r.kind == Kind::helper || r.moving_to) continue;
    if (!path_within(r.path, point) || (since && r.created_ms < *since)) continue;
    struct stat st {};
    if (::stat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == r.size_bytes) {
      return true;
    }
  }
  return false;
}

// Whether a disk's mount point that is gone from the way was the kept folder
// itself (`user_folder`: the folder judged is the user folder, else one of
// the folders in it), named as the program names it and reached through no
// symbolic link: the user removed it. A desktop removes the mount points it
// made, which are reached through a link, or lie above the kept folders.
bool removed_by_the_user(const Walk& walk, const fs::path& point, bool user_folder) {
  for (std::size_t i = 0; i < walk.missing.size(); ++i) {
    if (!same_path(walk.missing[i], point)) continue;
    const std::size_t below = walk.missing.size() - 1 - i;
    if (below > (user_folder ? 0u : 1u)) return false;
    return std::none_of(walk.missing_from_link.begin() + static_cast<std::ptrdiff_t>(i),
                        walk.missing_from_link.end(), [](bool linked) { return linked; });
  }
  return false;
}

// What the judging knows besides the look: the marks, and the kept files
// the index records (none: the judging cannot tell the user's copy of a
// disk, and takes what lies at its mount point for what the disk hid).
struct Evidence {
  const Marks& marks;
  const fs::path& user_folder;
  const std::vector<Record>* records = nullptr;
};

// A disk is away only where the way to the folder, as the user has it
// today, shows that a disk is missing from where it was mounted:
//  - a folder on the way that the system's mount table lists as a mount
//    point has nothing mounted on it, whatever lies beneath;
//  - the folder where the disk was mounted when the folder was last seen
//    this way is there with no disk mounted on it, and it is the folder the
//    disk hid: holding nothing (a mount point left behind, a bind mount's
//    too), or holding what lay beneath the disk (none of the disk's files
//    the program recorded are there; where they are, it is the user's own
//    copy of the disk);
//  - that folder is gone, and it is not the kept folder itself that the
//    user removed (a desktop removes the mount points it made);
//  - the disk's driver is gone.
// A mark speaks only of the way it was seen by: where the user changed a
// link, removed it or put a folder in its place, it no longer applies; nor
// where the user made the folder at the mount point again. Another volume
// than the one recorded is no cause by itself: a new disk, or the same disk
// formatted again, is there. A missing folder is made, but beyond a symbolic
// link on a way never seen it is made only where the way reaches a disk
// mounted now (a link to where nothing is stays unfollowed).
Judged judge(Mounts& mounts, const Evidence& evidence, const fs::path& folder, const Look& look) {
  Judged j;
  j.walk = look.walk;
  if (j.walk.gone) {
    j.reach = Reach::away;
    return j;
  }
  if (j.walk.blocked) {
    j.reach = Reach::blocked;
    return j;
  }
  const Mark* mark = mark_of(evidence.marks.marks, folder);
  const fs::path& existing = j.walk.existing;
  const bool missing = !j.walk.missing.empty();
  if (!mounts.readable()) {
    // The mounts cannot be read here: the folder is judged by the way to it
    // alone, as if never seen.
    mark = nullptr;
  } else {
    j.volume = mounts.volume(existing);
    if (mounts.fstab_point_unmounted_on(j.walk.folder())) {
      j.reach = Reach::away;
      return j;
    }
  }
  if (mark && mark->way && !same_path(*mark->way, j.walk.folder())) mark = nullptr;
  if (mark) {
    const std::optional<fs::path> point = recorded_point(*mark, j.walk);
    if (point && !same_path(*point, "/") && !mounts.mounted_at(*point)) {
      bool away = false;
      if (path_within(existing, *point)) {
        if (look.point && hidden_by_the_disk(*look.point, *mark, evidence.marks.written_ms)) {
          away = look.point->empty || !disks_files_there(evidence.records, evidence.marks, *point, *mark);
        }
      } else {
        away = !removed_by_the_user(j.walk, *point, same_path(folder, evidence.user_folder));
      }
      if (away) {
        j.reach = Reach::away;
        return j;
      }
      mark = nullptr;  // the user's own folder now
    }
  }
  if (!missing) {
    j.reach = Reach::there;
  } else {
    const bool seen_this_way = mark && mark->way;
    j.reach = seen_this_way || !j.walk.beyond_link() || mounts.on_a_mounted_disk(existing) ? Reach::makeable
                                                                                           : Reach::away;
  }
  return j;
}

// The mark of a folder judged there, or just made.
std::optional<Mark> mark_seen(const Mounts& mounts, const fs::path& folder, const Judged& j, const Look& look) {
  const Mount* mount = mounts.holding(j.walk.existing);
  if (!j.volume || !mount) return std::nullopt;
  const bool made = !j.walk.missing.empty();
  return Mark{folder, j.volume->id, !made && j.volume->root, j.walk.folder(), mount->target, std::nullopt,
              look.hidden};
}

// The three kept folders, as the program names them.
std::array<fs::path, 3> kept_folders(const Outputs& outputs) {
  return {outputs.user_folder(), outputs.prepared_folder(), outputs.originals_folder()};
}

std::atomic<std::uint64_t> g_fat_largest{0};  // 0: as FAT has it

}  // namespace

bool each_entry(int dir, const std::function<bool(std::string_view)>& each) {
  return each_entry_numbered(dir, [&](std::string_view name, std::uint64_t) { return each(name); });
}

bool disk_gone(int error) { return error == ENOTCONN || error == ECONNABORTED || error == ENODEV || error == ENXIO; }

bool driver_gone_at(const fs::path& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) != 0 && disk_gone(errno);
}

std::optional<Volume> volume_of(const fs::path& path) {
  auto real = real_path(path);
  if (!real) return std::nullopt;
  Mounts mounts;
  return mounts.volume(*real);
}

Reach kept_reach(const Outputs& outputs, const fs::path& folder, const std::vector<Record>& records) {
  const Marks marks = load_marks(outputs);
  const Evidence evidence{marks, outputs.user_folder(), &records};
  Mounts mounts;
  std::vector<Mark> seen;
  std::vector<Reach> reaches;
  for (const fs::path& f : {outputs.user_folder(), folder}) {
    const Look look = look_at(mounts, f, mark_of(marks.marks, f));
    const Judged j = judge(mounts, evidence, f, look);
    if (j.reach == Reach::there) {
      if (auto m = mark_seen(mounts, f, j, look)) seen.push_back(std::move(*m));
    }
    reaches.push_back(j.reach);
    // What lies in a user folder whose disk is away is not remembered.
    if (j.reach == Reach::away) break;
  }
  if (reaches.back() != Reach::away) renew(outputs, seen);
  for (Reach r : {Reach::blocked, Reach::away, Reach::makeable}) {
    if (std::find(reaches.begin(), reaches.end(), r) != reaches.end()) return r;
  }
  return Reach::there;
}

Result<void> ready_kept_folder(const Outputs& outputs, const fs::path& folder, const std::vector<Record>& records) {
  const Marks marks = load_marks(outputs);
  const Evidence evidence{marks, outputs.user_folder(), &records};
  Mounts mounts;
  std::vector<Mark> seen;
  for (const fs::path& f : {outputs.user_folder(), folder}) {
    const Look look = look_at(mounts, f, mark_of(marks.marks, f));
    const Judged j = judge(mounts, evidence, f, look);
    if (j.reach == Reach::away) {
      renew(outputs, seen);
      log::notice("a kept file waits for its folder's disk: " + f.string());
      return fail(disk_away_text());
    }
    if (j.reach == Reach::blocked) return fail(not_saved_text());
    for (const fs::path& missing : j.walk.missing) {
      if (::mkdir(missing.c_str(), 0777) != 0 && errno != EEXIST) return fail(text_of_error(errno));
    }
    // A folder made just now lies on the file system of the folder above it,
    // and is no mount's root.
    if (auto m = mark_seen(mounts, f, j, look)) seen.push_back(std::move(*m));
  }
  renew(outputs, seen);
  return {};
}

void note_kept_folders(const Outputs& outputs) {
  const Marks marks = load_marks(outputs);
  // The look may wait for a disk that does not answer: on a thread of its
  // own, which the program's ending does not wait for.
  Mounts mounts;
  const std::array<fs::path, 3> folders = kept_folders(outputs);
  std::array<std::optional<Mark>, 3> marked;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (const Mark* m = mark_of(marks.marks, folders[i])) marked[i] = *m;
  }
  std::optional<std::vector<Look>> looks = ending::apart<std::vector<Look>>([folders, marked, view = mounts] {
    std::vector<Look> out;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      out.push_back(look_at(view, folders[i], marked[i] ? &*marked[i] : nullptr));
    }
    return out;
  });
  if (!looks) return;
  // Without the index, what lies at a disk's mount point is taken for what
  // the disk hid: such a folder is left for a finish to judge.
  const Evidence evidence{marks, outputs.user_folder(), nullptr};
  std::vector<Mark> seen;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const Judged j = judge(mounts, evidence, folders[i], (*looks)[i]);
    // What lies in a user folder whose disk is away is not remembered.
    if (i == 0 && j.reach == Reach::away) return;
    if (j.reach != Reach::there) continue;
    if (auto m = mark_seen(mounts, folders[i], j, (*looks)[i])) seen.push_back(std::move(*m));
  }
  renew(outputs, seen);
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
  if (disk_gone(error)) return disk_away_text();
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
