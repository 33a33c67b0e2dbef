/*
 * Keeps the ending's process-wide state behind one mutex. begin sets the flag once and runs every
 * registered waker call under that lock. Work objects raise the count on start and lower it on
 * release. A Waker registers its call in two parallel vectors and removes it when destroyed. The
 * condition variable wakes both sleepers and wait_for_work.
 */
#include "base/ending.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ktl::ending {
namespace {

// Lives for the whole process: detached threads use it until the very end.
struct State {
  std::mutex lock;
  std::condition_variable changed;  // the ending began, or work ended
  std::atomic<bool> begun{false};
  std::size_t work = 0;
  std::vector<Waker*> wakers;
  std::vector<std::function<void()>*> calls;  // by waker, in the same order
};

State& state() {
  static auto* s = new State;
  return *s;
}

}  // namespace

bool begun() { return state().begun.load(); }

void begin() {
  State& s = state();
  {
    std::lock_guard guard(s.lock);
    // exchange makes every call after the first return without running the wakers again.
    if (s.begun.exchange(true)) return;
    // Under the lock, so that a waker being destroyed waits for its call.
    for (auto* call : s.calls) (*call)();
  }
  s.changed.notify_all();
}

bool sleep_unless_ending(std::chrono::milliseconds wait) {
  State& s = state();
  std::unique_lock guard(s.lock);
  // The predicate is checked first, so this returns true at once when the ending had already
  // begun.
  return s.changed.wait_until(guard, std::chrono::steady_clock::now() + wait, [&] { return s.begun.load(); });
}

std::optional<Work> Work::start() {
  State& s = state();
  std::lock_guard guard(s.lock);
  // begin sets the flag under this same lock, so work either sees it here or is counted before
  // begin finishes.
  if (s.begun.load()) return std::nullopt;
  ++s.work;
  Work w;
  w.counted_ = true;
  return w;
}

// The moved-from object is no longer counted, so only one object ever lowers the count.
Work::Work(Work&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}

Work& Work::operator=(Work&& other) noexcept {
  if (this != &other) {
    release();
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

Work::~Work() { release(); }

void Work::release() {
  if (!counted_) return;
  counted_ = false;
  State& s = state();
  {
    std::lock_guard guard(s.lock);
    --s.work;
  }
  s.changed.notify_all();
}

bool wait_for_work(std::chrono::milliseconds limit) {
  State& s = state();
  std::unique_lock guard(s.lock);
  return s.changed.wait_until(guard, std::chrono::steady_clock::now() + limit, [&] { return s.work == 0; });
}

std::size_t work_count() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.work;
}

Waker::Waker(std::function<void()> wake) : wake_(std::move(wake)) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (s.begun.load()) {
    // Already begun: the call runs now and is never registered, so the destructor's search finds
    // nothing.
    wake_();
    return;
  }
  s.wakers.push_back(this);
  s.calls.push_back(&wake_);
}

Waker::~Waker() {
  State& s = state();
  std::lock_guard guard(s.lock);
  auto at = std::find(s.wakers.begin(), s.wakers.end(), this);
  if (at == s.wakers.end()) return;
  // The position found in wakers indexes calls, because both vectors are pushed and erased
  // together.
  s.calls.erase(s.calls.begin() + (at - s.wakers.begin()));
  s.wakers.erase(at);
}

void reset_for_tests() {
  State& s = state();
  std::lock_guard guard(s.lock);
  expect(s.work == 0, "no work runs when a test resets the ending");
  s.begun = false;
}

}  // namespace ktl::ending
