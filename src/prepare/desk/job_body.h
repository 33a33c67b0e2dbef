// What the preparation worker does for one job: the job body the desk's
// worker runs (prepare_job), and its steps.
//
// For each job the body reads the source's facts (cached while the file is
// unchanged, else probed), asks the rules how the file must be made, checks
// the free space, records the output before it makes it, runs the converter,
// checks what came out, moves it into place (the user folder's "Prepared"
// when the job asked to keep it), registers it for the page and makes its
// thumbnail. The routes:
//   keep         nothing is made; the output is the source itself
//   unsupported  the job fails with the rules' first reason
//   audio        the sound as AAC in "<stem>.m4a"
//   encode       a new picture in "<stem>.mp4"; when the result still breaks
//                a chosen platform's hard rule, once more at 80 % of the rate
//   copy         the picture copied into "<stem>.mp4", the sound converted
//   image        a looping clip, then a JPEG unless the still is kept as is
// Every file the body makes is recorded in "files.json" before it is
// written; what it makes under a ".partial" name it removes again when
// nothing comes of it. The body runs on the worker thread with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "prepare/media/facts.h"
#include "prepare/files/files.h"
#include "prepare/desk/jobs.h"
#include "prepare/desk/progress.h"
#include "prepare/desk/worker.h"

namespace ktl::prepare::commands {
struct DeskShared;
}

namespace ktl::prepare::jobs {

inline constexpr std::string_view unusable_file_text = "This file can’t be used.";
inline constexpr std::string_view unreadable_image_text = "This image couldn’t be read.";
inline constexpr std::string_view no_picture_text = "The prepared video has no picture.";
inline constexpr std::string_view output_not_saved_text = "The prepared file couldn’t be saved.";
inline constexpr std::string_view clip_not_saved_text = "The clip couldn’t be saved.";
inline constexpr std::string_view clip_check_text = "The image’s clip didn’t check out. Try again.";

// What the per-job steps receive.
struct JobContext {
  commands::DeskShared& shared;
  std::string job_id;
  bool keep = false;
  RunProgress progress;  // started when the job's decision was made
};

// --- Space ---------------------------------------------------------------------

// Bytes in messages: "{} GB" with one decimal from 1,000,000,000, whole KB
// (at least 1) under 1,000,000, else whole MB (at least 1).
std::string bytes_text(std::uint64_t bytes);
// "Not enough space on this computer: {} needed, {} free."
std::string space_text(std::uint64_t needed, std::uint64_t free);
// The space an output of `estimated` bytes needs: a tenth more and
// 300,000,000 bytes besides, held at the largest value instead of wrapping.
std::uint64_t space_needed(std::uint64_t estimated);
// Free bytes of the volume holding the path (0 when it cannot be read).
std::uint64_t free_bytes(const std::filesystem::path& path);
// The job's working folder when the working area (and, for a kept output,
// the user folder) has the space; else the space text. The folder's own
// failure text comes first.
Result<std::filesystem::path> check_space(const JobContext& job, std::uint64_t estimated);

// --- Names -------------------------------------------------------------------

// The file stem (before the last "."), made safe, "Prepared" when empty.
std::string output_stem(const std::filesystem::path& path);
// The path as text, or "This file’s name can’t be used." when it is not UTF-8.
Result<std::string> name_unusable_text(const std::filesystem::path& path);
// "<path>.partial", or the name text.
Result<std::filesystem::path> partial_name(const std::filesystem::path& path);
// Moves "<path>.partial" to the path. Texts: the name text, "The prepared
// file couldn’t be saved.".
Result<void> partial_path(const std::filesystem::path& path);

// --- Steps -------------------------------------------------------------------

// A new empty file "<stem> (unfinished).<ext>" in the job's folder, recorded
// as unfinished (becoming prepared, with the source's SHA-256 and the job's
// keep), where the converter writes. Texts: the digest's, the folder's and
// the placement's.
Result<std::filesystem::path> start_unfinished(const JobContext& job, std::string_view source_token,
                                               std::string_view stem, std::string_view extension);
// The tag inputs: the app's version, the quality word, the height, the
// source's SHA-256.
Result<PreparedInfo> source_digest(commands::DeskShared& shared, std::string_view source_token,
                                   std::string_view quality, std::optional<std::uint32_t> height);
// The unpaused time a run of a source of that duration may take:
// 3 × the duration + 600 s (saturating), or 21,600 s when it is not known.
std::chrono::milliseconds converter_limit(std::optional<std::uint64_t> duration_ms);
// Runs an encode or copy of the source at `input` from `start_percent` to
// 92 % and checks the output as video; its facts, or the run's or the
// check's text.
Result<facts::Facts> run_encode(const JobContext& job, std::optional<std::uint64_t> duration_ms,
                                const std::filesystem::path& output, std::vector<std::string> args,
                                const std::string& input, double start_percent);
// A thumbnail grab of the job, reading `input`: from 95 % to 97 %, no
// duration, 600 s.
bool run_extra_step(const JobContext& job, const std::vector<std::string>& args, const std::string& input);
// Registers the finished output as made, keeps its facts on the entry and
// answers the first fields of the job's output. Text: "The prepared file
// couldn’t be saved.", or outputs::disk_away_text() where a kept output's
// disk went since it was given its name there (it stays recorded there).
Result<JobOutput> register_output(commands::DeskShared& shared, const std::filesystem::path& path,
                                  const facts::Facts& facts, std::string name, std::string content_type,
                                  std::optional<PreparedInfo> prepared);
// The output of a job whose output is the source itself.
JobOutput output_content_type(const files::FileEntry& entry, const std::optional<facts::Facts>& facts);

// The first required finding of the output for the chosen platforms, in
// order (sound findings for an output without picture), with its platform.
struct PlatformFinding {
  types::Platform platform;
  rules::Finding finding;
};
std::optional<PlatformFinding> first_required(const facts::Facts& output, const std::vector<types::Platform>& chosen);
// The platforms a job is judged for: the Target's list (as the rules read
// it) when its platform is all, else that platform alone.
std::vector<types::Platform> chosen_platforms(const types::Target& target);
// The encode's works-on list of its output, for every platform of the
// Target's list.
std::vector<check::WorksOn> output_works_on(const facts::Facts& output, const types::Target& target);
// "recommended" for an encode at the original size and frame rate without a
// rate cap, else "custom".
std::string_view encode_quality(const types::Target& target);

// --- The body ----------------------------------------------------------------

// The worker's steps for one job: its output, or the failure text the page
// sees.
JobOutcome prepare_job(commands::DeskShared& shared, ProgressEmitter& emit, const TakenJob& job);

// Tests only: called on the worker thread, with no lock held, when a job's
// body begins ("start") and when it is about to answer ("end", every
// converter run done, the output registered).
using StepHook = std::function<void(const TakenJob& job, std::string_view step)>;
void set_step_hook_for_tests(StepHook hook);
// Tests only: the program run in place of the checked converter.
void set_converter_for_tests(std::optional<std::string> program);

}  // namespace ktl::prepare::jobs
