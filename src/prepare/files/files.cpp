/*
 * Keeps the registry of files the page names by token, along with the path helpers that decide
 * which files get registered. `Files` holds entries keyed by token and a second map from canonical
 * path and origin to token, both guarded by one mutex. `add` fills both maps, and the other
 * methods look entries up by token. `add` and `digests` do their file-system work outside the
 * lock. Cached facts, digests and thumbnails carry the size and time they were taken at, so a
 * later stat can tell whether they still hold.
 */
#include "prepare/files/files.h"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/ids.h"
#include "prepare/media/probe.h"
#include "prepare/media/rules.h"
#include "prepare/media/types.h"

namespace ktl::prepare::files {
namespace fs = std::filesystem;
namespace {

// Invalid UTF-8 sequences come back replaced by U+FFFD, so names with stray bytes still yield
// valid text.
std::string lossy(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Milliseconds since 1970 from the nanosecond mtime: tv_sec 2 with tv_nsec 500000000 gives 2500.
// Any time before 1970 reads as 0.
std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

const std::string& unknown_token_text() {
  static const std::string text = "This file is no longer available. Choose it again.";
  return text;
}

json::Value page_form(const FileEntry& e) {
  json::Value o = json::Value::object();
  o["token"] = e.token;
  o["name"] = e.name;
  o["size"] = e.size;
  o["kind"] = types::kind_text(e.kind);
  o["modifiedMs"] = e.modified_ms;
  o["contentType"] = e.content_type;
  return o;
}

std::optional<json::Value> Files::add(const fs::path& path, FileOrigin origin) {
  std::error_code ec;
  // Links are resolved so that two paths to one file share a single entry per origin.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  // The stat runs before the lock is taken. Anything but a regular file is refused.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t mtime = modified_ms(st);

  std::lock_guard lock(mutex_);
  auto key = std::make_pair(real.native(), origin);
  // A re-added file keeps its token, kind and cached facts. Only its size and time are refreshed.
  if (auto found = by_path_.find(key); found != by_path_.end()) {
    FileEntry& e = entries_.at(found->second);
    e.size = size;
    e.modified_ms = mtime;
    return page_form(e);
  }
  FileEntry e;
  e.token = ids::new_id();
  e.path = real;
  e.name = lossy(real.filename().native());
  e.size = size;
  e.modified_ms = mtime;
  std::string extension = extension_of(real);
  e.kind = rules::kind_of(extension);
  e.content_type = content_type_of(extension);
  e.origin = origin;
  // The page form is built, and the token copied, before `e` is moved into the map, because
  // `by_path_` and the map key each need their own string.
  json::Value form = page_form(e);
  by_path_.emplace(std::move(key), e.token);
  std::string token = e.token;
  entries_.emplace(std::move(token), std::move(e));
  return form;
}

Result<FileEntry> Files::get(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return fail(unknown_token_text());
  return it->second;
}

void Files::set_facts(std::string_view token, std::optional<facts::Facts> facts, std::optional<FileStamp> stamp) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return;
  it->second.facts = std::move(facts);
  // A stamp is kept only beside facts, so clearing the facts also clears the stamp.
  it->second.facts_stamp = it->second.facts ? stamp : std::nullopt;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
}

std::optional<facts::Facts> facts_of(const FileEntry& entry) {
  // A fresh probe result is returned here but not stored. Caching it is left to `set_facts`.
  if (entry.facts && entry.facts_stamp && stamp_of(entry.path) == entry.facts_stamp) return entry.facts;
  return facts::probe(entry.path, entry.kind);
}

void Files::thumbnail(std::string_view token, std::string thumbnail_token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return;
  struct stat st {};
  // The stamp is taken while the lock is held. If the file cannot be examined, the old record
  // stays.
  if (::stat(it->second.path.c_str(), &st) != 0) return;
  it->second.thumbnail =
      ThumbnailRecord{std::move(thumbnail_token), static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
}

Result<upload::Digests> Files::digests(std::string_view token) {
  // `get` returns a copy, so the stat and the hash below run without the lock.
  auto entry = get(token);
  if (!entry) return entry.failure();
  struct stat st {};
  if (::stat(entry->path.c_str(), &st) != 0) return fail(upload::gone_error());
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t mtime = modified_ms(st);
  if (entry->digests && entry->digests->size == size && entry->digests->modified_ms == mtime) {
    return entry->digests->digests;
  }
  // The lock is not held while the file is hashed.
  auto computed = upload::digests_until_ending(entry->path);
  if (!computed) return computed;
  std::lock_guard lock(mutex_);
  // The token is looked up again after relocking. If it is gone, the digests are still returned
  // but not cached.
  auto it = entries_.find(std::string(token));
  if (it != entries_.end()) it->second.digests = DigestCache{*computed, size, mtime};
  return computed;
}

std::vector<fs::path> expand(const std::vector<fs::path>& paths) {
  std::vector<fs::path> result;
  for (const auto& p : paths) {
    struct stat st {};
    // `stat` follows links, so a link to a folder is walked and a link to a file is kept. A path
    // that cannot be examined is skipped.
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        walk_folder(p, 0, result);
      } else if (S_ISREG(st.st_mode)) {
        result.push_back(p);
      }
    }
    // Once the limit is reached, the remaining named paths are not looked at.
    if (result.size() >= max_expanded) {
      result.resize(max_expanded);
      break;
    }
  }
  return result;
}

void walk_folder(const fs::path& folder, unsigned depth, std::vector<fs::path>& result) {
  // Depth runs from 0, the picked folder, to 3, so files up to three levels below it are found.
  if (depth > 3 || result.size() >= max_expanded) return;
  std::vector<fs::path> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    // A read error part way through ends the listing with whatever was read so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  }
  // Sorting by raw name bytes makes the order, and so which files fall under the limit, repeatable
  // for the same folder contents.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& entry : entries) {
    std::string name = lossy(entry.filename().native());
    // These checks use the lossy name. Hidden entries and `.app` or `.photoslibrary` names are
    // skipped, whether they are folders or files.
    if (name.starts_with('.') || ends_with(name, ".app") || ends_with(name, ".photoslibrary")) continue;
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_folder(entry, depth + 1, result);
    } else if (S_ISREG(st.st_mode) && rules::kind_of(extension_of(entry)) != types::FileKind::other) {
      result.push_back(entry);
    }
    if (result.size() >= max_expanded) return;
  }
}

std::string extension_of(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  // A leading dot is not an extension, so ".mp4" has none. "clip." gives an empty one after the
  // dot.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = lossy(name.substr(dot + 1));
  // ASCII-only lowering: "MP4" becomes "mp4", and non-ASCII bytes stay unchanged.
  for (char& c : ext) c = g_ascii_tolower(c);
  return ext;
}

std::string content_type_of(std::string_view extension) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"}, {"m4a", "audio/mp4"},   {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
      {"aac", "audio/aac"},   {"flac", "audio/flac"}, {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"png", "image/png"},   {"gif", "image/gif"},   {"bmp", "image/bmp"},       {"webp", "image/webp"},
      {"heic", "image/heic"}, {"heif", "image/heif"}, {"tif", "image/tiff"},      {"tiff", "image/tiff"},
  };
  // The extension is lowered again so callers may pass mixed case. The table is scanned in order,
  // and the first exact match wins.
  std::string lower(extension);
  for (char& c : lower) c = g_ascii_tolower(c);
  for (const auto& [ext, type] : table) {
    if (lower == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace ktl::prepare::files
