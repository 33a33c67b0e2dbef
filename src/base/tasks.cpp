#include "base/tasks.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ktl::tasks {

// A queue served by threads. A fixed pool starts all its threads at once and
// keeps them; a growing pool starts a thread whenever more work is queued
// than threads are idle (up to its maximum) and lets a thread go after it
// has been idle for a while.
class Pool {
 public:
  Pool(std::size_t threads, std::size_t max_threads, bool grows) : max_(max_threads), grows_(grows) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < threads; ++i) start_thread();
  }

  void post(std::function<void()> fn) {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(fn));
    if (grows_ && queue_.size() > idle_ && threads_ < max_) start_thread();
    wake_.notify_one();
  }

 private:
  static constexpr std::chrono::seconds kIdleExit{10};

  void start_thread() {  // lock held
    ++threads_;
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock guard(lock_);
    for (;;) {
      ++idle_;
      bool has_work = grows_ ? wake_.wait_for(guard, kIdleExit, [&] { return !queue_.empty(); })
                             : (wake_.wait(guard, [&] { return !queue_.empty(); }), true);
      --idle_;
      if (!has_work) {
        --threads_;
        return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      fn();
      fn = nullptr;  // captured state goes before the lock is taken again
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  const std::size_t max_;
  const bool grows_;
};

std::size_t worker_count(unsigned cores) { return std::clamp<std::size_t>(cores, 2, 8); }

Runtime::Runtime()
    : workers_(new Pool(worker_count(std::thread::hardware_concurrency()),
                        worker_count(std::thread::hardware_concurrency()), false)),
      blocking_(new Pool(0, kMaxBlocking, true)),
      ordered_(new Pool(0, 1, true)) {}

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();  // lives for the process
  return *runtime;
}

void Runtime::spawn(std::function<void()> fn) { workers_->post(std::move(fn)); }
void Runtime::spawn_blocking(std::function<void()> fn) { blocking_->post(std::move(fn)); }
void Runtime::spawn_ordered(std::function<void()> fn) { ordered_->post(std::move(fn)); }

}  // namespace ktl::tasks
