/*
 * Raises the page's progress events and tracks batches of jobs. The emitter sends each JobProgress
 * first and then, under its own mutex, updates the running batch. On a final state it posts the
 * ended batch, or an empty entry, to the after-final queue. One detached thread at a time drains
 * that queue: post starts it when none serves, and it stops when the queue is empty.
 * start_run_progress records a run's start and its paused time then. set_percent later stores the
 * rounded percent and raises an estimate that leaves out the time paused since.
 */
#include "prepare/desk/progress.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "base/ids.h"
#include "host/events.h"
#include "prepare/media/decide.h"
#include "prepare/desk/background.h"
#include "prepare/desk/desk.h"

namespace ktl::prepare::jobs {

// The after-final work waiting, in the order the jobs ended. An entry
// without a batch stands for any number of final events in a row that ended
// none: their work is the same.
struct AfterFinalQueue {
  explicit AfterFinalQueue(AfterFinal work) : work(std::move(work)) {}
  const AfterFinal work;
  std::mutex mutex;
  std::deque<std::optional<EndedBatch>> waiting;  // guarded by `mutex`
  bool served = false;                            // a thread serves it now
};

namespace {

void serve(const std::shared_ptr<AfterFinalQueue>& queue);

// Lock order: the emitter's batch mutex, then the queue's (held for the
// push alone).
void post(const std::shared_ptr<AfterFinalQueue>& queue, std::optional<EndedBatch> ended) {
  std::lock_guard guard(queue->mutex);
  // An empty entry right after another empty entry adds nothing, since both run the same work.
  if (!ended && !queue->waiting.empty() && !queue->waiting.back()) return;
  queue->waiting.push_back(std::move(ended));
  // served is tested and set under the mutex, so two concurrent posts never start two serving
  // threads.
  if (queue->served) return;
  queue->served = true;
  background::detach([queue] { serve(queue); });
}

void serve(const std::shared_ptr<AfterFinalQueue>& queue) {
  for (;;) {
    std::optional<EndedBatch> next;
    {
      std::lock_guard guard(queue->mutex);
      if (queue->waiting.empty()) {
        // Clearing served in the same hold as the emptiness check means a post arriving just after
        // sees it false and starts a new thread, so no entry is left waiting.
        queue->served = false;
        return;
      }
      next = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    // The work runs outside the mutex, so posts keep queuing meanwhile; the order stays that of
    // the deque.
    queue->work(std::move(next));
  }
}

}  // namespace

ProgressEmitter::ProgressEmitter(AfterFinal after_final)
    : after_(after_final ? std::make_shared<AfterFinalQueue>(std::move(after_final)) : nullptr) {}

void ProgressEmitter::operator()(const JobProgress& progress) {
  events::raise(progress_event, to_json(progress));

  std::lock_guard guard(mutex_);
  SteadyTime now = clock::steady_now();
  switch (progress.state) {
    case JobState::queued:
    case JobState::preparing:
      // The first queued or preparing event while no batch runs starts the batch clock.
      if (!batch_.started) batch_.started = now;
      batch_.active.insert(progress.job_id);
      break;
    case JobState::paused:
      // A paused job leaves the active set, so a batch can end while jobs are still paused.
      batch_.active.erase(progress.job_id);
      break;
    case JobState::done:
    case JobState::failed:
    case JobState::canceled:
      batch_.active.erase(progress.job_id);
      // Done ids are collected only while a batch runs; a done event outside a batch is not
      // recorded.
      if (progress.state == JobState::done && batch_.started) {
        batch_.done_ids.push_back(progress.job_id);
        if (progress.output) batch_.output_tokens.push_back(progress.output->output_token);
      }
      // Example: A and B are active. A done leaves {B} and posts an empty entry. B failed then
      // empties the set and posts a batch with job_ids [A] and the time since the first event.
      if (batch_.active.empty() && batch_.started) {
        EndedBatch batch;
        batch.job_ids = std::exchange(batch_.done_ids, {});
        batch.output_tokens = std::exchange(batch_.output_tokens, {});
        batch.elapsed = now > *batch_.started ? now - *batch_.started : SteadyDuration::zero();
        batch_.started.reset();
        if (after_) post(after_, std::move(batch));
      } else if (after_) {
        post(after_, std::nullopt);
      }
      break;
  }
}

Batch ProgressEmitter::batch() const {
  std::lock_guard guard(mutex_);
  return batch_;
}

RunProgress start_run_progress(commands::DeskShared& shared, ProgressEmitter& emit, std::string job_id,
                               std::string token) {
  RunProgress run{std::move(job_id), std::move(token), &shared, &emit, clock::steady_now(), {}};
  std::lock_guard guard(shared.lock);
  auto it = shared.table.jobs.find(run.job_id);
  // A job not in the table keeps held_at_start at zero.
  if (it != shared.table.jobs.end()) run.held_at_start = it->second.held.at(run.started);
  return run;
}

double round_percent(double percent) { return std::round(percent * 10.0) / 10.0; }

std::optional<std::uint64_t> eta_seconds(double percent, double elapsed_seconds) {
  // Written as a negation so that NaN gives no estimate as well.
  if (!(percent > 3.0)) return std::nullopt;
  // Example: 25 % after 30 s gives 75 × 30 / 25 = 90 s left.
  return rules::saturate_u64(std::round((100.0 - percent) * elapsed_seconds / percent));
}

void set_percent(const RunProgress& run, double percent) {
  double r = round_percent(percent);
  std::lock_guard guard(run.shared->lock);
  SteadyTime now = clock::steady_now();
  JobState state = JobState::preparing;
  SteadyDuration held = run.held_at_start;
  auto& jobs = run.shared->table.jobs;
  if (auto it = jobs.find(run.job_id); it != jobs.end()) {
    it->second.percent = r;
    state = it->second.state;
    held = it->second.held.at(now);
  }
  // A job that is not preparing keeps the stored percent but raises nothing, so no report follows
  // its paused or final event.
  if (state != JobState::preparing) return;
  SteadyDuration working = now > run.started ? now - run.started : SteadyDuration::zero();
  // Only pause time gained since the run began is taken off, and never more than the working time.
  // Example: started 100 s ago, held grew from 5 s to 25 s, so 80 s of work.
  working -= std::min(working, held > run.held_at_start ? held - run.held_at_start : SteadyDuration::zero());
  double elapsed = std::chrono::duration<double>(working).count();
  (*run.emit)(JobProgress{run.job_id, run.token, state, r, eta_seconds(r, elapsed), std::nullopt, std::nullopt});
}

}  // namespace ktl::prepare::jobs
