/*
 * Finds the shipped ffmpeg and ffprobe next to the running executable and accepts each one only if
 * its SHA-256 is in the build's list. media_tool_path holds one process-wide MediaToolLookup. Each
 * tool has its own cell, guarded by its own mutex, which keeps the first verdict so that later
 * callers get the same path or failure text. A check stopped by the program's ending is returned
 * without being kept, so the next request checks again.
 */
#include "prepare/media/media_tools.h"

#include <system_error>

#include "base/log.h"
#include "prepare/files/digests.h"

namespace ktl::prepare::jobs {
namespace {

// Walks the comma-separated list one piece at a time. Only a 64-character piece equal to the
// digest matches, so an empty list or an empty digest never matches.
bool digest_accepted(std::string_view digest, std::string_view accepted) {
  while (true) {
    std::size_t comma = accepted.find(',');
    std::string_view piece = accepted.substr(0, comma);
    if (piece.size() == 64 && piece == digest) return true;
    if (comma == std::string_view::npos) return false;
    accepted.remove_prefix(comma + 1);
  }
}

// Reads the /proc/self/exe link. Any error, or a path without a parent, gives none, and the lookup
// then reports the tools as missing.
std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::string_view tool_file_name(MediaTool tool) {
  return tool == MediaTool::ffmpeg ? "ffmpeg" : "ffprobe";
}

Result<std::string> check_media_tool(const std::filesystem::path& folder, MediaTool tool,
                                     std::string_view accepted) {
  std::filesystem::path candidate = folder / tool_file_name(tool);
  std::error_code error;
  if (!std::filesystem::is_regular_file(candidate, error)) return fail(std::string(tools_missing_text));
  auto digests = upload::digests_until_ending(candidate);
  if (!digests) {
    // A hash the program's ending stopped says nothing of the tool.
    if (digests.error() == upload::stopped_error()) return fail(std::string(tools_check_stopped_text));
    return fail(std::string(tools_missing_text));
  }
  if (!digest_accepted(digests->sha256, accepted)) return fail(std::string(tools_changed_text));
  return candidate.string();
}

MediaToolLookup::MediaToolLookup(std::optional<std::filesystem::path> folder, Digests digests)
    : folder_(std::move(folder)), digests_(digests) {}

Result<std::string> MediaToolLookup::path(MediaTool tool) {
  // The enum values 0 and 1 index the two cells. The lock is held through the whole check, so a
  // concurrent request for the same tool waits and then reads the kept outcome.
  Cell& cell = cells_[static_cast<std::size_t>(tool)];
  std::lock_guard lock(cell.lock);
  if (cell.outcome) return *cell.outcome;
  Result<std::string> outcome =
      folder_ ? check_media_tool(*folder_, tool, digests_(tool)) : fail(std::string(tools_missing_text));
  // A check the ending stopped is no verdict: it is neither kept nor told.
  if (!outcome.ok() && outcome.error() == tools_check_stopped_text) return outcome;
  if (!outcome.ok()) log::notice(std::string(tool_file_name(tool)) + " failed its check: " + outcome.error());
  cell.outcome = outcome;
  return outcome;
}

Result<std::string> media_tool_path(MediaTool tool) {
  static MediaToolLookup lookup(executable_folder(), &accepted_digests);
  return lookup.path(tool);
}

}  // namespace ktl::prepare::jobs
