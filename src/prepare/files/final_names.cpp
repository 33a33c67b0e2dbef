#include "prepare/files/final_names.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <random>
#include <system_error>

#include "base/ending.h"
#include "base/fault_point.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/state_file.h"
#include "prepare/files/digests.h"
#include "prepare/files/disks.h"

namespace ktl::prepare::outputs {
namespace fs = std::filesystem;
using Fd = UniqueFd;

namespace {

constexpr std::size_t copy_chunk = 1'048'576;

// The generation number the file system gave the inode when it was made,
// where it keeps one (ext2, ext3 and ext4 among others). A file made later
// at a freed inode number gets another.
std::optional<std::uint32_t> generation_of(int fd) {
  long version = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &version) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(version);
}

}  // namespace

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

bool valid_utf8(const fs::path& p) { return g_utf8_validate_len(p.c_str(), p.native().size(), nullptr); }

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path resolved(const fs::path& p) {
  if (auto real = real_path(p)) return *real;
  if (!p.is_absolute()) return p.lexically_normal();
  std::deque<fs::path> left(std::next(p.begin()), p.end());
  fs::path out = "/";
  for (int links = 0; !left.empty();) {
    const fs::path part = left.front();
    left.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    const fs::path next = out / part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(next, ec);
    if (!ec && fs::is_symlink(st) && links < 40) {
      ++links;
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        std::deque<fs::path> parts(target.begin(), target.end());
        if (target.is_absolute()) {
          out = "/";
          parts.pop_front();
        }
        left.insert(left.begin(), parts.begin(), parts.end());
        continue;
      }
    }
    out = next;
  }
  return out.lexically_normal();
}

std::optional<fs::path> canonical_name(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto folder = real_path(path.parent_path());
  if (!folder) return std::nullopt;
  return *folder / name;
}

std::optional<fs::path> without_partial(const fs::path& path) {
  constexpr std::string_view suffix = ".partial";
  const std::string& text = path.native();
  if (!text.ends_with(suffix) || path.filename().native().size() <= suffix.size()) return std::nullopt;
  return fs::path(text.substr(0, text.size() - suffix.size()));
}

void flush_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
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

// --- Identities --------------------------------------------------------------

// "<inode>@<birth s>.<birth ns>" where the file system keeps birth times, else
// "<inode>#<generation>" where it keeps generation numbers (read through a
// descriptor: `dir` itself with AT_EMPTY_PATH, else the regular file opened
// for it), else "<inode>" alone.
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

std::optional<std::string> file_id_of(const fs::path& path) {
  return identity(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::optional<std::string> identity_of(int fd) { return identity(fd, "", AT_EMPTY_PATH); }

bool telling(std::string_view id) { return id.find_first_of("@#") != std::string_view::npos; }

bool same_identity(const std::string& recorded, const std::optional<std::string>& now) {
  if (!now) return false;
  if (*now == recorded) return true;
  return !telling(recorded) && std::string_view(*now).substr(0, now->find_first_of("@#")) == recorded;
}

// --- Files without a name ------------------------------------------------------

namespace {

constexpr std::string_view copy_prefix = ".kestrelune-copy-";

// Tests turn the file system's unnamed files off to take the other way.
std::atomic<bool> g_unnamed_files{true};

// Whether new files can be made without a name: the file system's unnamed
// files (O_TMPFILE) are given their name through /proc.
bool unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", F_OK) == 0;
  return proc && g_unnamed_files.load();
}

// Whether a rename or link failed because the file system has no way to give
// a name without replacing a file (renameat2 without RENAME_NOREPLACE, and no
// second links).
bool no_way_without_replacing(int error) {
  return error == EPERM || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// A stamp for a claim: a whole, even number of seconds in the 1990s, which
// every file system a user's disk may have keeps as it is (FAT in steps of
// two seconds), and which no file made today has.
std::uint64_t new_claim_stamp() {
  static constexpr std::uint64_t from = 631'152'000;  // 1990-01-01
  static constexpr std::uint64_t to = 946'684'800;    // 2000-01-01
  std::random_device random;
  std::uniform_int_distribution<std::uint64_t> pick(from / 2, to / 2 - 1);
  return pick(random) * 2;
}

// Copies the rest of `in` to `out`: in the kernel where it can (sendfile),
// else through a buffer, from where that stopped. With a digest to feed,
// through the buffer only. One chunk at a time, a short while even on a slow
// disk (a FAT disk through its FUSE driver writes some 10 MB a second), so
// that the copy stops soon once the program begins to end. 0, or the error
// that stopped it (ECANCELED: the program began to end).
int copy_bytes(int in, int out, upload::Sha256* digest) {
  struct stat st {};
  const bool long_copy = ::fstat(in, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > copy_chunk;
  bool first = true;
  const auto copied = [&] {
    if (first && long_copy) fault::point("copying: part way");
    first = false;
  };
  while (!digest) {
    if (ending::begun()) return ECANCELED;
    const ssize_t n = ::sendfile(out, in, nullptr, copy_chunk);
    if (n > 0) {
      copied();
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    break;
  }
  const std::unique_ptr<char[]> buffer(new char[copy_chunk]);
  for (;;) {
    if (ending::begun()) return ECANCELED;
    const ssize_t n = ::read(in, buffer.get(), copy_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (digest) digest->update(buffer.get(), static_cast<std::size_t>(n));
    errno = 0;
    if (!write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return errno != 0 ? errno : EIO;
    copied();
  }
}

// The stamps a claim's time may read back as: FAT keeps local time, which
// its driver turns into Unix time in its own zone, so a disk written in one
// zone and read in another shows its times moved by the zones' difference, a
// whole number of quarter hours up to 14 hours either way.
bool claim_stamp_matches(std::int64_t seen, std::uint64_t stamp) {
  const std::int64_t shift = seen - static_cast<std::int64_t>(stamp);
  return shift % 900 == 0 && shift >= -14 * 3600 && shift <= 14 * 3600;
}

}  // namespace

void use_unnamed_files_for_tests(bool use) { g_unnamed_files = use; }

bool copy_name_shape(const std::string& name) {
  return name.size() == copy_prefix.size() + 32 && name.starts_with(copy_prefix) &&
         ids::is_id(std::string_view(name).substr(copy_prefix.size()));
}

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

bool own_claim(const fs::path& to, std::uint64_t stamp) {
  struct stat st {};
  return ::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_mtim.tv_nsec == 0 &&
         claim_stamp_matches(static_cast<std::int64_t>(st.st_mtim.tv_sec), stamp);
}

namespace {

// Makes the empty file that claims the free name `to`, stamped as `claim`
// records first. Named with the file open in `made` and its state in
// `mine`; exists where another file has the name; refused where the disk
// made no file of that name for another reason.
Named make_claim(const fs::path& to, const RecordClaim& claim, Fd& made, struct stat& mine, int* error) {
  const std::uint64_t stamp = new_claim_stamp();
  if (auto recorded = claim(stamp); !recorded) return Named::failed;
  made = Fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (made.get() < 0) {
    if (errno == EEXIST) return Named::exists;
    if (error) *error = errno;
    return Named::refused;
  }
  const struct timespec times[2] = {{static_cast<time_t>(stamp), 0}, {static_cast<time_t>(stamp), 0}};
  const bool stamped = ::futimens(made.get(), times) == 0;
  const int why = stamped ? 0 : errno;
  if (::fstat(made.get(), &mine) != 0 || !stamped) {
    const fs::path folder = real_path(to.parent_path()).value_or(to.parent_path());
    if (::fstat(made.get(), &mine) != 0 || !remove_seen(folder, to.filename(), mine)) {
      log::notice("an empty file that held a name stays: " + to.string());
    }
    if (error) *error = why;
    return Named::failed;
  }
  return Named::named;
}

}  // namespace

Named try_name(const fs::path& to, const RecordClaim& claim, int* error) {
  Fd made;
  struct stat mine {};
  const Named named = make_claim(to, claim, made, mine, error);
  if (named != Named::named) return named;
  fault::point("naming: tried, before the trial goes");
  const fs::path folder = real_path(to.parent_path()).value_or(to.parent_path());
  if (!remove_seen(folder, to.filename(), mine)) {
    // Another file took its place meanwhile, or it could not go: a start
    // takes the empty file for the claim it is.
    if (error) *error = EIO;
    return Named::failed;
  }
  return Named::named;
}

Named name_without_replacing(const fs::path& from, const fs::path& to, const RecordClaim& claim, int* error) {
  const state_file::NoReplace r = state_file::rename_no_replace(from, to);
  if (r.ok) return Named::named;
  if (r.exists) return Named::exists;
  if (r.error == EXDEV) return Named::across;
  if (!no_way_without_replacing(r.error)) {
    if (error) *error = r.error;
    return Named::failed;
  }
  // The name is claimed by an empty file of the program's own, made only
  // where the name is free and known by its recorded stamp; the rename then
  // replaces nothing but that file.
  Fd held;
  struct stat mine {};
  if (const Named claimed = make_claim(to, claim, held, mine, error); claimed != Named::named) return claimed;
  const fs::path folder = real_path(to.parent_path()).value_or(to.parent_path());
  fault::point("naming: claimed, before the file takes it");
  struct stat now {};
  if (::lstat(to.c_str(), &now) != 0 || now.st_ino != mine.st_ino || now.st_dev != mine.st_dev ||
      !S_ISREG(now.st_mode) || now.st_size != 0) {
    return Named::exists;  // another file took the name meanwhile
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (error) *error = errno;
    if (!remove_seen(folder, to.filename(), mine)) log::notice("an empty file that held a name stays: " + to.string());
    return Named::failed;
  }
  flush_folder(to.parent_path());
  return Named::named;
}

Named give(const Nameless& file, const fs::path& to, const RecordClaim& claim, int* error) {
  Named named = Named::failed;
  if (file.temp) {
    named = name_without_replacing(*file.temp, to, claim, error);
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      named = Named::named;
    } else if (errno == EEXIST) {
      named = Named::exists;
    } else {
      if (error) *error = errno;
      named = errno == EINVAL || errno == EILSEQ || errno == ENAMETOOLONG ? Named::refused : Named::failed;
    }
  }
  if (named == Named::named) flush_folder(to.parent_path());
  return named == Named::across ? Named::failed : named;
}

void drop_temp(const Nameless& file) {
  if (file.temp) ::unlink(file.temp->c_str());
}

Result<Nameless> make_nameless(const fs::path& folder,
                               const std::function<Result<void>(const fs::path&)>& record_temp) {
  Nameless out;
  if (auto unnamed = make_unnamed(folder)) return std::move(*unnamed);
  for (int tries = 0; out.fd.get() < 0; ++tries) {
    const fs::path temp = folder / (std::string(copy_prefix) + ids::new_id());
    if (auto recorded = record_temp(temp); !recorded) return recorded.failure();
    out.fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd.get() >= 0) {
      out.temp = temp;
    } else if (errno != EEXIST || tries == 3) {
      return fail(text_of_error(errno));
    }
  }
  return out;
}

Result<void> fill_copy(Nameless& copy, const fs::path& from) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(not_saved_text());
  std::optional<upload::Sha256> digest;
  if (known_by_digest(identity_of(copy.fd.get()))) digest.emplace();
  int error = copy_bytes(in.get(), copy.fd.get(), digest ? &*digest : nullptr);
  if (error == 0 && ::fsync(copy.fd.get()) != 0) error = errno;
  if (error != 0) return fail(text_of_error(error));
  std::optional<std::string> id = identity_of(copy.fd.get());
  if (!id || (known_by_digest(id) && !digest)) return fail(not_saved_text());
  copy.id = std::move(*id);
  if (digest) copy.sha256 = upload::hex(digest->finish());
  return {};
}

bool remove_seen(const fs::path& folder, const fs::path& name, const struct stat& seen) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  return dir.get() >= 0 && ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && now.st_ino == seen.st_ino && now.st_dev == seen.st_dev &&
         ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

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

// --- Names in the index ----------------------------------------------------------

namespace {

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

}  // namespace

bool settled_record(const Record& r) { return !r.moving_to && r.kind != Kind::unfinished; }

void drop_stale(std::vector<Record>& records, const fs::path& path, std::optional<std::size_t>* at) {
  for (std::size_t i = records.size(); i-- > 0;) {
    const Record& r = records[i];
    if (!settled_record(r) || !same_path(r.path, path)) continue;
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
    if (at && *at && **at > i) --**at;
  }
}

std::string name_form(std::string_view name, unsigned form) {
  if (form == 0) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80) {
      // One character beyond ASCII (a stray byte counts as one).
      std::size_t len = (byte & 0xe0) == 0xc0 ? 2 : (byte & 0xf0) == 0xe0 ? 3 : (byte & 0xf8) == 0xf0 ? 4 : 1;
      len = std::min(len, name.size() - i);
      if (form >= 2) {
        out.push_back('_');
      } else {
        out.append(name.substr(i, len));
      }
      i += len;
      continue;
    }
    const bool refused = byte < 0x20 || byte == 0x7f || std::string_view("?*\"<>|:\\").find(static_cast<char>(byte)) !=
                                                              std::string_view::npos;
    out.push_back(refused ? '_' : static_cast<char>(byte));
    ++i;
  }
  return out;
}

FreeName free_name(const std::vector<Record>& records, const fs::path& folder, std::optional<std::string_view> word,
                   std::string_view stem, std::string_view extension, unsigned from, unsigned form) {
  for (unsigned n = from; n <= max_candidates; ++n) {
    fs::path candidate = folder / name_form(unique_name(stem, word, n, extension), form);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return {FreeName::Result::failed, n, {}, false, form};
    const NameUse use = name_use(records, candidate);
    if (use == NameUse::held) continue;
    return {FreeName::Result::found, n, std::move(candidate), use == NameUse::stale, form};
  }
  return {};
}

void end_move(Record& r) {
  r.moving_to.reset();
  r.moving_sha256.reset();
  r.file_id.reset();
  r.moving_copy.reset();
  r.moving_claim.reset();
}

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

// --- Where a finished file goes --------------------------------------------------

fs::path final_folder(const Outputs& outputs, const Record* record, const fs::path& working_file) {
  if (!record || !record->keep) return working_file.parent_path();
  return record->becomes.value_or(Kind::prepared) == Kind::original ? outputs.originals_folder()
                                                                     : outputs.prepared_folder();
}

namespace {

// Whether the disk of `folder`, seen as `seen` before a file was put there,
// went since: the folder cannot be reached (its driver gone, the disk taken
// away with the way to it), or another folder has its place (the disk's
// mount point left behind), or its driver is gone.
bool disk_went(const fs::path& folder, const struct stat& seen) {
  struct stat now {};
  if (::stat(folder.c_str(), &now) != 0) return true;
  return now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || driver_gone_at(folder);
}

// give_name but for the disk that went; `folder_seen`: the folder the file
// was given its name in, as it was seen before anything was put there.
Result<fs::path> give_name_seen(Outputs& outputs, std::unique_lock<std::mutex>& held, std::vector<Record>& records,
                                std::optional<std::size_t>& at, const fs::path& from, const Target& target,
                                std::optional<std::string> from_digest, bool& marked,
                                std::optional<struct stat>& folder_seen) {
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) return fail(not_saved_text());
  const auto size = static_cast<std::uint64_t>(source.st_size);
  const std::optional<std::string> own_id = file_id_of(from);
  // While the lock is let go, the record is found again by its path, and
  // its move is the one this finish holds in memory (no one else changes a
  // moving record meanwhile: see Outputs::Finishing); the rest of it is as
  // read afresh.
  const fs::path key = at ? records[*at].path : from;
  std::optional<Record> mine;
  const auto let_go = [&] {
    mine = at ? std::optional<Record>(records[*at]) : std::nullopt;
    held.unlock();
  };
  const auto take_again = [&]() -> Result<void> {
    held.lock();
    auto again = read_index(outputs);
    if (!again) {
      at.reset();  // nothing is to be written over what could not be read
      return again.failure();
    }
    records = std::move(*again);
    if (!at) return {};
    const auto it =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return same_path(r.path, key); });
    if (it == records.end()) {
      at.reset();
      return fail(not_saved_text());
    }
    at = static_cast<std::size_t>(it - records.begin());
    it->moving_to = mine->moving_to;
    it->moving_sha256 = mine->moving_sha256;
    it->file_id = mine->file_id;
    it->moving_copy = mine->moving_copy;
    it->moving_claim = mine->moving_claim;
    it->size_bytes = mine->size_bytes;
    return {};
  };

  // A file known by its digest has it read with the lock let go.
  if (at && known_by_digest(own_id) && !from_digest) {
    Outputs::Finishing busy(outputs, key);
    let_go();
    auto read = upload::digests_until_ending(from);
    if (auto again = take_again(); !again) return again.failure();
    if (!read) return fail(not_saved_text());
    from_digest = read->sha256;
  }

  // A kept file's folder: on the disk it was last seen on, or nowhere.
  if (target.kept) {
    if (auto ready = ready_kept_folder(outputs, *target.kept, records); !ready) return ready.failure();
  }
  struct stat folder_st {};
  if (::stat(target.folder.c_str(), &folder_st) != 0) {
    return fail(disk_gone(errno) ? disk_away_text() : not_saved_text());
  }
  if (!S_ISDIR(folder_st.st_mode)) return fail(not_saved_text());
  folder_seen = folder_st;

  const std::optional<std::string_view> word =
      target.word ? std::optional<std::string_view>(*target.word) : std::nullopt;
  const auto save = [&]() -> Result<void> {
    if (auto written = write_index(outputs, records); !written) return written.failure();
    marked = true;
    return {};
  };
  // The record names the name, and the file that takes it, before it does:
  // its identity, and its digest where the identity does not tell it.
  const auto mark = [&](const fs::path& to, const std::optional<std::string>& id,
                        const std::optional<std::string>& digest) -> Result<void> {
    if (!at) return {};
    Record& r = records[*at];
    r.moving_to = to;
    r.size_bytes = size;
    r.file_id = id;
    r.moving_sha256 = known_by_digest(id) ? digest : std::nullopt;
    r.moving_claim.reset();
    return save();
  };
  const RecordClaim claim = [&](std::uint64_t stamp) -> Result<void> {
    if (!at) return {};
    records[*at].moving_claim = stamp;
    return save();
  };
  FreeName name = free_name(records, target.folder, word, target.stem, target.extension, target.from);
  const auto next = [&] {
    name = free_name(records, target.folder, word, target.stem, target.extension, name.n + 1, name.form);
  };
  // The same candidate in the next form that differs, where the disk would
  // not make a file of the name; false when there is none.
  const auto another_form = [&]() -> bool {
    const std::string as_made = unique_name(target.stem, word, name.n, target.extension);
    for (unsigned form = name.form + 1; form <= last_form; ++form) {
      if (name_form(as_made, form) == name_form(as_made, name.form)) continue;
      name = free_name(records, target.folder, word, target.stem, target.extension, name.n, form);
      return true;
    }
    return false;
  };
  // Why no form of the name could be made.
  const auto refused = [&](int error) -> Result<fs::path> {
    if (error == EROFS || error == ENOSPC || error == EDQUOT) return fail(text_of_error(error));
    const std::string as_made = unique_name(target.stem, word, name.n, target.extension);
    return fail(name_form(as_made, last_form) != as_made ? name_refused_text() : not_saved_text());
  };
  const auto no_name = [&]() -> Result<fs::path> {
    if (name.result == FreeName::Result::found) return fail(invalid_name_text());
    return fail(name.result == FreeName::Result::none ? too_many_text() : not_saved_text());
  };
  const auto usable = [&] { return name.result == FreeName::Result::found && valid_utf8(name.path); };

  bool across = folder_st.st_dev != source.st_dev;
  while (!across) {
    if (!usable()) return no_name();
    if (auto marked_now = mark(name.path, own_id, from_digest); !marked_now) return marked_now.failure();
    fault::point("finishing: recorded, before the file moves");
    int error = 0;
    const Named named = name_without_replacing(from, name.path, claim, &error);
    if (named == Named::named) break;
    if (named == Named::across) {
      across = true;
    } else if (named == Named::exists) {
      next();
    } else if (named == Named::refused) {
      if (!another_form()) return refused(error);
    } else {
      return fail(text_of_error(error));
    }
  }
  if (across) {
    // What can be checked is, before a whole file is copied: room on the
    // disk, and where the disk may refuse it, the name.
    if (auto room = room_for(target.folder, size); !room) return room.failure();
    const bool try_names = may_refuse_names(target.folder);
    for (;;) {
      if (!usable()) return no_name();
      if (auto marked_now = mark(name.path, own_id, from_digest); !marked_now) return marked_now.failure();
      fault::point("finishing: recorded, before the file moves");
      if (!try_names) break;
      int error = 0;
      const Named tried = try_name(name.path, claim, &error);
      if (tried == Named::named) break;
      if (tried == Named::exists) {
        next();
      } else if (tried == Named::refused) {
        if (!another_form()) return refused(error);
      } else {
        return fail(text_of_error(error));
      }
    }
    auto made = make_nameless(target.folder, [&](const fs::path& temp) -> Result<void> {
      if (!at) return {};
      records[*at].moving_copy = temp;
      return save();
    });
    if (!made) return made.failure();
    Nameless copy = std::move(*made);
    const auto given_up = [&](Result<fs::path> why) {
      drop_temp(copy);
      return why;
    };
    fault::point("copying: made, before its bytes");
    // The copy is made with the lock let go.
    Result<void> filled = fail(not_saved_text());
    {
      Outputs::Finishing busy(outputs, key);
      let_go();
      filled = fill_copy(copy, from);
      if (auto again = take_again(); !again) return given_up(again.failure());
    }
    if (!filled) return given_up(filled.failure());
    if (auto marked_now = mark(name.path, copy.id, copy.sha256); !marked_now) return given_up(marked_now.failure());
    fault::point("copying: whole, before it has its name");
    for (;;) {
      int error = 0;
      const Named named = give(copy, name.path, claim, &error);
      if (named == Named::named) break;
      if (named == Named::exists) {
        next();
      } else if (named == Named::refused) {
        if (!another_form()) return given_up(refused(error));
      } else {
        return given_up(fail(text_of_error(error)));
      }
      if (!usable()) return given_up(no_name());
      if (auto marked_now = mark(name.path, copy.id, copy.sha256); !marked_now) return given_up(marked_now.failure());
    }
    fault::point("finishing: copied, before the working file goes");
    if (::unlink(from.c_str()) != 0) {
      // Both would exist: the copy goes again, and the file stays as it was.
      struct stat st {};
      if (::fstat(copy.fd.get(), &st) != 0 || !remove_seen(target.folder, name.path.filename(), st)) {
        log::notice("a copy stays beside its working file, which could not go: " + name.path.string());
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
    return written.failure();
  }
  return name.path;
}

}  // namespace

Result<fs::path> give_name(Outputs& outputs, std::unique_lock<std::mutex>& held, std::vector<Record>& records,
                           std::optional<std::size_t>& at, const fs::path& from, const Target& target,
                           std::optional<std::string> from_digest, bool& marked) {
  std::optional<struct stat> seen;
  Result<fs::path> given =
      give_name_seen(outputs, held, records, at, from, target, std::move(from_digest), marked, seen);
  // A disk that goes fails the file's way there as a failed write, a name
  // the disk did not make, or a name in a folder no longer there.
  if (given || !seen || (given.error() != not_saved_text() && given.error() != name_refused_text())) return given;
  if (!disk_went(target.folder, *seen)) return given;
  log::notice("the disk went while a file was given its name there: " + target.folder.string());
  return fail(disk_away_text());
}

}  // namespace ktl::prepare::outputs
