// Output records and placement: names, new files, finishing into place,
// marks, sizes and removal.
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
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

enum class CopyResult { copied, exists, failed };

// Copies `from` into a new file `to` (which must not exist yet) and flushes
// it to disk. A failed copy leaves no half-written file behind.
CopyResult copy_exclusive(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return CopyResult::failed;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return errno == EEXIST ? CopyResult::exists : CopyResult::failed;
  fault::point("copying: made, before its bytes");
  std::vector<char> buffer(copy_chunk);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (ok && ::fsync(out.get()) != 0) ok = false;
  if (out.close() != 0) ok = false;
  if (!ok) {
    ::unlink(to.c_str());
    return CopyResult::failed;
  }
  flush_folder(to.parent_path());
  return CopyResult::copied;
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
}

// Whether a stale record of `path` gave its file `size` bytes: a start that
// finds only one file there cannot tell that file from the moving one by
// their sizes.
bool stale_of_size(const std::vector<Record>& records, const fs::path& path, std::uint64_t size) {
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return settled_record(r) && r.size_bytes == size && same_path(r.path, path);
  });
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

// Whether the file `copy` holds the first bytes of `file` (or all of them):
// what a copy stopped part way leaves.
bool starts_of(const fs::path& copy, const fs::path& file) {
  Fd a(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Fd b(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return false;
  std::vector<char> x(copy_chunk), y(copy_chunk);
  for (;;) {
    ssize_t n = ::read(a.get(), x.data(), x.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      ssize_t m = ::read(b.get(), y.data() + got, static_cast<std::size_t>(n) - got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
  }
}

}  // namespace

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
    if (recorded) records->pop_back();
    records->push_back(std::move(r));
    if (auto written = write_index(outputs, *records); !written) return written.failure();
    recorded = true;
    fault::point("placing: recorded, before the file is made");
    Fd file(::open(name.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() >= 0) {
      fault::point("placing: made");
      if (!name.stale) return name.path;
      drop_stale(*records, name.path);
      if (auto written = write_index(outputs, std::move(*records)); !written) {
        // The saved index may still give the name to the stale records too:
        // the new file goes again, and its record is one of a file not made.
        struct stat made {};
        if (::fstat(file.get(), &made) != 0 || !remove_seen(real_folder, name.path.filename(), made)) {
          log::notice("a new file stays beside the stale records of its name until the next start: " +
                      name.path.string());
        }
        return written.failure();
      }
      return name.path;
    }
    if (errno != EEXIST) break;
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
  std::optional<std::string_view> word;
  if (final_kind == Kind::prepared) word = "prepared";
  if (!valid_utf8(real_target / unique_name(stem, word, 1, extension))) return fail(invalid_name_text());
  struct stat source {};
  if (::lstat(path.c_str(), &source) != 0) return fail(not_saved_text());

  // The record names the final name before the file moves (movingTo), and
  // the move is recorded once it is done: a run stopped at any point leaves
  // the file known at one of the two names, and settle_moves at the next
  // start completes or undoes the move. Stale records of the name stay until
  // the move is recorded: a file of theirs that comes back in the meantime
  // takes the name first, keeps them, and the file moves to the next name.
  //
  // With the new name the record holds what a start needs to know the file
  // by should it find it only at that name: its size, and its digest where a
  // stale record of the name gives its own file that size too.
  std::optional<std::size_t> at = found_at;
  bool marked = false;
  const auto unmark = [&] {
    if (!marked) return;
    end_move((*records)[*at]);
    if (!write_index(*this, *records)) log::notice("a file that did not move keeps its record's new name until the next start");
  };
  const auto size = static_cast<std::uint64_t>(source.st_size);
  std::optional<std::string> digest;
  const auto digest_once = [&]() -> std::optional<std::string> {
    if (!digest) {
      auto d = upload::digests(path);
      if (!d) {
        log::notice("a file moves without its digest (" + d.error() + "): " + path.string());
        return std::nullopt;
      }
      digest = d->sha256;
    }
    return digest;
  };
  FreeName name = free_name(*records, real_target, word, stem, extension, 1);
  bool copied = false;
  for (;;) {
    if (name.result != FreeName::Result::found) {
      unmark();
      return fail(name.result == FreeName::Result::none ? too_many_text() : not_saved_text());
    }
    if (at) {
      Record& moving = (*records)[*at];
      moving.moving_to = name.path;
      moving.size_bytes = size;
      moving.moving_sha256 = name.stale && stale_of_size(*records, name.path, size) ? digest_once() : std::nullopt;
      if (auto written = write_index(*this, *records); !written) {
        end_move(moving);
        unmark();
        return written.failure();
      }
      marked = true;
    }
    fault::point("finishing: recorded, before the file moves");
    state_file::NoReplace r = state_file::rename_no_replace(path, name.path);
    if (r.ok) break;
    if (r.error == EXDEV) {
      const CopyResult c = copy_exclusive(path, name.path);
      if (c == CopyResult::copied) {
        copied = true;
        break;
      }
      if (c == CopyResult::failed) {
        unmark();
        return fail(not_saved_text());
      }
    } else if (!r.exists) {
      unmark();
      return fail(not_saved_text());
    }
    name = free_name(*records, real_target, word, stem, extension, name.n + 1);
  }
  if (copied) {
    fault::point("finishing: copied, before the working file goes");
    if (::unlink(path.c_str()) != 0) {
      // Both copies would exist: the new one goes, the file stays as it was.
      ::unlink(name.path.c_str());
      unmark();
      return fail(not_saved_text());
    }
  }
  fault::point("finishing: moved, before the move is recorded");

  drop_stale(*records, name.path, &at);
  if (at) complete_move((*records)[*at], name.path);
  if (auto written = write_index(*this, std::move(*records)); !written) {
    // Put the file back where its record says it is. The saved index still
    // names both places, so wherever the file ends up it is not lost.
    const bool back = copied ? copy_exclusive(name.path, path) == CopyResult::copied && ::unlink(name.path.c_str()) == 0
                             : state_file::rename_no_replace(name.path, path).ok;
    if (!back) log::notice("a finished file stays at " + name.path.string() + "; the next start records it there");
    return written.failure();
  }
  return name.path;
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

// Whether `name` is "<stem> (prepared).<ext>" or "<stem> (prepared n).<ext>"
// (n from 2 to 999), with the extension of the working name `from` (the
// text after its word's closing parenthesis: empty, or a dot and the rest).
bool prepared_shape(const std::string& name, const std::string& from) {
  const auto close = from.rfind(')');
  const std::string suffix = close == std::string::npos ? std::string() : from.substr(close + 1);
  if (!suffix.empty() && suffix.front() != '.') return false;
  if (!name.ends_with(suffix) || name.size() <= suffix.size()) return false;
  std::string_view head(name.data(), name.size() - suffix.size());
  if (head.ends_with(" (prepared)")) return head.size() > std::string_view(" (prepared)").size();
  if (!head.ends_with(")")) return false;
  head.remove_suffix(1);
  const auto space = head.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view digits = head.substr(space + 1);
  if (digits.empty() || digits.size() > 3 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned n = static_cast<unsigned>(std::stoul(std::string(digits)));
  head.remove_suffix(digits.size() + 1);
  return n >= 2 && head.ends_with(" (prepared") && head.size() > std::string_view(" (prepared").size();
}

bool flush_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Whether the file at a move's new name, found without the working file, is
// the moving file as its record describes it: the size it had, and the
// digest where the record has one (an original's is the digest it was
// downloaded with).
bool is_moving_file(const Record& r, const fs::path& to, std::uint64_t size) {
  if (size != r.size_bytes) return false;
  const bool original = effective_kind(r) == Kind::original;
  if (!r.moving_sha256 && !original) return true;
  const std::string& want = r.moving_sha256 ? *r.moving_sha256 : r.source_sha256;
  auto digests = upload::digests(to);
  return digests && !want.empty() && ascii_iequal(digests->sha256, want);
}

// What a stopped move's movingTo may be trusted with. The move is one this
// program's own finish (or a helper's rename) could have made: the record is
// a working file inside "working"; movingTo is another name, in the folder
// that move targets, inside the program's folders, shaped as the move names
// files, and no other record holds it. `to` is then its canonical form and
// `from_folder` the canonical folder of the record's file.
struct TrustedMove {
  fs::path from_folder;
  fs::path to;
  bool helper = false;
};
std::optional<TrustedMove> trusted_move(const Outputs& outputs, const Roots& roots, const std::vector<Record>& records,
                                        std::size_t i, std::string& why) {
  const Record& r = records[i];
  if (!roots.working_root) {
    why = "the working folder cannot be found";
    return std::nullopt;
  }
  auto from = canonical_name(r.path);
  if (r.place != Place::working || !from || !path_within(from->parent_path(), *roots.working_root) ||
      same_path(from->parent_path(), *roots.working_root)) {
    why = "its file is not in the working folder";
    return std::nullopt;
  }
  auto to = canonical_name(*r.moving_to);
  if (!to) {
    why = "the new name's folder cannot be found";
    return std::nullopt;
  }
  if (same_path(*to, *from)) {
    why = "the new name is its own";
    return std::nullopt;
  }
  const bool helper = effective_kind(r) == Kind::helper;
  if (helper) {
    auto complete = without_partial(*from);
    if (!complete || !same_path(*complete, *to)) {
      why = "the new name is not its written name without \".partial\"";
      return std::nullopt;
    }
  } else {
    if (r.kind != Kind::unfinished) {
      why = "it is not a file being finished";
      return std::nullopt;
    }
    const Kind final_kind = r.becomes.value_or(Kind::prepared);
    std::optional<fs::path> target;
    if (r.keep) {
      target = real_path(final_kind == Kind::original ? outputs.originals_folder() : outputs.prepared_folder());
      if (target && !(roots.user_root && path_within(*target, *roots.user_root))) target.reset();
    } else {
      target = from->parent_path();
    }
    if (!target || !same_path(to->parent_path(), *target)) {
      why = "the new name is not in the folder its move targets";
      return std::nullopt;
    }
    if (final_kind == Kind::prepared && !prepared_shape(to->filename().native(), from->filename().native())) {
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
    if ((o.moving_to && names(*o.moving_to, *to)) || (!helper && !settled_record(o) && names(o.path, *to))) {
      why = "another record holds the new name";
      return std::nullopt;
    }
  }
  return TrustedMove{from->parent_path(), *to, helper};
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
  std::vector<std::vector<std::size_t>> stale(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (!(*records)[i].moving_to) continue;
    std::string why;
    moves[i] = trusted_move(outputs, roots, *records, i, why);
    if (!moves[i]) {
      log::notice("a stopped move was left alone (" + why + "): " + (*records)[i].path.string() + " -> " +
                  (*records)[i].moving_to->string());
    } else if (!moves[i]->helper) {
      stale[i] = stale_at(*records, i, moves[i]->to);
    }
  }

  std::set<std::size_t> dropped;
  for (std::size_t i = 0; i < records->size(); ++i) {
    Record& r = (*records)[i];
    if (!r.moving_to) continue;
    const Record saved = r;  // with its move
    end_move(r);
    if (!moves[i]) continue;
    const TrustedMove& move = *moves[i];
    const fs::path& to = move.to;
    struct stat from_st {}, to_st {};
    const bool from_there = ::lstat(r.path.c_str(), &from_st) == 0;
    const bool to_there = ::lstat(to.c_str(), &to_st) == 0;
    if (!to_there) continue;  // it did not move
    if (!S_ISREG(to_st.st_mode) || (from_there && !S_ISREG(from_st.st_mode))) {
      log::notice("a stopped move was left alone (not a regular file): " + r.path.string() + " -> " + to.string());
      continue;
    }
    if (move.helper) {
      // A helper's rename is a plain rename: a file at both names means the
      // one at the new name is an earlier one, left alone.
      if (from_there) continue;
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
    // The file has the new name: its stale records go with the move. Where
    // the move cannot be settled now, the record keeps it for the next start.
    const auto moved = [&] {
      complete_move(r, to);
      dropped.insert(stale[i].begin(), stale[i].end());
    };
    const auto still_moving = [&](const std::string& why) {
      log::notice("a stopped move waits for the next start (" + why + "): " + to.string());
      r.moving_to = saved.moving_to;
      r.moving_sha256 = saved.moving_sha256;
    };
    if (!from_there) {
      // It moved, as a rename or a whole copy whose working file went; or the
      // working file went some other way, and the file at the name is
      // another, such as a stale record's own come back. The record tells.
      if (!is_moving_file(saved, to, static_cast<std::uint64_t>(to_st.st_size))) {
        log::notice("a stopped move was left alone (the file at the new name is not the moving file): " + to.string());
        continue;
      }
      moved();
      continue;
    }
    // Both names: decided by their bytes, before anything else. The working
    // file itself (a link made in place of a rename) or a whole copy of it is
    // the moved file: the move completes. A copy stopped part way (a shorter
    // run of the working file's first bytes) is the program's own, made when
    // the name was free: it is made again and the move completes. Any other
    // file is not the program's (a stale record's file that came back before
    // the move, say): it keeps its records, and the working file its own.
    const bool same_file = to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino;
    const bool whole = same_file || (to_st.st_size == from_st.st_size && starts_of(to, r.path));
    const bool part = !whole && to_st.st_size < from_st.st_size && starts_of(to, r.path);
    if (!whole && !part) {
      log::notice("a stopped move was left alone (another file has the new name): " + to.string());
      continue;
    }
    if (part && !(remove_seen(to.parent_path(), to.filename(), to_st) && copy_exclusive(r.path, to) == CopyResult::copied)) {
      still_moving("a copy stopped part way could not be made again");
    } else if (!(same_file || part || flush_file(to)) || !remove_seen(move.from_folder, r.path.filename(), from_st)) {
      still_moving("a finished copy could not take the place of its working file");
    } else {
      moved();
    }
  }

  // A new file's record beside stale records of its name: the placing was
  // stopped before they went, so the new file, if made, is still empty.
  // Decided by bytes: a file there with bytes is not the new one but theirs,
  // come back before the new one was made, and the new record, of a file
  // never made, goes. An empty file has the new one's bytes: the stale
  // records go, unless one of them gave its file no bytes either, when the
  // two files are alike to the byte and the stale records keep the name in
  // place of the new one's. With no file there, each keeps the name: the new
  // record until clean-up, the stale ones until it is given.
  for (const Placing& p : placed) {
    const fs::path& path = (*records)[p.placed.front()].path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool stale_empty =
        std::any_of(p.stale.begin(), p.stale.end(), [&](std::size_t j) { return (*records)[j].size_bytes == 0; });
    const bool made = st.st_size == 0 && !stale_empty;
    const std::vector<std::size_t>& goes = made ? p.stale : p.placed;
    dropped.insert(goes.begin(), goes.end());
    log::notice(std::string(made ? "a new file's stale records went: " : "a file that came back keeps its records: ") +
                path.string());
  }

  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
    records->erase(records->begin() + static_cast<std::ptrdiff_t>(*it));
  }
  if (auto written = write_index(outputs, std::move(*records)); !written) {
    log::notice("files whose move was stopped were not settled: " + written.error());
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
