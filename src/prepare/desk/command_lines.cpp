/*
 * Builds the converter's argument lists as owned vectors of strings. Each full command
 * (sound-only, encode, copy, clip, JPEG) starts with head_args, names its input through input_args
 * and ends with its output path, and the encode, copy and clip commands take their encoders from
 * the one EncoderProfile table. Fixed numbers such as audio rates, keyframe spacing, clip size and
 * JPEG quality are read from rules::load().output each time a list is built. encode_graph joins
 * scaling, optional tone mapping, a forced frame rate and the sound chain into one filter graph;
 * encode_args then adds the rate, keyframe and colour flags. A source without sound gets a
 * generated silent second input plus -shortest, so the output ends with the picture.
 */
#include "prepare/desk/command_lines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/numbers.h"
#include "prepare/media/rules.h"
#include "prepare/media/tool_run.h"

namespace ktl::prepare::jobs {
namespace {

// The Linux build's encoders: x264 at its "veryfast" preset and FFmpeg's own
// AAC encoder, decoding in software.
constexpr std::array<std::string_view, 0> kDecode{};
constexpr std::array<std::string_view, 4> kVideo{"-c:v", "libx264", "-preset", "veryfast"};
constexpr std::array<std::string_view, 0> kVideoMode{};
constexpr std::array<std::string_view, 2> kAudio{"-c:a", "aac"};
// kProfile's spans point at these static arrays, so the table stays valid for the life of the
// program; the two empty arrays give zero-length spans, which append() adds as nothing.
const EncoderProfile kProfile{kDecode, kVideo, kVideoMode, kAudio};

// -progress pipe:1 sends key=value progress lines to standard output, where the run's progress
// reader picks out out_time_us; -nostdin keeps the converter off the terminal, and -loglevel error
// with -nostats limits standard error to errors.
constexpr std::array<std::string_view, 8> kHead{"-hide_banner", "-nostdin", "-y",       "-loglevel",
                                                "error",        "-nostats", "-progress", "pipe:1"};
// Marks the encode's output as BT.709 limited range, matching what encode_graph converts to,
// either through the scale filter's out_color options or through the tone-map chain's last zscale.
constexpr std::array<std::string_view, 8> kColour{"-color_primaries", "bt709", "-color_trc",   "bt709",
                                                  "-colorspace",      "bt709", "-color_range", "tv"};
// The single "{}" at tin= is filled by tone_map_chain with the source's transfer. The chain
// linearises BT.2020 input at a nominal peak of 100, works in 32-bit float RGB, converts
// primaries, compresses highlights with the mobius curve without desaturating, and returns to
// BT.709 limited range.
constexpr std::string_view kToneMap =
    "zscale=tin={}:min=bt2020nc:pin=bt2020:rin=tv:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
    "tonemap=tonemap=mobius:desat=0,zscale=t=bt709:m=bt709:r=tv";

// Three overloads, so that a static array, a braced list of views or another owned list can each
// be appended; every text is copied into a new string at the end of the list.
void append(std::vector<std::string>& list, std::span<const std::string_view> args) {
  list.insert(list.end(), args.begin(), args.end());
}

void append(std::vector<std::string>& list, std::initializer_list<std::string_view> args) {
  list.insert(list.end(), args.begin(), args.end());
}

void append(std::vector<std::string>& list, const std::vector<std::string>& args) {
  list.insert(list.end(), args.begin(), args.end());
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// The source's sound: its first sound stream, or silence from a second
// input (inside the graph the silence would never end on this converter).
std::string sound_graph() {
  // [0:a:0] takes only the first sound stream, resamples it to output.audio.sample_rate and forces
  // planar float stereo; the result is labelled [a] for the -map in encode_args and copy_args.
  return "[0:a:0]aresample=" + decimal(rules::load().output.audio.sample_rate) +
         ",aformat=sample_fmts=fltp:channel_layouts=stereo[a]";
}

// anullsrc never ends by itself, so every list that adds this input also adds -shortest. As the
// second input, its stream is 1:a:0.
std::vector<std::string> silence_input() {
  return {"-f", "lavfi", "-i",
          "anullsrc=channel_layout=stereo:sample_rate=" + decimal(rules::load().output.audio.sample_rate)};
}

}  // namespace

std::vector<std::string> input_args(std::string_view in) {
  return {"-i", facts::input_argument(in)};
}

const EncoderProfile& encoder_profile() { return kProfile; }

std::vector<std::string> push_args(std::span<const std::string_view> args) {
  return std::vector<std::string>(args.begin(), args.end());
}

std::vector<std::string> head_args() { return push_args(kHead); }

std::vector<std::string> audio_args() {
  const rules::OutputAudio& audio = rules::load().output.audio;
  std::vector<std::string> list = push_args(encoder_profile().audio);
  // The bitrate is in kilobits with a "k" suffix, so a kbps of 128 gives "128k"; sample rate and
  // channel count come from the same rules section.
  append(list, {"-b:a", decimal(audio.kbps) + "k", "-ar", decimal(audio.sample_rate), "-ac", decimal(audio.channels)});
  return list;
}

std::vector<std::string> comment_args(std::string_view tag) {
  return {"-metadata", "comment=" + std::string(tag)};
}

std::vector<std::string> output_tail(std::string_view out, std::optional<std::string_view> tag) {
  // Dropping the source's global metadata and chapters leaves the tag as the only comment.
  // +faststart moves the index to the front once writing ends. The path comes last so the watchdog
  // can take it from args.back().
  std::vector<std::string> list{"-map_metadata", "-1", "-map_chapters", "-1"};
  if (tag) append(list, comment_args(*tag));
  append(list, {"-movflags", "+faststart", "-f", "mp4", facts::path_argument(out)});
  return list;
}

std::string tag_chars(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // The limit counts kept characters, not characters read: "v1.2 beta" becomes "v1.2beta"
    // because the space is skipped, and bytes outside ASCII are dropped.
    if (kept.size() == 32) break;
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || c == '+' || c == '-' || c == '.') kept.push_back(c);
  }
  return kept;
}

std::string comment_tag(const PreparedInfo& info) {
  // Each field passes through tag_chars, so no space or "=" from app_version or quality can split
  // the tag's key=value pairs; height is added only when present.
  std::string text = "Kestrelune prepared v1 app=" + tag_chars(info.app_version) + " quality=" + tag_chars(info.quality);
  if (info.height) text += " height=" + decimal(*info.height);
  text += " source-sha256=";
  // At most 64 hex digits of the hash are copied, in their original case, and any other characters
  // are skipped; a hash without hex digits leaves "source-sha256=" with nothing after it.
  std::size_t digits = 0;
  for (char c : info.source_sha256) {
    if (digits == 64) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      text.push_back(c);
      ++digits;
    }
  }
  return text;
}

std::string number_text(double value) {
  std::array<char, 64> buffer{};
  // to_chars without a format writes the shortest text that reads back as the same double, so 2.0
  // gives "2" and 0.5 gives "0.5"; a failed conversion gives "0".
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (error != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

std::string frame_rate_text(double fps) {
  // Rates within 0.01 of the NTSC rates get their exact fractions, so 29.97 becomes 30000/1001
  // rather than a rounded 30. Other rates are rounded, so 25.0 gives "25", and a rate that rounds
  // to 0 is lifted to "1".
  if (std::abs(fps - 23.976) < 0.01) return "24000/1001";
  if (std::abs(fps - 29.97) < 0.01) return "30000/1001";
  if (std::abs(fps - 59.94) < 0.01) return "60000/1001";
  return decimal(std::max<std::uint32_t>(1, round_u32(fps)));
}

std::uint32_t keyframe_interval(double fps, double keyframe_seconds) {
  // For example, 29.97 fps with 2-second keyframes gives 59.94, which rounds to 60. A result of 0
  // or 1 becomes 1.
  std::uint32_t g = round_u32(fps * keyframe_seconds);
  return g < 2 ? 1 : g;
}

std::string_view still_label(bool tile_grid) { return tile_grid ? "0:g:0" : "0:v:0"; }

ClipGeometry clip_geometry(std::uint32_t w, std::uint32_t h) {
  const rules::ImageClip& clip = rules::load().output.image_clip;
  double width = w == 0 ? 1.0 : w;
  double height = h == 0 ? 1.0 : h;
  // The smaller ratio makes the still fit inside the frame. Each side is then rounded to an even
  // number, at least 2 and at most the frame, as yuv420p needs even sizes. For a 1280×720 frame
  // and a 1000×1000 still, s = min(1.28, 0.72) = 0.72, giving 720×720 with x = 280 and y = 0.
  double s = std::min(clip.width / width, clip.height / height);
  ClipGeometry g;
  g.width = std::min(clip.width, std::max<std::uint32_t>(2, 2 * round_u32(width * s / 2)));
  g.height = std::min(clip.height, std::max<std::uint32_t>(2, 2 * round_u32(height * s / 2)));
  g.x = round_u32((static_cast<double>(clip.width) - g.width) / 2);
  g.y = round_u32((static_cast<double>(clip.height) - g.height) / 2);
  return g;
}

std::string tone_map_chain(std::string_view transfer) {
  std::string tone(kToneMap);
  tone.replace(tone.find("{}"), 2, transfer);
  return tone;
}

std::string encode_graph(const rules::OutputPlan& plan, bool has_audio) {
  std::string scale = "scale=" + decimal(plan.width) + ":" + decimal(plan.height) + ":flags=bicubic";
  // With a transfer, the tone-map chain does the conversion to BT.709 after scaling, so the scale
  // filter's out_color options are left off. fps= then forces the plan's rate, followed by yuv420p
  // and a square sample aspect.
  if (plan.transfer) {
    scale += "," + tone_map_chain(*plan.transfer);
  } else {
    scale += ":out_color_matrix=bt709:out_range=tv";
  }
  std::string graph = "[0:v:0]" + scale + ",fps=" + frame_rate_text(plan.fps) + ",format=yuv420p,setsar=1[v]";
  // The two chains are joined by ";" into one graph; their outputs [v] and [a] are what
  // encode_args maps.
  if (has_audio) graph += ";" + sound_graph();
  return graph;
}

std::vector<std::string> audio_only_args(std::string_view in, std::string_view out, std::string_view tag) {
  std::vector<std::string> list = head_args();
  append(list, input_args(in));
  // Only the first sound stream is taken and video is dropped with -vn; the ipod muxer writes the
  // M4A container.
  append(list, {"-map", "0:a:0", "-vn"});
  append(list, audio_args());
  append(list, {"-map_metadata", "-1"});
  append(list, comment_args(tag));
  append(list, {"-movflags", "+faststart", "-f", "ipod", facts::path_argument(out)});
  return list;
}

std::vector<std::string> encode_args(std::string_view in, std::string_view out, const rules::OutputPlan& plan,
                                     bool has_audio, std::string_view tag) {
  const EncoderProfile& profile = encoder_profile();
  const rules::OutputRules& output = rules::load().output;
  std::string rate = decimal(plan.video_kbps) + "k";
  std::vector<std::string> list = head_args();
  // Order matters to the converter: decode options must come before the -i they apply to, and the
  // silence input must be second so that it is 1:a:0.
  append(list, profile.decode);
  append(list, input_args(in));
  if (!has_audio) append(list, silence_input());
  append(list, {"-filter_complex", encode_graph(plan, has_audio)});
  append(list, {"-map", "[v]", "-map", has_audio ? "[a]" : "1:a:0"});
  append(list, profile.video);
  append(list, {"-profile:v", "high", "-bf", "0"});
  // Bitrate, maxrate and bufsize are all equal, so 2500 kbps gives "2500k" for each: a cap near a
  // constant rate with a one-second buffer. -bf 0 above turns off B-frames.
  append(list, {"-b:v", rate, "-maxrate", rate, "-bufsize", rate});
  // -g bounds the keyframe interval, while -force_key_frames places a keyframe at each multiple of
  // keyframe_seconds by time (t = 0, 2, 4… for 2 seconds); cfr keeps the rate the fps filter set.
  append(list, {"-g", decimal(keyframe_interval(plan.fps, output.video.keyframe_seconds)), "-force_key_frames",
                "expr:gte(t,n_forced*" + number_text(output.video.keyframe_seconds) + ")", "-fps_mode", "cfr"});
  append(list, profile.video_mode);
  append(list, kColour);
  append(list, audio_args());
  if (!has_audio) list.emplace_back("-shortest");
  append(list, output_tail(out, tag));
  return list;
}

std::vector<std::string> copy_args(std::string_view in, std::string_view out, bool has_audio, std::string_view tag) {
  std::vector<std::string> list = head_args();
  append(list, input_args(in));
  if (has_audio) {
    append(list, {"-filter_complex", sound_graph()});
  } else {
    append(list, silence_input());
  }
  // The picture stream is copied without re-encoding and tagged avc1 for MP4, while the sound
  // still goes through sound_graph and the audio encoder, or is replaced by generated silence.
  append(list, {"-map", "0:v:0", "-map", has_audio ? "[a]" : "1:a:0", "-c:v", "copy", "-tag:v", "avc1"});
  append(list, audio_args());
  if (!has_audio) list.emplace_back("-shortest");
  append(list, output_tail(out, tag));
  return list;
}

std::vector<std::string> clip_args(std::string_view in, std::string_view out, const ClipGeometry& geometry,
                                   std::string_view label) {
  const rules::ImageClip& clip = rules::load().output.image_clip;
  // The graph scales with lanczos to the geometry and pads to the full frame at (x, y) on black.
  // loop then repeats that one frame clip.frames - 1 more times, and setpts stamps frame N at
  // N/fps seconds, so 90 frames at 30 fps make 3 seconds.
  std::string graph = "[" + std::string(label) + "]scale=" + decimal(geometry.width) + ":" + decimal(geometry.height) +
                      ":flags=lanczos:out_color_matrix=bt709:out_range=tv,pad=" + decimal(clip.width) + ":" +
                      decimal(clip.height) + ":" + decimal(geometry.x) + ":" + decimal(geometry.y) +
                      ":color=black,format=yuv420p,setsar=1,loop=loop=" + decimal(clip.frames - 1) +
                      ":size=1:start=0,setpts=N/" + decimal(clip.fps) + "/TB[v]";
  std::vector<std::string> list = head_args();
  append(list, input_args(in));
  append(list, {"-filter_complex", graph, "-map", "[v]", "-an"});
  append(list, encoder_profile().video);
  append(list, {"-profile:v", "high"});
  // A -g equal to the frame count leaves the first frame as the clip's only regular keyframe.
  append(list, {"-b:v", decimal(clip.video_kbps) + "k", "-r", decimal(clip.fps), "-frames:v", decimal(clip.frames),
                "-g", decimal(clip.frames)});
  append(list, encoder_profile().video_mode);
  append(list, {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  append(list, output_tail(out, std::nullopt));
  return list;
}

std::vector<std::string> jpeg_args(std::string_view in, std::string_view out, std::string_view label) {
  std::vector<std::string> list = head_args();
  append(list, input_args(in));
  // The still is converted to full-range BT.601 (yuvj420p), as JPEG expects, and its size is kept;
  // one frame is written, with -q:v taken from output.image.jpeg_quality.
  append(list, {"-filter_complex",
                "[" + std::string(label) + "]scale=out_color_matrix=bt601:out_range=full,format=yuvj420p[v]",
                "-map", "[v]", "-frames:v", "1", "-q:v", decimal(rules::load().output.image.jpeg_quality), "-f",
                "mjpeg", facts::path_argument(out)});
  return list;
}

}  // namespace ktl::prepare::jobs
