// What the prober found in a media file, and how it is read and written.
//
// Facts are built from the prober's JSON (and, for video, from a listing of
// the packets of the first minute of the first video stream). The page sees
// them as JSON with the keys in the order of the fields below; absent
// optional fields and an extraTracks of 0 are left out, never written as
// null. Fields marked "program only" are never sent to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "prepare/files/file_kind.h"

namespace ktl::prepare::facts {

// The main picture stream.
struct VideoFacts {
  std::string codec;                    // codec name, or "unknown"
  std::optional<std::string> profile;   // profile name
  std::uint32_t width = 0;              // displayed width (after rotation)
  std::uint32_t height = 0;             // displayed height (after rotation)
  double fps = 0;                       // frame rate, three decimals
  bool variableFps = false;             // frames do not come at a steady pace
  std::uint32_t bitDepth = 8;           // bits per sample
  std::string chroma;                   // "4:2:0", "4:2:2", "4:4:4" or "4:1:1"
  bool hdr = false;                     // PQ, HLG or Dolby Vision
  std::optional<double> keyframeMaxSec; // largest keyframe gap, two decimals
  std::optional<bool> openGop;          // keyframe groups are open
  std::optional<std::uint32_t> kbps;    // average rate
  std::optional<std::uint32_t> kbpsPeak;  // highest one-second rate
  std::optional<std::int32_t> rotation;   // display rotation, only when not 0
  // Program only: "smpte2084" or "arib-std-b67", present exactly when hdr.
  std::optional<std::string> transfer;
  // Program only: the field order is interlaced.
  bool interlaced = false;

  bool operator==(const VideoFacts&) const = default;
};

// The main sound stream.
struct AudioFacts {
  std::string codec;                  // codec name, or "unknown"
  std::uint32_t sampleRate = 0;       // 0 when not known
  std::uint32_t channels = 0;         // 0 when not known
  std::optional<std::uint32_t> kbps;  // the stream's own rate
  // Program only: profile name.
  std::optional<std::string> profile;

  bool operator==(const AudioFacts&) const = default;
};

// A still picture.
struct ImageFacts {
  std::uint32_t width = 0;   // displayed width (after rotation)
  std::uint32_t height = 0;  // displayed height (after rotation)
  std::string format;        // "heic", "jpeg", "png", ...
  // Program only: stored as a grid of tiles; the worker reads the group
  // instead of the first picture stream.
  bool tileGrid = false;

  bool operator==(const ImageFacts&) const = default;
};

struct Facts {
  std::string container;  // "mov,mp4", "matroska", ... or empty
  std::optional<std::uint64_t> durationMs;
  std::optional<VideoFacts> video;
  std::optional<AudioFacts> audio;
  std::optional<ImageFacts> image;
  std::uint32_t extraTracks = 0;  // streams beyond the main picture and sound

  bool operator==(const Facts&) const = default;
};

// The page form: keys in field order, absent fields and program-only fields
// left out, extraTracks only when not 0.
json::Value to_json(const Facts& facts);
json::Value to_json(const VideoFacts& video);
json::Value to_json(const AudioFacts& audio);
json::Value to_json(const ImageFacts& image);

// Builds the facts from the prober's parsed JSON and the optional packet
// listing text. No facts when the JSON holds no usable stream.
std::optional<Facts> parse(types::FileKind kind, const json::Value& probed,
                           std::optional<std::string_view> listing);

// A text "a/b" read as a divided by b; none unless both read and are above 0.
std::optional<double> parse_ratio(const json::Value& value);

}  // namespace ktl::prepare::facts
