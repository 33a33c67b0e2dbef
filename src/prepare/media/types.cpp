/*
 * Turns the JSON argument of a command into a Target and the values inside it, and gives the words
 * for platforms, resolutions and file kinds. read_target opens the argument with json::Fields and
 * requires platform and plan. It then reads each optional field through a small reader that
 * returns a Result, so the first failure ends the read and its explanation is handed back. The key
 * and resolution tables are indexed by enum value, so their order is what ties each word to its
 * value.
 */
#include "prepare/media/types.h"

#include <limits>

namespace ktl::prepare::types {
namespace {

// Indexed by Resolution's value: read_resolution turns a position into the enum and
// resolution_text turns the enum back into a position, so this order must follow the enum's.
constexpr std::string_view kResolutionTexts[] = {"original", "480p", "720p", "1080p", "1440p", "2160p"};

// Reads one of the eight platform keys. "all" is not a key, so it fails here like any unknown
// word, and the message lists the eight keys that would be accepted.
Result<Platform> read_platform_key(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text.ok()) return text.failure();
  Platform p = Platform::from_key(*text);
  if (p == Platform::unknown) {
    return fail(json::unknown_variant(*text, {kPlatformKeys[0], kPlatformKeys[1], kPlatformKeys[2],
                                              kPlatformKeys[3], kPlatformKeys[4], kPlatformKeys[5],
                                              kPlatformKeys[6], kPlatformKeys[7]}));
  }
  return p;
}

// The Target's single platform. It also accepts "all", which gives the same value 8 that from_key
// uses for an unknown key; any other unknown word fails with its own short message.
Result<Platform> read_target_platform(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text.ok()) return text.failure();
  if (*text == "all") return Platform(Platform::all);
  Platform p = Platform::from_key(*text);
  if (p == Platform::unknown) return fail("unknown platform " + *text);
  return p;
}

// Requires a JSON array and reads each item as a platform key, so "all" is refused inside the
// list. The first bad item ends the read with its failure, and an empty array gives an empty list.
Result<std::vector<Platform>> read_platform_list(const json::Value& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<Platform> out;
  for (const auto& item : v) {
    auto p = read_platform_key(item);
    if (!p.ok()) return p.failure();
    out.push_back(*p);
  }
  return out;
}

// Matches the text exactly, case included. A value that is not text fails as a wrong type, and an
// unknown word fails with the list of the six valid ones.
Result<Resolution> read_resolution(const json::Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "enum Resolution"));
  const auto& text = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kResolutionTexts); ++i) {
    if (text == kResolutionTexts[i]) return static_cast<Resolution>(i);
  }
  return fail(json::unknown_variant(text, {kResolutionTexts[0], kResolutionTexts[1], kResolutionTexts[2],
                                           kResolutionTexts[3], kResolutionTexts[4], kResolutionTexts[5]}));
}

// "original", 30 or 60. A text or a u32 of another value is a known form
// with a wrong value; anything else matches neither form.
Result<FrameRateJson> read_frame_rate(const json::Value& v) {
  const char* wrong_value = "frameRate is \"original\", 30 or 60";
  if (v.is_string()) {
    if (v.get_ref<const std::string&>() == "original") return FrameRateJson{};
    return fail(wrong_value);
  }
  // Accepts a non-negative integer whichever way the JSON value stores it; negatives fall through
  // to the last failure. For example, 45 fails as a wrong value, while 5000000000 is beyond u32
  // and so matches neither form.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n == 30 || n == 60) return FrameRateJson{FrameRateJson::Kind::fixed, static_cast<std::uint32_t>(n)};
    if (n <= std::numeric_limits<std::uint32_t>::max()) return fail(wrong_value);
  }
  return fail("data did not match any variant of untagged enum FrameRateJson");
}

// An absent key and a null value both give an empty optional; a present value goes through
// `reader`, and that reader's failure is returned as is.
template <class T>
Result<std::optional<T>> read_optional(const json::Fields& f, std::string_view key,
                                       Result<T> (*reader)(const json::Value&)) {
  const json::Value* v = f.find_non_null(key);
  if (!v) return std::optional<T>{};
  auto r = reader(*v);
  if (!r.ok()) return r.failure();
  return std::optional<T>(std::move(*r));
}

}  // namespace

// `other`, and any value outside the enum, reach the final return.
std::string_view kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::video:
      return "video";
    case FileKind::image:
      return "image";
    case FileKind::audio:
      return "audio";
    case FileKind::other:
      break;
  }
  return "other";
}

// Searches the eight keys in order, case-sensitively; the position found becomes the id.
Platform Platform::from_key(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kPlatformKeys); ++i) {
    if (key == kPlatformKeys[i]) return Platform(static_cast<Id>(i));
  }
  return Platform(unknown);
}

std::string_view Platform::key() const {
  // Ids from 8 up have no key and print as "all".
  return id < std::size(kPlatformKeys) ? kPlatformKeys[id] : std::string_view("all");
}

std::string_view resolution_text(Resolution resolution) {
  // Indexes the table directly, so only the six defined values may be passed.
  return kResolutionTexts[static_cast<std::size_t>(resolution)];
}

std::optional<std::uint32_t> resolution_short_side(Resolution resolution) {
  switch (resolution) {
    case Resolution::original:
      return std::nullopt;
    case Resolution::p480:
      return 480;
    case Resolution::p720:
      return 720;
    case Resolution::p1080:
      return 1080;
    case Resolution::p1440:
      return 1440;
    case Resolution::p2160:
      return 2160;
  }
  // Reached only for a value outside the six enumerators.
  return std::nullopt;
}

Result<Plan> read_plan(const json::Value& value) {
  // Each of the three keys is then required and read as an unsigned 32-bit number, so one missing
  // key or out-of-range number fails the whole plan.
  auto f = json::Fields::open(value, "struct Plan", {"maxWidth", "maxHeight", "maxFps"}, 3);
  if (!f.ok()) return f.failure();
  Plan plan;
  // Pointers to members let one loop fill all three fields, and the first failing key stops it.
  for (auto [key, field] : {std::pair{"maxWidth", &Plan::max_width}, std::pair{"maxHeight", &Plan::max_height},
                            std::pair{"maxFps", &Plan::max_fps}}) {
    auto v = f->require(key);
    if (!v.ok()) return v.failure();
    auto n = json::read_u32(**v);
    if (!n.ok()) return n.failure();
    plan.*field = *n;
  }
  return plan;
}

Result<Target> read_target(const json::Value& value) {
  auto f = json::Fields::open(value, "struct Target",
                              {"platform", "plan", "platforms", "resolution", "frameRate", "keepAbovePlan",
                               "fileChoice", "maxVideoKbps", "uploadLimitBytes"},
                              2);
  if (!f.ok()) return f.failure();
  Target t;

  // platform and plan are required and read first, so theirs are the failures reported when
  // several fields are wrong.
  auto platform = f->require("platform");
  if (!platform.ok()) return platform.failure();
  auto p = read_target_platform(**platform);
  if (!p.ok()) return p.failure();
  t.platform = *p;

  auto plan_value = f->require("plan");
  if (!plan_value.ok()) return plan_value.failure();
  auto plan = read_plan(**plan_value);
  if (!plan.ok()) return plan.failure();
  t.plan = *plan;

  // The remaining fields are optional. When one is absent, the Target keeps its default: no
  // platforms, original resolution and frame rate, and both flags false.
  if (const json::Value* v = f->find("platforms")) {
    auto list = read_platform_list(*v);
    if (!list.ok()) return list.failure();
    t.platforms = std::move(*list);
  }
  if (const json::Value* v = f->find("resolution")) {
    auto r = read_resolution(*v);
    if (!r.ok()) return r.failure();
    t.resolution = *r;
  }
  if (const json::Value* v = f->find("frameRate")) {
    auto r = read_frame_rate(*v);
    if (!r.ok()) return r.failure();
    t.frame_rate = *r;
  }
  // Both flags share one loop through pointers to members, and a present value must be a JSON
  // boolean.
  for (auto [key, field] : {std::pair{"keepAbovePlan", &Target::keep_above_plan},
                            std::pair{"fileChoice", &Target::file_choice}}) {
    if (const json::Value* v = f->find(key)) {
      auto b = json::read_bool(*v);
      if (!b.ok()) return b.failure();
      t.*field = *b;
    }
  }
  // These two are read with find_non_null, so a null value leaves them empty instead of reaching
  // the u32 or u64 reader.
  auto kbps = read_optional<std::uint32_t>(*f, "maxVideoKbps", json::read_u32);
  if (!kbps.ok()) return kbps.failure();
  t.max_video_kbps = *kbps;
  auto limit = read_optional<std::uint64_t>(*f, "uploadLimitBytes", json::read_u64);
  if (!limit.ok()) return limit.failure();
  t.upload_limit_bytes = *limit;
  return t;
}

}  // namespace ktl::prepare::types
