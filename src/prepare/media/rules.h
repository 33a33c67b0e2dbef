// The built-in rules document "prepare-rules.v2.json" and the lookups over it.
//
// Every judgement about a media file (what a platform accepts and
// recommends, what the program's own output looks like, how long preparing
// takes, which extensions are video, image or sound) comes from this one
// compiled-in document, parsed once into a read-only record.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prepare/media/types.h"
#include "base/result.h"

namespace ktl::prepare::rules {

using types::FileKind;
using types::Platform;

struct OutputVideo {
  double keyframe_seconds = 0;    // the output's keyframe interval
  double hard_rate_headroom = 0;  // share of a hard maximum rate a constant-rate output aims at
};

struct OutputAudio {
  std::string codec;    // "aac"
  std::string profile;  // "LC"
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t kbps = 0;
};

// The looping clip made from a still picture.
struct ImageClip {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t frames = 0;
  std::uint32_t video_kbps = 0;
};

struct ImageRules {
  std::vector<std::string> kept_formats;  // lower-case extensions used unchanged
  std::uint64_t maximum_bytes = 0;        // larger pictures become JPEGs
  std::uint32_t jpeg_quality = 0;         // the converter's scale, lower is better
};

struct Thumbnail {
  std::uint32_t long_side = 0;
  std::uint64_t maximum_bytes = 0;
};

struct OutputRules {
  OutputVideo video;
  OutputAudio audio;
  ImageClip image_clip;
  ImageRules image;
  Thumbnail thumbnail;
};

// What every platform gets through the live pipeline.
struct Pipeline {
  std::vector<std::string> video_codecs;
  std::vector<std::string> audio_codecs;
  std::uint32_t bit_depth = 0;
  std::string chroma;
};

// What a file as it is must also meet to stream as it is.
struct ReadyRules {
  std::vector<std::string> containers;
  std::vector<std::string> audio_codecs;
  std::vector<std::string> audio_profiles;
  std::vector<std::uint32_t> audio_sample_rates;
  std::vector<std::uint32_t> audio_channels;
  double keyframe_slack_seconds = 0;
};

// Display names by the prober's codec name.
struct Names {
  std::map<std::string, std::string> video_codecs;
  std::map<std::string, std::string> audio_codecs;
};

// What a platform's own terms refuse. Absent means no such rule.
struct HardRules {
  std::optional<double> keyframe_max_seconds;
  bool closed_gop = false;
  bool progressive = false;
  bool standard_colour = false;
  std::optional<std::uint32_t> max_video_kbps;
  std::optional<std::vector<std::string>> audio_codecs;  // replaces the pipeline's list
  std::optional<std::uint32_t> audio_max_sample_rate;
  std::optional<std::vector<std::uint32_t>> audio_channels;
  std::optional<std::uint32_t> audio_max_kbps;
};

// One row of recommended video rates: [up to 30 fps, above 30 fps] in kbps.
using RateRow = std::array<std::uint32_t, 2>;

struct PlatformRules {
  std::string name;                        // display name in finding texts
  std::uint32_t max_height = 0;            // largest short side
  std::uint32_t max_fps = 0;
  std::map<std::string, RateRow> bitrates; // by short side in decimal digits
  HardRules hard;
};

struct UploadFitRules {
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t video_kbps = 0;
};

struct Speeds {
  double encode_pixels_per_second = 0;
  double tone_map_pixels_per_second = 0;
  double copy_bytes_per_second = 0;
  double fixed_seconds = 0;
};

struct Extensions {
  std::vector<std::string> video;
  std::vector<std::string> image;
  std::vector<std::string> audio;
};

struct Rules {
  OutputRules output;
  Pipeline pipeline;
  ReadyRules ready;
  std::vector<double> standard_fps;
  Names names;
  std::map<std::string, PlatformRules> platforms;
  double bitrate_too_high_factor = 0;
  UploadFitRules upload_fit;
  Speeds speeds;
  Extensions extensions;
};

// The built-in document's text.
extern const std::string_view kDocumentText;

// Reads a rules document. The failure names what is wrong (a missing or
// repeated key names that key, with the object it belongs to).
Result<Rules> parse_rules(std::string_view text);

// The built-in document, parsed on first use and kept for the process. A
// built-in document that does not read stops the program.
const Rules& load();

// File kind of an extension (without its dot, any letter case).
FileKind kind_of(std::string_view extension);

// The rules of one platform; a platform missing from the document gets
// "custom". A document without "custom" stops the program.
const PlatformRules& platform_rules(const Rules& rules, Platform platform);

// The platforms a Target's list is judged against: the list without
// repeats, or, when empty, every platform but custom that the document has.
std::vector<Platform> target_platforms(const Rules& rules, const std::vector<Platform>& list);
std::vector<Platform> target_platforms(const std::vector<Platform>& list);

// "Full HD" for 1080, "4K" for 2160, else "{}p".
std::string rung_label(std::uint32_t short_side);
// "8 Mbps", "7.5 Mbps".
std::string rate_text(std::uint32_t kbps);
// "30", "29.97".
std::string fps_text(double fps);
// Decimal units: "1.5 GB", "47 MB", "1 KB".
std::string size_text(std::uint64_t bytes);

// The platform's rate row under exactly that short side, or none.
std::optional<RateRow> bitrates_row(std::uint32_t short_side, Platform platform);
// Recommended video rate for a short side and frame rate (6000 when the
// platform has no usable row).
std::uint32_t recommended_kbps(const PlatformRules& platform, std::uint32_t short_side, double fps);

}  // namespace ktl::prepare::rules
