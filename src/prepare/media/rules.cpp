/*
 * Reads the build's rules document into Rules and answers questions from it: the file kind of an
 * extension, per-platform limits and recommended video rates, and short texts for rates, frame
 * rates and sizes. Object walks the JSON and throws Broken, carrying a dotted path such as
 * output.video.keyframeSeconds, at the first missing key or wrong type. parse_rules catches that
 * and returns it as a failure. load parses the embedded text once, on first use, and sends a
 * failure to invariant_failed, so every later lookup shares one Rules.
 */
#include "prepare/media/rules.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/numbers.h"

namespace ktl::prepare::rules {
namespace {

// A reading failure deep inside the document; parse_rules turns it into the
// Failure it returns.
struct Broken {
  // The message, prefixed with the dotted path of the failing value when there is one.
  std::string text;
};

// One known object of the document. Keys it does not ask for are skipped.
class Object {
 public:
  // The type is checked at construction, so every Object wraps a JSON object. Only a reference is
  // kept, so the value must outlive the Object.
  Object(const json::Value& value, std::string where, std::string_view expected)
      : value_(value), where_(std::move(where)) {
    if (!value.is_object()) stop(json::invalid_type(value, expected));
  }

  // A missing key stops reading, but a present null is returned as is and then fails its
  // conversion.
  const json::Value& required(std::string_view key) const {
    auto it = value_.find(key);
    if (it == value_.end()) stop(json::missing_field(key));
    return *it;
  }
  // Absent or null.
  const json::Value* optional(std::string_view key) const {
    // A null counts as absent, so take_optional gives none for it.
    auto it = value_.find(key);
    return (it == value_.end() || it->is_null()) ? nullptr : &*it;
  }
  // The top object has an empty path, so its keys appear bare; nested keys join with a dot, as in
  // output.audio.kbps.
  std::string path(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  template <class T>
  T take(std::string_view key) const {
    // A failed conversion is thrown with the key's full path.
    return convert<T>(required(key), path(key));
  }
  template <class T>
  std::optional<T> take_optional(std::string_view key) const {
    const json::Value* v = optional(key);
    if (!v) return std::nullopt;
    return convert<T>(*v, path(key));
  }

  template <class T>
  static T convert(const json::Value& v, const std::string& where);

 private:
  [[noreturn]] void stop(const std::string& why) const { fail_at(where_, why); }

 public:
  [[noreturn]] static void fail_at(const std::string& where, const std::string& why) {
    // An empty location leaves the message bare; otherwise it reads "location: reason".
    throw Broken{where.empty() ? why : where + ": " + why};
  }

 private:
  const json::Value& value_;
  std::string where_;
};

template <class R>
auto unwrap(R r, const std::string& where) {
  // Turns a failed read into a Broken at the given path; on success it moves the value out.
  if (!r.ok()) Object::fail_at(where, r.error());
  return std::move(*r);
}

template <>
double Object::convert<double>(const json::Value& v, const std::string& where) {
  return unwrap(json::read_number(v), where);
}
template <>
std::uint32_t Object::convert<std::uint32_t>(const json::Value& v, const std::string& where) {
  return unwrap(json::read_u32(v), where);
}
template <>
std::uint64_t Object::convert<std::uint64_t>(const json::Value& v, const std::string& where) {
  return unwrap(json::read_u64(v), where);
}
template <>
bool Object::convert<bool>(const json::Value& v, const std::string& where) {
  return unwrap(json::read_bool(v), where);
}
template <>
std::string Object::convert<std::string>(const json::Value& v, const std::string& where) {
  return unwrap(json::read_string(v), where);
}
template <>
std::vector<std::string> Object::convert<std::vector<std::string>>(const json::Value& v,
                                                                   const std::string& where) {
  return unwrap(json::read_string_list(v), where);
}
template <>
std::vector<std::uint32_t> Object::convert<std::vector<std::uint32_t>>(const json::Value& v,
                                                                       const std::string& where) {
  // Each item is read as a u32, and a failure reports the list's path, not the item's index.
  if (!v.is_array()) fail_at(where, json::invalid_type(v, "a sequence"));
  std::vector<std::uint32_t> out;
  for (const auto& item : v) out.push_back(unwrap(json::read_u32(item), where));
  return out;
}
template <>
std::vector<double> Object::convert<std::vector<double>>(const json::Value& v, const std::string& where) {
  if (!v.is_array()) fail_at(where, json::invalid_type(v, "a sequence"));
  std::vector<double> out;
  for (const auto& item : v) out.push_back(unwrap(json::read_number(item), where));
  return out;
}
template <>
std::map<std::string, std::string> Object::convert<std::map<std::string, std::string>>(
    const json::Value& v, const std::string& where) {
  // The pairs are copied into an ordered map, so later lookups go by key, not by document order.
  auto pairs = unwrap(json::read_string_map(v), where);
  return {pairs.begin(), pairs.end()};
}

RateRow read_row(const json::Value& v, const std::string& where) {
  // A row is exactly two u32 rates. recommended_kbps picks column 0 up to 31 fps and column 1
  // above that.
  if (!v.is_array()) Object::fail_at(where, json::invalid_type(v, "an array of length 2"));
  if (v.size() != 2) {
    Object::fail_at(where, "invalid length " + std::to_string(v.size()) + ", expected an array of length 2");
  }
  return {unwrap(json::read_u32(v[0]), where), unwrap(json::read_u32(v[1]), where)};
}

HardRules read_hard(const Object& o) {
  HardRules h;
  // Every hard limit may be absent or null: the three flags then read as false and the rest as
  // none.
  h.keyframe_max_seconds = o.take_optional<double>("keyframeMaxSeconds");
  h.closed_gop = o.take_optional<bool>("closedGop").value_or(false);
  h.progressive = o.take_optional<bool>("progressive").value_or(false);
  h.standard_colour = o.take_optional<bool>("standardColour").value_or(false);
  h.max_video_kbps = o.take_optional<std::uint32_t>("maxVideoKbps");
  h.audio_codecs = o.take_optional<std::vector<std::string>>("audioCodecs");
  h.audio_max_sample_rate = o.take_optional<std::uint32_t>("audioMaxSampleRate");
  h.audio_channels = o.take_optional<std::vector<std::uint32_t>>("audioChannels");
  h.audio_max_kbps = o.take_optional<std::uint32_t>("audioMaxKbps");
  return h;
}

PlatformRules read_platform(const Object& o) {
  PlatformRules p;
  p.name = o.take<std::string>("name");
  p.max_height = o.take<std::uint32_t>("maxHeight");
  p.max_fps = o.take<std::uint32_t>("maxFps");
  // Row keys are kept as written. bitrates_row finds a row by the decimal text of a short side,
  // while recommended_kbps uses a key's numeric value.
  const std::string rows_at = o.path("bitrates");
  const json::Value& rows = o.required("bitrates");
  Object rows_object(rows, rows_at, "a map");
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    p.bitrates.emplace(it.key(), read_row(it.value(), rows_object.path(it.key())));
  }
  p.hard = read_hard(Object(o.required("hard"), o.path("hard"), "struct HardRules"));
  return p;
}

Rules read_document(const json::Value& doc) {
  Rules r;
  // Reads in a fixed order and stops at the first problem, so only the first fault of a broken
  // document is reported. Keys that are not asked for are ignored.
  Object top(doc, "", "struct Rules");

  Object output(top.required("output"), "output", "struct OutputRules");
  Object video(output.required("video"), "output.video", "struct OutputVideo");
  r.output.video.keyframe_seconds = video.take<double>("keyframeSeconds");
  r.output.video.hard_rate_headroom = video.take<double>("hardRateHeadroom");
  Object audio(output.required("audio"), "output.audio", "struct OutputAudio");
  r.output.audio.codec = audio.take<std::string>("codec");
  r.output.audio.profile = audio.take<std::string>("profile");
  r.output.audio.sample_rate = audio.take<std::uint32_t>("sampleRate");
  r.output.audio.channels = audio.take<std::uint32_t>("channels");
  r.output.audio.kbps = audio.take<std::uint32_t>("kbps");
  Object clip(output.required("imageClip"), "output.imageClip", "struct ImageClip");
  r.output.image_clip.width = clip.take<std::uint32_t>("width");
  r.output.image_clip.height = clip.take<std::uint32_t>("height");
  r.output.image_clip.fps = clip.take<std::uint32_t>("fps");
  r.output.image_clip.frames = clip.take<std::uint32_t>("frames");
  r.output.image_clip.video_kbps = clip.take<std::uint32_t>("videoKbps");
  Object image(output.required("image"), "output.image", "struct ImageRules");
  r.output.image.kept_formats = image.take<std::vector<std::string>>("keptFormats");
  r.output.image.maximum_bytes = image.take<std::uint64_t>("maximumBytes");
  r.output.image.jpeg_quality = image.take<std::uint32_t>("jpegQuality");
  Object thumb(output.required("thumbnail"), "output.thumbnail", "struct Thumbnail");
  r.output.thumbnail.long_side = thumb.take<std::uint32_t>("longSide");
  r.output.thumbnail.maximum_bytes = thumb.take<std::uint64_t>("maximumBytes");

  Object pipeline(top.required("pipeline"), "pipeline", "struct Pipeline");
  r.pipeline.video_codecs = pipeline.take<std::vector<std::string>>("videoCodecs");
  r.pipeline.audio_codecs = pipeline.take<std::vector<std::string>>("audioCodecs");
  r.pipeline.bit_depth = pipeline.take<std::uint32_t>("bitDepth");
  r.pipeline.chroma = pipeline.take<std::string>("chroma");

  Object ready(top.required("ready"), "ready", "struct ReadyRules");
  r.ready.containers = ready.take<std::vector<std::string>>("containers");
  r.ready.audio_codecs = ready.take<std::vector<std::string>>("audioCodecs");
  r.ready.audio_profiles = ready.take<std::vector<std::string>>("audioProfiles");
  r.ready.audio_sample_rates = ready.take<std::vector<std::uint32_t>>("audioSampleRates");
  r.ready.audio_channels = ready.take<std::vector<std::uint32_t>>("audioChannels");
  r.ready.keyframe_slack_seconds = ready.take<double>("keyframeSlackSeconds");

  // Kept in document order, unsorted; snap_to_standard searches it as given.
  r.standard_fps = top.take<std::vector<double>>("standardFps");

  Object names(top.required("names"), "names", "struct Names");
  r.names.video_codecs = names.take<std::map<std::string, std::string>>("videoCodecs");
  r.names.audio_codecs = names.take<std::map<std::string, std::string>>("audioCodecs");

  const json::Value& platforms = top.required("platforms");
  Object platforms_object(platforms, "platforms", "a map");
  // Platform keys are taken as written. platform_rules looks them up by each platform's key and
  // falls back to custom.
  for (auto it = platforms.begin(); it != platforms.end(); ++it) {
    std::string at = platforms_object.path(it.key());
    r.platforms.emplace(it.key(), read_platform(Object(it.value(), at, "struct PlatformRules")));
  }

  r.bitrate_too_high_factor = top.take<double>("bitrateTooHighFactor");

  Object fit(top.required("uploadFit"), "uploadFit", "struct UploadFitRules");
  r.upload_fit.height = fit.take<std::uint32_t>("height");
  r.upload_fit.frame_rate = fit.take<std::uint32_t>("frameRate");
  r.upload_fit.video_kbps = fit.take<std::uint32_t>("videoKbps");

  Object speeds(top.required("speeds"), "speeds", "struct Speeds");
  r.speeds.encode_pixels_per_second = speeds.take<double>("encodePixelsPerSecond");
  r.speeds.tone_map_pixels_per_second = speeds.take<double>("toneMapPixelsPerSecond");
  r.speeds.copy_bytes_per_second = speeds.take<double>("copyBytesPerSecond");
  r.speeds.fixed_seconds = speeds.take<double>("fixedSeconds");

  Object ext(top.required("extensions"), "extensions", "struct Extensions");
  r.extensions.video = ext.take<std::vector<std::string>>("video");
  r.extensions.image = ext.take<std::vector<std::string>>("image");
  r.extensions.audio = ext.take<std::vector<std::string>>("audio");
  return r;
}

// A key of decimal digits with an optional leading "+", as a number.
std::optional<std::uint64_t> whole_number_key(std::string_view key) {
  // Accepts only ASCII digits after one optional plus, so "-5", " 5" and "" give none. The check
  // before each step keeps n × 10 + digit within u64, so 18446744073709551616 gives none instead
  // of wrapping.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string format(const char* pattern, double value) {
  // The 64-byte buffer bounds the text; snprintf truncates rather than writing past it.
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

}  // namespace

Result<Rules> parse_rules(std::string_view text) {
  // Syntax errors come back as the parser's own failure; structural errors arrive as a thrown
  // Broken.
  auto doc = json::parse(text);
  if (!doc.ok()) return doc.failure();
  try {
    return read_document(*doc);
  } catch (const Broken& b) {
    return fail(b.text);
  }
}

const Rules& load() {
  // The lambda runs once, on the first call, under C++'s thread-safe static initialisation. A bad
  // document goes to invariant_failed instead of being returned.
  static const Rules rules = [] {
    auto parsed = parse_rules(kDocumentText);
    if (!parsed.ok()) invariant_failed("prepare-rules.v2.json is valid: " + parsed.error());
    return std::move(*parsed);
  }();
  return rules;
}

FileKind kind_of(std::string_view extension) {
  // Only ASCII A–Z are lowered. Video is checked first, then image, then audio, so an extension in
  // two lists takes the earlier kind.
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const Extensions& e = load().extensions;
  if (contains(e.video, lower)) return FileKind::video;
  if (contains(e.image, lower)) return FileKind::image;
  if (contains(e.audio, lower)) return FileKind::audio;
  return FileKind::other;
}

const PlatformRules& platform_rules(const Rules& rules, Platform platform) {
  // An unknown platform key falls back to the custom entry; a document without custom fails the
  // invariant.
  auto it = rules.platforms.find(std::string(platform.key()));
  if (it != rules.platforms.end()) return it->second;
  it = rules.platforms.find("custom");
  if (it == rules.platforms.end()) invariant_failed("prepare-rules.v2.json names a custom platform");
  return it->second;
}

std::vector<Platform> target_platforms(const Rules& rules, const std::vector<Platform>& list) {
  std::vector<Platform> out;
  // A given list is returned in order with repeats removed, so [b, a, b] gives [b, a]. An empty
  // list means every platform from youtube up to, but not including, custom that the document
  // names, in enum order.
  if (!list.empty()) {
    for (Platform p : list) {
      bool seen = false;
      for (Platform q : out) seen = seen || q == p;
      if (!seen) out.push_back(p);
    }
    return out;
  }
  for (std::uint8_t i = Platform::youtube; i < Platform::custom; ++i) {
    Platform p(static_cast<Platform::Id>(i));
    if (rules.platforms.count(std::string(p.key()))) out.push_back(p);
  }
  return out;
}

std::vector<Platform> target_platforms(const std::vector<Platform>& list) {
  return target_platforms(load(), list);
}

std::string rung_label(std::uint32_t short_side) {
  // Only 1080 and 2160 get names; any other side reads like 720p.
  if (short_side == 1080) return "Full HD";
  if (short_side == 2160) return "4K";
  return std::to_string(short_side) + "p";
}

std::string rate_text(std::uint32_t kbps) {
  // Rates within 0.05 Mbps of a whole number print without a decimal: 5980 gives "6 Mbps" and 5900
  // gives "5.9 Mbps".
  double x = kbps / 1000.0;
  if (std::fabs(x - std::round(x)) < 0.05) return format("%.0f Mbps", std::round(x));
  return format("%.1f Mbps", x);
}

std::string fps_text(double fps) {
  // Whole rates print bare and others with two decimals: 30 gives "30" and 23.976 gives "23.98".
  if (std::fabs(fps - std::round(fps)) < 0.001) return format("%.0f", std::round(fps));
  return format("%.2f", fps);
}

std::string size_text(std::uint64_t bytes) {
  // Uses decimal units. MB and KB never show 0, so 1 byte reads "1 KB" and 1,499,999 bytes read "1
  // MB". GB keeps one decimal, so 1,234,000,000 reads "1.2 GB".
  double b = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000u) return format("%.1f GB", b / 1e9);
  if (bytes >= 1'000'000u) return format("%.0f MB", std::max(1.0, std::round(b / 1e6)));
  return format("%.0f KB", std::max(1.0, std::round(b / 1e3)));
}

std::optional<RateRow> bitrates_row(std::uint32_t short_side, Platform platform) {
  const PlatformRules& p = platform_rules(load(), platform);
  // An exact lookup by the decimal text, so a key written as +1080 or 01080 is not found here,
  // although recommended_kbps would use it.
  auto it = p.bitrates.find(std::to_string(short_side));
  if (it == p.bitrates.end()) return std::nullopt;
  return it->second;
}

std::uint32_t recommended_kbps(const PlatformRules& platform, std::uint32_t short_side, double fps) {
  // Takes the row with the smallest numeric key at or above the short side, otherwise the row with
  // the largest key, and 6000 when no key is numeric. With keys 720, 1080 and 2160, a short side
  // of 900 gives the 1080 row and 3000 gives the 2160 row.
  const std::size_t column = fps > 31.0 ? 1 : 0;
  const RateRow* at_least = nullptr;  // smallest key >= short side
  std::uint64_t at_least_key = 0;
  const RateRow* largest = nullptr;   // largest key, the last of equal keys
  std::uint64_t largest_key = 0;
  for (const auto& [key, row] : platform.bitrates) {
    auto n = whole_number_key(key);
    if (!n) continue;
    if (*n >= short_side && (!at_least || *n < at_least_key)) {
      at_least = &row;
      at_least_key = *n;
    }
    if (!largest || *n >= largest_key) {
      largest = &row;
      largest_key = *n;
    }
  }
  if (at_least) return (*at_least)[column];
  if (largest) return (*largest)[column];
  return 6000;
}

}  // namespace ktl::prepare::rules
