// The preparation worker: one thread per process that takes the desk's jobs
// one at a time in queue order, runs each through the job body and ends it.
//
// The loop (taking a job, the keep-awake hold, ending the job with its final
// state and event) lives here. What is done for one job lives in the job
// body, a JobBody handed to the desk when it is built (make_desk): it gets
// the desk's shared part, the emitter and the job as taken, and answers with
// the job's output or a failure text. The body runs with no lock held; it
// makes its RunProgress with start_run_progress and runs the converter with
// run_ffmpeg (prepare/converter.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "prepare/desk/jobs.h"
#include "prepare/media/types.h"

namespace ktl::prepare::commands {
struct DeskShared;
}

namespace ktl::prepare::jobs {

class ProgressEmitter;

// What the worker copies out of a job when it takes it.
struct TakenJob {
  std::string id;
  std::string token;
  types::Target target;
  bool keep = false;  // the id is in the table's keep set
};

// A job's outcome: its output, or the failure text the page sees.
using JobOutcome = Result<JobOutput>;

// The per-job steps. Called on the worker thread only, one job at a time.
using JobBody = std::function<JobOutcome(commands::DeskShared& shared, ProgressEmitter& emit, const TakenJob& job)>;

// The worker thread's loop; never returns. Started once per process by the
// first "prepare_start", with second references to the desk's shared part
// and emitter.
[[noreturn]] void run_worker(std::shared_ptr<commands::DeskShared> shared, std::shared_ptr<ProgressEmitter> emit,
                             JobBody body);

// Waits until a job can be taken (desk-wide pause off, not closing, a queued
// job whose own pause and cancel flags are clear), takes the first such job
// from the queue (the others keep their order), makes it current and
// preparing and raises its "preparing" event in the same hold of the desk
// mutex, so that no pause event of it can come first.
TakenJob take_job(commands::DeskShared& shared, ProgressEmitter& emit);

// Ends the current job. Unless it was canceled, a job with an output first
// has its helper records turned into helpers of that output, outside the
// desk mutex ("files.json" is written). Then, in one hold of the desk mutex:
// reads its canceled flag, clears the current job, stores the final state
// and percent (canceled 0 when the flag is set, whatever the outcome; else
// failed 0 with the text; else done 100 with the output) and raises the
// final event. A cancel that lands while the job ends is therefore never
// lost.
void end_job(commands::DeskShared& shared, ProgressEmitter& emit, const TakenJob& job, JobOutcome outcome);

}  // namespace ktl::prepare::jobs
