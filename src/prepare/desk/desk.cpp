/*
 * Implements the desk's job commands and the queries other parts make of the desk. Each command
 * takes the desk mutex, finds the job in the table, changes its own pause flag or its state,
 * signals the converter through table.child only when the job is the current one, and raises one
 * change event per changed job. Start, resume and resume-all then broadcast on `wake` after
 * releasing the mutex, so the worker can take a runnable job. The first prepare_start also
 * launches the one detached worker, and stop_at_exit marks the table closing and waits for the run
 * to clear its child.
 */
#include "prepare/desk/desk.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/ids.h"
#include "base/process.h"
#include "prepare/desk/desk_hooks.h"

namespace ktl::prepare::commands {
namespace {

using jobs::Job;
using jobs::JobProgress;
using jobs::JobState;

// The event of a command's change: the job's stored percent, nothing else.
JobProgress change_event(const std::string& id, const Job& job) {
  // The three optional fields stay empty, so the event carries only the stored percent; a cancel
  // of a waiting job overrides that percent with 0.
  return JobProgress{id, job.token, job.state, job.percent, std::nullopt, std::nullopt, std::nullopt};
}

// Sends the signal to the job's converter when the job is current and has
// one. The desk mutex is held, so the child cannot be recorded or cleared
// meanwhile.
void signal_child(JobTable& table, std::string_view id, int sig) {
  // Checking `current` keeps a pause or cancel of a waiting job from signalling the converter of
  // another job; between runs `child` is null and nothing is sent.
  if (table.current == id && table.child) table.child->signal(sig);
}

// The job under the id, with its id as stored; the unknown-job text when
// there is none.
Result<std::pair<const std::string, Job>*> find_job(JobTable& table, std::string_view job_id) {
  auto it = table.jobs.find(std::string(job_id));
  if (it == table.jobs.end()) return fail(std::string(unknown_job_text));
  // A pointer to the whole map entry gives callers the stored id, which outlives the caller's
  // view, along with the job.
  return &*it;
}

// Stops a converter for good: a stopped process is continued first so that
// it dies at once.
void kill_child(const std::shared_ptr<process::Child>& child) {
  child->signal(SIGCONT);
  child->signal(SIGKILL);
}

}  // namespace

void JobQueue::push_back(const std::string& id) {
  // An id already present keeps its place, so the queue never holds one id twice.
  if (places_.contains(id)) return;
  // The list node is made first and the map key views that node's string rather than `id`; list
  // nodes never move, so the key stays valid until the node is erased.
  auto at = order_.insert(order_.end(), id);
  places_.emplace(*at, at);
}

bool JobQueue::erase(std::string_view id) {
  auto found = places_.find(id);
  if (found == places_.end()) return false;
  // The map entry goes before the list node because its key views the node's string; erasing the
  // node first would leave the key dangling.
  auto at = found->second;
  places_.erase(found);
  order_.erase(at);
  return true;
}

JobQueue::const_iterator JobQueue::erase(const_iterator at) {
  // Same order as above: the key is dropped while `*at` still names a live string, and the list's
  // erase returns the next place, so a caller can erase while walking the queue.
  places_.erase(std::string_view(*at));
  return order_.erase(at);
}

DeskShared::DeskShared(std::filesystem::path user_folder, std::filesystem::path data_root, std::string version)
    : outputs(std::move(user_folder), std::move(data_root)), app_version(std::move(version)) {}

std::unique_ptr<Desk> make_desk(std::filesystem::path user_folder, std::filesystem::path data_root,
                                std::string version, jobs::JobBody job_body, jobs::AfterFinal after_final) {
  auto desk = std::make_unique<Desk>();
  desk->shared = std::make_shared<DeskShared>(std::move(user_folder), std::move(data_root), std::move(version));
  // The emitter sits behind its own shared_ptr so the worker started in prepare_start can hold a
  // reference of its own.
  desk->emit = std::make_shared<jobs::ProgressEmitter>(std::move(after_final));
  desk->job_body = std::move(job_body);
  return desk;
}

// --- Requests ------------------------------------------------------------------

Result<JobRequest> read_job_request(const json::Value& value) {
  auto fields = json::Fields::open(value, "struct JobRequest", {"token", "target", "keep"}, 2);
  if (!fields) return fields.failure();
  JobRequest request;
  auto token = fields->require("token");
  if (!token) return token.failure();
  auto token_text = json::read_string(**token);
  if (!token_text) return token_text.failure();
  request.token = std::move(*token_text);
  auto target = fields->require("target");
  if (!target) return target.failure();
  auto read = types::read_target(**target);
  if (!read) return read.failure();
  request.target = std::move(*read);
  // "keep" is optional: when absent it stays false, and when present anything but a boolean fails
  // the whole request.
  if (const json::Value* keep = fields->find("keep")) {
    auto flag = json::read_bool(*keep);
    if (!flag) return flag.failure();
    request.keep = *flag;
  }
  return request;
}

Result<std::vector<JobRequest>> read_job_requests(const json::Value& value) {
  // A non-array fails with the reader's type text; an empty array gives an empty list, and the
  // first bad entry fails the whole list.
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<JobRequest> requests;
  requests.reserve(value.size());
  for (const json::Value& item : value) {
    auto request = read_job_request(item);
    if (!request) return request.failure();
    requests.push_back(std::move(*request));
  }
  return requests;
}

// --- Commands ------------------------------------------------------------------

Result<std::vector<std::string>> prepare_start(Desk& desk, const std::vector<JobRequest>& requests) {
  // Tokens are checked before the desk mutex is taken and before any job exists, so one unknown
  // token fails the command with nothing queued, and the registry's mutex is never taken under the
  // desk mutex.
  DeskShared& shared = *desk.shared;
  for (const JobRequest& request : requests) {
    if (auto entry = shared.files.get(request.token); !entry) return entry.failure();
  }
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  {
    std::lock_guard guard(shared.lock);
    JobTable& table = shared.table;
    // One timestamp serves every job of the call.
    auto now = clock::steady_now();
    for (const JobRequest& request : requests) {
      std::string id = ids::new_id();
      if (request.keep) table.keep.insert(id);
      Job job;
      job.target = request.target;
      job.token = request.token;
      // Under the desk-wide pause a new job starts in the paused state while its own `paused` flag
      // stays false, so a single resume leaves it alone and resume-all queues it.
      job.set_state(table.pause_all ? JobState::paused : JobState::queued, now);
      const Job& stored = table.jobs.emplace(id, std::move(job)).first->second;
      // Every job goes into `order`; paused-at-birth jobs also enter the queue, which may hold
      // queued or paused ids.
      table.order.push_back(id);
      table.queue.push_back(id);
      (*desk.emit)(change_event(id, stored));
      ids.push_back(std::move(id));
    }
    // Checked and set under the desk mutex, so concurrent starts launch one worker; an empty
    // request list still starts it.
    if (!table.worker_started) {
      expect(static_cast<bool>(desk.job_body), "the desk has a job body before a job is started");
      table.worker_started = true;
      // The worker gets its own copies of the shared pointers, so the table, emitter and job body
      // stay alive for it after detaching.
      std::thread(jobs::run_worker, desk.shared, desk.emit, desk.job_body).detach();
    }
  }
  // Broadcast after the guard is released, so the woken worker does not block at once on the mutex
  // still held here.
  shared.wake.notify_all();
  return ids;
}

Result<void> prepare_pause(Desk& desk, std::string_view job_id) {
  DeskShared& shared = *desk.shared;
  std::lock_guard guard(shared.lock);
  JobTable& table = shared.table;
  auto found = find_job(table, job_id);
  if (!found) return found.failure();
  auto& [id, job] = **found;
  // Final jobs and jobs already paused by themselves are left alone, and the command still
  // succeeds.
  if (jobs::is_final(job.state) || job.paused) return {};
  job.paused = true;
  // Only the current job's converter is stopped; for a waiting job the flag alone is enough.
  signal_child(table, job_id, SIGSTOP);
  // Under the desk-wide pause the state is already paused, so no second event is raised.
  if (job.state != JobState::paused) {
    job.set_state(JobState::paused, clock::steady_now());
    (*desk.emit)(change_event(id, job));
  }
  return {};
}

Result<void> prepare_resume(Desk& desk, std::string_view job_id) {
  DeskShared& shared = *desk.shared;
  {
    std::lock_guard guard(shared.lock);
    JobTable& table = shared.table;
    auto found = find_job(table, job_id);
    if (!found) return found.failure();
    auto& [id, job] = **found;
    // Only a job paused by itself is resumed here; one paused only by the desk-wide pause is left
    // for resume-all.
    if (jobs::is_final(job.state) || !job.paused) return {};
    job.paused = false;
    // While the desk-wide pause holds, the job's own flag is cleared but it stays paused and its
    // converter stays stopped until resume-all.
    if (!table.pause_all) {
      bool current = table.current == job_id;
      signal_child(table, job_id, SIGCONT);
      // Example: pausing the running job sends SIGSTOP and sets paused; resuming it sends SIGCONT
      // and sets preparing, while a waiting job goes back to queued.
      job.set_state(current ? JobState::preparing : JobState::queued, clock::steady_now());
      (*desk.emit)(change_event(id, job));
    }
  }
  shared.wake.notify_all();
  return {};
}

Result<void> prepare_cancel(Desk& desk, std::string_view job_id) {
  DeskShared& shared = *desk.shared;
  std::lock_guard guard(shared.lock);
  JobTable& table = shared.table;
  auto found = find_job(table, job_id);
  if (!found) return found.failure();
  auto& [id, job] = **found;
  // Canceling a final job, or canceling a job twice, changes nothing and succeeds.
  if (jobs::is_final(job.state)) return {};
  job.canceled = true;
  // A job that is not current is ended right here: it is marked canceled, taken out of the queue,
  // and its event reports percent 0.
  if (table.current != job_id) {
    job.set_state(JobState::canceled, clock::steady_now());
    table.queue.erase(id);
    JobProgress event = change_event(id, job);
    event.percent = 0;
    (*desk.emit)(event);
  } else if (table.child) {
    // The run ends with a failure and the worker ends the job as canceled.
    kill_child(table.child);
  }
  // Current without a converter: the next run refuses to start.
  return {};
}

void prepare_pause_all(Desk& desk) {
  DeskShared& shared = *desk.shared;
  std::lock_guard guard(shared.lock);
  JobTable& table = shared.table;
  // A repeated pause-all returns early, so it raises no duplicate events.
  if (table.pause_all) return;
  table.pause_all = true;
  if (table.current && table.child) table.child->signal(SIGSTOP);
  auto now = clock::steady_now();
  for (const std::string& id : table.order) {
    Job& job = table.jobs.at(id);
    // Only queued and preparing jobs change state; the jobs' own pause flags are not touched here.
    if (job.state != JobState::queued && job.state != JobState::preparing) continue;
    job.set_state(JobState::paused, now);
    (*desk.emit)(change_event(id, job));
  }
}

void prepare_resume_all(Desk& desk) {
  DeskShared& shared = *desk.shared;
  {
    std::lock_guard guard(shared.lock);
    JobTable& table = shared.table;
    // Resume-all clears the desk-wide pause and every job's own flag, final jobs included, so jobs
    // paused one by one resume as well.
    table.pause_all = false;
    bool resumed_current = false;
    auto now = clock::steady_now();
    for (const std::string& id : table.order) {
      Job& job = table.jobs.at(id);
      job.paused = false;
      if (job.state != JobState::paused) continue;
      bool current = table.current == id;
      resumed_current = resumed_current || current;
      job.set_state(current ? JobState::preparing : JobState::queued, now);
      (*desk.emit)(change_event(id, job));
    }
    // The converter is continued once, after the loop, and only when the current job was among the
    // resumed ones.
    if (resumed_current && table.child) table.child->signal(SIGCONT);
  }
  shared.wake.notify_all();
}

Result<json::Value> invoke_prepare_start(Desk& desk, const std::vector<JobRequest>& requests) {
  auto ids = prepare_start(desk, requests);
  if (!ids) return ids.failure();
  json::Value reply = json::Value::object();
  reply["jobIds"] = json::Value::array();
  // Ids keep request order; an empty request list replies {"jobIds": []}.
  for (std::string& id : *ids) reply["jobIds"].push_back(std::move(id));
  return reply;
}

namespace {
// Turns success into {} and passes a failure on unchanged.
Result<json::Value> empty_reply(Result<void> done) {
  if (!done) return done.failure();
  return json::Value::object();
}
}  // namespace

Result<json::Value> invoke_prepare_pause(Desk& desk, std::string_view job_id) {
  return empty_reply(prepare_pause(desk, job_id));
}
Result<json::Value> invoke_prepare_resume(Desk& desk, std::string_view job_id) {
  return empty_reply(prepare_resume(desk, job_id));
}
Result<json::Value> invoke_prepare_cancel(Desk& desk, std::string_view job_id) {
  return empty_reply(prepare_cancel(desk, job_id));
}
json::Value invoke_prepare_pause_all(Desk& desk) {
  prepare_pause_all(desk);
  return json::Value::object();
}
json::Value invoke_prepare_resume_all(Desk& desk) {
  prepare_resume_all(desk);
  return json::Value::object();
}

// --- What others ask ---------------------------------------------------------

bool is_busy(Desk& desk) {
  // The atomic upload counter is read without a lock; the download slot's mutex is held only for
  // the one read.
  if (desk.uploads_in_flight.load() != 0) return true;
  std::lock_guard guard(desk.download.mutex);
  return desk.download.value.request_id.has_value();
}

void upload_use(UploadUseTable& table, const std::filesystem::path& path, bool in_use,
                std::chrono::steady_clock::time_point now) {
  // Idle entries are pruned on every call before the update; one is dropped only when no upload
  // runs and it last changed 600 s or more ago.
  std::erase_if(table,
                [now](const auto& entry) { return entry.second.count == 0 && !upload_in_use(entry.second, now); });
  // operator[] makes a zero entry for a new path, so even an "ended" note for an unknown path sets
  // `last` and keeps the file in use for 600 s.
  UploadUse& use = table[path];
  // The count never goes below zero on an unmatched end.
  if (in_use)
    ++use.count;
  else if (use.count > 0)
    --use.count;
  use.last = now;
}

bool upload_in_use(const UploadUse& use, std::chrono::steady_clock::time_point now) {
  // Elapsed time is truncated to whole seconds: an end 599.9 s ago gives 599 < 600, still in use;
  // at 600 s the file is free.
  return use.count > 0 ||
         std::chrono::duration_cast<std::chrono::seconds>(now - use.last).count() < upload_use_linger.count();
}

bool has_unfinished_job(DeskShared& shared) {
  std::lock_guard guard(shared.lock);
  return std::any_of(shared.table.jobs.begin(), shared.table.jobs.end(),
                     [](const auto& entry) { return jobs::is_unfinished(entry.second.state); });
}

bool has_active_job(DeskShared& shared) {
  std::lock_guard guard(shared.lock);
  return std::any_of(shared.table.jobs.begin(), shared.table.jobs.end(), [](const auto& entry) {
    // Paused jobs do not count here, unlike has_unfinished_job.
    return entry.second.state == JobState::queued || entry.second.state == JobState::preparing;
  });
}

void stop_at_exit(Desk& desk) {
  DeskShared& shared = *desk.shared;
  // A unique_lock is needed because wait_for releases it while waiting, letting the run take the
  // mutex to clear its child.
  std::unique_lock lock(shared.lock);
  // Set under the same mutex before the kill, so no new run can record a converter after this
  // point.
  shared.table.closing = true;
  if (!shared.table.child) return;
  kill_child(shared.table.child);
  // The run reaps its child and clears the record (waking `wake`) within
  // moments of the kill; the limit only guards against a run that hangs.
  shared.wake.wait_for(lock, std::chrono::seconds(10), [&] { return !shared.table.child; });
}

void install_desk_hooks(Desk& desk) {
  // The lambdas capture the desk by reference; busy counts paused jobs while working does not.
  desk_hooks::set_busy([&desk] { return is_busy(desk) || has_unfinished_job(*desk.shared); });
  desk_hooks::set_working([&desk] { return is_busy(desk) || has_active_job(*desk.shared); });
  desk_hooks::set_stop_at_exit([&desk] { stop_at_exit(desk); });
}

}  // namespace ktl::prepare::commands
