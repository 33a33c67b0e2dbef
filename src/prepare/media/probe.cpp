/*
 * Runs the shipped prober on a media file and turns its output into Facts. probe rejects kind
 * other and non-UTF-8 paths, then runs the JSON probe. For video files whose JSON lists a video
 * stream, it runs a second pass listing the packets of the first 60 seconds of the first video
 * stream. Both runs get the same time limit, and a failed second pass only leaves the listing out
 * before parse builds the facts.
 */
#include "prepare/media/probe.h"

#include <glib.h>

#include <algorithm>

#include "prepare/media/tool_run.h"

namespace ktl::prepare::facts {
namespace {

// True when any entry of the streams array is an object whose codec_type is the string "video". A
// non-object top level, or a missing or non-array streams, gives false.
bool has_video_stream(const json::Value& probed) {
  if (!probed.is_object()) return false;
  auto streams = probed.find("streams");
  if (streams == probed.end() || !streams->is_array()) return false;
  return std::any_of(streams->begin(), streams->end(), [](const json::Value& stream) {
    if (!stream.is_object()) return false;
    auto type = stream.find("codec_type");
    return type != stream.end() && type->is_string() && type->get_ref<const std::string&>() == "video";
  });
}

void append_input(std::vector<std::string>& args, const std::string& path) { args.push_back(input_argument(path)); }

}  // namespace

std::vector<std::string> probe_args(const std::string& path) {
  // This prober does not know -show_stream_groups, so stream groups (and with
  // them tile grids) are never asked for.
  std::vector<std::string> args{"-v", "error", "-hide_banner", "-print_format", "json", "-show_format",
                                "-show_streams"};
  append_input(args, path);
  return args;
}

std::vector<std::string> packet_args(const std::string& path) {
  // -read_intervals %+60 reads 60 seconds from the start, and compact=p=0 prints each packet as
  // one line of key=value pairs without the section name.
  std::vector<std::string> args{"-v",           "error",
                                "-select_streams", "v:0",
                                "-read_intervals", "%+" + std::to_string(60),
                                "-show_entries",   "packet=pts_time,dts_time,size,flags",
                                "-of",             "compact=p=0"};
  append_input(args, path);
  return args;
}

std::optional<Facts> probe(const std::filesystem::path& path, types::FileKind kind) {
  if (kind == types::FileKind::other) return std::nullopt;
  const std::string& text = path.native();
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;

  Result<std::string> printed = run_tool(jobs::MediaTool::ffprobe, probe_args(text), probe_limit_seconds, text);
  if (!printed) return std::nullopt;
  // The prober's own output, read as any JSON reader would (a repeated key
  // keeps its last value) rather than with the strict reader of page input.
  json::Value probed = json::Value::parse(*printed, nullptr, false);
  if (probed.is_discarded()) return std::nullopt;

  std::optional<std::string> listing;
  if (kind == types::FileKind::video && has_video_stream(probed)) {
    Result<std::string> packets = run_tool(jobs::MediaTool::ffprobe, packet_args(text), probe_limit_seconds, text);
    if (packets) listing = std::move(*packets);
  }
  return parse(kind, probed, listing ? std::optional<std::string_view>(*listing) : std::nullopt);
}

}  // namespace ktl::prepare::facts
