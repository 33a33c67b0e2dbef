// Thumbnails: a small JPEG of a picture, or of an early bright frame of a
// video, no larger than the rules document's output.thumbnail limits.
//
// The worker makes one for every prepared video and still, in the job's
// working folder, through the job's converter runs. thumbnail_of makes one
// for any registered file on request ("prepare_thumbnail", the checks), in a
// folder of its own, and reuses it while the file keeps its size and time.
// Each thumbnail is recorded in "files.json" before it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "prepare/files/files.h"
#include "prepare/files/helper_records.h"
#include "prepare/files/outputs.h"

namespace ktl::prepare::commands {
struct DeskShared;
}

namespace ktl::prepare::jobs {

// How the frame is picked: a still picture, or a video's first frame whose
// mean luma is above 18 within its first 2.1 s (a dark opening is skipped),
// optionally tone-mapped from an HDR transfer.
struct RenderOptions {
  enum class Mode : std::uint8_t { picture, video };
  Mode mode = Mode::picture;
  std::optional<std::string> transfer;  // "smpte2084" or "arib-std-b67"
};

// Runs one converter argument list reading the input at the path given
// with it (facts::input_argument names it in the list); true when it
// succeeded. Its answer is not used by the renderer: the file it leaves
// decides.
using Runner = std::function<bool(const std::vector<std::string>& args, const std::string& input)>;

// The thumbnail's size for a picture of w × h (0 counts as 1): never
// enlarged, the long side at most output.thumbnail.longSide, both even
// (2 at least).
struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};
ThumbnailSize thumbnail_size(std::uint32_t w, std::uint32_t h);

// The frame grab at a JPEG quality ("-q:v", lower is better), and the grab
// at a seek time in seconds (quality 4) used when no frame was bright. The
// input is named as the converter lists name theirs (input_args); the JPEG
// goes to the image-sequence writer as one file ("-update 1"), which keeps
// its name literal.
std::vector<std::string> frame_grab_args(const std::string& input, const std::string& partial, ThumbnailSize size,
                                         std::string_view label, const RenderOptions& options, unsigned quality);
std::vector<std::string> seek_grab_args(const std::string& input, const std::string& partial, ThumbnailSize size,
                                        const RenderOptions& options, double seconds);

// Makes `thumbnail` from the input: up to three grabs (qualities 4, 8, 14)
// until the JPEG fits output.thumbnail.maximumBytes; the file is written as
// "<thumbnail>.partial" (recorded for `maker` first) and moved into place,
// then registered as made. None when no frame came out or every grab was too
// large (nothing is left behind then). Texts: "This file’s name can’t be
// used." and the texts of partial_path.
Result<std::optional<files::FileEntry>> render_thumbnail(const Runner& runner, files::Files& files,
                                                         outputs::Outputs& outputs, const outputs::Maker& maker,
                                                         const std::filesystem::path& input,
                                                         const std::filesystem::path& thumbnail, std::uint32_t width,
                                                         std::uint32_t height, std::string_view label,
                                                         const RenderOptions& options);

// The thumbnail of a registered file: the cached one while the file and the
// thumbnail are unchanged, else a new one in a fresh folder of the working
// area. None for a file without facts, a sound-only file, or when no frame
// came out. Texts: the registry's unknown-token text, "This file’s name
// can’t be used.", the working folder's text and those of render_thumbnail.
Result<std::optional<std::string>> thumbnail_of(outputs::Outputs& outputs, files::Files& files,
                                                std::string_view token);

}  // namespace ktl::prepare::jobs

namespace ktl::prepare::commands {

// "prepare_thumbnail" {token}: {"thumbnailToken": token} or
// {"thumbnailToken": null}, or the failure text of thumbnail_of (an
// unexpected error gives null; its words go to the log). Run off the main
// thread.
Result<json::Value> prepare_thumbnail(DeskShared& shared, std::string_view token);

}  // namespace ktl::prepare::commands
