// "prepare://progress": the desk's progress emitter, the batch of jobs it
// keeps, and the percent reports of a running job with their estimate of
// the time left.
//
// Every change of a job reaches the page as one event through the emitter.
// The emitter is called with the desk mutex held (commands, the worker) or
// not; it takes only its own batch mutex and, inside it, for one push, the
// mutex of its after-final queue, so the lock order is desk mutex, batch
// mutex, queue mutex. It never waits for the page (the page-event sink
// queues the script for the main thread) nor for the after-final work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "prepare/desk/jobs.h"

namespace ktl::prepare::commands {
struct DeskShared;
}

namespace ktl::prepare::jobs {

inline constexpr std::string_view progress_event = "prepare://progress";

// The running batch: from the first queued or preparing event while none
// runs, to the final-state event that leaves no job queued or preparing.
struct Batch {
  std::vector<std::string> done_ids;       // jobs that ended done since the batch began
  std::vector<std::string> output_tokens;  // their outputs (events that carried one)
  std::optional<SteadyTime> started;       // absent between batches
  std::unordered_set<std::string> active;  // jobs last reported queued or preparing
};

// What a final-state event hands on when it ended the batch.
struct EndedBatch {
  std::vector<std::string> job_ids;
  std::vector<std::string> output_tokens;
  SteadyDuration elapsed{};
  bool operator==(const EndedBatch&) const = default;
};

// The after-final work (the finished-work notice and tidying), run for the
// final-state events with the batch each ended (or none). The emitter hands
// the events to one queue, served one at a time and in the order the jobs
// ended by one short thread of its own (background::detach), started when
// work arrives and ended when none is left. Events in a row that ended no
// batch merge while they wait: the queue holds at most the batches that
// ended and one entry between each two of them, whatever the number of jobs.
using AfterFinal = std::function<void(std::optional<EndedBatch>)>;
struct AfterFinalQueue;

class ProgressEmitter {
 public:
  explicit ProgressEmitter(AfterFinal after_final = {});
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // Raises the event, then keeps the batch; queues the after-final work for
  // done, failed and canceled. Any thread; it never waits for that work.
  void operator()(const JobProgress& progress);

  // A copy of the batch (tests).
  Batch batch() const;

 private:
  mutable std::mutex mutex_;
  Batch batch_;
  // Shared with the thread that serves it, which may outlive the emitter.
  const std::shared_ptr<AfterFinalQueue> after_;
};

// What a converter run reports through: made by the worker once per job,
// when the job's plan is made.
struct RunProgress {
  std::string job_id;
  std::string token;
  commands::DeskShared* shared = nullptr;  // the job table
  ProgressEmitter* emit = nullptr;
  SteadyTime started{};                    // when the job's plan was made
  SteadyDuration held_at_start{};          // the job's paused time then
};

// A RunProgress starting now (reads the job's paused time under the desk
// mutex). A job that is not in the table starts with no paused time.
RunProgress start_run_progress(commands::DeskShared& shared, ProgressEmitter& emit, std::string job_id,
                               std::string token);

// The percent rounded to one decimal, halves away from zero.
double round_percent(double percent);

// Seconds left at `percent` (already rounded) after `elapsed_seconds` of
// unpaused work; none at 3.0 % or below.
std::optional<std::uint64_t> eta_seconds(double percent, double elapsed_seconds);

// Stores the rounded percent in the job and, while the job is preparing,
// raises an event with the estimate of the time left; the time the job spent
// paused since the run began is left out of the estimate. The store and the
// event happen in one hold of the desk mutex, so a report never reaches the
// page after the "paused" (or final) event of the same job: a job that is
// not preparing keeps the percent for its next event and raises nothing now.
// A job that is not in the table reports as preparing.
void set_percent(const RunProgress& run, double percent);

}  // namespace ktl::prepare::jobs
