// Output records and placement: names, new files, finishing into place,
// marks, sizes and removal.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fault_point.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "prepare/files/digests.h"
#include "prepare/files/final_names.h"
#include "prepare/files/outputs.h"

namespace ktl::prepare::outputs {
namespace fs = std::filesystem;
namespace {

using Fd = UniqueFd;

constexpr std::size_t max_name_chars = 200;
constexpr std::size_t max_name_bytes = 200;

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
      named = give(*unnamed, name.path, [](std::uint64_t) -> Result<void> { return {}; });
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

Result<fs::path> Outputs::finish(const fs::path& path, std::string_view stem, std::string_view extension) {
  // Where the working file's identity is no more than an inode number, the
  // record holds its digest too: read before the lock is taken, which is
  // never held while a file is hashed.
  const std::optional<std::string> id = file_id_of(path);
  std::optional<std::string> digest;
  if (known_by_digest(id)) {
    if (auto read = upload::digests(path)) digest = read->sha256;
  }
  auto held = lock();
  auto records = read_index(*this);
  if (!records) return records.failure();
  const Record* found = find_record(*records, path);
  std::optional<std::size_t> found_at =
      found ? std::optional<std::size_t>(static_cast<std::size_t>(found - records->data())) : std::nullopt;
  const Kind final_kind = (found && found->becomes) ? *found->becomes : Kind::prepared;
  const fs::path target = final_folder(*this, found, path);
  if (target.empty()) return fail(not_saved_text());
  std::optional<std::string> word;
  if (final_kind == Kind::prepared) word = "prepared";
  const bool kept = found && found->keep;
  const Target to{resolved(target), word, std::string(stem), std::string(extension), 1,
                  kept ? std::optional<fs::path>(target) : std::nullopt};
  const fs::path first = to.folder / unique_name(stem, word, 1, extension);

  // Stale records of the name stay until the move is recorded: a file of
  // theirs that comes back in the meantime takes the name first, keeps them,
  // and the file moves to the next name.
  bool marked = false;
  Result<fs::path> done = fail(not_saved_text());
  if (!valid_utf8(first)) {
    done = fail(invalid_name_text());
  } else {
    done = give_name(*this, held, *records, found_at, path, to, digest, marked);
  }
  if (done || !found_at) return done;
  // The finished file did not get its name: it stays the finished file it is,
  // its move recorded for a start to take up (housekeeping leaves a moving
  // file alone).
  struct stat st {};
  if (marked || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return done;
  Record& r = (*records)[*found_at];
  r.moving_to = first;
  r.size_bytes = static_cast<std::uint64_t>(st.st_size);
  r.file_id = id;
  r.moving_sha256 = known_by_digest(id) ? digest : std::nullopt;
  if (known_by_digest(id) && !digest) r.file_id.reset();
  if (!write_index(*this, *records)) log::notice("a finished file could not be kept for the next start: " + path.string());
  return done;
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

namespace {

// What a finished file whose move waits leaves beside it: its copy at the
// temporary name its record names (in the program's own shape, in the
// folder of its new name) and the empty file that claimed its new name. They
// go with it where they can; a disk that is away keeps them.
void remove_move_leftovers(const Record& record) {
  if (!record.moving_to) return;
  const auto to = canonical_name(*record.moving_to);
  if (!to) return;
  struct stat st {};
  if (record.moving_copy) {
    const auto copy = canonical_name(*record.moving_copy);
    if (copy && same_path(copy->parent_path(), to->parent_path()) && copy_name_shape(copy->filename().native()) &&
        ::lstat(copy->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        !remove_seen(copy->parent_path(), copy->filename(), st)) {
      log::notice("a copy at its temporary name stays: " + copy->string());
    }
  }
  if (record.moving_claim && own_claim(*to, *record.moving_claim) && ::lstat(to->c_str(), &st) == 0) {
    (void)remove_seen(to->parent_path(), to->filename(), st);
  }
}

// Whether a file other than the program's own empty claim has a moving
// record's new name.
bool named_already(const Record& record) {
  struct stat st {};
  if (::lstat(record.moving_to->c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return !(record.moving_claim && own_claim(*record.moving_to, *record.moving_claim));
}

}  // namespace

void remove_record_file(RemovalPass& pass, const Record& record) {
  if (pass.budget == 0) return;
  if (pass.removed.count(record.path) > 0) return;
  // The file of a job that still runs may not be made yet, and a file whose
  // move was stopped may be at its new name: their records stay even when
  // nothing is found at the path. The user's own clean-up takes a finished
  // file whose move waits, where it still lies in the working area, no
  // finish is at work on it, and no file but the empty one that claimed it
  // has its new name (a move stopped once its copy had the name is the
  // next start's to complete).
  const bool busy = pass.outputs && pass.outputs->finishing(record.path);
  const bool waiting = record.moving_to && !(pass.moves_too && !busy && !named_already(record));
  const bool held = waiting || busy || (record.job_id && pass.in_use.settled.count(*record.job_id) == 0);
  struct stat st {};
  if (::lstat(record.path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      if (!held && !record.moving_to) pass.removed.insert(record.path);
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
  if (record.moving_to) remove_move_leftovers(record);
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
  RemovalPass pass{roots.user_root, roots.working_root, in_use, {}, UINT64_MAX, 0, 0, 0, true, this};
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
