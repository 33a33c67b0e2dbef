// The converter's argument lists: the sound-only output, the video encode
// (plain or tone-mapped), the picture copy, the looping clip made from a
// still, the JPEG still, and the comment tag written into prepared files.
//
// Lists are built in memory and handed to the converter directly (no shell).
// The output path is always the last argument: the watchdog watches it.
// Fixed values come from the rules document's "output" section; which
// encoders run comes from one table, encoder_profile().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prepare/media/decide.h"
#include "prepare/desk/jobs.h"

namespace ktl::prepare::jobs {

// The encoders of this build. Another encoder (a hardware one) is a change
// of this table only.
struct EncoderProfile {
  // Before the source's "-i" of the encode: hardware decoding (none here).
  std::span<const std::string_view> decode;
  // The H.264 encoder with its speed setting; "-profile:v high" and the
  // rates, keyframes and colour follow it.
  std::span<const std::string_view> video;
  // After the keyframe arguments of the encode and the clip: encoder modes
  // such as a real-time switch (none here).
  std::span<const std::string_view> video_mode;
  // The AAC encoder with its mode; rate, sample rate and channels follow.
  std::span<const std::string_view> audio;
};
const EncoderProfile& encoder_profile();

// The texts of a static slice, as a new owned list.
std::vector<std::string> push_args(std::span<const std::string_view> args);

// A source as an input of the converter: "-i" and the path as the tools
// must be given it (facts::input_argument: a picture by the descriptor the
// run hands over, anything else by its name). Every list here names its
// input so, and its output through facts::path_argument; a run of a list is
// given the source's path as its input.
std::vector<std::string> input_args(std::string_view in);

// "-hide_banner" ... "-progress", "pipe:1": the head of every list here.
std::vector<std::string> head_args();
// The sound encoder with output.audio's rate ("{}k"), sample rate and channels.
std::vector<std::string> audio_args();
// "-metadata", "comment=<tag>".
std::vector<std::string> comment_args(std::string_view tag);
// "-map_metadata -1 -map_chapters -1", the comment when given, "-movflags
// +faststart -f mp4 OUT".
std::vector<std::string> output_tail(std::string_view out, std::optional<std::string_view> tag);

// "Kestrelune prepared v1 app={} quality={}" [" height={}"] " source-sha256={}".
std::string comment_tag(const PreparedInfo& info);
// Only ASCII letters and digits, "+", "-" and "."; at most 32 of them.
std::string tag_chars(std::string_view text);

// A number in its shortest form, without a trailing ".0".
std::string number_text(double value);
// "24000/1001", "30000/1001", "60000/1001", or the whole frame rate (at least 1).
std::string frame_rate_text(double fps);
// Frames between keyframes: round(fps × seconds); 1 below 2.
std::uint32_t keyframe_interval(double fps, double keyframe_seconds);

// The input label of a still: "0:g:0" for a tile grid, else "0:v:0".
std::string_view still_label(bool tile_grid);

// Where a still sits in the looping clip: scaled to fit the clip's size and
// centred on black.
struct ClipGeometry {
  std::uint32_t width = 0;  // scaled width
  std::uint32_t height = 0;
  std::uint32_t x = 0;      // left padding
  std::uint32_t y = 0;
  bool operator==(const ClipGeometry&) const = default;
};
// For a still of w × h (0 counts as 1) in output.imageClip's frame.
ClipGeometry clip_geometry(std::uint32_t w, std::uint32_t h);

// The tone-mapping filters from an HDR transfer ("smpte2084" or
// "arib-std-b67") to BT.709.
std::string tone_map_chain(std::string_view transfer);

// The filter graph of an encode: the picture part, and the sound part when
// the source has sound (a source without sound gets its silence as a second
// input, outside the graph).
std::string encode_graph(const rules::OutputPlan& plan, bool has_audio);

// Sound only, into an M4A ("-f ipod").
std::vector<std::string> audio_only_args(std::string_view in, std::string_view out, std::string_view tag);
// The picture encoded with the plan, the sound converted.
std::vector<std::string> encode_args(std::string_view in, std::string_view out, const rules::OutputPlan& plan,
                                     bool has_audio, std::string_view tag);
// The picture copied unchanged, the sound converted.
std::vector<std::string> copy_args(std::string_view in, std::string_view out, bool has_audio, std::string_view tag);
// The still repeated into output.imageClip's frames, no sound, no tag.
std::vector<std::string> clip_args(std::string_view in, std::string_view out, const ClipGeometry& geometry,
                                   std::string_view label);
// The still as a JPEG of the same size.
std::vector<std::string> jpeg_args(std::string_view in, std::string_view out, std::string_view label);

}  // namespace ktl::prepare::jobs
