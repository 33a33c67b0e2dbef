// The page commands that show the user the program's own files and where they
// lie: "files_list", "files_folder", "files_open_folder", "files_reveal",
// "prepare_reveal", "prepare_disk" and "files_usage"; and the split of a
// download's name into a file-name stem and extension.
//
// Opening a folder and showing a file go through the shell's opener (the
// user's file manager), which setup installs; without one both fail with
// their command's text. Every function here may touch the file system: the
// command table runs them off the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "prepare/files/files.h"
#include "prepare/files/outputs.h"

namespace ktl::prepare::commands {

struct DeskShared;

// How the shell shows folders and files to the user. Both are called off the
// main thread and answer whether it worked.
struct Opener {
  // Opens the folder in the user's file manager.
  std::function<bool(const std::filesystem::path& folder)> open_folder;
  // Shows the file selected in the file manager, else opens its folder.
  std::function<bool(const std::filesystem::path& file)> reveal;
};
// Installs the opener (setup; tests install their own). Any thread.
void set_opener(Opener opener);

// The most files "files_list" lists: the newest ones.
inline constexpr std::size_t listed_max = 1'000;

// One listed file.
struct ListedFile {
  std::string token;
  std::string name;
  outputs::Place place = outputs::Place::working;
  outputs::Kind kind = outputs::Kind::prepared;
  bool uploaded = false;
  std::uint64_t size_bytes = 0;  // as the registry read it now
  std::uint64_t created_ms = 0;
  std::optional<std::string> media_id;
};

// The files of "files.json" to show, newest first: records that are not
// helpers (nor becoming one) whose path is a regular file (not a link), at
// most the newest 1,000 (records with equal times keep their order in the
// file), each registered in the file registry (originals, and unfinished
// files becoming one, as downloaded; the rest as made) so that it has a
// token; a record whose file no longer registers is left out. An index that
// can't be read lists nothing.
Result<std::vector<ListedFile>> files_list(DeskShared& shared);
// {"files": [{token, name, place, kind, uploaded, sizeBytes, createdMs,
// mediaId?}...]}
json::Value files_list_reply(const std::vector<ListedFile>& files);
Result<json::Value> invoke_files_list(DeskShared& shared);

// {"path": the user folder, "display": "<parent's name> › <its name>"};
// bytes that are not UTF-8 become U+FFFD.
json::Value files_folder(const outputs::Outputs& outputs);

// "The Kestrelune folder couldn’t be opened."
const std::string& folder_not_opened_text();
// Readies the kept folder (the user folder, or its "Prepared" or
// "Originals") as a finish does, making what is missing only on the disk it
// was last seen on (see outputs::ready_kept_folder), and opens it in the
// file manager; folder_not_opened_text() when either fails (its disk away,
// say).
Result<void> open_folder(outputs::Outputs& outputs, const std::filesystem::path& folder);

// The "group" of "files_open_folder": "prepared" or "originals".
enum class FolderGroup : std::uint8_t { prepared, originals };
Result<FolderGroup> read_folder_group(const json::Value& value);
// Opens the user folder, or its "Prepared" or "Originals" folder. Replies {}.
Result<json::Value> invoke_files_open_folder(DeskShared& shared, std::optional<FolderGroup> group);

// Shows a kept copy of the program's own in the file manager; a copy that is
// gone opens its folder in the user folder instead. Replies {}. Texts: the
// registry's unknown-token text, "Only copies Kestrelune Desktop made can be
// shown in the folder." (the user's own file), "Only copies you keep are in
// the Kestrelune folder." (outside the user folder), "The folder couldn’t be
// opened." and folder_not_opened_text().
Result<json::Value> invoke_files_reveal(DeskShared& shared, std::string_view token);

// Shows a file of the program's own (kept or in the working area) in the
// file manager. Replies {}. Texts: the unknown-token text, "Only prepared
// files can be shown in the file manager.", "The file manager couldn’t show
// the file." (also when the file is gone).
Result<json::Value> prepare_reveal(DeskShared& shared, std::string_view token);

// Free bytes of the volume holding the user folder (or its nearest existing
// folder above); 0 when it cannot be read.
std::uint64_t free_bytes(const outputs::Outputs& outputs);
// {"freeBytes": n}
json::Value prepare_disk(DeskShared& shared);
// {"groups": [{group, bytes, count} for working, prepared, originals],
// "freeBytes": n}. An index that can't be read counts nothing.
Result<json::Value> invoke_files_usage(DeskShared& shared);

// A download's name as a file-name stem and a lower-case extension: the
// part after the last "/" or "\"; an extension only when a last "." has
// something other than white space before it and 1 to 10 ASCII letters and
// digits after it. The stem is made safe (outputs::safe_name, "Original"
// when nothing is left); without an extension the whole part is the stem.
std::pair<std::string, std::string> split_name(std::string_view name);

}  // namespace ktl::prepare::commands
