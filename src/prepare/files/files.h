// The registry of files by token. The page never sees a path: every file it
// may act on (picked or dropped, made by the program, downloaded) is
// registered here under a random token, and the page names it by that token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "prepare/files/digests.h"
#include "prepare/media/facts.h"
#include "prepare/files/file_kind.h"
#include "base/result.h"

namespace ktl::prepare::files {

// Where a file comes from. One canonical path may have one entry per origin.
enum class FileOrigin : std::uint8_t {
  Picked = 0,      // the user's own file, picked or dropped
  Made = 1,        // an output, clip or thumbnail of the program
  Downloaded = 2,  // an original fetched back from the library
};

// Digests together with the size and modification time the file had when
// they were computed; trusted only while both still match.
struct DigestCache {
  upload::Digests digests;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
};

// A file's size and modification time, which tell whether what was learned
// about it (facts, digests, thumbnail) still holds.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // 0 before 1970
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file behind the path now (links followed); none when it
// cannot be examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// The entry's thumbnail: its own token, and this file's size and time when
// it was recorded.
struct ThumbnailRecord {
  std::string token;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
};

struct FileEntry {
  std::string token;           // 32 lower-case hex digits (UUID v4)
  std::filesystem::path path;  // canonical absolute path of a regular file
  std::string name;            // last component, invalid UTF-8 as U+FFFD
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // 0 before 1970
  types::FileKind kind = types::FileKind::other;
  std::string content_type;
  // Probed facts, and the file's stamp taken just before the probe: trusted
  // only while the file still has that stamp (see facts_of).
  std::optional<facts::Facts> facts;
  std::optional<FileStamp> facts_stamp;
  std::optional<DigestCache> digests;
  std::optional<ThumbnailRecord> thumbnail;
  FileOrigin origin = FileOrigin::Picked;
};

// "This file is no longer available. Choose it again."
const std::string& unknown_token_text();

// The page form of an entry: {"token", "name", "size", "kind", "modifiedMs",
// "contentType"} in that order.
json::Value page_form(const FileEntry& entry);

class Files {
 public:
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Registers the file behind the path (links resolved), or refreshes the
  // size and time of the entry that already stands for the same canonical
  // path and origin. Nothing when the path does not lead to a regular file.
  std::optional<json::Value> add(const std::filesystem::path& path, FileOrigin origin);

  // A copy of the entry, or unknown_token_text().
  Result<FileEntry> get(std::string_view token) const;

  // Replaces the entry's facts (also by none) and the stamp they belong to;
  // facts without a stamp are never trusted. An unknown token is ignored.
  void set_facts(std::string_view token, std::optional<facts::Facts> facts,
                 std::optional<FileStamp> stamp = std::nullopt);

  // Records a thumbnail with the file's present size and time; an unknown
  // token or a file that cannot be examined changes nothing.
  void thumbnail(std::string_view token, std::string thumbnail_token);

  // The file's digests, from the cache while the file's size and time are
  // unchanged, else computed afresh (without holding the lock) and cached.
  // A hash counts as work the program's exit waits for, and stops at the
  // next read once the ending has begun (none starts after it).
  // Texts: unknown_token_text(), upload::gone_error(), upload::stopped_error().
  Result<upload::Digests> digests(std::string_view token);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, FileEntry> entries_;
  // Canonical path and origin -> token, so that re-registering is a lookup.
  std::map<std::pair<std::string, FileOrigin>, std::string> by_path_;
};

// The entry's facts: the cached ones while the file still has the stamp
// they were probed at, else a fresh probe of the file (not stored).
std::optional<facts::Facts> facts_of(const FileEntry& entry);

// The most paths expand gives.
inline constexpr std::size_t max_expanded = 500;

// Turns picked or dropped paths into files to register, in order: folders
// are walked (media files only, three levels down, hidden, ".app" and
// ".photoslibrary" names skipped), files named directly are kept whatever
// their kind, anything else is skipped. At most 500 paths.
std::vector<std::filesystem::path> expand(const std::vector<std::filesystem::path>& paths);

// Walks one folder at the given depth (the picked folder is 0), appending
// media files in byte order of their names until the result holds 500.
void walk_folder(const std::filesystem::path& folder, unsigned depth, std::vector<std::filesystem::path>& result);

// The lower-cased extension of the last component, or "" (".mp4", "clip."
// and names without a dot have none).
std::string extension_of(const std::filesystem::path& path);

// The content type of a lower-cased extension ("application/octet-stream"
// for anything not in the table).
std::string content_type_of(std::string_view extension);

}  // namespace ktl::prepare::files
