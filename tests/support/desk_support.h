// Helpers of the desk's tests: a recorder of page events, a frozen clock,
// registering files and the desk as the command table's, and the fake
// converter's path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/unique_fd.h"
#include "host/events.h"
#include "prepare/desk/converter.h"
#include "prepare/desk/desk.h"
#include "prepare/files/outputs.h"
#include "support.h"

namespace ktl::test {

// Records every raised page event; installed as the sink while alive.
class EventRecorder : public events::Sink {
 public:
  struct Event {
    std::string name;
    std::string detail;  // compact JSON
  };
  EventRecorder();
  ~EventRecorder() override;
  void raise(std::string name, std::string detail_json) override;

  std::vector<Event> events();
  // The details of the events with this name, in order.
  std::vector<std::string> details(const std::string& name);
  // Waits until `pred` holds for the details of "prepare://progress"; false
  // when it never did and no event at all came for the hang limit.
  bool wait_progress(const std::function<bool(const std::vector<std::string>&)>& pred);
  // Waits until some progress detail contains every text given.
  bool wait_for(std::initializer_list<std::string> parts);
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A clock the test holds still or moves; installed while alive.
class FrozenClock : public clock::Source {
 public:
  FrozenClock();
  ~FrozenClock() override;
  std::uint64_t now_ms() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void advance(std::chrono::milliseconds by);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  std::uint64_t wall_ms_ = 1'700'000'000'000;
};

// The file registered with the desk (the user's pick unless told); its
// token, or nothing (failing the test) when it cannot be.
std::string register_file(prepare::commands::Desk& desk, const std::filesystem::path& path,
                          prepare::files::FileOrigin origin = prepare::files::FileOrigin::Picked);

// Makes the desk and its files the command table's context.
void use_desk(prepare::commands::Desk& desk);

// The fake converter built beside the tests.
std::filesystem::path fake_converter();

// The state letter of /proc/<pid>/stat ('T' stopped), or '?' when gone.
char process_state(int pid);

// The ids of the children of a process now (zombies too), as the test's
// /proc numbers them.
std::vector<int> child_processes(int parent);

// How far the process has read the file through its open descriptors (the
// furthest of them); nothing when it has the file open nowhere.
std::optional<std::uint64_t> read_position(int pid, const std::filesystem::path& file);

// When the process started (field 22 of /proc/<pid>/stat, clock ticks since
// boot), or 0 when there is no such process. With the id, it names one
// process for good: an id can be used again, the pair cannot.
std::uint64_t process_start_time(int pid);

// A pidfd of the process with this id and start time, or an invalid one
// when that process has gone (its id may name another process by now).
UniqueFd open_process(int pid, std::uint64_t start_time);

// Whether the process behind the pidfd has ended: reaped, or a zombie.
bool process_ended(int pidfd);

// What the test body runs for a job's file: the fake converter with these
// arguments (its output path is added last).
struct Scenario {
  std::vector<std::string> args;
  bool report = false;
  std::uint64_t duration_ms = 0;
  std::chrono::milliseconds limit = kTestTimeout;
  std::chrono::milliseconds stall_limit = kHangLimit;
  std::chrono::milliseconds tick = std::chrono::seconds(1);
};

// A desk whose job body runs the fake converter from 0 % to 92 % for the
// scenario of the job's file and answers a small output, or the run's
// failure. The body's state is shared with the worker thread, which lives
// on after the test.
class DeskHarness {
 public:
  DeskHarness();
  prepare::commands::Desk& desk() { return *desk_; }
  prepare::commands::DeskShared& shared() { return *desk_->shared; }

  // Registers a new small file for the scenario; its token.
  std::string add_file(const std::string& name, Scenario scenario);
  // A gate file the fake converter waits for, and opening it.
  std::filesystem::path gate(const std::string& name) const { return dir_ / (name + ".gate"); }
  void open_gate(const std::string& name) const;

  // Starts the tokens (keep false); the job ids.
  std::vector<std::string> start(const std::vector<std::string>& tokens);
  // Waits until the job is current with a converter; its process id.
  int wait_child(const std::string& job_id);
  // The job's state, under the desk mutex.
  prepare::jobs::JobState state(const std::string& job_id);

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  struct BodyState {
    std::mutex mutex;
    std::map<std::string, Scenario> scenarios;  // by token
    std::filesystem::path folder;
  };
  TempDir dir_;
  std::shared_ptr<BodyState> body_ = std::make_shared<BodyState>();
  std::unique_ptr<prepare::commands::Desk> desk_;
};

// The outputs index of `user` and `data`, read under the outputs lock (none
// where it cannot be read, which fails the test).
std::vector<prepare::outputs::Record> records_of(const std::filesystem::path& user, const std::filesystem::path& data);

}  // namespace ktl::test
