// Probing a media file with the shipped prober into Facts.
//
// The prober runs once for the container and streams as JSON and, for
// video files with a picture stream, once more for a listing of the packets
// of the first 60 seconds of the first video stream, from which the keyframe
// spacing, open keyframe groups, the steadiness of the frame pace and the
// highest one-second rate are measured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prepare/media/facts.h"
#include "prepare/files/file_kind.h"

namespace ktl::prepare::facts {

// The limit of each prober run of a probe, in seconds.
inline constexpr std::uint64_t probe_limit_seconds = 60;

// One line of the packet listing.
struct PacketLine {
  std::optional<double> pts;          // seconds
  std::optional<double> dts;          // seconds
  std::optional<std::uint64_t> size;  // bytes
  bool keyframe = false;
  bool operator==(const PacketLine&) const = default;
};

// What the packet listing tells beyond the JSON.
struct PacketAnalysis {
  bool has_frame_times = false;          // some line carried a time
  std::optional<double> keyframeMaxSec;  // two decimals
  std::optional<bool> openGop;
  std::optional<std::uint32_t> kbpsPeak;
  bool variableFps = false;  // the interval test (meaningful with frame times)
};

// The facts of the file, or none when it can't be read as media (kind
// other, a path that is not UTF-8, a failed or unparsable JSON probe, no
// usable stream). A failed packet listing only leaves its results out.
std::optional<Facts> probe(const std::filesystem::path& path, types::FileKind kind);

// The argument lists of the JSON probe and of the packet listing; the path
// is named by input_argument, so a run of them is given the path as its
// input.
std::vector<std::string> probe_args(const std::string& path);
std::vector<std::string> packet_args(const std::string& path);

PacketLine parse_packet_line(std::string_view line);
// Reads the whole listing (lines in decoding order) and measures it.
PacketAnalysis analyse_packets(std::string_view listing);

}  // namespace ktl::prepare::facts
