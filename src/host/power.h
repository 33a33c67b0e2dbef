// Keep-awake: the system must not fall into idle sleep or suspend while media
// work runs.
//
// Two sources want that: the page ("power_keep_awake") and the holds that
// preparation, uploads and downloads take. While either wants it, one worker
// thread keeps a system activity open. One stretch lasts at most `limit` (12
// hours) from the worker's start; past it the state is expired: the page's
// wish is cleared and nothing starts a worker again until every hold is gone
// and the wish is off.
//
// The system activity itself is installed by the shell (set_system_activity):
// the core only knows how to begin one and how to end it through its guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ktl::power {

inline constexpr std::chrono::steady_clock::duration kLimit = std::chrono::seconds(43'200);

// Owns one system activity; ends it exactly once, when released.
class ActivityGuard {
 public:
  ActivityGuard() = default;
  explicit ActivityGuard(std::function<void()> end) : end_(std::move(end)) {}
  ActivityGuard(ActivityGuard&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  ActivityGuard& operator=(ActivityGuard&& other) noexcept;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard() { release(); }
  void release();

 private:
  std::function<void()> end_;
};

// Begins a system activity. Called by the worker without the lock held.
using BeginActivity = std::function<ActivityGuard()>;

struct State {
  explicit State(BeginActivity begin_activity, std::chrono::steady_clock::duration stretch_limit = kLimit)
      : begin(std::move(begin_activity)), limit(stretch_limit) {}

  std::mutex lock;
  // Guarded by `lock`.
  std::size_t holds = 0;
  bool keep_awake = false;
  bool running = false;
  bool active = false;
  bool expired = false;
  // Woken on every change of `holds` or `keep_awake`, when the worker has
  // begun its activity and when it has ended.
  std::condition_variable changed;

  const BeginActivity begin;
  const std::chrono::steady_clock::duration limit;
};

// A hold on keep-awake; releasing it (drop or destructor) gives it back once.
class Hold {
 public:
  explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Hold(Hold&&) noexcept = default;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { drop(); }
  void drop();

 private:
  std::shared_ptr<State> state_;
};

// The page's wish.
void power_keep_awake(const std::shared_ptr<State>& state, bool on);
// Takes a hold.
Hold hold(const std::shared_ptr<State>& state);
// Starts the worker when something is wanted, none runs and the state is not
// expired. Called with the lock held.
void ensure_worker(const std::shared_ptr<State>& state);
// The worker's body (on its own thread).
void worker(std::shared_ptr<State> state);

// The process-wide state, made on first use with begin_activity() and the
// 12-hour limit.
const std::shared_ptr<State>& shared_state();
void power_keep_awake(bool on);
Hold hold();

// Installs how the system activity begins (the shell's inhibitor). Until one
// is installed an activity does nothing. Any thread.
void set_system_activity(BeginActivity begin);
// Begins the installed system activity.
ActivityGuard begin_activity();

}  // namespace ktl::power
