// What the page says about where a file is going (the Target and the types
// inside it) and the kinds of files the program knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "prepare/files/file_kind.h"
#include "base/result.h"

namespace ktl::prepare::types {

// The page's word for a file kind: "video", "image", "audio" or "other".
std::string_view kind_text(FileKind kind);

// A streaming platform, named by its key in the rules document. The value 8
// stands for an unknown key, and in a Target's platform field for "all".
struct Platform {
  enum Id : std::uint8_t {
    youtube = 0,
    twitch = 1,
    facebook = 2,
    instagram = 3,
    kick = 4,
    rumble = 5,
    mixcloud = 6,
    custom = 7,
    all = 8,
  };
  static constexpr Id unknown = all;

  constexpr Platform(Id value = youtube) : id(value) {}  // NOLINT: a Platform is its id

  // Exact match of one of the eight keys; anything else gives 8.
  static Platform from_key(std::string_view key);
  // The key ("youtube" ... "custom"), or "all" for 8.
  std::string_view key() const;

  friend constexpr bool operator==(Platform a, Platform b) { return a.id == b.id; }

  Id id;
};

// The eight platform keys in the order of their values.
inline constexpr std::string_view kPlatformKeys[] = {"youtube",   "twitch", "facebook", "instagram",
                                                     "kick",      "rumble", "mixcloud", "custom"};

// The limits of the user's plan: the largest picture and frame rate the
// user's stream may have. Sides are compared after sorting.
struct Plan {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  bool operator==(const Plan&) const = default;
};

// The output size the user chose, by short side.
enum class Resolution : std::uint8_t { original = 0, p480 = 1, p720 = 2, p1080 = 3, p1440 = 4, p2160 = 5 };

std::string_view resolution_text(Resolution resolution);
// 480 ... 2160; none for original.
std::optional<std::uint32_t> resolution_short_side(Resolution resolution);

// The frame rate the user chose: the file's own, or a fixed 30 or 60.
struct FrameRateJson {
  enum class Kind : std::uint8_t { original, fixed };
  Kind kind = Kind::original;
  std::uint32_t fps = 0;  // 30 or 60 when fixed
  bool operator==(const FrameRateJson&) const = default;
};

// Where a file is going, as the page sends it with a check or a start.
struct Target {
  Platform platform;                 // one platform, or all (8)
  Plan plan;
  std::vector<Platform> platforms;   // as given; see rules::target_platforms
  Resolution resolution = Resolution::original;
  FrameRateJson frame_rate;
  bool keep_above_plan = false;      // judge the file without the plan's limits
  bool file_choice = false;          // carried along; no rule depends on it
  std::optional<std::uint32_t> max_video_kbps;
  std::optional<std::uint64_t> upload_limit_bytes;
};

// Reads a Target from a command's argument: an object, or an array of the
// values in key order. Failures are the reader's explanation.
Result<Target> read_target(const json::Value& value);
Result<Plan> read_plan(const json::Value& value);

}  // namespace ktl::prepare::types
