#include "prepare/desk/worker.h"

#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "base/process.h"
#include "host/power.h"
#include "prepare/desk/desk.h"

namespace ktl::prepare::jobs {
namespace {

// A done job's helper files (thumbnail, clip) become helpers owned by its
// output. This takes the registry's mutex, then the outputs lock, and writes
// "files.json": never with the desk mutex held, which the main thread's
// commands take.
void settle_helpers(commands::DeskShared& shared, const std::string& job_id, const std::string& output_token) {
  auto entry = shared.files.get(output_token);
  if (!entry) return;
  auto lock = shared.outputs.lock();
  auto records = outputs::read_index(shared.outputs);
  if (!records) {
    log::notice("the helper files of job " + job_id + " were not recorded: " + records.error());
    return;
  }
  std::optional<std::filesystem::path> owner;
  if (const outputs::Record* record = outputs::find_record(*records, entry->path);
      record && record->kind == outputs::Kind::prepared) {
    owner = record->path;
  }
  bool changed = false;
  for (outputs::Record& record : *records) {
    if (record.job_id != job_id || record.becomes != outputs::Kind::helper) continue;
    record.kind = outputs::Kind::helper;
    record.becomes.reset();
    record.owner = owner;
    changed = true;
  }
  if (!changed) return;
  if (auto written = outputs::write_index(shared.outputs, std::move(*records)); !written) {
    log::notice("the helper files of job " + job_id + " were not recorded: " + written.error());
  }
}

}  // namespace

TakenJob take_job(commands::DeskShared& shared, ProgressEmitter& emit) {
  std::unique_lock lock(shared.lock);
  commands::JobTable& table = shared.table;
  for (;;) {
    if (!table.pause_all && !table.closing) {
      for (auto it = table.queue.begin(); it != table.queue.end(); ++it) {
        auto found = table.jobs.find(*it);
        if (found == table.jobs.end() || found->second.paused || found->second.canceled) continue;
        Job& job = found->second;
        TakenJob taken{*it, job.token, job.target, table.keep.contains(*it)};
        table.queue.erase(it);
        job.set_state(JobState::preparing, clock::steady_now());
        table.current = taken.id;
        table.child.reset();
        emit(JobProgress{taken.id, taken.token, JobState::preparing, 0, std::nullopt, std::nullopt, std::nullopt});
        return taken;
      }
    }
    shared.wake.wait(lock);
  }
}

void end_job(commands::DeskShared& shared, ProgressEmitter& emit, const TakenJob& job, JobOutcome outcome) {
  // The helpers are settled outside the desk mutex, unless a cancel came
  // first; a cancel landing meanwhile still ends the job as canceled below
  // (its output's helpers are then already settled).
  bool canceled_before = false;
  {
    std::lock_guard guard(shared.lock);
    auto found = shared.table.jobs.find(job.id);
    canceled_before = found != shared.table.jobs.end() && found->second.canceled;
  }
  if (!canceled_before && outcome) settle_helpers(shared, job.id, outcome->output_token);

  std::lock_guard guard(shared.lock);
  commands::JobTable& table = shared.table;
  auto found = table.jobs.find(job.id);
  bool canceled = found != table.jobs.end() && found->second.canceled;
  if (table.current == job.id) {
    table.current.reset();
    table.child.reset();
  }
  JobProgress event{job.id, job.token, JobState::done, 100, std::nullopt, std::nullopt, std::nullopt};
  if (canceled) {
    event.state = JobState::canceled;
    event.percent = 0;
  } else if (!outcome) {
    event.state = JobState::failed;
    event.percent = 0;
    event.error = outcome.error();
  } else {
    event.output = std::move(*outcome);
  }
  if (found != table.jobs.end()) {
    found->second.set_state(event.state, clock::steady_now());
    found->second.percent = event.percent;
  }
  emit(event);
}

void run_worker(std::shared_ptr<commands::DeskShared> shared, std::shared_ptr<ProgressEmitter> emit,
                JobBody body) {
  for (;;) {
    TakenJob job = take_job(*shared, *emit);
    JobOutcome outcome = [&] {
      power::Hold hold = power::hold();  // released when the job ends, whatever the outcome
      return body(*shared, *emit, job);
    }();
    end_job(*shared, *emit, job, std::move(outcome));
  }
}

}  // namespace ktl::prepare::jobs
