/*
 * Carries out one preparation job and its steps. prepare_job wraps run_job, which loads the source
 * entry, refreshes its size, gets its facts, asks rules::decide for a route and either answers at
 * once (keep, unsupported) or hands off to image_route or media_route. Those routes check space
 * (which yields the job folder), record each output before the converter writes it, run the
 * converter through converter_run with a percent range, check the result, move it to its final
 * name, draw a thumbnail and register the output. Two test seams, a step hook and a converter
 * program, share one mutex and are read afresh for each use.
 */
#include "prepare/desk/job_body.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "base/fault_point.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "prepare/desk/command_lines.h"
#include "prepare/desk/converter.h"
#include "prepare/media/decide.h"
#include "prepare/desk/desk.h"
#include "prepare/files/disks.h"
#include "prepare/files/final_names.h"
#include "prepare/files/helper_records.h"
#include "prepare/desk/output_check.h"
#include "prepare/files/outputs.h"
#include "prepare/media/probe.h"
#include "prepare/media/rules.h"
#include "prepare/desk/thumbnails.h"
#include "prepare/media/tool_run.h"

namespace ktl::prepare::jobs {
namespace fs = std::filesystem;
using rules::Route;

namespace {

// --- Test seams ----------------------------------------------------------------

struct Seams {
  // Guards both seams; every reader and both setters take it.
  std::mutex lock;
  StepHook hook;
  std::optional<std::string> converter;
};

Seams& seams() {
  static Seams s;
  return s;
}

// The hook is copied under the lock and called after it is released, so the hook runs with no lock
// held and may itself replace the hook without deadlocking.
void step(const TakenJob& job, std::string_view name) {
  StepHook hook;
  {
    std::lock_guard guard(seams().lock);
    hook = seams().hook;
  }
  if (hook) hook(job, name);
}

// Empty unless a test set a program; the copy is taken under the lock and stored into each
// ConverterRun.
std::optional<std::string> converter_program() {
  std::lock_guard guard(seams().lock);
  return seams().converter;
}

// --- Small helpers -------------------------------------------------------------

constexpr std::uint64_t kStillLimitMs = 600'000;
// Used by converter_limit when the source's duration is unknown: 21,600,000 ms, that is 21,600 s.
constexpr std::uint64_t kUnknownLimitMs = 21'600'000;
// The most a limit may be: far beyond any run, and still representable in
// the watchdog's clock.
constexpr std::uint64_t kLongestLimitMs = 1'000'000'000'000;
// Seconds given to the prober when it checks a freshly made looping clip.
constexpr std::uint64_t kClipCheckSeconds = 30;

// A run of the arguments, which name the source at `input`.
ConverterRun converter_run(std::vector<std::string> args, std::string_view input,
                           std::optional<std::uint64_t> duration_ms, double from, double to,
                           std::chrono::milliseconds limit) {
  ConverterRun run;
  run.args = std::move(args);
  run.input = std::string(input);
  // Progress is reported against the duration only when one is known; still runs pass nullopt, so
  // report is false and duration_ms is 0.
  run.report = duration_ms.has_value();
  run.duration_ms = duration_ms.value_or(0);
  run.from = from;
  run.to = to;
  run.limit = limit;
  run.program = converter_program();
  return run;
}

// The picture size of facts: the still's, else the video's.
void picture_size(const std::optional<facts::Facts>& facts, JobOutput& out) {
  // Without facts, or with neither image nor video facts, the width and height stay as they were.
  if (!facts) return;
  if (facts->image) {
    out.width = facts->image->width;
    out.height = facts->image->height;
  } else if (facts->video) {
    out.width = facts->video->width;
    out.height = facts->video->height;
  }
}

// Accepts a JSON number stored as unsigned or as a non-negative signed value. A -1 is rejected
// before get<uint64_t> could wrap it; floats and strings never match.
bool is_unsigned(const json::Value& v, std::uint64_t expected) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == expected;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() == expected;
  return false;
}

// The looping clip is one H.264 stream of the clip's size and frame count.
bool clip_passes(const json::Value& probed) {
  // Needs exactly one stream. nb_frames must be a string equal to the rule's count: with
  // clip.frames of 48, only the string "48" passes, and the number 48 fails.
  const rules::ImageClip& clip = rules::load().output.image_clip;
  if (!probed.is_object()) return false;
  auto streams = probed.find("streams");
  if (streams == probed.end() || !streams->is_array() || streams->size() != 1) return false;
  const json::Value& s = streams->front();
  if (!s.is_object()) return false;
  auto codec = s.find("codec_name");
  auto width = s.find("width");
  auto height = s.find("height");
  auto frames = s.find("nb_frames");
  return codec != s.end() && codec->is_string() && codec->get<std::string>() == "h264" && width != s.end() &&
         is_unsigned(*width, clip.width) && height != s.end() && is_unsigned(*height, clip.height) &&
         frames != s.end() && frames->is_string() && frames->get<std::string>() == std::to_string(clip.frames);
}

// What the body knows of the job's source.
struct Source {
  // The size is replaced in run_job by the file's current size when its stamp can be read.
  files::FileEntry entry;  // size as it is now, when the file can be examined
  std::optional<facts::Facts> facts;
  std::string extension;
};

// --- Routes ----------------------------------------------------------------------

// Sound only, encode and copy.
JobOutcome media_route(const JobContext& ctx, const TakenJob& job, const Source& src,
                       const rules::Decision& decision) {
  commands::DeskShared& shared = ctx.shared;
  const Route::Kind route = decision.route.kind;
  const bool video = route != Route::Kind::audio;
  // The encode and copy routes need facts; the audio route runs without them, with no duration and
  // has_audio false.
  if (video && !src.facts) return fail(std::string(facts::unreadable_text));

  // Also yields the job's working folder, which the thumbnail path below is built in.
  auto folder = check_space(ctx, decision.estimated_bytes);
  if (!folder) return folder.failure();
  const std::string stem = output_stem(src.entry.path);
  auto input = name_unusable_text(src.entry.path);
  if (!input) return input.failure();

  // The quality word ends up in the output's tag: "audio" for audio, encode_quality's word for
  // encode, and "copy" (with the source's picture height) for copy.
  std::string_view quality = "audio";
  std::optional<std::uint32_t> height;
  if (route == Route::Kind::encode) {
    quality = encode_quality(job.target);
    height = decision.route.plan->height;
  } else if (route == Route::Kind::copy) {
    quality = "copy";
    // copy is a video route, so src.facts was checked present above.
    if (src.facts->video) height = src.facts->video->height;
  }
  // The digest and the tag are fixed before the unfinished file is created, so a digest failure
  // leaves no file behind.
  auto info = source_digest(shared, job.token, quality, height);
  if (!info) return info.failure();
  const std::string extension = video ? "mp4" : "m4a";
  auto made = start_unfinished(ctx, job.token, stem, extension);
  if (!made) return made.failure();
  auto output = name_unusable_text(*made);
  if (!output) return output.failure();
  const std::string tag = comment_tag(*info);
  const std::optional<std::uint64_t> duration = src.facts ? src.facts->durationMs : std::nullopt;
  const bool has_audio = src.facts && src.facts->audio;

  // Starts as a success with empty facts; only the runs below can turn it into a failure.
  Result<facts::Facts> made_facts = facts::Facts{};
  std::optional<std::string> reason;
  if (route == Route::Kind::audio) {
    // Progress runs 0–95 % here, against encode's 0–92 %; the jump to 100 % comes after
    // registering.
    auto ran = run_ffmpeg(ctx.progress, converter_run(audio_only_args(*input, *output, tag), *input, duration, 0, 95,
                                                      converter_limit(duration)));
    if (!ran) return ran.failure();
    made_facts = verify_output(*made, types::FileKind::audio);
  } else if (route == Route::Kind::copy) {
    made_facts = run_encode(ctx, duration, *made, copy_args(*input, *output, has_audio, tag), *input, 0);
  } else {
    rules::OutputPlan plan = *decision.route.plan;
    const std::vector<types::Platform> chosen = chosen_platforms(job.target);
    // At most two encodes into the same unfinished file. When the first output breaks a required
    // rule of a chosen platform, the rate drops and the second run reports from 50 %. When the
    // second still breaks one, the output is kept and carries the rules' advice as its reason. A
    // failed run ends the loop with made_facts failed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      made_facts = run_encode(ctx, duration, *made, encode_args(*input, *output, plan, has_audio, tag), *input,
                              attempt == 0 ? 0 : 50);
      if (!made_facts) break;
      std::optional<PlatformFinding> found = first_required(*made_facts, chosen);
      if (!found) break;
      if (attempt == 0) {
        // For example, 5000 kbps becomes 4000 kbps for the second attempt.
        plan.video_kbps = round_u32(0.8 * plan.video_kbps);
      } else {
        reason = rules::rung_advice(found->platform, found->finding, *made_facts);
      }
    }
  }
  if (!made_facts) return made_facts.failure();

  // Moves the unfinished file to "<stem>.<ext>" and answers the final path, which is where the
  // thumbnail and registration read from.
  auto final_path = shared.outputs.finish(*made, stem, extension);
  if (!final_path) return final_path.failure();
  std::optional<std::string> thumbnail;
  if (video) {
    if (!made_facts->video) return fail(std::string(no_picture_text));
    // The thumbnail comes from the finished output's first video stream and runs through
    // run_extra_step, so it shares the job's progress and its 600 s limit. An empty inner value
    // means no thumbnail was made, which is not a failure.
    auto drawn = render_thumbnail([&ctx](const std::vector<std::string>& args, const std::string& input) {
                                    return run_extra_step(ctx, args, input);
                                  },
                                  shared.files, shared.outputs, outputs::Maker{ctx.job_id}, *final_path,
                                  *folder / (stem + " thumbnail.jpg"), made_facts->video->width,
                                  made_facts->video->height, "0:v:0", RenderOptions{RenderOptions::Mode::video, {}});
    if (!drawn) return drawn.failure();
    if (*drawn) thumbnail = (*drawn)->token;
  }
  set_percent(ctx.progress, 100);
  auto out = register_output(shared, *final_path, *made_facts, stem + "." + extension,
                             video ? "video/mp4" : "audio/mp4", *info);
  if (!out) return out.failure();
  out->thumbnail_token = std::move(thumbnail);
  // Only encode outputs carry a works-on list.
  if (route == Route::Kind::encode) out->works_on = output_works_on(*made_facts, job.target);
  if (reason) out->reason = std::move(reason);
  return out;
}

JobOutcome image_route(const JobContext& ctx, const TakenJob& job, const Source& src,
                       const rules::Decision& decision) {
  commands::DeskShared& shared = ctx.shared;
  const rules::Rules& rules = rules::load();
  if (!src.facts || !src.facts->image) return fail(std::string(unreadable_image_text));
  const facts::ImageFacts& image = *src.facts->image;

  auto folder = check_space(ctx, decision.estimated_bytes);
  if (!folder) return folder.failure();
  const std::string stem = output_stem(src.entry.path);
  auto input = name_unusable_text(src.entry.path);
  if (!input) return input.failure();
  // The same label goes to the clip, the JPEG and the thumbnail runs.
  const std::string label(still_label(image.tileGrid));

  // The looping clip, written under its partial name (recorded first).
  const fs::path clip = *folder / (stem + " (looping video).mp4");
  // The clip is written under "<clip>.partial", and that name is recorded as made before the
  // converter starts, so a file left by an interrupted run is already on record.
  auto partial = partial_name(clip);
  if (!partial) return partial.failure();
  if (auto recorded = outputs::record_made(shared.outputs, outputs::Maker{ctx.job_id}, *partial); !recorded) {
    return recorded.failure();
  }
  auto ran = run_ffmpeg(ctx.progress,
                        converter_run(clip_args(*input, partial->string(), clip_geometry(image.width, image.height),
                                                label),
                                      *input, std::nullopt, 0, 70, std::chrono::milliseconds(kStillLimitMs)));
  // A failed run or a failed rename drops the record of the partial name.
  if (!ran) {
    outputs::forget_made(shared.outputs, *partial);
    return ran.failure();
  }
  if (auto moved = partial_path(clip); !moved) {
    outputs::forget_made(shared.outputs, *partial);
    return moved.failure();
  }
  // After the rename, the record is moved from the partial name to the clip's name.
  if (auto followed = outputs::follow_move(shared.outputs, *partial, clip); !followed) return followed.failure();

  // The clip's check.
  auto clip_text = name_unusable_text(clip);
  if (!clip_text) return clip_text.failure();
  auto reply = facts::run_tool(MediaTool::ffprobe, facts::probe_args(*clip_text), kClipCheckSeconds, *clip_text);
  if (!reply) return reply.failure();
  // Parses without exceptions; text that is not JSON gives a discarded value, which is handled
  // just below.
  json::Value probed = json::Value::parse(*reply, nullptr, false);
  if (probed.is_discarded()) {
    log::notice("the prober's answer about a clip was not JSON");
    return fail(std::string(clip_check_text));
  }
  if (!clip_passes(probed)) return fail(std::string(clip_check_text));

  // The JPEG, unless the still is used as it is.
  const bool kept_format = std::find(rules.output.image.kept_formats.begin(), rules.output.image.kept_formats.end(),
                                     files::extension_of(src.entry.path)) != rules.output.image.kept_formats.end();
  const bool kept = kept_format && src.entry.size <= rules.output.image.maximum_bytes;
  std::optional<fs::path> jpeg;
  if (!kept) {
    auto made = start_unfinished(ctx, job.token, stem, "jpg");
    if (!made) return made.failure();
    auto output = name_unusable_text(*made);
    if (!output) return output.failure();
    // The JPEG reports from 70 % to 90 %, after the clip's 0–70 %.
    auto converted = run_ffmpeg(ctx.progress, converter_run(jpeg_args(*input, *output, label), *input, std::nullopt, 70, 90,
                                                            std::chrono::milliseconds(kStillLimitMs)));
    if (!converted) return converted.failure();
    auto final_path = shared.outputs.finish(*made, stem, "jpg");
    if (!final_path) return final_path.failure();
    jpeg = std::move(*final_path);
  }

  // The thumbnail is drawn from the source still, not from the clip or the JPEG.
  auto drawn = render_thumbnail([&ctx](const std::vector<std::string>& args, const std::string& input) {
                                    return run_extra_step(ctx, args, input);
                                  },
                                shared.files, shared.outputs, outputs::Maker{ctx.job_id}, src.entry.path,
                                *folder / (stem + " thumbnail.jpg"), image.width, image.height, label,
                                RenderOptions{RenderOptions::Mode::picture, {}});
  if (!drawn) return drawn.failure();
  set_percent(ctx.progress, 100);

  // The clip is registered only after the thumbnail, and its failure gives the clip's own text.
  auto clip_entry = shared.files.add(clip, files::FileOrigin::Made);
  if (!clip_entry) return fail(std::string(clip_not_saved_text));

  JobOutput out;
  if (kept) {
    // A kept still's output is the source entry itself.
    out = output_content_type(src.entry, src.facts);
  } else {
    // Facts are built for the JPEG from the source image's facts. register_output takes its size
    // only from video facts, so the width and height are set afterwards.
    facts::Facts still;
    still.container = "image2";
    still.image = image;
    auto registered = register_output(shared, *jpeg, still, stem + ".jpg", "image/jpeg", std::nullopt);
    if (!registered) return registered.failure();
    out = std::move(*registered);
    out.width = image.width;
    out.height = image.height;
  }
  // The token and the size are read from the entry that files.add answered for the clip.
  out.clip_token = (*clip_entry)["token"].get<std::string>();
  out.clip_size = (*clip_entry)["size"].get<std::uint64_t>();
  if (*drawn) out.thumbnail_token = (*drawn)->token;
  return out;
}

JobOutcome run_job(commands::DeskShared& shared, ProgressEmitter& emit, const TakenJob& job) {
  auto entry = shared.files.get(job.token);
  if (!entry) return entry.failure();
  Source src;
  src.entry = std::move(*entry);
  // The decision uses the file's size as it is now; when the stamp cannot be read, the recorded
  // size stands.
  if (auto now = files::stamp_of(src.entry.path)) src.entry.size = now->size;
  src.facts = files::facts_of(src.entry);
  src.extension = files::extension_of(src.entry.path);
  const rules::Decision decision =
      rules::decide(src.entry.kind, src.extension, src.entry.size, src.facts, job.target);
  // Progress starts only once the route is known, before any route runs.
  const JobContext ctx{shared, job.id, job.keep, start_run_progress(shared, emit, job.id, job.token)};

  switch (decision.route.kind) {
    case Route::Kind::unsupported:
      // An unsupported route without reasons falls back to the generic unusable-file text.
      return fail(decision.reasons.empty() ? std::string(unusable_file_text) : decision.reasons.front());
    case Route::Kind::keep:
      return output_content_type(src.entry, src.facts);
    case Route::Kind::image:
      return image_route(ctx, job, src, decision);
    case Route::Kind::audio:
    case Route::Kind::encode:
    case Route::Kind::copy:
      return media_route(ctx, job, src, decision);
  }
  // Reached only for a route value outside the enumerators handled above.
  return fail(std::string(unusable_file_text));
}

}  // namespace

// --- Space ---------------------------------------------------------------------

std::string bytes_text(std::uint64_t bytes) { return rules::size_text(bytes); }

std::string space_text(std::uint64_t needed, std::uint64_t free) {
  return "Not enough space on this computer: " + bytes_text(needed) + " needed, " + bytes_text(free) + " free.";
}

// For example, 1,000,000,000 estimated bytes becomes 1,100,000,000 plus 300,000,000, giving
// 1,400,000,000; each addition saturates instead of wrapping.
std::uint64_t space_needed(std::uint64_t estimated) {
  return add_saturating(add_saturating(estimated, estimated / 10), 300'000'000);
}

// Free space that cannot be read counts as 0, so the space check then fails unless 0 bytes are
// needed.
std::uint64_t free_bytes(const fs::path& path) { return paths::free_bytes(path).value_or(0); }

// The folder is asked for first, so its own failure text wins over a space text.
Result<fs::path> check_space(const JobContext& job, std::uint64_t estimated) {
  outputs::Outputs& outputs = job.shared.outputs;
  auto folder = outputs::job_path(outputs, job.job_id);
  if (!folder) return folder.failure();
  std::uint64_t free = free_bytes(outputs.disk(outputs::Place::working));
  // A kept output must fit on both disks. With 5 GB free in the working area and 1 GB in the user
  // folder, 1 GB counts.
  if (job.keep) free = std::min(free, free_bytes(outputs.disk(outputs::Place::user)));
  std::uint64_t needed = space_needed(estimated);
  if (free >= needed) return folder;
  return fail(space_text(needed, free));
}

// --- Names -------------------------------------------------------------------

std::string output_stem(const fs::path& path) {
  fs::path name = path.filename();
  // An empty name, "." or ".." gives "Prepared"; otherwise the stem is made safe, with the same
  // fallback.
  if (name.empty() || name == "." || name == "..") return "Prepared";
  return outputs::safe_name(name.stem().native(), "Prepared");
}

Result<std::string> name_unusable_text(const fs::path& path) {
  const std::string& text = path.native();
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return fail(std::string(unusable_name_text));
  return text;
}

Result<fs::path> partial_name(const fs::path& path) {
  auto text = name_unusable_text(path);
  if (!text) return text.failure();
  // The suffix is added to the whole name: "a (looping video).mp4" becomes "a (looping
  // video).mp4.partial", in the same folder.
  return fs::path(*text + ".partial");
}

Result<void> partial_path(const fs::path& path) {
  auto partial = partial_name(path);
  if (!partial) return partial.failure();
  // Named fault points sit on each side of the rename.
  fault::point("made file: before its rename");
  // The partial file and its target share a folder, so rename replaces any existing file at the
  // target in one step.
  if (::rename(partial->c_str(), path.c_str()) != 0) {
    log::notice("a made file could not be given its name: " + std::string(g_strerror(errno)));
    return fail(std::string(output_not_saved_text));
  }
  fault::point("made file: after its rename");
  return {};
}

// --- Steps -------------------------------------------------------------------

Result<fs::path> start_unfinished(const JobContext& job, std::string_view source_token, std::string_view stem,
                                  std::string_view extension) {
  // The source's SHA-256 and the job folder are both needed before place_file, and a failure of
  // either creates nothing.
  auto digests = job.shared.files.digests(source_token);
  if (!digests) return digests.failure();
  auto folder = outputs::job_path(job.shared.outputs, job.job_id);
  if (!folder) return folder.failure();
  // The record ties the file to the job, the source's SHA-256, the prepared kind and the job's
  // keep flag.
  outputs::UnfinishedInfo info{job.job_id, digests->sha256, outputs::Kind::prepared, job.keep};
  return outputs::place_file(job.shared.outputs, *folder, "unfinished", stem, extension, info);
}

Result<PreparedInfo> source_digest(commands::DeskShared& shared, std::string_view source_token,
                                   std::string_view quality, std::optional<std::uint32_t> height) {
  auto digests = shared.files.digests(source_token);
  if (!digests) return digests.failure();
  return PreparedInfo{shared.app_version, std::string(quality), height, digests->sha256};
}

std::chrono::milliseconds converter_limit(std::optional<std::uint64_t> duration_ms) {
  if (!duration_ms) return std::chrono::milliseconds(kUnknownLimitMs);
  // The tripling is checked against overflow first. For 60,000 ms: 180,000 + 600,000 = 780,000 ms,
  // and the result is capped at kLongestLimitMs.
  std::uint64_t tripled = *duration_ms > UINT64_MAX / 3 ? UINT64_MAX : *duration_ms * 3;
  std::uint64_t limit = std::min(add_saturating(tripled, kStillLimitMs), kLongestLimitMs);
  // The limit is at most 10^12, so it fits the signed count.
  return std::chrono::milliseconds(static_cast<std::int64_t>(limit));
}

Result<facts::Facts> run_encode(const JobContext& job, std::optional<std::uint64_t> duration_ms,
                                const fs::path& output, std::vector<std::string> args, const std::string& input,
                                double start_percent) {
  auto ran = run_ffmpeg(job.progress,
                        converter_run(std::move(args), input, duration_ms, start_percent, 92, converter_limit(duration_ms)));
  if (!ran) return ran.failure();
  // The output is checked as video for the copy route as well as for encode.
  return verify_output(output, types::FileKind::video);
}

// Only success or failure comes back; the run's failure text is dropped here.
bool run_extra_step(const JobContext& job, const std::vector<std::string>& args, const std::string& input) {
  return run_ffmpeg(job.progress,
                    converter_run(args, input, std::nullopt, 95, 97, std::chrono::milliseconds(kStillLimitMs)))
      .ok();
}

namespace {

// Whether a kept output, just given its name on its disk, can no longer be
// reached there: the disk went (taken away, lazily or not, or its driver
// gone). The output stays recorded at its name, whole on that disk.
bool kept_disk_went(const outputs::Outputs& outputs, const fs::path& path) {
  // The disk counts as gone only when stat fails with ENOENT or a disk-gone errno, and the path is
  // not inside the working area. When the working area's real path cannot be found, any such path
  // counts.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && !outputs::disk_gone(errno))) return false;
  const auto working = outputs::real_path(outputs.data_root() / "working");
  return !working || !path_within(path, *working);
}

}  // namespace

Result<JobOutput> register_output(commands::DeskShared& shared, const fs::path& path, const facts::Facts& facts,
                                  std::string name, std::string content_type, std::optional<PreparedInfo> prepared) {
  // When adding the file fails, the answer tells a kept output whose disk went apart from any
  // other saving failure.
  auto added = shared.files.add(path, files::FileOrigin::Made);
  if (!added) {
    if (kept_disk_went(shared.outputs, path)) return fail(outputs::disk_away_text());
    return fail(std::string(output_not_saved_text));
  }
  JobOutput out;
  out.output_token = (*added)["token"].get<std::string>();
  out.name = std::move(name);
  out.size = (*added)["size"].get<std::uint64_t>();
  out.content_type = std::move(content_type);
  out.duration_ms = facts.durationMs;
  if (facts.video) {
    out.width = facts.video->width;
    out.height = facts.video->height;
  }
  out.prepared = std::move(prepared);
  // The facts are stored with the file's current stamp, so later reads can reuse them while the
  // file is unchanged.
  shared.files.set_facts(out.output_token, facts, files::stamp_of(path));
  return out;
}

JobOutput output_content_type(const files::FileEntry& entry, const std::optional<facts::Facts>& facts) {
  JobOutput out;
  out.output_token = entry.token;
  out.name = entry.name;
  out.size = entry.size;
  // The content type comes from the source's extension alone.
  out.content_type = files::content_type_of(files::extension_of(entry.path));
  if (facts) out.duration_ms = facts->durationMs;
  picture_size(facts, out);
  return out;
}

std::vector<types::Platform> chosen_platforms(const types::Target& target) {
  if (target.platform == types::Platform::all) return rules::target_platforms(target.platforms);
  return {target.platform};
}

std::optional<PlatformFinding> first_required(const facts::Facts& output, const std::vector<types::Platform>& chosen) {
  for (types::Platform p : chosen) {
    std::vector<rules::Finding> found =
        output.video ? rules::picture_findings(p, output, "mp4") : rules::sound_findings(p, output.audio);
    for (const rules::Finding& f : found) {
      // Severity 2 marks a required finding. Platforms are taken in the chosen order and the first
      // such finding wins.
      if (f.severity == 2) return PlatformFinding{p, f};
    }
  }
  return std::nullopt;
}

std::vector<check::WorksOn> output_works_on(const facts::Facts& output, const types::Target& target) {
  const std::vector<types::Platform> chosen = chosen_platforms(target);
  std::vector<check::WorksOn> list;
  // Every platform of the Target's list is judged. Chosen platforms get the rules' advice as their
  // reason; the others get the finding's plain text.
  for (types::Platform p : rules::target_platforms(target.platforms)) {
    std::optional<rules::Finding> r = rules::findings(p, output, "mp4", target.plan);
    check::WorksOn entry{p, true, std::nullopt};
    if (r) {
      bool is_chosen = std::find(chosen.begin(), chosen.end(), p) != chosen.end();
      entry.reason = is_chosen ? rules::rung_advice(p, *r, output) : r->text;
      entry.works = false;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

std::string_view encode_quality(const types::Target& target) {
  // All three must hold for "recommended": original resolution, original frame rate and no rate
  // cap.
  bool recommended = target.resolution == types::Resolution::original &&
                     target.frame_rate.kind == types::FrameRateJson::Kind::original && !target.max_video_kbps;
  return recommended ? "recommended" : "custom";
}

// --- The body ----------------------------------------------------------------

JobOutcome prepare_job(commands::DeskShared& shared, ProgressEmitter& emit, const TakenJob& job) {
  // The start step is signalled before the try, so a hook sees it even when the run later throws.
  step(job, "start");
  // The default failure, so an exception answers with the run's own text.
  JobOutcome outcome = fail(std::string(run_failed_text));
  try {
    outcome = run_job(shared, emit, job);
  } catch (const std::exception& e) {
    // The page hears the run's own sentence; what went wrong goes to the log.
    log::notice(std::string("preparing a file failed: ") + e.what());
  }
  if (!outcome) {
    // A job folder that holds nothing (the space check made it) goes now;
    // one with files stays for clean-up, which knows every one of them.
    ::rmdir((shared.outputs.working_folder() / job.id).c_str());
  }
  // The end step is signalled on success, failure and exception alike.
  step(job, "end");
  return outcome;
}

// Replacing the hook takes effect at the next step; a call already copied keeps the old hook.
void set_step_hook_for_tests(StepHook hook) {
  std::lock_guard guard(seams().lock);
  seams().hook = std::move(hook);
}

// nullopt restores the normal converter for every run started afterwards.
void set_converter_for_tests(std::optional<std::string> program) {
  std::lock_guard guard(seams().lock);
  seams().converter = std::move(program);
}

}  // namespace ktl::prepare::jobs
