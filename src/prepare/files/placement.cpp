// Output records and placement: names, new files, finishing into place,
// marks, sizes and removal.
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/fault_point.h"
#include "base/ids.h"
#include "base/log.h"
#include "prepare/files/outputs.h"
#include "base/state_file.h"
#include "base/unique_fd.h"
#include "prepare/files/digests.h"

namespace ktl::prepare::outputs {
namespace fs = std::filesystem;
namespace {

const std::string& no_room_text() {
  static const std::string text = "The app couldn’t make room for this file.";
  return text;
}
const std::string& too_many_text() {
  static const std::string text = "The Kestrelune folder has too many files with this name.";
  return text;
}
const std::string& not_saved_text() {
  static const std::string text = "The file couldn’t be saved.";
  return text;
}

constexpr unsigned max_candidates = 999;
constexpr std::size_t max_name_chars = 200;
constexpr std::size_t max_name_bytes = 200;
constexpr std::size_t copy_chunk = 1'048'576;

using Fd = UniqueFd;

bool valid_utf8(const fs::path& p) { return g_utf8_validate_len(p.c_str(), p.native().size(), nullptr); }

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

void flush_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// --- Files that have no name until they are whole ---------------------------

// Tests turn the file system's unnamed files off to take the other way.
std::atomic<bool> g_unnamed_files{true};

// Whether new files can be made without a name: the file system's unnamed
// files (O_TMPFILE) are given their name through /proc.
bool unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", F_OK) == 0;
  return proc && g_unnamed_files.load();
}

// The generation number the file system gave the inode when it was made,
// where it keeps one (ext2, ext3 and ext4 among others). A file made later
// at a freed inode number gets another.
std::optional<std::uint32_t> generation_of(int fd) {
  long version = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &version) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(version);
}

// See file_id_of. "<inode>@<birth s>.<birth ns>" where the file system keeps
// birth times, else "<inode>#<generation>" where it keeps generation numbers
// (read through a descriptor: `dir` itself with AT_EMPTY_PATH, else the
// regular file opened for it), else "<inode>" alone.
std::optional<std::string> identity(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_INO) == 0) {
    return std::nullopt;
  }
  std::string id = std::to_string(sx.stx_ino);
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    id.append("@").append(std::to_string(sx.stx_btime.tv_sec)).append(".").append(
        std::to_string(sx.stx_btime.tv_nsec));
    return id;
  }
  std::optional<std::uint32_t> generation;
  if ((flags & AT_EMPTY_PATH) != 0) {
    generation = generation_of(dir);
  } else if ((sx.stx_mask & STATX_TYPE) != 0 && S_ISREG(sx.stx_mode)) {
    // Only while the file opened is the one looked at.
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && st.st_ino == sx.stx_ino) generation = generation_of(fd.get());
  }
  if (generation) id.append("#").append(std::to_string(*generation));
  return id;
}

// Whether an identity tells its file from one made later at a freed inode
// number: one with a birth time or a generation number. An inode number
// alone does not.
bool telling(std::string_view id) { return id.find_first_of("@#") != std::string_view::npos; }

// Whether the file whose identity is `now` is the one recorded as `recorded`.
// An inode number alone (recorded where the file system gave nothing more)
// is matched by its number: such a match tells nothing by itself.
bool same_identity(const std::string& recorded, const std::optional<std::string>& now) {
  if (!now) return false;
  if (*now == recorded) return true;
  return !telling(recorded) && std::string_view(*now).substr(0, now->find_first_of("@#")) == recorded;
}

std::optional<std::string> identity_of(int fd) { return identity(fd, "", AT_EMPTY_PATH); }

// The temporary names a copy across file systems is made at where the file
// system has no unnamed files: ".kestrelune-copy-" and 32 hex digits.
constexpr std::string_view copy_prefix = ".kestrelune-copy-";

bool copy_name_shape(const std::string& name) {
  return name.size() == copy_prefix.size() + 32 && name.starts_with(copy_prefix) &&
         ids::is_id(std::string_view(name).substr(copy_prefix.size()));
}

// A new file in a folder that has no name of its own yet: an unnamed file of
// the file system, or, where it has none, a file at a temporary name of the
// program's own (`temp`) that its maker recorded before it made it. `id` is
// its identity (file_id_of), which it keeps once it has its name.
struct Nameless {
  Fd fd;
  std::optional<fs::path> temp;
  std::string id;
};

// An unnamed file in the folder; none where the file system has no unnamed
// files (or it could not be made: the caller's way with a name reports why).
std::optional<Nameless> make_unnamed(const fs::path& folder) {
  if (!unnamed_files()) return std::nullopt;
  Nameless made;
  made.fd = Fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (made.fd.get() < 0) return std::nullopt;
  auto id = identity_of(made.fd.get());
  if (!id) return std::nullopt;
  made.id = std::move(*id);
  return made;
}

enum class Named : std::uint8_t { named, exists, failed };

// Gives a nameless file the name `to`, which must be free: it never replaces
// a file. The name is flushed to disk with its folder.
Named give(const Nameless& file, const fs::path& to) {
  int error = 0;
  if (file.temp) {
    const state_file::NoReplace r = state_file::rename_no_replace(*file.temp, to);
    error = r.ok ? 0 : r.exists ? EEXIST : r.error;
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    error = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (error == 0) {
    flush_folder(to.parent_path());
    return Named::named;
  }
  return error == EEXIST ? Named::exists : Named::failed;
}

// Takes away a nameless file's temporary name, if it has one.
void drop_temp(const Nameless& file) {
  if (file.temp) ::unlink(file.temp->c_str());
}

// Copies the rest of `in` to `out`: in the kernel where it can (sendfile),
// else through a buffer, from where that stopped.
bool copy_bytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, std::size_t{1} << 30);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    break;
  }
  const std::unique_ptr<char[]> buffer(new char[copy_chunk]);
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), copy_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buffer.get(), static_cast<std::size_t>(n))) return false;
  }
}

// Copies `from` into a new nameless file in `folder`, whole and flushed to
// disk: an unnamed file, or where the file system has none, a file at a
// temporary name that `record_temp` records before it is made. A failed copy
// leaves nothing behind.
Result<Nameless> copy_nameless(const fs::path& from, const fs::path& folder,
                               const std::function<Result<void>(const fs::path&)>& record_temp) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(not_saved_text());
  Nameless out;
  if (auto unnamed = make_unnamed(folder)) {
    out = std::move(*unnamed);
  } else {
    for (int tries = 0; out.fd.get() < 0; ++tries) {
      const fs::path temp = folder / (std::string(copy_prefix) + ids::new_id());
      if (auto recorded = record_temp(temp); !recorded) return recorded.failure();
      out.fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (out.fd.get() >= 0) {
        out.temp = temp;
      } else if (errno != EEXIST || tries == 3) {
        return fail(not_saved_text());
      }
    }
  }
  fault::point("copying: made, before its bytes");
  bool ok = copy_bytes(in.get(), out.fd.get());
  if (ok && ::fsync(out.fd.get()) != 0) ok = false;
  std::optional<std::string> id = ok ? identity_of(out.fd.get()) : std::nullopt;
  if (!id) {
    drop_temp(out);
    return fail(not_saved_text());
  }
  out.id = std::move(*id);
  return out;
}

// Removes the regular file at `name` in the canonical folder `folder`,
// only while it is still the file `seen` describes.
bool remove_seen(const fs::path& folder, const fs::path& name, const struct stat& seen) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  return dir.get() >= 0 && ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && now.st_ino == seen.st_ino && now.st_dev == seen.st_dev &&
         ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

std::uint64_t regular_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

bool is_space(gunichar c) { return g_unichar_isspace(c); }

// How the records look at a name that no file has. A record holds the name
// for work under way: a file recorded before it is made (unfinished), a move
// that gives or takes the name (movingTo). A finished record whose file is
// gone (moved away by the user, say) holds nothing: it is stale. It stays
// while the name is given, for its file may come back before the new one is
// there, and goes once the new file has the name. The cheap look at the last
// component comes first: the index may hold tens of thousands of records.
enum class NameUse { free, stale, held };
NameUse name_use(const std::vector<Record>& records, const fs::path& path) {
  const std::string name = path.filename().native();
  const auto may_be = [&](const fs::path& p) {
    std::string_view text = p.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return text.ends_with(name) && same_path(p, path);
  };
  NameUse use = NameUse::free;
  for (const Record& r : records) {
    if (r.moving_to && may_be(*r.moving_to)) return NameUse::held;
    if (!may_be(r.path)) continue;
    if (r.moving_to || r.kind == Kind::unfinished) return NameUse::held;
    use = NameUse::stale;
  }
  return use;
}

// Whether a record is finished and not moving: one that is stale when its
// file is gone.
bool settled_record(const Record& r) { return !r.moving_to && r.kind != Kind::unfinished; }

// Drops the stale records of a name that a new file has just taken; `at` (a
// record's position, when given) follows the records that stay.
void drop_stale(std::vector<Record>& records, const fs::path& path, std::optional<std::size_t>* at = nullptr) {
  for (std::size_t i = records.size(); i-- > 0;) {
    const Record& r = records[i];
    if (!settled_record(r) || !same_path(r.path, path)) continue;
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
    if (at && *at && **at > i) --**at;
  }
}

// The first free name from the n-th candidate on: nothing on disk has it and
// no record holds it for work under way (see name_use).
struct FreeName {
  enum class Result { found, none, failed } result = Result::none;
  unsigned n = 0;
  fs::path path;
  bool stale = false;  // stale records name it
};
FreeName free_name(const std::vector<Record>& records, const fs::path& folder, std::optional<std::string_view> word,
                   std::string_view stem, std::string_view extension, unsigned from) {
  for (unsigned n = from; n <= max_candidates; ++n) {
    fs::path candidate = folder / unique_name(stem, word, n, extension);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return {FreeName::Result::failed, n, {}};
    const NameUse use = name_use(records, candidate);
    if (use == NameUse::held) continue;
    return {FreeName::Result::found, n, std::move(candidate), use == NameUse::stale};
  }
  return {};
}

// A record whose file is no longer moving.
void end_move(Record& r) {
  r.moving_to.reset();
  r.moving_sha256.reset();
  r.file_id.reset();
  r.moving_copy.reset();
}

// What a record becomes once its file has its final name.
void complete_move(Record& r, const fs::path& new_path) {
  r.place = r.keep ? Place::user : Place::working;
  r.kind = r.becomes.value_or(Kind::prepared);
  r.path = new_path;
  r.becomes.reset();
  r.keep = false;
  r.mismatch = false;
  end_move(r);
  struct stat st {};
  r.size_bytes = ::stat(new_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether the file `copy` holds the first bytes of `file` (or all of them);
// none when either cannot be read.
std::optional<bool> starts_of(const fs::path& copy, const fs::path& file) {
  Fd a(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Fd b(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return std::nullopt;
  const std::unique_ptr<char[]> x(new char[copy_chunk]), y(new char[copy_chunk]);
  for (;;) {
    ssize_t n = ::read(a.get(), x.get(), copy_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return true;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      ssize_t m = ::read(b.get(), y.get() + got, static_cast<std::size_t>(n) - got);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return std::nullopt;
      if (m == 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x.get(), y.get(), got) != 0) return false;
  }
}

}  // namespace

std::optional<std::string> file_id_of(const fs::path& path) {
  return identity(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

void use_unnamed_files_for_tests(bool use) { g_unnamed_files = use; }

// --- Names -----------------------------------------------------------------

std::string safe_name(std::string_view display_name, std::string_view fallback) {
  gchar* valid = g_utf8_make_valid(display_name.data(), static_cast<gssize>(display_name.size()));
  std::string text(valid);
  g_free(valid);

  std::u32string kept;
  std::size_t kept_bytes = 0;
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c < 32 || (c >= 127 && c <= 159) || c == '/' || c == ':' || c == '\\') continue;
    std::size_t len = static_cast<std::size_t>(g_utf8_next_char(p) - p);
    if (kept_bytes + len > max_name_bytes) break;
    kept.push_back(c);
    kept_bytes += len;
    if (kept.size() == max_name_chars) break;
  }
  auto trim = [&] {
    while (!kept.empty() && is_space(kept.back())) kept.pop_back();
    std::size_t start = 0;
    while (start < kept.size() && is_space(kept[start])) ++start;
    kept.erase(0, start);
  };
  trim();
  std::size_t dots = 0;
  while (dots < kept.size() && kept[dots] == '.') ++dots;
  kept.erase(0, dots);
  trim();
  if (kept.empty()) return std::string(fallback);

  std::string out;
  out.reserve(kept_bytes);
  for (gunichar c : kept) {
    char buf[6];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
  }
  return out;
}

std::string unique_name(std::string_view stem, std::optional<std::string_view> word, unsigned n,
                        std::string_view extension) {
  std::string name(stem);
  if (word) {
    name.append(" (").append(*word);
    if (n >= 2) name.append(" ").append(std::to_string(n));
    name.append(")");
  } else if (n >= 2) {
    name.append(" ").append(std::to_string(n));
  }
  if (!extension.empty()) name.append(".").append(extension);
  return name;
}

Result<fs::path> job_path(const Outputs& outputs, std::string_view job_id) {
  bool ok = !job_id.empty() && job_id.size() <= 64 && job_id != "originals" &&
            std::all_of(job_id.begin(), job_id.end(), [](char c) { return g_ascii_isalnum(c); });
  if (!ok) return fail(no_room_text());
  fs::path folder = outputs.working_folder() / job_id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(no_room_text());
  return folder;
}

// --- Records ---------------------------------------------------------------

Record new_record(const fs::path& path, Kind kind, std::optional<std::string> job_id) {
  Record r;
  r.path = path;
  r.place = Place::working;
  r.kind = kind;
  r.created_ms = clock::now_ms();
  r.size_bytes = regular_size(path);
  r.job_id = std::move(job_id);
  return r;
}

const Record* find_record(const std::vector<Record>& records, const fs::path& path) {
  auto real = real_path(path);
  for (const auto& r : records) {
    if (same_path(r.path, path) || (real && same_path(r.path, *real))) return &r;
  }
  return nullptr;
}

Record* find_record(std::vector<Record>& records, const fs::path& path) {
  return const_cast<Record*>(find_record(static_cast<const std::vector<Record>&>(records), path));
}

Result<fs::path> place_file(Outputs& outputs, const fs::path& folder, std::optional<std::string_view> word,
                            std::string_view stem, std::string_view extension, const UnfinishedInfo& info) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(no_room_text());
  // Names are taken in the canonical folder: the file's canonical path is
  // known before the file exists.
  const fs::path real_folder = real_path(folder).value_or(folder);

  auto held = outputs.lock();
  auto records = read_index(outputs);
  if (!records) return records.failure();
  // The record is saved before the file is made, so that the file never
  // exists without it. A run stopped in between leaves a record of a file
  // that was never made, which clean-up drops. Stale records of the name stay
  // in that write: should their file come back before the new one is made,
  // it keeps them, and the new file takes the next name. They go once the
  // new file is made, in a write of their own; a run stopped before that
  // leaves them beside the new record, and the next start keeps the records
  // of whichever file is there (settle_moves).
  //
  // The file is made without a name where the file system allows, and
  // recorded with its identity before it has the name: a start that finds a
  // file at the name beside the stale records knows by it whose file that
  // is. Elsewhere it is made at its name after the record.
  std::optional<Nameless> unnamed = make_unnamed(real_folder);
  FreeName name = free_name(*records, real_folder, word, stem, extension, 1);
  bool recorded = false;
  for (;;) {
    if (name.result == FreeName::Result::failed) {
      if (!recorded) return fail(no_room_text());
      break;
    }
    if (name.result == FreeName::Result::none) {
      if (!recorded) return fail(too_many_text());
      break;
    }
    if (!valid_utf8(name.path)) {
      if (!recorded) return fail(invalid_name_text());
      break;
    }
    Record r = new_record(name.path, Kind::unfinished, info.job_id);
    r.source_sha256 = info.source_sha256;
    r.becomes = info.becomes;
    r.keep = info.keep;
    if (unnamed) r.file_id = unnamed->id;
    if (recorded) records->pop_back();
    records->push_back(std::move(r));
    if (auto written = write_index(outputs, *records); !written) return written.failure();
    recorded = true;
    fault::point("placing: recorded, before the file is made");
    Fd file;
    Named named = Named::failed;
    if (unnamed) {
      named = give(*unnamed, name.path);
      if (named == Named::failed) {
        // It could not be given a name here: the file is made at the name,
        // recorded again without the identity.
        unnamed.reset();
        continue;
      }
      if (named == Named::named) file = std::move(unnamed->fd);
    } else {
      file = Fd(::open(name.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      named = file.get() >= 0 ? Named::named : errno == EEXIST ? Named::exists : Named::failed;
    }
    if (named == Named::named) {
      fault::point("placing: made");
      if (!name.stale) return name.path;
      drop_stale(*records, name.path);
      if (auto written = write_index(outputs, std::move(*records)); !written) {
        // The saved index may still give the name to the stale records too:
        // the new file goes again, and its record is one of a file not made.
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || !remove_seen(real_folder, name.path.filename(), st)) {
          log::notice("a new file stays beside the stale records of its name until the next start: " +
                      name.path.string());
        }
        return written.failure();
      }
      return name.path;
    }
    if (named == Named::failed) break;
    // Something else took the name since it was looked at: the next one.
    name = free_name(*records, real_folder, word, stem, extension, name.n + 1);
  }
  // Nothing was made: the record goes again.
  records->pop_back();
  if (!write_index(outputs, std::move(*records))) {
    log::notice("the record of a file that was not made stays until clean-up");
  }
  return fail(name.result == FreeName::Result::none ? too_many_text() : no_room_text());
}

Result<fs::path> Outputs::start_download(bool keep, std::string_view stem, std::string_view extension,
                                         std::string_view sha256) {
  UnfinishedInfo info{std::nullopt, std::string(sha256), Kind::original, keep};
  return place_file(*this, downloads_folder(), "downloading", stem, extension, info);
}

Result<void> add_helper(Outputs& outputs, std::optional<std::string> job_id, const fs::path& path) {
  fs::path real = real_path(path).value_or(path);
  if (!valid_utf8(real)) return fail(invalid_name_text());
  return outputs.update([&](std::vector<Record>& records) -> Result<bool> {
    if (find_record(records, real)) return false;
    if (job_id) {
      Record r = new_record(real, Kind::unfinished, std::move(job_id));
      r.becomes = Kind::helper;
      records.push_back(std::move(r));
    } else {
      records.push_back(new_record(real, Kind::helper, std::nullopt));
    }
    return true;
  });
}

namespace {

// Where a working file is given its final name: the first free name from the
// `from`-th candidate on in the canonical folder `folder`, made of `word`,
// `stem` and `extension` as unique_name makes names.
struct Target {
  fs::path folder;
  std::optional<std::string> word;
  std::string stem;
  std::string extension;
  unsigned from = 1;
};

// Gives the working file `from` its final name (see Outputs::finish). The
// record at `at` (none: a file without a record, which just moves) names
// each name before the file takes it (movingTo), with the size of the file
// and the identity of the file that takes the name: the working file itself
// for a rename, its copy across file systems once the copy is whole. A copy
// has no name (or a temporary name of the program's own, recorded first)
// until it is whole and flushed, and it takes the name without replacing
// anything; so a file at the name is the program's only when it is the file
// recorded. Once the file has its name, the stale records of the name go and
// the move is recorded.
//
// On failure `marked` says whether the saved index holds a move of the
// record that its maker may take back: the file is still at its working
// name, and no copy has a name. A move that reached the name but could not
// be recorded is left as saved, for a start to settle.
Result<fs::path> give_name(Outputs& outputs, std::vector<Record>& records, std::optional<std::size_t> at,
                           const fs::path& from, const Target& target, bool& marked) {
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) return fail(not_saved_text());
  const auto size = static_cast<std::uint64_t>(source.st_size);
  const std::optional<std::string> own_id = file_id_of(from);
  const std::optional<std::string_view> word =
      target.word ? std::optional<std::string_view>(*target.word) : std::nullopt;
  const auto save = [&]() -> Result<void> {
    if (auto written = write_index(outputs, records); !written) return written.failure();
    marked = true;
    return {};
  };
  // The record names the name, and the file that takes it, before it does.
  // Where the file system gives its identity no more than an inode number,
  // which a file made later may get again, the record also holds its digest
  // (read from `bytes`, once for each file).
  std::optional<std::string> digest;
  const auto mark = [&](const fs::path& to, const std::optional<std::string>& id,
                        const fs::path& bytes) -> Result<void> {
    if (!at) return {};
    if (!(id && telling(*id)) && !digest) {
      auto read = upload::digests(bytes);
      if (!read) return fail(not_saved_text());
      digest = read->sha256;
    }
    Record& r = records[*at];
    r.moving_to = to;
    r.size_bytes = size;
    r.file_id = id;
    r.moving_sha256 = id && telling(*id) ? std::nullopt : digest;
    return save();
  };
  FreeName name = free_name(records, target.folder, word, target.stem, target.extension, target.from);
  const auto next = [&] {
    name = free_name(records, target.folder, word, target.stem, target.extension, name.n + 1);
  };
  const auto no_name = [&]() -> Result<fs::path> {
    if (name.result == FreeName::Result::found) return fail(invalid_name_text());
    return fail(name.result == FreeName::Result::none ? too_many_text() : not_saved_text());
  };
  const auto usable = [&] { return name.result == FreeName::Result::found && valid_utf8(name.path); };
  bool across = false;
  for (;;) {
    if (!usable()) return no_name();
    if (auto marked_now = mark(name.path, own_id, from); !marked_now) return marked_now.failure();
    fault::point("finishing: recorded, before the file moves");
    const state_file::NoReplace r = state_file::rename_no_replace(from, name.path);
    if (r.ok) break;
    if (r.error == EXDEV) {
      across = true;
      break;
    }
    if (!r.exists) return fail(not_saved_text());
    next();
  }
  if (across) {
    auto made = copy_nameless(from, target.folder, [&](const fs::path& temp) -> Result<void> {
      if (!at) return {};
      records[*at].moving_copy = temp;
      return save();
    });
    if (!made) return made.failure();
    const Nameless& copy = *made;
    const auto given_up = [&](Result<fs::path> why) {
      drop_temp(copy);
      return why;
    };
    // The copy's own bytes, where its identity asks for its digest.
    const fs::path copy_bytes_at = copy.temp ? *copy.temp : fs::path("/proc/self/fd/" + std::to_string(copy.fd.get()));
    digest.reset();
    if (auto marked_now = mark(name.path, copy.id, copy_bytes_at); !marked_now) return given_up(marked_now.failure());
    fault::point("copying: whole, before it has its name");
    for (;;) {
      const Named named = give(copy, name.path);
      if (named == Named::named) break;
      if (named == Named::failed) return given_up(fail(not_saved_text()));
      next();
      if (!usable()) return given_up(no_name());
      if (auto marked_now = mark(name.path, copy.id, copy_bytes_at); !marked_now) {
        return given_up(marked_now.failure());
      }
    }
    fault::point("finishing: copied, before the working file goes");
    if (::unlink(from.c_str()) != 0) {
      // Both would exist: the copy goes again, and the file stays as it was.
      struct stat st {};
      if (::fstat(copy.fd.get(), &st) != 0 || !remove_seen(target.folder, name.path.filename(), st)) {
        log::notice("a copy stays beside its working file, which could not go: " + name.path.string());
        marked = false;
      }
      return fail(not_saved_text());
    }
    flush_folder(from.parent_path());
  }
  fault::point("finishing: moved, before the move is recorded");

  drop_stale(records, name.path, &at);
  if (at) complete_move(records[*at], name.path);
  if (auto written = write_index(outputs, records); !written) {
    // The saved index names the file's new name and identity: the next start
    // records it there. A renamed file is put back where its record says it
    // is first.
    if (across || !state_file::rename_no_replace(name.path, from).ok) {
      log::notice("a finished file stays at " + name.path.string() + "; the next start records it there");
    }
    marked = false;
    return written.failure();
  }
  return name.path;
}

}  // namespace

Result<fs::path> Outputs::finish(const fs::path& path, std::string_view stem, std::string_view extension) {
  auto held = lock();
  auto records = read_index(*this);
  if (!records) return records.failure();
  const Record* found = find_record(*records, path);
  const std::optional<std::size_t> found_at =
      found ? std::optional<std::size_t>(static_cast<std::size_t>(found - records->data())) : std::nullopt;
  Kind final_kind = (found && found->becomes) ? *found->becomes : Kind::prepared;
  fs::path target;
  if (found && found->keep) {
    target = final_kind == Kind::original ? originals_folder() : prepared_folder();
  } else {
    target = path.parent_path();
    if (target.empty()) return fail(not_saved_text());
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(not_saved_text());
  const fs::path real_target = real_path(target).value_or(target);
  std::optional<std::string> word;
  if (final_kind == Kind::prepared) word = "prepared";
  if (!valid_utf8(real_target / unique_name(stem, word, 1, extension))) return fail(invalid_name_text());

  // Stale records of the name stay until the move is recorded: a file of
  // theirs that comes back in the meantime takes the name first, keeps them,
  // and the file moves to the next name.
  bool marked = false;
  auto done = give_name(*this, *records, found_at, path,
                        Target{real_target, word, std::string(stem), std::string(extension), 1}, marked);
  if (!done && marked) {
    // The file did not move: its record takes back its new name.
    end_move((*records)[*found_at]);
    if (!write_index(*this, *records)) {
      log::notice("a file that did not move keeps its record's new name until the next start");
    }
  }
  return done;
}

namespace {

// The canonical folder of a path joined with its name: the file itself may
// be gone. None when the folder does not resolve.
std::optional<fs::path> canonical_name(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto folder = real_path(path.parent_path());
  if (!folder) return std::nullopt;
  return *folder / name;
}

// Whether `p` names the file `to` (a canonical path), as written or through
// its canonical folder.
bool names(const fs::path& p, const fs::path& to) {
  if (p.filename().native() != to.filename().native()) return false;
  if (same_path(p, to)) return true;
  auto c = canonical_name(p);
  return c && same_path(*c, to);
}

// The finished records other than the i-th that name `to`: stale when a
// move to that name began.
std::vector<std::size_t> stale_at(const std::vector<Record>& records, std::size_t i, const fs::path& to) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < records.size(); ++j) {
    if (j != i && settled_record(records[j]) && names(records[j].path, to)) out.push_back(j);
  }
  return out;
}

// The name a helper written under its ".partial" name is given.
std::optional<fs::path> without_partial(const fs::path& path) {
  constexpr std::string_view suffix = ".partial";
  const std::string name = path.filename().native();
  if (!name.ends_with(suffix) || name.size() <= suffix.size()) return std::nullopt;
  return path.parent_path() / name.substr(0, name.size() - suffix.size());
}

// A candidate number as unique_name writes it: 2 to 999.
std::optional<unsigned> candidate_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned n = static_cast<unsigned>(std::stoul(std::string(digits)));
  return n >= 2 ? std::optional<unsigned>(n) : std::nullopt;
}

// A final name that the working file named `from` was being given, split as
// unique_name joins it: "<stem> (<word>).<ext>" or "<stem> (<word> n).<ext>"
// with a word, "<stem>.<ext>" or "<stem> n.<ext>" without. The extension is
// the working name's (the text after its word's closing parenthesis: empty,
// or a dot and the rest) where the name ends with it, else the name's own
// after its last dot. `shaped`: the name is one finish could have given, with
// the working name's extension, the word where there is one, and a stem.
struct NameParts {
  std::string stem;
  std::string extension;
  unsigned n = 1;
  bool shaped = false;
};
NameParts split_name(const std::string& name, const std::string& from, std::optional<std::string_view> word) {
  const auto close = from.rfind(')');
  std::string suffix = close == std::string::npos ? std::string() : from.substr(close + 1);
  const bool own = (suffix.empty() || suffix.front() == '.') && name.size() > suffix.size() && name.ends_with(suffix);
  if (!own) {
    const auto dot = name.rfind('.');
    suffix = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  }
  std::string_view head(name.data(), name.size() - suffix.size());
  NameParts parts{std::string(head), suffix.empty() ? std::string() : suffix.substr(1), 1, false};
  // The candidate number after the last space, with what stands before it.
  const auto numbered = [](std::string_view text) -> std::optional<std::pair<std::string_view, unsigned>> {
    const auto space = text.rfind(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    const auto n = candidate_number(text.substr(space + 1));
    if (!n) return std::nullopt;
    return std::pair{text.substr(0, space), *n};
  };
  if (!word) {
    if (const auto found = numbered(head)) {
      parts.stem = std::string(found->first);
      parts.n = found->second;
    }
    parts.shaped = own;
    return parts;
  }
  const std::string open = " (" + std::string(*word);
  if (!head.ends_with(")")) return parts;
  head.remove_suffix(1);
  unsigned n = 1;
  if (!head.ends_with(open)) {
    const auto found = numbered(head);
    if (!found || !found->first.ends_with(open)) return parts;
    head = found->first;
    n = found->second;
  }
  head.remove_suffix(open.size());
  if (head.empty()) return parts;
  parts.stem = std::string(head);
  parts.n = n;
  parts.shaped = own;
  return parts;
}

bool flush_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Whether the file at a move's new name, found without the working file, is
// the moving file, for a record that has no identity of it (one written by an
// earlier version): the size it had where the record knows it (an earlier
// version wrote a move without it: 0 is not known), and the digest where the
// record has one (an original's is the digest it was downloaded with).
// Without either, the file at the name is the moved one, as those versions
// took it. Unknown when the file cannot be read.
std::optional<bool> is_moving_file(const Record& r, const fs::path& to, std::uint64_t size) {
  if (r.size_bytes != 0 && size != r.size_bytes) return false;
  const bool original = effective_kind(r) == Kind::original;
  if (!r.moving_sha256 && !(original && !r.source_sha256.empty())) return true;
  const std::string& want = r.moving_sha256 ? *r.moving_sha256 : r.source_sha256;
  auto digests = upload::digests(to);
  if (!digests) return std::nullopt;
  return !want.empty() && ascii_iequal(digests->sha256, want);
}

// A folder's canonical path, or where it would be made: its canonical
// parent folder joined with its name. None when neither resolves.
std::optional<fs::path> canonical_or_made(const fs::path& folder) {
  if (auto real = real_path(folder)) return real;
  return canonical_name(folder);
}

// What a stopped move's movingTo may be trusted with. The move is one this
// program's own finish (or a helper's rename) could have made: the record is
// a working file inside "working"; movingTo is another name, in the folder
// that move targets, inside the program's folders, shaped as the move names
// files, and no other record holds it. `to` is then its canonical form (its
// folder's canonical path, or where that folder would be made in the user
// folder), `from_folder` the canonical folder of the record's file, and
// `target` where a finish gives the file a name from movingTo on.
//
// A kept file's movingTo may lie in a "Prepared" or "Originals" folder that
// is no longer the one a finish uses (the user folder moved since): that
// name is `former`, and a name given again goes to today's folder, the first
// free name there (`target_found` false: that folder cannot be reached now).
// Where movingTo's folder cannot be reached (a disk away), the move waits:
// none, with `waits` set.
struct TrustedMove {
  fs::path from_folder;
  fs::path to;
  bool helper = false;
  Target target;
  bool former = false;
  bool target_found = true;
};
std::optional<TrustedMove> trusted_move(const Outputs& outputs, const Roots& roots, const std::vector<Record>& records,
                                        std::size_t i, std::string& why, bool& waits) {
  const Record& r = records[i];
  waits = false;
  if (!roots.working_root) {
    why = "the working folder cannot be found";
    waits = true;
    return std::nullopt;
  }
  auto from = canonical_name(r.path);
  if (!from) {
    // The working file went, and its folder with it (housekeeping takes a
    // job's folder once it is empty): the path as written, inside "working".
    for (const fs::path& root : {*roots.working_root, outputs.working_folder()}) {
      const fs::path inside = r.path.lexically_normal().lexically_relative(root.lexically_normal());
      if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != "." && !inside.has_root_path()) {
        from = *roots.working_root / inside;
        break;
      }
    }
  }
  if (r.place != Place::working || !from || !path_within(from->parent_path(), *roots.working_root) ||
      same_path(from->parent_path(), *roots.working_root)) {
    why = "its file is not in the working folder";
    return std::nullopt;
  }
  const fs::path name = r.moving_to->filename();
  if (name.empty() || name == "." || name == "..") {
    why = "the new name is not a file's name";
    return std::nullopt;
  }
  auto to_folder = canonical_or_made(r.moving_to->parent_path());
  if (!to_folder) {
    why = "the new name's folder cannot be found";
    waits = true;
    return std::nullopt;
  }
  const fs::path to = *to_folder / name;
  if (same_path(to, *from)) {
    why = "the new name is its own";
    return std::nullopt;
  }
  const bool helper = effective_kind(r) == Kind::helper;
  bool former = false;
  std::optional<fs::path> today;  // where a finish puts the file today
  if (helper) {
    auto complete = without_partial(*from);
    if (!complete || !same_path(*complete, to)) {
      why = "the new name is not its written name without \".partial\"";
      return std::nullopt;
    }
  } else {
    if (r.kind != Kind::unfinished) {
      why = "it is not a file being finished";
      return std::nullopt;
    }
    const Kind final_kind = r.becomes.value_or(Kind::prepared);
    if (r.keep) {
      const fs::path folder = final_kind == Kind::original ? outputs.originals_folder() : outputs.prepared_folder();
      today = canonical_or_made(folder);
      if (today && !(roots.user_root && path_within(*today, *roots.user_root) &&
                     !same_path(*today, *roots.user_root))) {
        today.reset();
      }
      former = !(today && same_path(*to_folder, *today)) && to_folder->filename() == folder.filename();
    } else {
      today = from->parent_path();
    }
    if (!former && !(today && same_path(*to_folder, *today))) {
      why = "the new name is not in the folder its move targets";
      return std::nullopt;
    }
    if (final_kind == Kind::prepared && !split_name(name.native(), from->filename().native(), "prepared").shaped) {
      why = "the new name is not a prepared file's name";
      return std::nullopt;
    }
  }
  // The program never gives a name that another record holds for work under
  // way (save a helper made again in place of an earlier one, whose record
  // stays). A finished record of the name was stale when the move began.
  for (std::size_t j = 0; j < records.size(); ++j) {
    if (j == i) continue;
    const Record& o = records[j];
    if ((o.moving_to && names(*o.moving_to, to)) || (!helper && !settled_record(o) && names(o.path, to))) {
      why = "another record holds the new name";
      return std::nullopt;
    }
  }
  TrustedMove move{from->parent_path(), to, helper, {}, former, true};
  if (!helper) {
    std::optional<std::string> word;
    if (r.becomes.value_or(Kind::prepared) == Kind::prepared) word = "prepared";
    NameParts parts = split_name(name.native(), from->filename().native(), word);
    if (former) {
      // Today's folder, from its first name on.
      move.target_found = today.has_value();
      move.target = Target{today.value_or(fs::path()), word, std::move(parts.stem), std::move(parts.extension), 1};
    } else {
      move.target = Target{*to_folder, word, std::move(parts.stem), std::move(parts.extension), parts.n};
    }
  }
  return move;
}

// A name that a new file's record (unfinished, not moving) shares with
// finished records: what place_file leaves when it is stopped after the
// record was saved and before the stale records of the name went.
struct Placing {
  std::vector<std::size_t> placed;  // the unfinished records
  std::vector<std::size_t> stale;   // the finished ones
};
std::vector<Placing> placings(const std::vector<Record>& records) {
  // By file name first: the index may hold tens of thousands of records.
  std::unordered_map<std::string, std::vector<std::size_t>> new_ones;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.kind == Kind::unfinished && !r.moving_to) new_ones[r.path.filename().native()].push_back(i);
  }
  if (new_ones.empty()) return {};
  std::map<std::size_t, Placing> found;  // by its first unfinished record
  for (std::size_t j = 0; j < records.size(); ++j) {
    if (!settled_record(records[j])) continue;
    auto it = new_ones.find(records[j].path.filename().native());
    if (it == new_ones.end()) continue;
    for (std::size_t u : it->second) {
      if (!same_path(records[u].path, records[j].path)) continue;
      Placing& p = found[u];
      if (p.placed.empty()) {
        for (std::size_t v : it->second) {
          if (same_path(records[v].path, records[u].path)) p.placed.push_back(v);
        }
      }
      p.stale.push_back(j);
      break;
    }
  }
  std::vector<Placing> out;
  for (auto& [u, p] : found) out.push_back(std::move(p));
  return out;
}

// A stopped move's recorded temporary copy name (see copy_nameless): where
// its move would have made it, in the program's own shape, and a regular
// file there. None when there is no such file.
std::optional<std::pair<fs::path, struct stat>> own_temp(const Record& saved, const TrustedMove& move) {
  if (!saved.moving_copy) return std::nullopt;
  auto temp = canonical_name(*saved.moving_copy);
  struct stat st {};
  if (!temp || !same_path(temp->parent_path(), move.to.parent_path()) ||
      !copy_name_shape(temp->filename().native()) || ::lstat(temp->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return std::pair{*temp, st};
}

}  // namespace

void settle_moves(Outputs& outputs) {
  auto held = outputs.lock();
  auto records = read_index(outputs);
  if (!records) {
    log::notice("files whose move was stopped were not settled: " + records.error());
    return;
  }
  const std::vector<Placing> placed = placings(*records);
  if (placed.empty() &&
      std::none_of(records->begin(), records->end(), [](const Record& r) { return r.moving_to.has_value(); })) {
    return;
  }
  const Roots roots = resolve_roots(outputs);

  // Judged against the index as it was saved, then settled one by one.
  std::vector<std::optional<TrustedMove>> moves(records->size());
  std::vector<bool> waiting(records->size(), false);
  std::vector<std::vector<std::size_t>> stale(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (!(*records)[i].moving_to) continue;
    std::string why;
    bool waits = false;
    moves[i] = trusted_move(outputs, roots, *records, i, why, waits);
    waiting[i] = waits;
    if (!moves[i]) {
      log::notice(std::string(waits ? "a stopped move waits for the next start (" : "a stopped move was left alone (") +
                  why + "): " + (*records)[i].path.string() + " -> " + (*records)[i].moving_to->string());
    } else if (!moves[i]->helper) {
      stale[i] = stale_at(*records, i, moves[i]->to);
    }
  }

  std::set<std::size_t> dropped;
  // The moves whose file is still at its working name (or, its working file
  // gone, whole at its recorded temporary name), with no file of the
  // program's at the new name: given a name again once the rest is saved.
  struct Again {
    std::size_t at;
    fs::path source;
  };
  std::vector<Again> again;
  for (std::size_t i = 0; i < records->size(); ++i) {
    Record& r = (*records)[i];
    if (!r.moving_to) continue;
    const Record saved = r;  // with its move
    end_move(r);
    if (!moves[i]) {
      if (waiting[i]) r = saved;
      continue;
    }
    const TrustedMove& move = *moves[i];
    const fs::path& to = move.to;
    struct stat from_st {}, to_st {};
    const bool from_there = ::lstat(r.path.c_str(), &from_st) == 0;
    const bool to_there = ::lstat(to.c_str(), &to_st) == 0;
    if (move.helper) {
      // A helper's rename is a plain rename: a file at both names means the
      // one at the new name is an earlier one, left alone.
      if (!to_there || from_there || !S_ISREG(to_st.st_mode)) continue;
      r.path = to;
      r.size_bytes = regular_size(to);
      // A helper made again in place of an earlier one: the name keeps the
      // record it had.
      for (std::size_t j = 0; j < records->size(); ++j) {
        if (j != i && same_path((*records)[j].path, to)) {
          dropped.insert(i);
          break;
        }
      }
      continue;
    }
    if (from_there && !S_ISREG(from_st.st_mode)) {
      log::notice("a stopped move was left alone (not a regular file): " + r.path.string());
      continue;
    }
    const auto keep_move = [&] {
      r.moving_to = saved.moving_to;
      r.moving_sha256 = saved.moving_sha256;
      r.file_id = saved.file_id;
      r.moving_copy = saved.moving_copy;
    };
    const auto waits = [&](const std::string& why) {
      log::notice("a stopped move waits for the next start (" + why + "): " + to.string());
      keep_move();
    };
    // Whether `file` (of `size` bytes) is the file the record names as the
    // one taking the name, told without the working file: by its identity,
    // and by the size and, where the identity is an inode number alone (which
    // a file made later may get again), the digest recorded with it. Unknown
    // when it cannot be read.
    const auto recorded_file = [&](const fs::path& file, std::uint64_t size) -> std::optional<bool> {
      if (!saved.file_id || !same_identity(*saved.file_id, file_id_of(file)) || size != saved.size_bytes) {
        return false;
      }
      if (telling(*saved.file_id)) return true;
      if (!saved.moving_sha256) return false;
      auto digests = upload::digests(file);
      if (!digests) return std::nullopt;
      return ascii_iequal(digests->sha256, *saved.moving_sha256);
    };
    // Whether the file at the new name is the program's: the file the record
    // names as the one taking it (its identity), or for a record of an
    // earlier version that names none, the working file itself or a whole
    // copy of it, or, where the working file went, the file its size and
    // digest describe. Where both are there, a copy is also whole by its
    // bytes, so that a file whose identity is the copy's by chance (the
    // number of a copy that never took the name, given again) is not taken
    // for it.
    const bool to_file = to_there && S_ISREG(to_st.st_mode);
    const bool same_file = to_file && from_there && to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino;
    // Unknown where the bytes could not be compared.
    const auto whole_copy = [&]() -> std::optional<bool> {
      if (to_st.st_size != from_st.st_size) return false;
      return starts_of(to, r.path);
    };
    std::optional<bool> ours = same_file;
    if (to_file && !same_file) {
      if (saved.file_id && !from_there) {
        ours = recorded_file(to, static_cast<std::uint64_t>(to_st.st_size));
      } else if (saved.file_id && !same_identity(*saved.file_id, file_id_of(to))) {
        ours = false;
      } else if (from_there) {
        ours = whole_copy();
      } else {
        ours = is_moving_file(saved, to, static_cast<std::uint64_t>(to_st.st_size));
      }
    }
    if (!ours) {
      waits("the files could not be compared");
      continue;
    }
    const auto temp = own_temp(saved, move);
    if (*ours) {
      if (from_there && !((same_file || flush_file(to)) && remove_seen(move.from_folder, r.path.filename(), from_st))) {
        waits("a finished copy could not take the place of its working file");
        continue;
      }
      // A temporary name of the copy's that is left is its second name.
      if (temp && !remove_seen(temp->first.parent_path(), temp->first.filename(), temp->second)) {
        log::notice("a copy's temporary name stays: " + temp->first.string());
      }
      complete_move(r, to);
      dropped.insert(stale[i].begin(), stale[i].end());
      continue;
    }
    if (!from_there) {
      // The working file went, and no file at the name is the one it became.
      // A whole copy at its recorded temporary name is the output: it is
      // given a name, as a finish would have. A copy that is not whole goes.
      if (temp) {
        const std::optional<bool> whole = recorded_file(temp->first, static_cast<std::uint64_t>(temp->second.st_size));
        if (!whole) {
          waits("a copy at its temporary name could not be read");
          continue;
        }
        if (*whole && move.target_found) {
          if (to_there) log::notice("another file has the new name of a stopped move: " + to.string());
          keep_move();
          again.push_back({i, temp->first});
          continue;
        }
        if (*whole) {
          waits("the folder it is finished into cannot be found");
          continue;
        }
        if (!remove_seen(temp->first.parent_path(), temp->first.filename(), temp->second)) {
          waits("a copy stopped part way could not go");
          continue;
        }
      }
      if (to_there) {
        log::notice("a stopped move was left alone (the file at the new name is not the moving file): " +
                    to.string());
      }
      continue;
    }
    // The file is still at its working name, whole: it was when its name was
    // chosen. A copy that never took the name goes; the file at the name, if
    // any, is not the program's and keeps its bytes and records, and the move
    // is given a name again, from the name it had (the next where that is
    // taken; today's folder where the name's folder is no longer the one a
    // finish uses).
    if (!move.target_found) {
      waits("the folder it is finished into cannot be found");
      continue;
    }
    if (temp && !remove_seen(temp->first.parent_path(), temp->first.filename(), temp->second)) {
      waits("a copy stopped part way could not go");
      continue;
    }
    if (to_file && !saved.file_id && to_st.st_size < from_st.st_size && starts_of(to, r.path) == std::optional(true)) {
      // An earlier version copied straight to the name: a file there of the
      // working file's first bytes is its copy stopped part way, unless it is
      // as large as the file a stale record of the name describes. It keeps
      // its bytes (nothing shows it is not the user's), and the records of
      // another file go from it.
      for (std::size_t j : stale[i]) {
        if ((*records)[j].size_bytes != static_cast<std::uint64_t>(to_st.st_size)) dropped.insert(j);
      }
      log::notice("a copy an earlier version stopped part way stays, unrecorded: " + to.string());
    } else if (to_there) {
      log::notice("another file has the new name of a stopped move: " + to.string());
    }
    keep_move();
    r.moving_copy.reset();
    again.push_back({i, r.path});
  }

  // A new file's record beside stale records of its name: the placing was
  // stopped before they went. The record names the identity of the file it
  // made where the file system has unnamed files: a file there with that
  // identity is the new one, and the stale records go; any other is theirs,
  // come back before the new one was made, and the new record, of a file
  // never made, goes. Without an identity the new file, if made, is still
  // empty: an empty file is the new one, unless a stale record gave its file
  // no bytes either, when the two are alike to the byte and the stale
  // records keep the name. With no file there, each keeps the name: the new
  // record until clean-up, the stale ones until it is given.
  for (const Placing& p : placed) {
    const Record& placing = (*records)[p.placed.front()];
    const fs::path& path = placing.path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Without an identity that tells a file made later at a freed inode
    // number, the new file is also told by being empty.
    const bool stale_empty =
        std::any_of(p.stale.begin(), p.stale.end(), [&](std::size_t j) { return (*records)[j].size_bytes == 0; });
    const bool empty_new = st.st_size == 0 && !stale_empty;
    bool made = empty_new;
    if (placing.file_id) {
      made = same_identity(*placing.file_id, file_id_of(path)) && (telling(*placing.file_id) || empty_new);
    }
    const std::vector<std::size_t>& goes = made ? p.stale : p.placed;
    dropped.insert(goes.begin(), goes.end());
    log::notice(std::string(made ? "a new file's stale records went: " : "a file that came back keeps its records: ") +
                path.string());
  }

  // The working paths of the moves given a name again, found again after the
  // drops, with the file each is given from.
  struct Giving {
    fs::path working;
    fs::path source;
    Target target;
  };
  std::vector<Giving> to_give;
  for (const Again& a : again) {
    if (dropped.count(a.at) == 0) to_give.push_back({(*records)[a.at].path, a.source, moves[a.at]->target});
  }
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
    records->erase(records->begin() + static_cast<std::ptrdiff_t>(*it));
  }
  if (auto written = write_index(outputs, *records); !written) {
    log::notice("files whose move was stopped were not settled: " + written.error());
    return;
  }

  for (const Giving& g : to_give) {
    auto at = std::find_if(records->begin(), records->end(), [&](const Record& r) {
      return r.moving_to && same_path(r.path, g.working);
    });
    if (at == records->end()) continue;
    const std::size_t i = static_cast<std::size_t>(at - records->begin());
    // A kept file's folder in the user folder is made again where it went.
    std::error_code ec;
    fs::create_directory(g.target.folder, ec);
    end_move((*records)[i]);
    // A copy given its name from its temporary one keeps that name recorded
    // until it has the new one.
    if (g.source != g.working) (*records)[i].moving_copy = g.source;
    bool marked = false;
    auto given = give_name(outputs, *records, i, g.source, g.target, marked);
    if (given) {
      log::notice("a stopped move was finished: " + given->string());
      continue;
    }
    // The saved index keeps a move for the next start; the list goes on from
    // what it holds.
    log::notice("a stopped move waits for the next start (" + given.error() + "): " + g.working.string());
    auto again_read = read_index(outputs);
    if (!again_read) {
      log::notice("files whose move was stopped were not settled: " + again_read.error());
      return;
    }
    *records = std::move(*again_read);
  }
}

// --- Marks and figures -------------------------------------------------------

Result<bool> Outputs::mark_uploaded(const fs::path& path, std::optional<std::string> media_id, std::uint64_t now_ms) {
  bool found = false;
  auto done = update([&](std::vector<Record>& records) -> Result<bool> {
    Record* r = find_record(records, path);
    if (!r) return false;
    found = true;
    r->uploaded = true;
    if (!r->uploaded_ms) r->uploaded_ms = now_ms;
    if (media_id) r->media_id = std::move(media_id);
    return true;
  });
  if (!done) return done.failure();
  return found;
}

Result<void> Outputs::set_keep(const fs::path& path, bool value) {
  return update([&](std::vector<Record>& records) -> Result<bool> {
    Record* r = find_record(records, path);
    if (!r) return false;
    r->keep = value;
    return true;
  });
}

Result<void> Outputs::set_mismatch(const fs::path& path, bool value) {
  return update([&](std::vector<Record>& records) -> Result<bool> {
    Record* r = find_record(records, path);
    if (!r) return false;
    r->mismatch = value;
    return true;
  });
}

Result<bool> Outputs::release(const fs::path& path) {
  bool released = false;
  auto done = update([&](std::vector<Record>& records) -> Result<bool> {
    Record* r = find_record(records, path);
    if (!r || r->place != Place::working) return false;
    r->released = true;
    released = true;
    return true;
  });
  if (!done) return done.failure();
  return released;
}

Result<std::optional<Record>> Outputs::original(std::string_view sha256) {
  auto held = lock();
  auto records = read_index(*this);
  if (!records) return records.failure();
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (effective_kind(*it) != Kind::original || !ascii_iequal(it->source_sha256, sha256)) continue;
    struct stat st {};
    if (::lstat(it->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::optional<Record>(*it);
  }
  return std::optional<Record>();
}

Result<std::array<GroupUsage, 3>> Outputs::usage() {
  auto held = lock();
  auto records = read_index(*this);
  if (!records) return records.failure();
  std::array<GroupUsage, 3> out{GroupUsage{Group::working}, GroupUsage{Group::prepared},
                                GroupUsage{Group::originals}};
  for (const auto& r : *records) {
    struct stat st {};
    if (::lstat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto& g = out[static_cast<std::size_t>(group_of(r))];
    g.bytes += static_cast<std::uint64_t>(st.st_size);
    g.count += 1;
  }
  return out;
}

Result<std::uint64_t> Outputs::uploaded_bytes() {
  auto held = lock();
  auto records = read_index(*this);
  if (!records) return records.failure();
  std::uint64_t total = 0;
  for (const auto& r : *records) {
    if (r.kind == Kind::prepared && r.uploaded) total += regular_size(r.path);
  }
  return total;
}

fs::path Outputs::disk(Place place) const {
  fs::path folder = place == Place::working ? working_folder() : user_folder();
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    if (p == p.parent_path()) break;
  }
  return folder;
}

// --- Removal ---------------------------------------------------------------

Roots resolve_roots(const Outputs& outputs) {
  return Roots{real_path(outputs.user_folder()), real_path(outputs.working_folder())};
}

void remove_record_file(RemovalPass& pass, const Record& record) {
  if (pass.budget == 0) return;
  if (pass.removed.count(record.path) > 0) return;
  // The file of a job that still runs may not be made yet, and a file whose
  // move was stopped may be at its new name: their records stay even when
  // nothing is found at the path.
  const bool held = record.moving_to || (record.job_id && pass.in_use.settled.count(*record.job_id) == 0);
  struct stat st {};
  if (::lstat(record.path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      if (!held) pass.removed.insert(record.path);
    } else {
      pass.skipped += 1;
    }
    return;
  }
  const auto& root = record.place == Place::working ? pass.working_root : pass.user_root;
  fs::path parent = record.path.parent_path();
  std::optional<fs::path> real_parent = parent.empty() ? std::nullopt : real_path(parent);
  fs::path name = record.path.filename();
  bool allowed = !held && root && real_parent && !name.empty() && S_ISREG(st.st_mode) &&
                 path_within(*real_parent, *root) && pass.in_use.paths.count(record.path) == 0;
  if (!allowed) {
    pass.skipped += 1;
    return;
  }
  // Remove the name inside the folder that was checked, and only while it is
  // still the same regular file, so that a folder or file swapped in since
  // the checks is never touched.
  Fd dir(::open(real_parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  if (dir.get() < 0 || ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
      ::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    pass.skipped += 1;
    return;
  }
  if (pass.working_root && !same_path(parent, *pass.working_root) && path_within(parent, *pass.working_root)) {
    (void)::rmdir(parent.c_str());
  }
  pass.removed_count += 1;
  pass.budget -= 1;
  pass.removed_bytes += static_cast<std::uint64_t>(st.st_size);
  pass.removed.insert(record.path);
}

void remove_owned(RemovalPass& pass, const std::vector<Record>& records) {
  std::vector<const Record*> owned;
  for (const auto& r : records) {
    if (r.owner && pass.removed.count(*r.owner) > 0) owned.push_back(&r);
  }
  for (const Record* r : owned) {
    std::uint64_t skipped = pass.skipped;
    remove_record_file(pass, *r);
    pass.skipped = skipped;
  }
}

Result<CleanUpCounts> Outputs::clean_up(Group group, const commands::InUse& in_use,
                                        const std::set<fs::path, PathLess>* known) {
  auto held = lock();
  auto records = read_index(*this);
  if (!records) return records.failure();
  Roots roots = resolve_roots(*this);
  RemovalPass pass{roots.user_root, roots.working_root, in_use, {}, UINT64_MAX, 0, 0, 0};
  std::vector<Record> chosen;
  for (const auto& r : *records) {
    if (group_of(r) == group) chosen.push_back(r);
  }
  for (const auto& r : chosen) {
    if (known && known->count(r.path) == 0) {
      pass.skipped += 1;  // its maker may be using it, unknown to the in-use set
      continue;
    }
    remove_record_file(pass, r);
  }
  CleanUpCounts counts{pass.removed_bytes, pass.removed_count, pass.skipped};
  remove_owned(pass, *records);
  std::erase_if(*records, [&](const Record& r) { return pass.removed.count(r.path) > 0; });
  if (auto written = write_index(*this, std::move(*records)); !written) return written.failure();
  return counts;
}

}  // namespace ktl::prepare::outputs
