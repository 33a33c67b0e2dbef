/*
 * Turns a media probe's JSON (its "streams", "format" and "stream_groups") and an optional text
 * listing of packets into Facts, and turns Facts back into JSON. parse() picks the path: images go
 * to image_facts, while audio and video files get a container, a duration, the first real picture
 * stream, the first sound stream and a count of extra tracks. The picture's keyframe spacing, open
 * groups, peak rate and variable frame rate come from analyse_packets when the listing has frame
 * times; otherwise only a frame-rate comparison from the probe is used. Every JSON lookup goes
 * through at(), which yields a shared static null for anything missing, so a malformed probe gives
 * empty or unknown facts instead of throwing.
 */
#include "prepare/media/facts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "prepare/media/probe.h"

namespace ktl::prepare::facts {
namespace {

// A decimal floating-point number, the whole text (an optional leading "+").
std::optional<double> read_float(std::string_view text) {
  // from_chars takes a leading '-' but not '+', so one '+' is stripped here. A second sign is then
  // refused, otherwise "+-5" would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> read_whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The digit check runs before from_chars so that "-3" or " 3" is refused. An overflowing value
  // such as twenty nines makes from_chars report out of range, which gives nullopt.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A float as an unsigned whole number: rounded down, negative and NaN 0,
// saturating at the top.
std::uint64_t saturating_floor(double value) {
  // The negated test sends NaN, zero and negatives to 0 in one step.
  if (!(value > 0)) return 0;
  // 2^64 is the first double above the u64 range; casting it or anything larger would be
  // undefined, so those values saturate instead.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rounded to the nearest whole number (halves away from zero) and held in
// the u64 range; negative and NaN give 0.
std::uint64_t saturating_round(double value) { return saturating_floor(std::round(value)); }

// Rounded (halves away from zero) and clamped to the i32 range; NaN gives 0.
std::int32_t clamped_round(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  // Both i32 limits are exact doubles, so these comparisons clamp without any rounding error, e.g.
  // 3e9 gives 2147483647.
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

const json::Value& null_value() {
  // The null is static, so references handed out by at() stay valid after the call returns.
  static const json::Value null;
  return null;
}

// value[key], or null when value is not an object or has no such key.
const json::Value& at(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return null_value();
  auto found = value.find(key);
  return found == value.end() ? null_value() : *found;
}

// A JSON non-negative integer, or a text of decimal digits.
std::optional<std::uint64_t> whole(const json::Value& value) {
  // Only integer JSON numbers and digit strings count. A JSON 3.5 or a negative integer gives
  // nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (value.is_string()) return read_whole(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A whole number kept in a u32 field: its low 32 bits.
std::optional<std::uint32_t> whole32(const json::Value& value) {
  std::optional<std::uint64_t> n = whole(value);
  if (!n) return std::nullopt;
  // Truncation keeps the low bits: 4294967297 becomes 1.
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool is_text(const json::Value& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_attached_picture(const json::Value& stream) {
  const json::Value& flag = at(at(stream, "disposition"), "attached_pic");
  return flag.is_number_integer() && flag.get<std::int64_t>() == 1;
}

// The first "rotation" number among the side data, rounded and clamped.
std::optional<std::int32_t> side_data_rotation(const json::Value& holder) {
  const json::Value& list = at(holder, "side_data_list");
  if (!list.is_array()) return std::nullopt;
  for (const json::Value& entry : list) {
    const json::Value& rotation = at(entry, "rotation");
    // The first entry holding a numeric rotation wins; for example -90.4 rounds to -90.
    if (rotation.is_number()) return clamped_round(rotation.get<double>());
  }
  return std::nullopt;
}

bool quarter_turn(std::int32_t rotation) {
  // Only exact quarter turns swap width and height; 180 leaves them unchanged.
  return rotation == 90 || rotation == -90 || rotation == 270 || rotation == -270;
}

std::string container_of(const json::Value& format) {
  std::string name = text(at(format, "format_name")).value_or("");
  // "mov,mp4,m4a,3gp,3g2,mj2" keeps its first two names. Any other name keeps only its first, so
  // "matroska,webm" gives "matroska", and a missing name gives "".
  if (name.starts_with("mov,mp4")) return "mov,mp4";
  return name.substr(0, name.find(','));
}

std::optional<std::uint64_t> duration_of(const json::Value& format) {
  const json::Value& duration = at(format, "duration");
  std::optional<double> seconds;
  if (duration.is_number()) {
    seconds = duration.get<double>();
  } else if (duration.is_string()) {
    seconds = read_float(duration.get_ref<const std::string&>());
  }
  if (!seconds) return std::nullopt;
  // Seconds become milliseconds, rounded: "12.3456" gives 12346. A negative duration gives 0.
  return saturating_round(*seconds * 1000);
}

std::optional<Facts> image_facts(const json::Value& probed, const std::vector<const json::Value*>& streams,
                                 std::string container) {
  const json::Value* tile = nullptr;
  bool tile_grid = false;
  const json::Value& groups = at(probed, "stream_groups");
  if (groups.is_array()) {
    for (const json::Value& group : groups) {
      const json::Value& type = at(group, "type");
      // Only the first group whose type mentions a tile grid is used. Its first component gives
      // the full picture's size and rotation.
      if (!type.is_string() || type.get_ref<const std::string&>().find("Tile Grid") == std::string::npos) continue;
      tile_grid = true;
      const json::Value& components = at(group, "components");
      // A grid without components points tile at the shared null, so its lookups fail and the
      // stream's own values are used, while tileGrid still becomes true.
      tile = components.is_array() && !components.empty() ? &components.front() : &null_value();
      break;
    }
  }

  auto picture = std::find_if(streams.begin(), streams.end(),
                              [](const json::Value* s) { return is_text(at(*s, "codec_type"), "video"); });
  if (picture == streams.end()) return std::nullopt;
  const json::Value& stream = **picture;

  std::optional<std::int32_t> rotation;
  if (tile) rotation = side_data_rotation(*tile);
  if (!rotation) rotation = side_data_rotation(stream);

  const json::Value* sized = &stream;
  // The tile's size replaces the stream's only when the tile has a nonzero width.
  if (tile && whole32(at(*tile, "width")).value_or(0) != 0) sized = tile;
  std::uint32_t width = whole32(at(*sized, "width")).value_or(0);
  std::optional<std::uint32_t> height = whole32(at(*sized, "height"));
  // A picture without a usable size yields no facts at all, even when a video stream exists.
  if (!height || width == 0 || *height == 0) return std::nullopt;

  ImageFacts image;
  image.width = width;
  image.height = *height;
  // Width and height describe the picture as displayed after a quarter turn.
  if (rotation && quarter_turn(*rotation)) std::swap(image.width, image.height);
  image.format = text(at(stream, "codec_name")).value_or("");
  // Codec names are mapped to image format names; all others pass through unchanged.
  if (image.format == "hevc") image.format = "heic";
  if (image.format == "mjpeg") image.format = "jpeg";
  image.tileGrid = tile_grid;

  Facts facts;
  facts.container = std::move(container);
  facts.image = std::move(image);
  return facts;
}

std::uint32_t bit_depth(const json::Value& stream, std::string_view pix_fmt) {
  // A stated sample depth wins over anything guessed from the pixel format name.
  std::uint32_t raw = whole32(at(stream, "bits_per_raw_sample")).value_or(0);
  if (raw != 0) return raw;
  auto has = [&](std::string_view part) { return pix_fmt.find(part) != std::string_view::npos; };
  // For example "yuv420p10le" and "p010le" give 10 and "yuv420p12le" gives 12. Any name without
  // these parts, such as "yuv420p", gives 8.
  if (has("p10") || has("10le") || has("10be") || pix_fmt.starts_with("p010")) return 10;
  if (has("p12") || has("12le")) return 12;
  if (has("p16") || has("16le")) return 16;
  return 8;
}

std::string chroma(std::string_view pix_fmt) {
  // "gbrp" and "yuv444p" give 4:4:4. Any name that matches none of these, including an empty one,
  // falls back to 4:2:0.
  if (pix_fmt.find("444") != std::string_view::npos || pix_fmt.starts_with("gbr") ||
      pix_fmt.starts_with("rgb") || pix_fmt.starts_with("bgr")) {
    return "4:4:4";
  }
  if (pix_fmt.find("422") != std::string_view::npos) return "4:2:2";
  if (pix_fmt.find("411") != std::string_view::npos) return "4:1:1";
  return "4:2:0";
}

std::optional<std::uint32_t> kbps_of(const json::Value& holder) {
  std::optional<std::uint64_t> rate = whole(at(holder, "bit_rate"));
  if (!rate) return std::nullopt;
  // bit_rate is in bits per second; "128000" gives 128, rounded down.
  return static_cast<std::uint32_t>(*rate / 1000);
}

VideoFacts video_facts(const json::Value& s, const json::Value& format, std::optional<std::string_view> listing) {
  VideoFacts v;
  v.codec = text(at(s, "codec_name")).value_or("unknown");
  v.profile = text(at(s, "profile"));
  v.width = whole32(at(s, "width")).value_or(0);
  v.height = whole32(at(s, "height")).value_or(0);
  std::int32_t rotation = side_data_rotation(s).value_or(0);
  // rotation stays unset for an upright picture, so to_json omits it.
  if (rotation != 0) v.rotation = rotation;
  if (quarter_turn(rotation)) std::swap(v.width, v.height);

  const json::Value& side_data = at(s, "side_data_list");
  bool dolby_vision = false;
  if (side_data.is_array()) {
    dolby_vision = std::any_of(side_data.begin(), side_data.end(), [](const json::Value& entry) {
      const json::Value& type = at(entry, "side_data_type");
      if (!type.is_string()) return false;
      const std::string& name = type.get_ref<const std::string&>();
      return name.find("DOVI") != std::string::npos || name.find("Dolby Vision") != std::string::npos;
    });
  }
  const json::Value& transfer = at(s, "color_transfer");
  bool hlg = is_text(transfer, "arib-std-b67");
  v.hdr = dolby_vision || hlg || is_text(transfer, "smpte2084");
  // A Dolby Vision stream that is neither HLG nor PQ is still recorded with the PQ transfer.
  if (v.hdr) v.transfer = hlg ? "arib-std-b67" : "smpte2084";

  std::optional<double> avg = parse_ratio(at(s, "avg_frame_rate"));
  std::optional<double> r = parse_ratio(at(s, "r_frame_rate"));
  double fps = avg ? *avg : r ? *r : 0;
  // The average rate is preferred, then the base rate, then 0. The result is rounded to
  // thousandths: 30000/1001 gives 29.97.
  v.fps = std::round(fps * 1000) / 1000;
  // The rates count as different past a 2% relative gap, e.g. avg 25 and r 30 give 5/30 ≈ 0.17.
  // The divisor is at least 1 so tiny rates do not inflate the gap.
  bool rates_differ = avg && r && std::abs(*avg - *r) / std::max(*r, 1.0) > 0.02;

  std::optional<PacketAnalysis> packets;
  if (listing) packets = analyse_packets(*listing);
  // Packet timing, when present, replaces the probe's frame-rate comparison. Otherwise keyframe
  // spacing, open groups and peak rate stay unset.
  if (packets && packets->has_frame_times) {
    v.keyframeMaxSec = packets->keyframeMaxSec;
    v.openGop = packets->openGop;
    v.kbpsPeak = packets->kbpsPeak;
    v.variableFps = packets->variableFps;
  } else {
    v.variableFps = rates_differ;
  }

  std::string pix_fmt = text(at(s, "pix_fmt")).value_or("");
  v.bitDepth = bit_depth(s, pix_fmt);
  v.chroma = chroma(pix_fmt);

  const json::Value& field_order = at(s, "field_order");
  // Only the four interlaced field orders count; "progressive", "unknown" or a missing value give
  // false.
  v.interlaced = is_text(field_order, "tt") || is_text(field_order, "bb") || is_text(field_order, "tb") ||
                 is_text(field_order, "bt");

  v.kbps = kbps_of(s);
  // The container's overall bit rate stands in when the stream has none.
  if (!v.kbps) v.kbps = kbps_of(format);
  return v;
}

AudioFacts audio_facts(const json::Value& a) {
  AudioFacts audio;
  audio.codec = text(at(a, "codec_name")).value_or("unknown");
  audio.profile = text(at(a, "profile"));
  audio.sampleRate = whole32(at(a, "sample_rate")).value_or(0);
  audio.channels = whole32(at(a, "channels")).value_or(0);
  audio.kbps = kbps_of(a);
  return audio;
}

}  // namespace

PacketLine parse_packet_line(std::string_view line) {
  PacketLine record;
  // Fields are split on '|' and read as key=value. Fields without '=' and unknown keys are
  // skipped, and a repeated key keeps its last value.
  while (true) {
    std::size_t bar = line.find('|');
    std::string_view field = line.substr(0, bar);
    std::size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      std::string_view key = field.substr(0, equals);
      std::string_view value = field.substr(equals + 1);
      if (key == "pts_time") {
        record.pts = read_float(value);
      } else if (key == "dts_time") {
        record.dts = read_float(value);
      } else if (key == "size") {
        record.size = read_whole(value);
      } else if (key == "flags") {
        // A keyframe is flagged by a leading 'K', e.g. "K__" is true and "__" is false.
        record.keyframe = !value.empty() && value.front() == 'K';
      }
    }
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return record;
}

PacketAnalysis analyse_packets(std::string_view listing) {
  std::vector<PacketLine> records;
  while (!listing.empty()) {
    std::size_t newline = listing.find('\n');
    std::string_view line = listing.substr(0, newline);
    // The trailing '\r' of CRLF listings is dropped. Blank lines become empty records and are
    // skipped below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    records.push_back(parse_packet_line(line));
    if (newline == std::string_view::npos) break;
    listing.remove_prefix(newline + 1);
  }

  std::vector<double> frames, keyframes;
  std::vector<std::pair<double, std::uint64_t>> rates;
  for (const PacketLine& r : records) {
    if (!r.pts && !r.dts) continue;
    // Display time is the pts, or the dts when the pts is absent. Sizes are placed on the decode
    // timeline, which prefers the dts.
    double shown = r.pts ? *r.pts : *r.dts;
    frames.push_back(shown);
    if (r.keyframe) keyframes.push_back(shown);
    if (r.size) rates.emplace_back(r.dts ? *r.dts : *r.pts, *r.size);
  }

  PacketAnalysis analysis;
  // A listing without any timestamps returns a result whose has_frame_times is false, and
  // video_facts then ignores it.
  if (frames.empty()) return analysis;
  analysis.has_frame_times = true;

  // Open groups: a picture decoded after a keyframe but shown before it.
  double threshold = 0;
  bool keyframe_seen = false;
  for (const PacketLine& r : records) {
    if (!r.pts) continue;
    // Once any packet has a pts, openGop becomes a known false, and it only turns true below.
    if (!analysis.openGop) analysis.openGop = false;
    if (r.keyframe) {
      // A later non-key packet shown before the last keyframe marks an open group. The microsecond
      // margin keeps rounding in the listing from raising it on equal times.
      threshold = *r.pts - 0.000001;
      keyframe_seen = true;
    } else if (keyframe_seen && *r.pts < threshold) {
      analysis.openGop = true;
      break;
    }
  }

  if (!rates.empty()) {
    double t0 = std::min_element(rates.begin(), rates.end())->first;
    std::map<std::uint64_t, std::uint64_t> per_second;
    for (const auto& [time, size] : rates) {
      // Bytes are summed per whole second counted from the earliest packet. With t0 = 0.5, a
      // packet at 1.7 lands in second 1.
      std::uint64_t& sum = per_second[saturating_floor(std::floor(time - t0))];
      sum = saturating_add(sum, size);
    }
    std::uint64_t peak = 0;
    for (const auto& [second, sum] : per_second) peak = std::max(peak, sum);
    std::uint64_t bits = peak > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max()
                                                                             : peak * 8;
    // The busiest second becomes kbps: 500000 bytes gives 4000000 bits, which is 4000. The result
    // is clamped to the u32 range.
    analysis.kbpsPeak = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bits / 1000, std::numeric_limits<std::uint32_t>::max()));
  }

  std::sort(frames.begin(), frames.end());
  std::sort(keyframes.begin(), keyframes.end());

  double gap = 0;
  if (keyframes.empty()) {
    // With no keyframe, the whole span of frame times counts as a single gap.
    gap = frames.back() - frames.front();
  } else {
    double previous = frames.front();
    for (double k : keyframes) {
      gap = std::max(gap, k - previous);
      previous = k;
    }
    // The gaps run from the first frame to the first keyframe, between keyframes, and from the
    // last keyframe to the last frame. Frames 0 to 10 with keyframes 0, 4 and 9 give gaps 0, 4, 5
    // and 1, so the result is 5.
    gap = std::max(gap, frames.back() - previous);
  }
  analysis.keyframeMaxSec = std::round(gap * 100) / 100;

  std::vector<double> intervals;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    double interval = frames[i] - frames[i - 1];
    // Repeated or reordered timestamps give no positive interval and are left out.
    if (interval > 0) intervals.push_back(interval);
  }
  // At least ten intervals are needed; below that variableFps keeps PacketAnalysis's default.
  if (intervals.size() >= 10) {
    std::vector<double> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    std::size_t off = std::count_if(intervals.begin(), intervals.end(),
                                    [&](double interval) { return std::abs(interval - median) / median > 0.1; });
    // An interval is off when it differs from the median by more than 10%. More than 5% off
    // intervals means variable, e.g. 2 of 20 is 10%.
    analysis.variableFps = static_cast<double>(off) / static_cast<double>(intervals.size()) > 0.05;
  }
  return analysis;
}

std::optional<double> parse_ratio(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view ratio = value.get_ref<const std::string&>();
  std::size_t slash = ratio.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<double> a = read_float(ratio.substr(0, slash));
  std::optional<double> b = read_float(ratio.substr(slash + 1));
  // Both sides must be positive, so "0/0" and "-1/2" give nullopt. A text without a slash, such as
  // "25", also gives nullopt.
  if (!a || !b || !(*a > 0) || !(*b > 0)) return std::nullopt;
  return *a / *b;
}

std::optional<Facts> parse(types::FileKind kind, const json::Value& probed, std::optional<std::string_view> listing) {
  std::vector<const json::Value*> streams;
  const json::Value& list = at(probed, "streams");
  if (list.is_array()) {
    for (const json::Value& stream : list) streams.push_back(&stream);
  }
  const json::Value& format = at(probed, "format");
  std::string container = container_of(format);

  // Image kinds skip the picture and sound search; their facts carry only a container and image
  // data.
  if (kind == types::FileKind::image) return image_facts(probed, streams, std::move(container));

  const json::Value* picture = nullptr;
  const json::Value* sound = nullptr;
  std::uint32_t counted = 0;
  for (const json::Value* stream : streams) {
    // Attached pictures such as cover art are neither counted nor chosen as the picture.
    if (is_attached_picture(*stream)) continue;
    ++counted;
    if (!picture && is_text(at(*stream, "codec_type"), "video")) picture = stream;
  }
  for (const json::Value* stream : streams) {
    // The sound is the first audio stream, found in a separate pass over all streams.
    if (is_text(at(*stream, "codec_type"), "audio")) {
      sound = stream;
      break;
    }
  }
  if (!picture && !sound) return std::nullopt;
  std::uint32_t main_streams = (picture ? 1u : 0u) + (sound ? 1u : 0u);

  Facts facts;
  facts.container = std::move(container);
  facts.durationMs = duration_of(format);
  if (picture) facts.video = video_facts(*picture, format, listing);
  if (sound) facts.audio = audio_facts(*sound);
  // For example a video, two audio tracks, a subtitle and cover art give counted 4 and 2 main
  // streams, so extraTracks is 2.
  facts.extraTracks = counted > main_streams ? counted - main_streams : 0;
  return facts;
}

json::Value to_json(const VideoFacts& v) {
  json::Value out = json::Value::object();
  out["codec"] = v.codec;
  // Optional facts are written only when present. transfer and interlaced are not written.
  if (v.profile) out["profile"] = *v.profile;
  out["width"] = v.width;
  out["height"] = v.height;
  out["fps"] = v.fps;
  out["variableFps"] = v.variableFps;
  out["bitDepth"] = v.bitDepth;
  out["chroma"] = v.chroma;
  out["hdr"] = v.hdr;
  if (v.keyframeMaxSec) out["keyframeMaxSec"] = *v.keyframeMaxSec;
  if (v.openGop) out["openGop"] = *v.openGop;
  if (v.kbps) out["kbps"] = *v.kbps;
  if (v.kbpsPeak) out["kbpsPeak"] = *v.kbpsPeak;
  if (v.rotation) out["rotation"] = *v.rotation;
  return out;
}

json::Value to_json(const AudioFacts& a) {
  json::Value out = json::Value::object();
  out["codec"] = a.codec;
  out["sampleRate"] = a.sampleRate;
  out["channels"] = a.channels;
  if (a.kbps) out["kbps"] = *a.kbps;
  // The audio profile is not written.
  return out;
}

json::Value to_json(const ImageFacts& image) {
  json::Value out = json::Value::object();
  out["width"] = image.width;
  out["height"] = image.height;
  // tileGrid is not written.
  out["format"] = image.format;
  return out;
}

json::Value to_json(const Facts& facts) {
  json::Value out = json::Value::object();
  out["container"] = facts.container;
  if (facts.durationMs) out["durationMs"] = *facts.durationMs;
  if (facts.video) out["video"] = to_json(*facts.video);
  if (facts.audio) out["audio"] = to_json(*facts.audio);
  if (facts.image) out["image"] = to_json(*facts.image);
  // A zero count of extra tracks is left out, like unset optional facts.
  if (facts.extraTracks != 0) out["extraTracks"] = facts.extraTracks;
  return out;
}

}  // namespace ktl::prepare::facts
