/*
 * Names the job states, tells final states from unfinished ones, keeps a job's paused time on the
 * steady clock, and turns the progress payload types into JSON objects. Job::set_state is the only
 * code here that opens and closes a paused stretch in HeldTime. HeldTime::at adds any open stretch
 * to the closed total when it is asked. The JSON for a progress nests the output's JSON, which
 * nests the prepared info, and optional members are written only when present.
 */
#include "prepare/desk/jobs.h"

namespace ktl::prepare::jobs {

std::string_view state_name(JobState state) {
  switch (state) {
    case JobState::queued:
      return "queued";
    case JobState::preparing:
      return "preparing";
    case JobState::done:
      return "done";
    case JobState::failed:
      return "failed";
    case JobState::canceled:
      return "canceled";
    case JobState::paused:
      return "paused";
  }
  // Reached only for a value outside the enumerators, such as one cast from an unknown byte; such
  // a value is named "queued".
  return "queued";
}

bool is_final(JobState state) {
  return state == JobState::done || state == JobState::failed || state == JobState::canceled;
}

bool is_unfinished(JobState state) { return !is_final(state); }

SteadyDuration HeldTime::at(SteadyTime now) const {
  SteadyDuration held = total;
  // The open stretch counts only when now is later than since, so an earlier now adds nothing
  // instead of subtracting. Example: total 5 s, since 10 s, now 13 s gives 8 s.
  if (since && now > *since) held += now - *since;
  return held;
}

void Job::set_state(JobState next, SteadyTime now) {
  // A second pause while already paused keeps the first since, so the stretch is not restarted.
  if (next == JobState::paused && !held.since) held.since = now;
  // Leaving paused folds the open stretch into total and clears since. Example: total 1 s, paused
  // at 2 s, resumed at 7 s leaves total at 6 s.
  if (next != JobState::paused && held.since) {
    if (now > *held.since) held.total += now - *held.since;
    held.since.reset();
  }
  state = next;
}

json::Value to_json(const PreparedInfo& info) {
  json::Value v = json::Value::object();
  v["appVersion"] = info.app_version;
  v["quality"] = info.quality;
  // Absent optionals get no key at all, never a null value.
  if (info.height) v["height"] = *info.height;
  v["sourceSha256"] = info.source_sha256;
  return v;
}

json::Value to_json(const JobOutput& output) {
  json::Value v = json::Value::object();
  v["outputToken"] = output.output_token;
  v["name"] = output.name;
  v["size"] = output.size;
  v["contentType"] = output.content_type;
  if (output.duration_ms) v["durationMs"] = *output.duration_ms;
  if (output.width) v["width"] = *output.width;
  if (output.height) v["height"] = *output.height;
  if (output.thumbnail_token) v["thumbnailToken"] = *output.thumbnail_token;
  if (output.clip_token) v["clipToken"] = *output.clip_token;
  if (output.clip_size) v["clipSize"] = *output.clip_size;
  if (output.prepared) v["prepared"] = to_json(*output.prepared);
  if (output.works_on) v["worksOn"] = rules::works_on_json(*output.works_on);
  if (output.reason) v["reason"] = *output.reason;
  return v;
}

json::Value to_json(const JobProgress& progress) {
  json::Value v = json::Value::object();
  v["jobId"] = progress.job_id;
  v["token"] = progress.token;
  // The state goes out as its name text, not its number.
  v["state"] = std::string(state_name(progress.state));
  v["percent"] = progress.percent;
  if (progress.eta_seconds) v["etaSeconds"] = *progress.eta_seconds;
  if (progress.error) v["error"] = *progress.error;
  if (progress.output) v["output"] = to_json(*progress.output);
  return v;
}

}  // namespace ktl::prepare::jobs
