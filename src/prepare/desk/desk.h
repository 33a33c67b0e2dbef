// The preparation desk: the one shared state object of the preparation side,
// built once at setup and kept for the whole process.
//
// It owns the outputs index and the file registry, the job queue and job
// table driven by the six job commands, the one preparation worker (started
// by the first "prepare_start"), the progress emitter, and the bookkeeping of
// part uploads and of the single download.
//
// Locks, in the order they may be taken:
//   desk mutex (DeskShared::lock)
//     -> the emitter's batch mutex -> its after-final queue's mutex
//   download slot's mutex -> its abort pair's mutex
// The desk mutex is held for table updates only: the main thread's job
// commands take it, so nothing under it waits for a file, a tool, the page
// or another lock held across such work (the outputs lock, the registry's
// mutex).
// Nothing takes the desk mutex or the download slot's mutex while holding the
// outputs lock, the file registry's mutex or the batch mutex. upload_stops
// and upload_use each have their own mutex, held for one lookup or update
// and never together with another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "prepare/transfers/download.h"
#include "prepare/files/files.h"
#include "prepare/files/in_use.h"
#include "prepare/desk/jobs.h"
#include "prepare/files/outputs.h"
#include "prepare/desk/progress.h"
#include "prepare/media/types.h"
#include "prepare/desk/worker.h"

namespace ktl::process {
class Child;
}

namespace ktl::prepare::commands {

// Job ids in the order they wait, with each one's place: adding one at the
// back, and taking out any one by its id, costs the same however many wait.
class JobQueue {
 public:
  using const_iterator = std::list<std::string>::const_iterator;

  // Adds an id at the back; an id already here stays where it is.
  void push_back(const std::string& id);
  // Takes the id out; false when it was not here.
  bool erase(std::string_view id);
  // Takes out the id at `at`; the place after it.
  const_iterator erase(const_iterator at);
  bool contains(std::string_view id) const { return places_.contains(id); }

  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }

 private:
  std::list<std::string> order_;
  // Keyed by views of the ids in `order_`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<std::string>::iterator> places_;
};

// The job queue and job table. Only touched under the desk mutex.
struct JobTable {
  // Jobs waiting for the worker, front first; new jobs go to the back. An id
  // is here at most once, and only while its job is queued or paused.
  JobQueue queue;
  // The job the worker has taken (preparing, or paused while it runs).
  std::optional<std::string> current;
  // The converter of the current job while one runs, recorded and cleared by
  // the converter run (track_child). Held through its pidfd: a signal sent
  // through it never reaches a reaped process.
  std::shared_ptr<process::Child> child;
  // Every job since the program started; entries are never removed.
  std::unordered_map<std::string, jobs::Job> jobs;
  // The ids of `jobs` in the order they were made: pause-all and resume-all
  // raise their events in this order.
  std::vector<std::string> order;
  // Jobs whose request asked to keep the prepared file in the user folder.
  std::unordered_set<std::string> keep;
  bool pause_all = false;       // the desk-wide pause
  bool worker_started = false;  // set once, never cleared
  // Set when the program is leaving: the worker takes no job and no
  // converter starts any more.
  bool closing = false;
};

// Everything the worker thread needs as well; the worker holds a second
// reference.
struct DeskShared {
  DeskShared(std::filesystem::path user_folder, std::filesystem::path data_root, std::string version);
  DeskShared(const DeskShared&) = delete;
  DeskShared& operator=(const DeskShared&) = delete;

  outputs::Outputs outputs;  // "files.json", with its own lock
  std::string app_version;   // appVersion of every prepared file's tag
  files::Files files;        // the file registry, with its own mutex
  // The worker waits on it; every command that may make a job runnable
  // broadcasts on it after releasing the mutex.
  std::condition_variable wake;
  std::mutex lock;  // the desk mutex, over `table`
  JobTable table;
};

// A value behind its own mutex: take `mutex` for every access to `value`.
template <class T>
struct Locked {
  std::mutex mutex;
  T value{};
};

// A running part upload's stop flag, shared between upload_stops and the
// upload itself; "file_upload_abort" sets it.
using UploadStop = std::shared_ptr<std::atomic<bool>>;

// How part uploads use one registered file: uploads of it running now, and
// the last start or end of one.
struct UploadUse {
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point last{};  // on the monotonic clock
};
// By a file's canonical path (its registry path), compared component by
// component.
using UploadUseTable = std::map<std::filesystem::path, UploadUse, PathLess>;

// A file stays in use this long after its last upload ended.
inline constexpr std::chrono::seconds upload_use_linger{600};

// Notes an upload of `path` starting (in_use) or ending, after dropping the
// entries idle for 600 s or more. The caller holds the table's lock.
void upload_use(UploadUseTable& table, const std::filesystem::path& path, bool in_use,
                std::chrono::steady_clock::time_point now);

// True while uploads use the file or one ended less than 600 s ago.
bool upload_in_use(const UploadUse& use, std::chrono::steady_clock::time_point now);

// The single ranged download. Idle while request_id is absent; the abort
// pair is the running download's, or a fresh one while idle.
struct DownloadSlot {
  std::optional<std::string> request_id;
  std::optional<std::filesystem::path> destination;  // once known
  std::shared_ptr<download::Abort> abort = std::make_shared<download::Abort>();
  // The original's SHA-256 (lower case): before its destination is known and
  // after it is renamed, the download may use any recorded copy of it.
  std::string sha256;
};

// Run on a thread of its own after each download, finished or not: the name
// of the registered file when it finished (none otherwise) and the time the
// download took. The finished-download notice and the housekeeping pass go
// here; setup supplies it.
using AfterDownload = std::function<void(std::optional<std::string> name, std::chrono::steady_clock::duration took)>;

// The registered desk state, "desk" to the page commands.
struct Desk {
  std::shared_ptr<DeskShared> shared;
  std::shared_ptr<jobs::ProgressEmitter> emit;  // raises "prepare://progress"
  // One entry per running part upload, by requestId.
  Locked<std::unordered_map<std::string, UploadStop>> upload_stops;
  // Part uploads running now.
  std::atomic<std::uint64_t> uploads_in_flight{0};
  // Which files part uploads use now or used lately.
  Locked<UploadUseTable> upload_use;
  Locked<DownloadSlot> download;
  // The worker's steps for one job; required once a job is started.
  jobs::JobBody job_body;
  // Started after each download when given.
  AfterDownload after_download;

  // The jobs and files no clean-up may touch now (prepare/housekeeping.h).
  InUse in_use();
};

// Builds the desk: the outputs index of the user folder and the data root,
// the version text, an empty registry, job table and batch, no uploads, an
// idle download slot with a fresh abort pair. Creates no folder and reads no
// file. `after_final` is run for every final-state event (see AfterFinal).
std::unique_ptr<Desk> make_desk(std::filesystem::path user_folder, std::filesystem::path data_root,
                                std::string version, jobs::JobBody job_body = {}, jobs::AfterFinal after_final = {});

// --- The page's job commands ------------------------------------------------

inline constexpr std::string_view unknown_job_text = "That job isn’t known.";

// One entry of "prepare_start"'s "jobs": {"token", "target", "keep"} (keep
// optional, default false; unknown keys ignored), or [token, target] or
// [token, target, keep]. Failures are the JSON reader's explanations;
// the expected-text is "struct JobRequest".
struct JobRequest {
  std::string token;
  types::Target target;
  bool keep = false;
};
Result<JobRequest> read_job_request(const json::Value& value);
// The "jobs" argument: a list of JobRequest.
Result<std::vector<JobRequest>> read_job_requests(const json::Value& value);

// Queues one job per request, in order, and answers their ids. Every token
// is looked up before anything changes: the first unknown one fails the
// command with the registry's text. Starts the worker on the first call.
Result<std::vector<std::string>> prepare_start(Desk& desk, const std::vector<JobRequest>& requests);
// Pause, resume and cancel of one job; "That job isn’t known." for an
// unknown id, success without change where nothing applies.
Result<void> prepare_pause(Desk& desk, std::string_view job_id);
Result<void> prepare_resume(Desk& desk, std::string_view job_id);
Result<void> prepare_cancel(Desk& desk, std::string_view job_id);
void prepare_pause_all(Desk& desk);
void prepare_resume_all(Desk& desk);

// The replies: {"jobIds": [...]} for start, {} for the others.
Result<json::Value> invoke_prepare_start(Desk& desk, const std::vector<JobRequest>& requests);
Result<json::Value> invoke_prepare_pause(Desk& desk, std::string_view job_id);
Result<json::Value> invoke_prepare_resume(Desk& desk, std::string_view job_id);
Result<json::Value> invoke_prepare_cancel(Desk& desk, std::string_view job_id);
json::Value invoke_prepare_pause_all(Desk& desk);
json::Value invoke_prepare_resume_all(Desk& desk);

// --- What others ask of the desk ----------------------------------------------

// True while a part upload is in flight or a download holds the slot.
bool is_busy(Desk& desk);
// True while a job is queued, preparing or paused (the leave confirmation).
bool has_unfinished_job(DeskShared& shared);
// True while a job is queued or preparing (the update flow waits for these).
bool has_active_job(DeskShared& shared);

// Ends converter work for good when the program leaves: no job is taken and
// no converter starts from now on; the running one (stopped or not) is
// continued and killed, and this waits until its run has reaped it.
void stop_at_exit(Desk& desk);

// Supplies desk_hooks::set_busy (an upload or download in flight, or a job
// queued, preparing or paused) and desk_hooks::set_stop_at_exit. The desk
// must live for the rest of the process.
void install_desk_hooks(Desk& desk);

}  // namespace ktl::prepare::commands
