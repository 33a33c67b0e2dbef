/*
 * Checks a prepared output with the ffprobe prober before it is used. verify_output refuses a path
 * that is not UTF-8, then runs the stream probe with a 60-second limit and parses its JSON. It
 * passes the result through output_streams_pass and, in video mode, also runs a packet listing.
 * Both go to facts::parse to give the output's facts. output_streams_pass joins three tests over
 * the probed streams: a sound stream in the rules' output audio form, the picture rule for the
 * mode, and a layout of exactly one sound stream plus video streams with nothing else. Every
 * failure after the tool run gives the same check-failed text.
 */
#include "prepare/desk/output_check.h"

#include <glib.h>

#include <algorithm>
#include <optional>

#include "prepare/media/media_tools.h"
#include "prepare/media/probe.h"
#include "prepare/media/rules.h"
#include "prepare/media/tool_run.h"

namespace ktl::prepare::jobs {
namespace {

// The limit for each prober run; video mode may make two runs.
constexpr std::uint64_t kCheckLimitSeconds = 60;

// The member as text, when the stream has it as one.
std::optional<std::string> text_of(const json::Value& stream, std::string_view key) {
  auto it = stream.find(key);
  // A missing key and a non-string value both give no text, so any comparison with a literal then
  // fails.
  if (it == stream.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_type(const json::Value& stream, std::string_view type) {
  // A non-object entry in the streams array never counts as any type.
  return stream.is_object() && text_of(stream, "codec_type") == type;
}

bool sound_matches(const json::Value& stream, const rules::OutputAudio& audio) {
  if (!has_type(stream, "audio")) return false;
  if (text_of(stream, "codec_name") != "aac" || text_of(stream, "profile") != "LC") return false;
  // The sample rate is compared as text, so the probed string must equal the rules' number in
  // decimal, e.g. 48000 against "48000".
  if (text_of(stream, "sample_rate") != std::to_string(audio.sample_rate)) return false;
  auto channels = stream.find("channels");
  if (channels == stream.end()) return false;
  // Channels must be a non-negative whole number before it is read as unsigned, so a negative or
  // fractional value fails instead of wrapping.
  bool whole = channels->is_number_unsigned() || (channels->is_number_integer() && channels->get<std::int64_t>() >= 0);
  return whole && channels->get<std::uint64_t>() == audio.channels;
}

}  // namespace

std::string check_failed_text() { return std::string(check_failed); }

bool output_streams_pass(const json::Value& probed, types::FileKind mode) {
  // A probe without a streams array is checked as having no streams, so the sound and layout tests
  // fail.
  static const json::Value no_streams = json::Value::array();
  const json::Value* streams = &no_streams;
  if (probed.is_object()) {
    auto it = probed.find("streams");
    if (it != probed.end() && it->is_array()) streams = &*it;
  }
  const rules::OutputAudio& audio = rules::load().output.audio;
  // The layout test below allows only one audio stream, so that single stream is the one that must
  // match the output audio form.
  bool sound = std::any_of(streams->begin(), streams->end(), [&](const json::Value& s) { return sound_matches(s, audio); });

  auto count = [&](std::string_view type) {
    return std::count_if(streams->begin(), streams->end(), [&](const json::Value& s) { return has_type(s, type); });
  };
  auto videos = count("video");
  auto sounds = count("audio");
  bool picture;
  if (mode == types::FileKind::audio) {
    // Sound-only: at least one stream and no video stream. A file with an added picture stream
    // fails.
    picture = !streams->empty() && videos == 0;
  } else {
    picture = videos == 1 && std::any_of(streams->begin(), streams->end(), [](const json::Value& s) {
                return has_type(s, "video") && text_of(s, "codec_name") == "h264";
              });
  }
  // Every stream must be video or audio. Example: one video, one audio and one data stream give 2
  // against a size of 3, so it fails.
  bool layout = sounds == 1 && static_cast<std::size_t>(videos + sounds) == streams->size();
  return sound && picture && layout;
}

Result<facts::Facts> verify_output(const std::filesystem::path& path, types::FileKind mode) {
  const std::string& text = path.native();
  // The tool arguments are built from the path's text, so a name that is not valid UTF-8 is
  // refused before any run.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return fail(std::string(unusable_name_text));
  Result<std::string> reply = facts::run_tool(MediaTool::ffprobe, facts::probe_args(text), kCheckLimitSeconds, text);
  if (!reply) return reply.failure();
  Result<json::Value> probed = json::parse(*reply);
  if (!probed) return fail(check_failed_text());
  if (!output_streams_pass(*probed, mode)) return fail(check_failed_text());
  std::optional<std::string> listing;
  if (mode == types::FileKind::video) {
    Result<std::string> packets = facts::run_tool(MediaTool::ffprobe, facts::packet_args(text), kCheckLimitSeconds, text);
    // A failed packet listing is dropped, and the facts are parsed without it.
    if (packets) listing = std::move(*packets);
  }
  std::optional<facts::Facts> found = facts::parse(mode, *probed, listing ? std::optional<std::string_view>(*listing) : std::nullopt);
  if (!found) return fail(check_failed_text());
  return std::move(*found);
}

}  // namespace ktl::prepare::jobs
