/*
 * Turns the probed facts of one file and the user's target into a Decision: the route to take, the
 * verdict, the reasons shown, which platforms take the original and which take the output, and
 * estimates of output size and time. decide picks the image, video or sound path, or an
 * unsupported decision. The video and sound paths gather findings per platform through
 * picture_findings, sound_findings and plan_findings, fold them with merge_findings, and let the
 * strongest finding set the verdict. Each route's output facts are then judged again through
 * findings to fill works_on. The Rules come from load(), read fresh by the public checks.
 */
#include "prepare/media/decide.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/numbers.h"

namespace ktl::prepare::rules {

using check::Verdict;
using check::WorksOn;
using facts::AudioFacts;
using facts::Facts;
using facts::VideoFacts;
using types::Platform;

namespace {

// fix values of a Finding: kKeepPicture means the picture stream can stay as it is, and
// kNewPicture means only a new encode clears the finding.
constexpr std::uint8_t kKeepPicture = 0;
constexpr std::uint8_t kNewPicture = 1;
// Severities, weakest first; merge_findings and verdict_of rely on this order being numeric.
constexpr std::uint8_t kQuick = 0;
constexpr std::uint8_t kRecommended = 1;
constexpr std::uint8_t kRequired = 2;

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
using ktl::contains;

// Replaces each "{}" in turn with the next part. A "{}" left after the parts run out stays as
// written, and extra parts are dropped. Example: fill("{} takes up to {}.", {"X", "1080p"}) gives
// "X takes up to 1080p.".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> parts) {
  std::string out;
  auto part = parts.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && part != parts.end()) {
      out.append(*part++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// Only ASCII a–z change, so bytes of multi-byte characters pass through untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// For example, 1 gives "mono", 2 gives "stereo", and 6 gives "6-channel".
std::string channel_word(std::uint32_t n) {
  if (n == 1) return "mono";
  if (n == 2) return "stereo";
  return std::to_string(n) + "-channel";
}

// A number as the document writes it: 2, 1.5.
std::string number_text(double value) {
  char buf[32];
  // %g keeps at most six significant digits and drops trailing zeros.
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// A target for all platforms is judged against every platform it lists. Any other target is judged
// against its one platform only.
std::vector<Platform> judged_platforms(const Rules& rules, const types::Target& target) {
  if (target.platform == Platform::all) return target_platforms(rules, target.platforms);
  return {target.platform};
}

// A file with no known duration counts as 0 seconds, so every rate-based size and time estimate
// falls back to its fixed part.
double duration_seconds(const Facts& facts) {
  return facts.durationMs ? static_cast<double>(*facts.durationMs) / 1000 : 0;
}

std::uint64_t ceil_seconds(double seconds) { return saturate_u64(std::ceil(seconds)); }

// The sound the program writes. Swapping it into the facts lets the platform rules judge an output
// instead of the original.
AudioFacts output_sound(const Rules& rules) {
  AudioFacts a;
  a.codec = rules.output.audio.codec;
  a.profile = rules.output.audio.profile;
  a.sampleRate = rules.output.audio.sample_rate;
  a.channels = rules.output.audio.channels;
  a.kbps = rules.output.audio.kbps;
  return a;
}

// Each listed platform is judged by findings(), which reports only the first required finding. A
// platform fails with that finding's text as its reason. Recommended and quick findings never mark
// a platform as failing.
std::vector<WorksOn> works_on_for(const Rules& rules, const types::Target& target, const Facts& facts,
                                  std::string_view container) {
  std::vector<WorksOn> out;
  for (Platform p : target_platforms(rules, target.platforms)) {
    auto broken = findings(p, facts, container, target.plan);
    out.push_back(broken ? WorksOn{p, false, broken->text} : WorksOn{p, true, std::nullopt});
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<Finding>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.text);
  return out;
}

// The size part of an encode summary.
std::string size_part(const OutputPlan& plan, const VideoFacts& video) {
  if (plan.width == video.width && plan.height == video.height) return "Same size";
  switch (std::min(plan.width, plan.height)) {
    case 720:
      return "720p";
    case 1080:
      return "1080p";
    case 1440:
      return "1440p";
    case 2160:
      return "4K";
    default:
      return std::to_string(plan.width) + " × " + std::to_string(plan.height);
  }
}

// Estimated bytes of an encode: picture and sound at their rates, 2 % muxing.
double encode_bytes(const Rules& rules, std::uint32_t video_kbps, double seconds) {
  // kbps × 1000 gives bits per second, × 1.02 adds the muxing share, and / 8 converts to bytes.
  // Example: picture 6000 plus sound 128 kbps for 60 s gives 6128 × 1000 × 60 × 1.02 / 8 =
  // 46,879,200 bytes.
  return (static_cast<double>(video_kbps) + rules.output.audio.kbps) * 1000 * seconds * 1.02 / 8;
}

// On the keep route the output is the file itself. The estimate is its exact size with no working
// time, and the picture fields stay unset for a file without video.
void set_keep_fields(Decision& d, const Facts& facts, std::uint64_t size) {
  if (facts.video) {
    d.fps = facts.video->fps;
    d.width = facts.video->width;
    d.height = facts.video->height;
  }
  d.summary = "Uploaded unchanged";
  d.estimated_bytes = size;
  d.estimated_seconds = 0;
}

Decision image_decision(const Rules& rules, std::string_view extension, std::uint64_t size,
                        const facts::ImageFacts& image, const types::Target& target) {
  Decision d;
  d.route.kind = Route::Kind::image;
  d.width = image.width;
  d.height = image.height;
  const bool kept_format = contains(rules.output.image.kept_formats, extension);
  // A kept format is reused only while it stays within the byte limit. A larger file in that
  // format falls to the JPEG branch with the "Large picture" reason.
  if (kept_format && size <= rules.output.image.maximum_bytes) {
    d.reasons = {"Streams as it is."};
    d.verdict = Verdict::ready;
    d.summary = "Uploaded unchanged";
    // Adds 160,000 bytes to the file size, clamping at UINT64_MAX instead of wrapping.
    d.estimated_bytes = size > UINT64_MAX - 160000 ? UINT64_MAX : size + 160000;
    d.estimated_seconds = ceil_seconds(rules.speeds.fixed_seconds);
  } else {
    d.verdict = Verdict::quick;
    if (kept_format) {
      d.reasons = {"Large picture. Saved as a JPEG, which Pravel takes."};
    } else {
      std::string name;
      // Known extensions get their usual spelling. Others are just upper-cased, so "bmp" becomes
      // "BMP".
      if (extension == "heic" || extension == "heif") {
        name = "HEIC";
      } else if (extension == "webp") {
        name = "WebP";
      } else if (extension == "tif" || extension == "tiff") {
        name = "TIFF";
      } else {
        name = upper_ascii(extension);
      }
      d.reasons = {name + " picture. Saved as a JPEG, which Pravel takes."};
    }
    d.summary = "JPEG · same picture";
    // About half a byte per pixel, plus 160,000. Example: 4000 × 3000 gives 6,000,000 + 160,000 =
    // 6,160,000 bytes. The 64-bit cast keeps the product from overflowing 32 bits.
    d.estimated_bytes = static_cast<std::uint64_t>(image.width) * image.height / 2 + 160000;
    d.estimated_seconds = ceil_seconds(2 * rules.speeds.fixed_seconds);
  }
  // Pictures are not judged per platform here: every listed platform is marked as working, for the
  // output and the original alike.
  d.works_on = all_work(target.platforms);
  d.original_works_on = d.works_on;
  return d;
}

// The finding a Target's own choices add when nothing else needs a new
// picture: the output then differs from the file only because the user
// asked for it.
std::optional<Finding> choice_finding(const Rules& rules, const Facts& facts, std::uint64_t size,
                                      const types::Target& target) {
  // Precondition: facts.video is set; both callers of video_decision reach this only in that case.
  const VideoFacts& v = *facts.video;
  const OutputPlan plan = output_size(v, target);
  bool over = false;
  // The bitrate limit counts only when the target sets one. With the source video rate known, it
  // must exceed the plan rate by more than 10 %. Without it, the whole file size is compared with
  // 110 % of an encode at the plan rate.
  if (target.max_video_kbps) {
    over = v.kbps ? *v.kbps > 1.1 * plan.video_kbps
                  : static_cast<double>(size) > 1.1 * encode_bytes(rules, plan.video_kbps, duration_seconds(facts));
  }
  std::string text;
  // Checked in this order, so the first difference names the reason: size first, then frame rate,
  // then rate. The 0.5 fps margin keeps 29.97 against a plan of 30 from counting.
  if (plan.width != v.width || plan.height != v.height) {
    text = "Made at the size you chose.";
  } else if (v.fps > plan.fps + 0.5) {
    text = "Made at the frame rate you chose.";
  } else if (over) {
    text = "Made smaller to fit the upload limit.";
  } else {
    return std::nullopt;
  }
  return Finding{text, "choice", kNewPicture, kRecommended};
}

// The facts of the program's own output of an encode.
Facts encoded_facts(const Rules& rules, const Facts& facts, const OutputPlan& plan) {
  // Describes the encoder's own output so platform rules can judge it as if already made. With no
  // pipeline codec listed, the codec stays empty. The peak rate equals the plan rate because the
  // plan rate is the only one known.
  Facts out;
  out.container = "mov,mp4";
  out.durationMs = facts.durationMs;
  VideoFacts v;
  v.codec = rules.pipeline.video_codecs.empty() ? std::string() : rules.pipeline.video_codecs.front();
  v.profile = "High";
  v.width = plan.width;
  v.height = plan.height;
  v.fps = plan.fps;
  v.variableFps = false;
  v.bitDepth = rules.pipeline.bit_depth;
  v.chroma = rules.pipeline.chroma;
  v.hdr = false;
  v.keyframeMaxSec = rules.output.video.keyframe_seconds;
  v.openGop = false;
  v.kbps = plan.video_kbps;
  v.kbpsPeak = plan.video_kbps;
  v.interlaced = false;
  out.video = v;
  out.audio = output_sound(rules);
  return out;
}

Decision video_decision(const Rules& rules, std::string_view extension, std::uint64_t size, const Facts& facts,
                        const types::Target& target) {
  const VideoFacts& v = *facts.video;
  std::string container;
  // Names the container for the "ready" check. An .mp4 or .m4v extension gives "mp4". A .mov
  // extension, or any file probed as "mov,mp4", gives "mov". Everything else keeps the probed
  // name.
  if (extension == "mp4" || extension == "m4v") {
    container = "mp4";
  } else if (extension == "mov" || facts.container == "mov,mp4") {
    container = "mov";
  } else {
    container = facts.container;
  }

  std::vector<Finding> all;
  for (Platform p : judged_platforms(rules, target)) {
    auto found = picture_findings(p, facts, container);
    all.insert(all.end(), found.begin(), found.end());
  }
  // keep_above_plan lets the user skip the plan's size and frame-rate limits.
  if (!target.keep_above_plan) {
    auto found = plan_findings(v, target.plan);
    all.insert(all.end(), found.begin(), found.end());
  }
  std::vector<Finding> merged = merge_findings(all);

  const bool user_choice = target.resolution != types::Resolution::original ||
                           target.frame_rate.kind == types::FrameRateJson::Kind::fixed ||
                           target.max_video_kbps.has_value();
  const bool needs_picture =
      std::any_of(merged.begin(), merged.end(), [](const Finding& f) { return f.fix == kNewPicture; });
  // When a finding already needs a new picture, the encode follows anyway. Only otherwise does a
  // user choice add its own finding, which can turn a keep or copy route into an encode.
  if (user_choice && !needs_picture) {
    if (auto choice = choice_finding(rules, facts, size, target)) {
      merged.push_back(*choice);
      // Merged again so the added finding takes its place in severity order.
      merged = merge_findings(merged);
    }
  }

  Decision d;
  d.verdict = verdict_of(merged);
  d.original_works_on = works_on_for(rules, target, facts, container);
  const double seconds = duration_seconds(facts);
  const double sound_kbps = rules.output.audio.kbps;

  // With no finding at all the file is kept as it is, and its works_on is the original's.
  if (merged.empty()) {
    d.route.kind = Route::Kind::keep;
    d.reasons = {"Streams as it is."};
    d.works_on = d.original_works_on;
    set_keep_fields(d, facts, size);
    return d;
  }
  d.reasons = texts_of(merged);

  // Copy route: every finding can be cleared without a new picture. The picture stream stays, the
  // sound is replaced and extra tracks are dropped. The result is then judged as MP4.
  if (std::none_of(merged.begin(), merged.end(), [](const Finding& f) { return f.fix == kNewPicture; })) {
    d.route.kind = Route::Kind::copy;
    Facts copied = facts;
    copied.audio = output_sound(rules);
    copied.extraTracks = 0;
    d.works_on = works_on_for(rules, target, copied, "mp4");
    d.fps = v.fps;
    d.width = v.width;
    d.height = v.height;
    d.summary = "MP4 · same picture quality";
    // kbps × 125 is bytes per second. Example: 8000 kbps for 60 s gives 60,000,000 bytes of
    // picture. With no known video rate, the whole file size stands in for the picture.
    const double picture = v.kbps ? static_cast<double>(*v.kbps) * 125 * seconds : static_cast<double>(size);
    const double bytes = picture + sound_kbps * 125 * seconds;
    d.estimated_bytes = saturate_u64(bytes);
    // Twice the bytes over the copy speed, plus the fixed overhead.
    d.estimated_seconds = ceil_seconds(rules.speeds.fixed_seconds + 2 * bytes / rules.speeds.copy_bytes_per_second);
    return d;
  }

  // Encode route: output_size applies the target's choices to the picture's facts, and the output
  // is judged as this program's own encode.
  const OutputPlan plan = output_size(v, target);
  d.route = Route{Route::Kind::encode, plan};
  d.works_on = works_on_for(rules, target, encoded_facts(rules, facts, plan), "mp4");
  d.fps = plan.fps;
  d.width = plan.width;
  d.height = plan.height;
  const double bytes = encode_bytes(rules, plan.video_kbps, seconds);
  d.estimated_bytes = saturate_u64(bytes);
  // Tone mapping runs at its own pixel rate whenever the plan sets a transfer.
  const double speed =
      plan.transfer ? rules.speeds.tone_map_pixels_per_second : rules.speeds.encode_pixels_per_second;
  // Pixels to process are seconds × width × height × fps, doubled. Example: 60 s of 1920 × 1080 at
  // 30 fps gives 3,732,480,000, and 7,464,960,000 after doubling, divided by the speed.
  d.estimated_seconds = ceil_seconds(rules.speeds.fixed_seconds +
                                     2 * seconds * plan.width * plan.height * plan.fps / speed);
  d.summary = size_part(plan, v) + " · " + fps_text(plan.fps) + " fps · " + rate_text(plan.video_kbps) +
              " · keyframe every " + number_text(rules.output.video.keyframe_seconds) + " s · ≈ " +
              size_text(d.estimated_bytes);
  return d;
}

Decision sound_decision(const Rules& rules, std::string_view extension, std::uint64_t size, const Facts& facts,
                        const types::Target& target) {
  std::vector<Finding> all;
  for (Platform p : judged_platforms(rules, target)) {
    auto found = sound_findings(p, facts.audio);
    all.insert(all.end(), found.begin(), found.end());
  }
  // Only these extensions are accepted as is; any other adds a quick container finding, so the
  // file is rewritten even when its sound passes.
  if (extension != "m4a" && extension != "mp4" && extension != "aac" && extension != "mp3") {
    all.push_back({"File type changed, same quality.", "container", kKeepPicture, kQuick});
  }
  const std::vector<Finding> merged = merge_findings(all);

  Decision d;
  d.verdict = verdict_of(merged);
  d.original_works_on = works_on_for(rules, target, facts, "");
  if (merged.empty()) {
    d.route.kind = Route::Kind::keep;
    d.reasons = {"Plays as it is."};
    d.works_on = d.original_works_on;
    set_keep_fields(d, facts, size);
    return d;
  }
  d.route.kind = Route::Kind::audio;
  d.reasons = texts_of(merged);
  Facts converted = facts;
  converted.audio = output_sound(rules);
  d.works_on = works_on_for(rules, target, converted, "");
  const double seconds = duration_seconds(facts);
  const std::uint32_t kbps = rules.output.audio.kbps;
  d.summary = "AAC · 44.1 kHz · stereo · " + std::to_string(kbps) + " kbps";
  // Sound bytes at kbps × 125 per second, plus 50,000 bytes, clamped at UINT64_MAX.
  const std::uint64_t sound = saturate_u64(static_cast<double>(kbps) * 125 * seconds);
  d.estimated_bytes = sound > UINT64_MAX - 50000 ? UINT64_MAX : sound + 50000;
  // Adds one second per 300 seconds of sound, so a 600-second file adds 2 s to the fixed time.
  d.estimated_seconds = ceil_seconds(rules.speeds.fixed_seconds + seconds / 300);
  return d;
}

}  // namespace

// unsupported, and any value not listed, gives "unsupported".
std::string_view route_text(Route::Kind kind) {
  switch (kind) {
    case Route::Kind::keep:
      return "keep";
    case Route::Kind::encode:
      return "encode";
    case Route::Kind::copy:
      return "copy";
    case Route::Kind::audio:
      return "audio";
    case Route::Kind::image:
      return "image";
    case Route::Kind::unsupported:
      break;
  }
  return "unsupported";
}

// A codec with no display name is shown upper-cased. With an empty map, {"aac", "mp3"} gives "AAC
// or MP3".
std::string join_or(const std::vector<std::string>& codecs, const std::map<std::string, std::string>& names) {
  std::string out;
  for (const auto& codec : codecs) {
    if (!out.empty()) out.append(" or ");
    auto it = names.find(codec);
    out.append(it != names.end() ? it->second : upper_ascii(codec));
  }
  return out;
}

// Long sides are compared with long and short with short, so orientation does not matter. Example:
// a 1920 × 1080 plan takes a portrait 1080 × 1920 video. Frame rate uses the same 0.5 fps margin
// as the platform rules.
std::vector<Finding> plan_findings(const VideoFacts& video, const types::Plan& plan) {
  std::vector<Finding> out;
  const std::uint32_t plan_long = std::max(plan.max_width, plan.max_height);
  const std::uint32_t plan_short = std::min(plan.max_width, plan.max_height);
  if (plan_long < std::max(video.width, video.height) || plan_short < std::min(video.width, video.height)) {
    out.push_back({fill("Your plan streams up to {}.", {rung_label(plan_short)}), "plan-size", kNewPicture, kRequired});
  }
  if (video.fps > plan.max_fps + 0.5) {
    out.push_back({fill("Your plan streams up to {} fps.", {std::to_string(plan.max_fps)}), "plan-fps", kNewPicture,
                   kRequired});
  }
  return out;
}

std::vector<Finding> sound_findings(Platform platform, const std::optional<AudioFacts>& audio) {
  const Rules& rules = load();
  // With no sound stream, the one finding is the added silence; no platform rule is checked.
  if (!audio) return {{"No sound. Silence is added, since platforms expect sound.", "silence", kKeepPicture, kQuick}};
  const PlatformRules& p = platform_rules(rules, platform);
  const HardRules& h = p.hard;
  std::vector<Finding> out;
  // A platform's own codec list replaces the pipeline's default list when one is given.
  const std::vector<std::string>& taken = h.audio_codecs ? *h.audio_codecs : rules.pipeline.audio_codecs;
  if (!contains(taken, audio->codec)) {
    out.push_back({fill("{} needs {} sound.", {p.name, join_or(taken, rules.names.audio_codecs)}), "sound",
                   kKeepPicture, kRequired});
  }
  if (h.audio_max_sample_rate && audio->sampleRate > *h.audio_max_sample_rate) {
    // The limit is shown in whole kHz, so 48000 appears as "48".
    out.push_back({fill("{} takes sound up to {} kHz.", {p.name, std::to_string(*h.audio_max_sample_rate / 1000)}),
                   "sound-rate", kKeepPicture, kRequired});
  }
  if (h.audio_channels && !contains(*h.audio_channels, audio->channels)) {
    std::string words;
    for (std::uint32_t n : *h.audio_channels) {
      if (!words.empty()) words.append(" or ");
      words.append(channel_word(n));
    }
    out.push_back({fill("{} needs {} sound.", {p.name, words}), "sound-channels", kKeepPicture, kRequired});
  }
  if (h.audio_max_kbps && audio->kbps && *audio->kbps > *h.audio_max_kbps) {
    out.push_back({fill("{} takes sound up to {} kbps.", {p.name, std::to_string(*h.audio_max_kbps)}), "sound-kbps",
                   kKeepPicture, kRequired});
  }
  // Any mismatch with the recommended format adds a quick "sound" finding. It shares its key with
  // the required codec finding, so merge_findings keeps only the required one when both appear.
  const ReadyRules& ready = rules.ready;
  if (!contains(ready.audio_codecs, audio->codec) ||
      (audio->profile && !contains(ready.audio_profiles, *audio->profile)) ||
      !contains(ready.audio_sample_rates, audio->sampleRate) || !contains(ready.audio_channels, audio->channels)) {
    out.push_back({"Sound converted to the format platforms recommend.", "sound", kKeepPicture, kQuick});
  }
  return out;
}

std::vector<Finding> picture_findings(Platform platform, const Facts& facts, std::string_view container) {
  const Rules& rules = load();
  const PlatformRules& p = platform_rules(rules, platform);
  const HardRules& h = p.hard;
  std::vector<Finding> out;
  if (const auto& v = facts.video) {
    // The codec is judged against the pipeline's list, not the platform's. So it is the same for
    // every platform.
    if (!contains(rules.pipeline.video_codecs, v->codec)) {
      out.push_back({fill("Live streams need {} video.", {join_or(rules.pipeline.video_codecs, rules.names.video_codecs)}),
                     "codec", kNewPicture, kRequired});
    }
    // HDR is required to go only when the platform demands standard colour; elsewhere it is a
    // recommendation. Depth and chroma findings share the "colour" key, and merging keeps the
    // required one.
    if (v->hdr) {
      out.push_back(h.standard_colour
                        ? Finding{fill("{} needs standard colour.", {p.name}), "colour", kNewPicture, kRequired}
                        : Finding{fill("HDR looks washed out on {}.", {p.name}), "colour", kNewPicture, kRecommended});
    }
    if (v->bitDepth > rules.pipeline.bit_depth || v->chroma != rules.pipeline.chroma) {
      out.push_back({"Live streams need standard colour.", "colour", kNewPicture, kRequired});
    }
    if (v->rotation && *v->rotation != 0) {
      out.push_back({"Platforms would show it turned the wrong way.", "rotation", kNewPicture, kRequired});
    }
    const std::uint32_t short_side = std::min(v->width, v->height);
    const std::uint32_t long_side = std::max(v->width, v->height);
    // The long side may reach 16/9 of the limit, so a max_height of 1080 allows 1920. The 64-bit
    // cast keeps the product from overflowing.
    if (short_side > p.max_height || long_side > static_cast<std::uint64_t>(p.max_height) * 16 / 9) {
      out.push_back({fill("{} takes up to {}.", {p.name, rung_label(p.max_height)}), "size", kNewPicture, kRequired});
    }
    if (v->fps > p.max_fps + 0.5) {
      out.push_back({fill("{} takes up to {} fps.", {p.name, std::to_string(p.max_fps)}), "fps", kNewPicture,
                     kRequired});
    }
    if (v->interlaced) {
      out.push_back(h.progressive
                        ? Finding{fill("{} doesn’t take interlaced video.", {p.name}), "interlaced", kNewPicture,
                                  kRequired}
                        : Finding{fill("Plays more smoothly on {}.", {p.name}), "interlaced", kNewPicture,
                                  kRecommended});
    }
    // A platform limit plus slack makes a keyframe finding required. Failing that, exceeding the
    // program's own keyframe spacing plus slack makes it only recommended.
    if (v->keyframeMaxSec) {
      const double k = *v->keyframeMaxSec;
      const double slack = rules.ready.keyframe_slack_seconds;
      if (h.keyframe_max_seconds && k > *h.keyframe_max_seconds + slack) {
        out.push_back({fill("Keyframes are too far apart for {}.", {p.name}), "keyframes", kNewPicture, kRequired});
      } else if (k > slack + rules.output.video.keyframe_seconds) {
        out.push_back({fill("Plays more smoothly on {}.", {p.name}), "keyframes", kNewPicture, kRecommended});
      }
    }
    if (h.closed_gop && v->openGop.value_or(false)) {
      out.push_back({fill("{} needs closed keyframe groups.", {p.name}), "gop", kNewPicture, kRequired});
    }
    if (v->variableFps) {
      out.push_back({"Its frame rate varies. A steady one plays more smoothly.", "steady", kNewPicture, kRecommended});
    }
    // The peak rate is preferred over the average rate for the hard limit. The softer check,
    // against the recommended rate times the too-high factor, uses only the average.
    const std::optional<std::uint32_t> rate = v->kbpsPeak ? v->kbpsPeak : v->kbps;
    if (rate && h.max_video_kbps && *rate > *h.max_video_kbps) {
      out.push_back({fill("{} takes up to {}.", {p.name, rate_text(*h.max_video_kbps)}), "bitrate", kNewPicture,
                     kRequired});
    } else if (v->kbps &&
               *v->kbps > recommended_kbps(p, short_side, v->fps) * rules.bitrate_too_high_factor) {
      out.push_back({fill("{} suggests a lower bitrate.", {p.name}), "bitrate", kNewPicture, kRecommended});
    }
  }
  // Sound findings use the same platform; the container and track findings follow them.
  auto sound = sound_findings(platform, facts.audio);
  out.insert(out.end(), sound.begin(), sound.end());
  if (!contains(rules.ready.containers, container)) {
    out.push_back({"File type changed, same quality.", "container", kKeepPicture, kQuick});
  }
  if (facts.extraTracks > 0) {
    out.push_back({"Extra tracks, such as captions, are left out.", "tracks", kKeepPicture, kQuick});
  }
  return out;
}

// Findings with the same key collapse to one. A later finding replaces an earlier one only with a
// strictly higher severity. Example: "sound" at quick followed by "sound" at required leaves the
// required one in the first one's place. The stable sort then puts stronger findings first and
// keeps first-seen order within a severity.
std::vector<Finding> merge_findings(const std::vector<Finding>& list) {
  std::vector<Finding> out;
  for (const Finding& f : list) {
    auto same = std::find_if(out.begin(), out.end(), [&](const Finding& o) { return o.key == f.key; });
    if (same == out.end()) {
      out.push_back(f);
    } else if (f.severity > same->severity) {
      *same = f;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
  return out;
}

Verdict verdict_of(const std::vector<Finding>& merged) {
  if (merged.empty()) return Verdict::ready;
  std::uint8_t highest = 0;
  for (const Finding& f : merged) highest = std::max(highest, f.severity);
  // Gives the Verdict whose value is one more than the highest severity, capped at kRequired + 1.
  return static_cast<Verdict>(1 + std::min<std::uint8_t>(highest, kRequired));
}

// Returns the first required finding in order: picture, then sound, container and tracks, then
// plan. A file without video is judged by its sound alone, with no plan check.
std::optional<Finding> findings(Platform platform, const Facts& facts, std::string_view container,
                                const types::Plan& plan) {
  std::vector<Finding> all;
  if (!facts.video) {
    all = sound_findings(platform, facts.audio);
  } else {
    all = picture_findings(platform, facts, container);
    auto by_plan = plan_findings(*facts.video, plan);
    all.insert(all.end(), by_plan.begin(), by_plan.end());
  }
  for (const Finding& f : all) {
    if (f.severity == kRequired) return f;
  }
  return std::nullopt;
}

// Only bitrate findings on a platform with a hard rate cap are rewritten; any other finding
// returns its own text.
std::string rung_advice(Platform platform, const Finding& finding, const Facts& facts) {
  const PlatformRules& p = platform_rules(load(), platform);
  if (!p.hard.max_video_kbps || finding.key != "bitrate") return finding.text;
  std::string text = fill("{} may refuse this file: too much detail for {}.", {p.name, rate_text(*p.hard.max_video_kbps)});
  if (facts.video) {
    const std::uint32_t short_side = std::min(facts.video->width, facts.video->height);
    // Suggests the rung below the source's short side. Example: 1080 suggests "HD (720p)". Below
    // 720 there is no suggestion.
    const char* lower = short_side >= 2160   ? "1440p"
                        : short_side >= 1440 ? "Full HD (1080p)"
                        : short_side >= 1080 ? "HD (720p)"
                        : short_side >= 720  ? "480p"
                                             : nullptr;
    if (lower) text.append(fill(" Try {}.", {lower}));
  }
  return text;
}

std::vector<WorksOn> all_work(const std::vector<Platform>& list) {
  std::vector<WorksOn> out;
  for (Platform p : target_platforms(list)) out.push_back({p, true, std::nullopt});
  return out;
}

// Every listed platform fails with the same reason, for the original and the output alike.
Decision unsupported(const std::string& reason, const std::vector<Platform>& list) {
  Decision d;
  d.summary = "Can’t be used";
  d.reasons = {reason};
  for (Platform p : target_platforms(list)) d.works_on.push_back({p, false, reason});
  d.original_works_on = d.works_on;
  d.route.kind = Route::Kind::unsupported;
  d.verdict = Verdict::unsupported;
  return d;
}

json::Value works_on_json(const std::vector<WorksOn>& list) {
  json::Value out = json::Value::array();
  for (const WorksOn& w : list) {
    json::Value entry = json::Value::object();
    entry["platform"] = std::string(w.platform.key());
    entry["works"] = w.works;
    // The "reason" key is left out when a platform has none.
    if (w.reason) entry["reason"] = *w.reason;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string write_works_on(const std::vector<WorksOn>& list) { return json::compact(works_on_json(list)); }

Decision decide(types::FileKind kind, std::string_view extension, std::uint64_t size,
                const std::optional<Facts>& facts, const types::Target& target) {
  using types::FileKind;
  const Rules& rules = load();
  const char* unreadable_image = "This image couldn’t be read.";
  const char* not_media = "Not a video, image or sound file.";
  // Without facts the message depends only on the kind: image, other, or a generic read failure.
  if (!facts) {
    if (kind == FileKind::image) return unsupported(unreadable_image, target.platforms);
    if (kind == FileKind::other) return unsupported(not_media, target.platforms);
    return unsupported("This file couldn’t be read.", target.platforms);
  }
  // The kind decides first: a file of kind other is refused even when probing found streams, and
  // an image kind needs image facts.
  if (kind == FileKind::other) return unsupported(not_media, target.platforms);
  if (kind == FileKind::image) {
    if (!facts->image) return unsupported(unreadable_image, target.platforms);
    return image_decision(rules, extension, size, *facts->image, target);
  }
  // Video takes precedence, so a file with both picture and sound follows the video path, where
  // sound is judged inside picture_findings.
  if (facts->video) return video_decision(rules, extension, size, *facts, target);
  if (facts->audio) return sound_decision(rules, extension, size, *facts, target);
  return unsupported("This file has no picture or sound.", target.platforms);
}

}  // namespace ktl::prepare::rules

namespace ktl::prepare::check {

// unsupported, and any value not listed, gives "unsupported".
std::string_view verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::ready:
      return "ready";
    case Verdict::quick:
      return "quick";
    case Verdict::recommended:
      return "recommended";
    case Verdict::required:
      return "required";
    case Verdict::unsupported:
      break;
  }
  return "unsupported";
}

}  // namespace ktl::prepare::check
