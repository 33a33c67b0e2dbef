// Output records and placement: names, new files, finishing into place,
// marks, sizes and removal.
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/ids.h"
#include "base/log.h"
#include "prepare/files/outputs.h"
#include "base/state_file.h"
#include "base/unique_fd.h"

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

void sync_folder(const fs::path& folder) {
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
  sync_folder(to.parent_path());
  return CopyResult::copied;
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

  auto held = outputs.lock();
  fs::path candidate;
  int fd = -1;
  for (unsigned n = 1; n <= max_candidates && fd < 0; ++n) {
    candidate = folder / unique_name(stem, word, n, extension);
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(no_room_text());
  }
  if (fd < 0) return fail(too_many_text());
  Fd file(fd);
  fs::path path = real_path(candidate).value_or(candidate);

  auto undo = [&](Failure f) -> Result<fs::path> {
    ::unlink(candidate.c_str());
    return f;
  };
  if (!valid_utf8(path)) return undo(fail(invalid_name_text()));
  auto records = read_index(outputs);
  if (!records) return undo(records.failure());
  Record r = new_record(path, Kind::unfinished, info.job_id);
  r.source_sha256 = info.source_sha256;
  r.becomes = info.becomes;
  r.keep = info.keep;
  records->push_back(std::move(r));
  if (auto written = write_index(outputs, std::move(*records)); !written) return undo(written.failure());
  return path;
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
  Kind final_kind = (found && found->becomes) ? *found->becomes : Kind::prepared;
  fs::path target;
  Place place = Place::working;
  if (found && found->keep) {
    target = final_kind == Kind::original ? originals_folder() : prepared_folder();
    place = Place::user;
  } else {
    target = path.parent_path();
    if (target.empty()) return fail(not_saved_text());
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(not_saved_text());
  std::optional<std::string_view> word;
  if (final_kind == Kind::prepared) word = "prepared";
  if (!valid_utf8(real_path(target).value_or(target) / unique_name(stem, word, 1, extension))) {
    return fail(invalid_name_text());
  }

  fs::path candidate;
  bool moved = false;
  bool copied = false;
  for (unsigned n = 1; n <= max_candidates && !moved && !copied; ++n) {
    candidate = target / unique_name(stem, word, n, extension);
    state_file::NoReplace r = state_file::rename_no_replace(path, candidate);
    if (r.ok) {
      moved = true;
    } else if (r.exists) {
      continue;
    } else if (r.error == EXDEV) {
      switch (copy_exclusive(path, candidate)) {
        case CopyResult::copied:
          copied = true;
          break;
        case CopyResult::exists:
          continue;
        case CopyResult::failed:
          return fail(not_saved_text());
      }
    } else {
      return fail(not_saved_text());
    }
  }
  if (!moved && !copied) return fail(too_many_text());
  fs::path new_path = real_path(candidate).value_or(candidate);

  std::vector<Record> before = *records;
  for (auto& r : *records) {
    if (same_path(r.path, path)) {
      r.path = new_path;
      r.place = place;
      r.kind = final_kind;
      r.becomes.reset();
      r.keep = false;
      r.mismatch = false;
      struct stat st {};
      r.size_bytes = ::stat(new_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      break;
    }
  }
  if (auto written = write_index(*this, std::move(*records)); !written) {
    // Put the file back where its record says it is.
    if (copied) {
      ::unlink(candidate.c_str());
    } else if (!state_file::rename_no_replace(candidate, path).ok) {
      log::notice("a finished file stays at " + candidate.string() + " without its record");
    }
    return written.failure();
  }
  if (copied && ::unlink(path.c_str()) != 0) {
    // Both copies exist; the record keeps naming the working file.
    if (!write_index(*this, std::move(before))) {
      log::notice("a finished file was copied but its working file could not be removed");
    }
    return fail(not_saved_text());
  }
  return new_path;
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
  struct stat st {};
  if (::lstat(record.path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      pass.removed.insert(record.path);
    } else {
      pass.skipped += 1;
    }
    return;
  }
  const auto& root = record.place == Place::working ? pass.working_root : pass.user_root;
  fs::path parent = record.path.parent_path();
  std::optional<fs::path> real_parent = parent.empty() ? std::nullopt : real_path(parent);
  fs::path name = record.path.filename();
  bool allowed = root && real_parent && !name.empty() && S_ISREG(st.st_mode) &&
                 path_within(*real_parent, *root) &&
                 (!record.job_id || pass.in_use.settled.count(*record.job_id) > 0) &&
                 pass.in_use.paths.count(record.path) == 0;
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
