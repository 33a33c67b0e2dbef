/*
 * Builds ffmpeg argument lists for JPEG thumbnails and runs them through a Runner. thumbnail_size
 * scales to the rules' long side with even sides. render_thumbnail records a partial file first,
 * then tries grabs at rising -q:v values until the JPEG fits the byte limit. It then moves the
 * partial into place and registers it as made. thumbnail_of reuses a cached thumbnail while both
 * stamps still match. Otherwise it takes the size and stream label from the file's facts, makes a
 * fresh job folder, renders there, and removes the folder when nothing comes of it.
 * prepare_thumbnail wraps this as a command, logging exceptions and answering null for them.
 */
#include "prepare/desk/thumbnails.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "base/ids.h"
#include "base/log.h"
#include "base/numbers.h"
#include "prepare/desk/command_lines.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/job_body.h"
#include "prepare/desk/output_check.h"
#include "prepare/media/rules.h"
#include "prepare/media/tool_run.h"

namespace ktl::prepare::jobs {
namespace fs = std::filesystem;
namespace {

// Tried in this order; a higher -q:v value gives a smaller, coarser JPEG.
constexpr unsigned kQualities[] = {4, 8, 14};
// Seek times in seconds for video mode when the bright-frame grab left no picture: one second in,
// then the start.
constexpr double kSeeks[] = {1.0, 0.0};

std::uint32_t even_side(double side) {
  std::uint32_t half = round_u32(side / 2);
  // Doubling a half above 2147483647 would overflow 32 bits, so the result is held at the largest
  // even value instead.
  std::uint32_t whole = half > 2147483647u ? 4294967294u : 2 * half;
  // A result of 0 or 2 becomes 2, so each side is at least 2. Example: 101.3 gives a half of
  // 50.65, which rounds to 51, so 102.
  return whole < 3 ? 2 : whole;
}

std::string tone_part(const RenderOptions& options) {
  // Tone mapping is joined onto the chain by a comma only when a transfer is given.
  return options.transfer ? "," + tone_map_chain(*options.transfer) : std::string();
}

// The partial's size: none when it is missing.
std::optional<std::uint64_t> size_of(const fs::path& path) {
  struct stat st {};
  // Any stat failure, not only a missing file, gives no size.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool has_picture(const fs::path& path) { return size_of(path).value_or(0) > 0; }

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t w, std::uint32_t h) {
  // Zero sides count as 1, so the scale below never divides by zero.
  double width = w == 0 ? 1.0 : w;
  double height = h == 0 ? 1.0 : h;
  // The factor is capped at 1, so pictures are never enlarged. Example: long side 320 for
  // 1920×1080 gives 1/6, so 320×180.
  double s = std::min(rules::load().output.thumbnail.long_side / std::max(width, height), 1.0);
  return ThumbnailSize{even_side(width * s), even_side(height * s)};
}

std::vector<std::string> frame_grab_args(const std::string& input, const std::string& partial, ThumbnailSize size,
                                         std::string_view label, const RenderOptions& options, unsigned quality) {
  std::string scale = "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height) + ":flags=lanczos";
  std::string graph;
  if (options.mode == RenderOptions::Mode::picture) {
    graph = "[" + std::string(label) + "]" + scale + "[v]";
  } else {
    // Samples 4 frames a second, scales, optionally tone-maps, converts to yuv420p and measures
    // mean luma. It keeps only frames with YAVG above 18, and -frames:v 1 writes the first one
    // kept.
    graph = "[" + std::string(label) + "]fps=4," + scale + tone_part(options) +
            ",format=yuv420p,signalstats,metadata=select:key=lavfi.signalstats.YAVG:value=18:function=greater[v]";
  }
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
  // Placed before the input arguments, -t 2.1 limits reading to the opening seconds, so a dark
  // video gives no frame.
  if (options.mode == RenderOptions::Mode::video) args.insert(args.end(), {"-t", "2.1"});
  std::vector<std::string> in = input_args(input);
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-frames:v", "1", "-q:v",
                           std::to_string(quality), "-f", "image2", "-update", "1", "-c:v", "mjpeg",
                           facts::path_argument(partial)});
  return args;
}

std::vector<std::string> seek_grab_args(const std::string& input, const std::string& partial, ThumbnailSize size,
                                        const RenderOptions& options, double seconds) {
  char seek[32];
  // Three decimals, e.g. 1.0 becomes "1.000"; put before the input arguments, it seeks the input.
  std::snprintf(seek, sizeof seek, "%.3f", seconds);
  std::string filter = "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height) + ":flags=lanczos" +
                       tone_part(options) + ",format=yuv420p";
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", seek};
  std::vector<std::string> in = input_args(input);
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-vf", filter, "-frames:v", "1", "-q:v", "4", "-f", "image2", "-update", "1", "-c:v",
                           "mjpeg", facts::path_argument(partial)});
  return args;
}

Result<std::optional<files::FileEntry>> render_thumbnail(const Runner& runner, files::Files& files,
                                                         outputs::Outputs& outputs, const outputs::Maker& maker,
                                                         const fs::path& input, const fs::path& thumbnail,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::string_view label, const RenderOptions& options) {
  auto partial = partial_name(thumbnail);
  if (!partial) return partial.failure();
  auto input_text = name_unusable_text(input);
  if (!input_text) return input_text.failure();
  ::unlink(partial->c_str());
  // The partial is recorded before anything is written. If that record fails, no grab is made and
  // the answer is none, not a failure.
  if (auto recorded = outputs::record_made(outputs, maker, *partial); !recorded) {
    log::notice("a thumbnail was not made: " + recorded.error());
    return std::optional<files::FileEntry>();
  }
  const std::string partial_text = partial->string();
  const ThumbnailSize size = thumbnail_size(width, height);
  const std::uint64_t limit = rules::load().output.thumbnail.maximum_bytes;

  for (unsigned quality : kQualities) {
    // The runner's answer is ignored; the partial's size decides.
    runner(frame_grab_args(*input_text, partial_text, size, label, options, quality), *input_text);
    if (options.mode == RenderOptions::Mode::video) {
      for (double seconds : kSeeks) {
        // Each seek grab runs only while the partial is still missing or empty.
        if (has_picture(*partial)) break;
        runner(seek_grab_args(*input_text, partial_text, size, options, seconds), *input_text);
      }
    }
    std::optional<std::uint64_t> made = size_of(*partial);
    // No frame at one quality means none at a higher q either, so the loop ends.
    if (!made || *made == 0) break;  // no frame came out
    // If even q 14 is too large, the loop ends and the record is forgotten below.
    if (*made > limit) continue;     // try again at a lower quality
    // A failure here forgets the partial's record and returns the failure text.
    if (auto moved = partial_path(thumbnail); !moved) {
      outputs::forget_made(outputs, *partial);
      return moved.failure();
    }
    if (auto followed = outputs::follow_move(outputs, *partial, thumbnail); !followed) {
      // A record that did not follow the move is only logged; the thumbnail is still used.
      log::notice("a thumbnail's record was not moved: " + followed.error());
    }
    auto added = files.add(thumbnail, files::FileOrigin::Made);
    // A registry refusal gives none, not a failure.
    if (!added) return std::optional<files::FileEntry>();
    auto entry = files.get((*added)["token"].get<std::string>());
    if (!entry) return std::optional<files::FileEntry>();
    return std::optional<files::FileEntry>(std::move(*entry));
  }
  outputs::forget_made(outputs, *partial);
  return std::optional<files::FileEntry>();
}

Result<std::optional<std::string>> thumbnail_of(outputs::Outputs& outputs, files::Files& files,
                                                std::string_view token) {
  using Answer = std::optional<std::string>;
  // 1. The cached thumbnail, while the file and the thumbnail are unchanged.
  if (auto entry = files.get(token); entry && entry->thumbnail) {
    const files::ThumbnailRecord& cached = *entry->thumbnail;
    auto now = files::stamp_of(entry->path);
    // The cache holds only while the file's size and time both match those recorded with the
    // thumbnail; a re-saved file gets a new one.
    if (now && now->size == cached.size && now->modified_ms == cached.modified_ms) {
      // The cached thumbnail's own file must still give a stamp; if it does not, a new one is
      // made.
      if (auto thumb = files.get(cached.token); thumb && files::stamp_of(thumb->path)) return Answer(cached.token);
    }
  }
  // 2-3. The file's facts.
  auto entry = files.get(token);
  // An unknown token is a failure, unlike a file with no facts, which gives none.
  if (!entry) return entry.failure();
  std::optional<facts::Facts> facts = files::facts_of(*entry);
  if (!facts) return Answer();
  auto input = name_unusable_text(entry->path);
  if (!input) return input.failure();
  // 5. What to draw.
  RenderOptions options;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The first video stream by default; stills replace it with the label for their tile grid.
  std::string_view label = "0:v:0";
  if (facts->image) {
    width = facts->image->width;
    height = facts->image->height;
    label = still_label(facts->image->tileGrid);
  } else if (facts->video) {
    options.mode = RenderOptions::Mode::video;
    width = facts->video->width;
    height = facts->video->height;
    // Only HDR videos pass their transfer, so only they are tone-mapped.
    if (facts->video->hdr) options.transfer = facts->video->transfer;
  } else {
    // A sound-only file has no picture to draw.
    return Answer();
  }
  // 6. A folder of its own.
  std::string id = ids::new_id();
  // A fresh id gives the thumbnail a folder no other job shares.
  auto folder = outputs::job_path(outputs, id);
  if (!folder) return folder.failure();
  fs::path path = *folder / (output_stem(entry->path) + " thumbnail.jpg");
  // 7. The picture.
  auto made = render_thumbnail(run_quick, files, outputs, outputs::Maker{}, entry->path, path, width, height,
                               label, options);
  if (!made || !*made) {
    // Nothing came of it: the folder goes (its records went with the files).
    std::error_code ec;
    // When the render answered none, the whole folder goes. After a failure it is removed only if
    // empty.
    if (made) {
      fs::remove_all(*folder, ec);
      return Answer();
    }
    fs::remove(*folder, ec);  // only when empty
    return made.failure();
  }
  // 8. Remembered for the file.
  files.thumbnail(token, (*made)->token);
  // The new token is answered after it is stored as the file's cached thumbnail.
  return Answer((*made)->token);
}

}  // namespace ktl::prepare::jobs

namespace ktl::prepare::commands {

Result<json::Value> prepare_thumbnail(DeskShared& shared, std::string_view token) {
  // Starts as none, so a caught exception leaves a null answer rather than a failure.
  Result<std::optional<std::string>> thumbnail = std::optional<std::string>();
  try {
    thumbnail = jobs::thumbnail_of(shared.outputs, shared.files, token);
  } catch (const std::exception& e) {
    // No thumbnail is a normal answer; what went wrong goes to the log.
    log::notice(std::string("a thumbnail was not made: ") + e.what());
  }
  // A failure text from thumbnail_of passes out as the command's failure.
  if (!thumbnail) return thumbnail.failure();
  json::Value reply = json::Value::object();
  // None becomes a JSON null under the same key.
  reply["thumbnailToken"] = *thumbnail ? json::Value(**thumbnail) : json::Value(nullptr);
  return reply;
}

}  // namespace ktl::prepare::commands
