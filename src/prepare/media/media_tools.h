// The two media tools shipped beside the executable, and their check.
//
// Every run of ffmpeg or ffprobe asks media_tool_path for the tool's path.
// The first request for a tool in the process finds it next to the running
// executable and checks its SHA-256 against the digests compiled into this
// build; the outcome (path or failure text) is kept for the life of the
// process and never retried, except a check that the program's ending
// stopped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::prepare::jobs {

enum class MediaTool : std::uint8_t {
  ffmpeg = 0,   // the converter
  ffprobe = 1,  // the prober
};

// "ffmpeg" or "ffprobe".
std::string_view tool_file_name(MediaTool tool);

// The accepted SHA-256 digests of the tool as comma-separated lower-case hex
// (generated at build time from the shipped copies).
std::string_view accepted_digests(MediaTool tool);

inline constexpr std::string_view tools_missing_text =
    "The app’s media tools are missing. Reinstall Kestrelune.";
inline constexpr std::string_view tools_changed_text =
    "The app’s media tools were changed after it was built. Reinstall Kestrelune.";

// Once the program's ending has begun, a check is stopped (or never starts):
// that says nothing of the tool, and is not kept.
inline constexpr std::string_view tools_check_stopped_text =
    "The media tools were not checked because Kestrelune is quitting.";

// The checked path of the tool, or its failure text. Any thread; requests
// that arrive while the first check runs wait for it and share its outcome.
Result<std::string> media_tool_path(MediaTool tool);

// One check of the tool file `folder`/<name> against `accepted` (digests as
// above), uncached. Symbolic links are followed.
Result<std::string> check_media_tool(const std::filesystem::path& folder, MediaTool tool,
                                     std::string_view accepted);

// The once-per-tool cells behind media_tool_path, for a given tool folder
// (none: there is no candidate) and digest source. The process-wide lookup
// uses the executable's folder and the compiled-in digests.
class MediaToolLookup {
 public:
  using Digests = std::string_view (*)(MediaTool);
  MediaToolLookup(std::optional<std::filesystem::path> folder, Digests digests);
  Result<std::string> path(MediaTool tool);

 private:
  struct Cell {
    std::mutex lock;
    std::optional<Result<std::string>> outcome;
  };
  std::optional<std::filesystem::path> folder_;
  Digests digests_;
  std::array<Cell, 2> cells_;
};

}  // namespace ktl::prepare::jobs
