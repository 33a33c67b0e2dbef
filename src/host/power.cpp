/*
 * Counts holds and the page's wish in a shared State under its mutex. While either is wanted, at
 * most one detached worker keeps a system activity open. Each change notifies the condition
 * variable. The worker waits on it until nothing is wanted or the limit runs out, and ends the
 * activity only after letting go of the lock.
 */
#include "host/power.h"

#include <thread>

namespace ktl::power {
namespace {

std::mutex g_system_lock;
BeginActivity g_system;  // guarded by g_system_lock

// After a change of the holds or the wish: an expired state is re-armed once
// nothing is wanted any more.
void rearm_if_idle(State& s) {
  if (s.holds == 0 && !s.keep_awake) s.expired = false;
}

}  // namespace

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& other) noexcept {
  if (this != &other) {
    release();
    end_ = std::exchange(other.end_, nullptr);
  }
  return *this;
}

void ActivityGuard::release() {
  if (auto end = std::exchange(end_, nullptr)) end();
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Hold::drop() {
  auto state = std::move(state_);
  if (!state) return;
  std::lock_guard guard(state->lock);
  // The zero check keeps the unsigned count from wrapping, for example for a Hold built directly
  // on a state without hold().
  if (state->holds > 0) --state->holds;
  rearm_if_idle(*state);
  state->changed.notify_all();
}

void power_keep_awake(const std::shared_ptr<State>& state, bool on) {
  std::lock_guard guard(state->lock);
  state->keep_awake = on;
  ensure_worker(state);
  rearm_if_idle(*state);
  state->changed.notify_all();
}

Hold hold(const std::shared_ptr<State>& state) {
  {
    std::lock_guard guard(state->lock);
    ++state->holds;
    ensure_worker(state);
    state->changed.notify_all();
  }
  return Hold(state);
}

void ensure_worker(const std::shared_ptr<State>& state) {
  State& s = *state;
  // The running flag stops a second worker from starting, and the expired flag stops any worker
  // until rearm_if_idle clears it.
  if ((s.holds > 0 || s.keep_awake) && !s.running && !s.expired) {
    s.running = true;
    std::thread(worker, state).detach();
  }
}

void worker(std::shared_ptr<State> state) {
  State& s = *state;
  // The activity begins before the lock is taken, as BeginActivity requires. A State without begin
  // keeps an empty guard.
  ActivityGuard activity = s.begin ? s.begin() : ActivityGuard();
  {
    std::unique_lock guard(s.lock);
    s.active = true;
    s.changed.notify_all();
    const auto start = std::chrono::steady_clock::now();
    bool timed_out = false;
    while (s.holds > 0 || s.keep_awake) {
      // Each wake recomputes what is left of the limit from the start, so frequent or spurious
      // wakes never extend a stretch. For example, a wake 5 hours into a 12-hour limit leaves 7
      // hours.
      auto left = s.limit - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::steady_clock::duration::zero()) {
        timed_out = true;
        break;
      }
      s.changed.wait_for(guard, left);
    }
    // Expiry is recorded only if something is still wanted. The page's wish is cleared, while
    // holds stay counted.
    if (timed_out && (s.holds > 0 || s.keep_awake)) {
      s.expired = true;
      s.keep_awake = false;
    }
    s.running = false;
    s.active = false;
  }
  // The activity ends outside the lock, and waiters are woken only after it has ended.
  activity.release();
  s.changed.notify_all();
}

const std::shared_ptr<State>& shared_state() {
  // Lives for the process: workers and holds may outlast every other owner.
  static const auto* state = new std::shared_ptr<State>(std::make_shared<State>(begin_activity));
  return *state;
}

void power_keep_awake(bool on) { power_keep_awake(shared_state(), on); }
Hold hold() { return hold(shared_state()); }

void set_system_activity(BeginActivity begin) {
  std::lock_guard guard(g_system_lock);
  g_system = std::move(begin);
}

ActivityGuard begin_activity() {
  BeginActivity begin;
  {
    std::lock_guard guard(g_system_lock);
    // The function is copied under the lock and called outside it, so a slow begin does not hold
    // up set_system_activity.
    begin = g_system;
  }
  return begin ? begin() : ActivityGuard();
}

}  // namespace ktl::power
