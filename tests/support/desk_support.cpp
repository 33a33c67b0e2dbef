/*
 * Scaffolding for tests of the preparation desk. EventRecorder and FrozenClock install themselves
 * as the event sink and clock source for their lifetime, and remove themselves when destroyed. A
 * group of /proc readers reports a process's state, its children, file positions and start time,
 * and pidfd helpers use that start time to tell whether a process is still the same one.
 * DeskHarness builds a desk whose job runner looks up a Scenario by each job's file token and runs
 * the fake converter with it. A test adds files through add_file, starts their jobs, then watches
 * the converter child through wait_child, state and the /proc readers.
 */
#include "support/desk_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "host/commands.h"

#include "support.h"

namespace ktl::test {

// Once the destructor clears the sink, events raised afterwards no longer reach this object.
EventRecorder::EventRecorder() { events::set_sink(this); }
EventRecorder::~EventRecorder() { events::set_sink(nullptr); }

void EventRecorder::raise(std::string name, std::string detail_json) {
  {
    std::lock_guard guard(mutex_);
    events_.push_back({std::move(name), std::move(detail_json)});
  }
  // The notify comes after the lock is released, so woken waiters can take the mutex at once.
  changed_.notify_all();
}

std::vector<EventRecorder::Event> EventRecorder::events() {
  std::lock_guard guard(mutex_);
  return events_;
}

std::vector<std::string> EventRecorder::details(const std::string& name) {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  for (const Event& e : events_) {
    if (e.name == name) out.push_back(e.detail);
  }
  return out;
}

bool EventRecorder::wait_progress(const std::function<bool(const std::vector<std::string>&)>& pred) {
  std::unique_lock lock(mutex_);
  auto progress = [&] {
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.name == "prepare://progress") out.push_back(e.detail);
    }
    return out;
  };
  // Every event raised is a sign that the desk still works: the deadline
  // restarts with each, so a slow machine never ends the wait, a hang does.
  HangDeadline deadline;
  while (!pred(progress())) {
    // The mark is the count of all events, so any event, not only a progress event, restarts the
    // deadline.
    deadline.note(std::to_string(events_.size()));
    if (deadline.passed()) return false;
    // The wait gives up the mutex while it sleeps. A raise wakes it early to check pred again;
    // reaching the deadline loops back to passed().
    changed_.wait_until(lock, deadline.at());
  }
  return true;
}

bool EventRecorder::wait_for(std::initializer_list<std::string> parts) {
  std::vector<std::string> wanted(parts);
  // A match needs one detail that holds every part: the parts {"a","b"} match a detail "ab", but
  // not two details "a" and "b".
  return wait_progress([&](const std::vector<std::string>& details) {
    for (const std::string& d : details) {
      bool all = true;
      for (const std::string& part : wanted) all = all && d.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  });
}

void EventRecorder::clear() {
  std::lock_guard guard(mutex_);
  events_.clear();
}

std::string register_file(prepare::commands::Desk& desk, const std::filesystem::path& path,
                          prepare::files::FileOrigin origin) {
  auto added = desk.shared->files.add(path, origin);
  // A failed add records a test failure but lets the test go on, with an empty token returned.
  EXPECT_TRUE(added.has_value()) << path;
  return added ? (*added)["token"].get<std::string>() : std::string();
}

// The context points into the desk, so the desk must outlive any command run through it.
void use_desk(prepare::commands::Desk& desk) {
  commands::Context ctx;
  ctx.files = &desk.shared->files;
  ctx.desk = &desk;
  commands::set_context(std::move(ctx));
}

// Steady time starts at the real current moment and stays there until advance() moves it.
FrozenClock::FrozenClock() : now_(std::chrono::steady_clock::now()) { clock::set_source_for_tests(this); }
FrozenClock::~FrozenClock() { clock::set_source_for_tests(nullptr); }

std::uint64_t FrozenClock::now_ms() {
  std::lock_guard guard(mutex_);
  return wall_ms_;
}

std::chrono::steady_clock::time_point FrozenClock::steady_now() {
  std::lock_guard guard(mutex_);
  return now_;
}

void FrozenClock::advance(std::chrono::milliseconds by) {
  std::lock_guard guard(mutex_);
  now_ += by;
  // Both clocks move by the same amount: advance(1500ms) adds 1500 to the wall milliseconds.
  wall_ms_ += static_cast<std::uint64_t>(by.count());
}

std::filesystem::path fake_converter() { return binary_dir() / "fake_converter"; }

char process_state(int pid) {
  std::error_code error;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(path, error)) return '?';
  std::string stat = read_file(path);
  std::size_t paren = stat.rfind(')');
  // The state letter follows ") "; '?' is returned when the process is gone or its stat is
  // malformed.
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

std::vector<int> child_processes(int parent) {
  std::vector<int> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Only entries named entirely by digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the ')' come the state and then the parent id (field 4). A process that has vanished
    // gives empty text with no ')' and is skipped.
    std::istringstream fields(stat.substr(paren + 1));
    char state = 0;
    int ppid = -1;
    if (fields >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

std::optional<std::uint64_t> read_position(int pid, const std::filesystem::path& file) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::optional<std::uint64_t> out;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", error)) {
    std::error_code link_error;
    // The match needs exact equality with the target the kernel reports, so `file` must be given
    // as that same absolute path.
    if (std::filesystem::read_symlink(fd.path(), link_error) != file || link_error) continue;
    const std::string info = read_file(proc / "fdinfo" / fd.path().filename());
    const auto at = info.find("pos:");
    // When several descriptors open the file, the largest offset wins; with none, the result stays
    // empty.
    if (at != std::string::npos) out = std::max<std::uint64_t>(out.value_or(0), std::stoull(info.substr(at + 4)));
  }
  return out;
}

// Returns the start time (field 22), with 0 standing for a missing process or malformed stat.
std::uint64_t process_start_time(int pid) {
  std::error_code error;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(path, error)) return 0;
  std::string stat = read_file(path);
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the name: the state is field 3 and the start time field 22.
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

UniqueFd open_process(int pid, std::uint64_t start_time) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The pidfd holds on to whichever process has the id now; it is the one
  // meant only if that process started when the one meant did.
  if (!pidfd.valid() || start_time == 0 || process_start_time(pid) != start_time) return UniqueFd();
  return pidfd;
}

bool process_ended(int pidfd) {
  pollfd watch{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends; the timeout of 0 makes this a check that never
  // blocks.
  return ::poll(&watch, 1, 0) == 1;
}

DeskHarness::DeskHarness() {
  body_->folder = dir_.path();
  // The runner keeps its own copy of body_ rather than capturing this.
  auto body = body_;
  desk_ = prepare::commands::make_desk(
      dir_ / "user", dir_ / "data", "0.2.0",
      [body](prepare::commands::DeskShared& shared, prepare::jobs::ProgressEmitter& emit,
             const prepare::jobs::TakenJob& job) -> prepare::jobs::JobOutcome {
        Scenario scenario;
        std::filesystem::path out;
        {
          std::lock_guard guard(body->mutex);
          scenario = body->scenarios[job.token];
          // Job "j1" writes "<folder>/j1.out", which goes last among the converter's arguments.
          out = body->folder / (job.id + ".out");
        }
        prepare::jobs::RunProgress progress = prepare::jobs::start_run_progress(shared, emit, job.id, job.token);
        prepare::jobs::ConverterRun run;
        run.args = scenario.args;
        run.args.push_back(out.string());
        run.report = scenario.report;
        run.duration_ms = scenario.duration_ms;
        run.from = 0;
        run.to = 92;
        run.limit = scenario.limit;
        run.program = fake_converter().string();
        run.stall_limit = scenario.stall_limit;
        run.tick = scenario.tick;
        auto ran = prepare::jobs::run_ffmpeg(progress, run);
        // A failed run becomes the job's outcome. Otherwise the job reports a fixed output named
        // after its id, with size 1.
        if (!ran) return ran.failure();
        prepare::jobs::JobOutput output;
        output.output_token = "out-" + job.id;
        output.name = job.id + ".out";
        output.size = 1;
        output.content_type = "application/octet-stream";
        return output;
      });
}

std::string DeskHarness::add_file(const std::string& name, Scenario scenario) {
  std::filesystem::path path = dir_ / name;
  // Each file holds one byte, and its token keys the scenario the runner reads. The lock is taken
  // because the runner reads scenarios on the job's thread.
  write_file(path, "x");
  std::string token = register_file(*desk_, path);
  std::lock_guard guard(body_->mutex);
  body_->scenarios[token] = std::move(scenario);
  return token;
}

void DeskHarness::open_gate(const std::string& name) const { write_file(gate(name), ""); }

std::vector<std::string> DeskHarness::start(const std::vector<std::string>& tokens) {
  std::vector<prepare::commands::JobRequest> requests;
  // Each token becomes a request with default settings; a failed prepare_start yields an empty
  // list.
  for (const std::string& token : tokens) requests.push_back({token, {}, false});
  auto ids = prepare::commands::prepare_start(*desk_, requests);
  return ids ? *ids : std::vector<std::string>{};
}

int DeskHarness::wait_child(const std::string& job_id) {
  // pid stays -1 when the wait ends without the job's child appearing.
  int pid = -1;
  // The jobs ahead of this one move through their states meanwhile.
  eventually(
      [&] {
        std::lock_guard guard(desk_->shared->lock);
        const auto& table = desk_->shared->table;
        if (table.current == job_id && table.child) pid = table.child->pid();
        return pid > 0;
      },
      [&] {
        std::lock_guard guard(desk_->shared->lock);
        // The mark is the current job id followed by each job's state number, for example
        // "j2,1,3", so any job moving on restarts the deadline.
        std::string mark = desk_->shared->table.current.value_or("");
        for (const auto& [id, job] : desk_->shared->table.jobs) mark += "," + std::to_string(static_cast<int>(job.state));
        return mark;
      });
  return pid;
}

prepare::jobs::JobState DeskHarness::state(const std::string& job_id) {
  std::lock_guard guard(desk_->shared->lock);
  // at() throws for an id the table does not hold.
  return desk_->shared->table.jobs.at(job_id).state;
}

std::vector<prepare::outputs::Record> records_of(const std::filesystem::path& user, const std::filesystem::path& data) {
  prepare::outputs::Outputs outputs(user, data);
  // The index is read while holding the outputs lock; a read error is recorded as a test failure
  // and an empty list returned.
  auto lock = outputs.lock();
  auto records = prepare::outputs::read_index(outputs);
  EXPECT_TRUE(records.ok()) << records.error();
  return records.ok() ? *records : std::vector<prepare::outputs::Record>{};
}

}  // namespace ktl::test
