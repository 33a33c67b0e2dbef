// Preparation jobs: one record per job the page asked for, its states, and
// the progress payload the page receives for every change of a job.
//
// The records live in the desk's job table (prepare/desk.h) and are only
// touched under the desk mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "prepare/media/decide.h"
#include "prepare/media/types.h"

namespace ktl::prepare::jobs {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// The page sees the names in the progress payload.
enum class JobState : std::uint8_t {
  queued = 0,     // waiting in the queue
  preparing = 1,  // taken by the worker (it is the table's current job)
  done = 2,       // finished with an output
  failed = 3,     // finished with an error text
  canceled = 4,   // finished by a cancel
  paused = 5,     // held back by its own pause flag or by the desk-wide pause
};

// "queued", "preparing", "done", "failed", "canceled" or "paused".
std::string_view state_name(JobState state);
// Done, failed and canceled: no command changes the state again.
bool is_final(JobState state);
// Queued, preparing or paused: what the leave confirmation asks about.
bool is_unfinished(JobState state);

// How long a job has been held in the paused state, on the monotonic clock.
// Progress estimates and the converter's watchdog leave this time out.
struct HeldTime {
  std::optional<SteadyTime> since;  // set while the job is paused
  SteadyDuration total{};           // earlier paused stretches

  // The paused time up to `now`, the running stretch included.
  SteadyDuration at(SteadyTime now) const;
};

struct Job {
  types::Target target;  // what the file is prepared for, as the page sent it
  std::string token;     // the registered file's token
  double percent = 0;    // last stored progress
  bool canceled = false; // set by cancel; never cleared
  bool paused = false;   // the job's own pause flag
  JobState state = JobState::queued;
  HeldTime held;         // kept by set_state

  // Changes the state and keeps `held` (entering and leaving paused).
  void set_state(JobState next, SteadyTime now);
};

// How a prepared output was made ("prepared" in the payload).
struct PreparedInfo {
  std::string app_version;            // appVersion
  std::string quality;                // "recommended", "custom", "copy" or "audio"
  std::optional<std::uint32_t> height;
  std::string source_sha256;          // sourceSha256
  bool operator==(const PreparedInfo&) const = default;
};

// A finished job's output ("output" in the payload).
struct JobOutput {
  std::string output_token;                  // outputToken
  std::string name;
  std::uint64_t size = 0;
  std::string content_type;                  // contentType
  std::optional<std::uint64_t> duration_ms;  // durationMs
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> thumbnail_token;  // thumbnailToken
  std::optional<std::string> clip_token;       // clipToken
  std::optional<std::uint64_t> clip_size;      // clipSize
  std::optional<PreparedInfo> prepared;
  std::optional<std::vector<check::WorksOn>> works_on;  // worksOn
  std::optional<std::string> reason;
  bool operator==(const JobOutput&) const = default;
};

// One "prepare://progress" event.
struct JobProgress {
  std::string job_id;  // jobId
  std::string token;
  JobState state = JobState::queued;
  double percent = 0;
  std::optional<std::uint64_t> eta_seconds;  // etaSeconds
  std::optional<std::string> error;
  std::optional<JobOutput> output;
  bool operator==(const JobProgress&) const = default;
};

// The payload forms, keys in the order above; absent members are left out.
json::Value to_json(const PreparedInfo& info);
json::Value to_json(const JobOutput& output);
json::Value to_json(const JobProgress& progress);

}  // namespace ktl::prepare::jobs
