// The program's ending, as its background work sees it.
//
// Work that runs on a thread of its own and enters libraries while it runs
// (the network and TLS above all) counts itself as `Work` for as long as it
// may be inside them. When the program ends, `begin` tells all of it to stop:
// `begun` turns true, every sleep_unless_ending returns, and every `Waker`
// is called (a waker cuts a wait inside a library short, such as libcurl's).
// The exit then waits for the work to end, with a bound (wait_for_work);
// work still running after it must not have the process's exit handlers run
// under it, and the exit path ends the process without them.
//
// Once the ending has begun, no new work starts: Work::start answers
// nothing, so work that was merely queued never enters a library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ktl::ending {

// True once the ending has begun. Any thread.
bool begun();

// Begins the ending: begun() turns true, sleeps end, wakers are called (each
// once, on this thread). Later calls do nothing. Any thread.
void begin();

// Sleeps for `wait`, or less when the ending begins meanwhile; true when it
// has begun (also when it had before the call). Any thread.
bool sleep_unless_ending(std::chrono::milliseconds wait);

// One piece of work the ending waits for, counted while the object lives.
class Work {
 public:
  // Counts new work; nothing once the ending has begun.
  static std::optional<Work> start();

  Work(Work&& other) noexcept;
  Work& operator=(Work&& other) noexcept;
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

 private:
  Work() = default;
  void release();
  bool counted_ = false;
};

// Waits until no work is counted, or the limit has passed; true when none
// is. Any thread but one holding Work.
bool wait_for_work(std::chrono::milliseconds limit);

// The work counted now.
std::size_t work_count();

// A call made once when the ending begins (at once, on this thread, when it
// already has). Once the object is destroyed, the call is never made again
// and no longer runs. The call must be short and must not make or destroy a
// Waker or begin the ending.
class Waker {
 public:
  explicit Waker(std::function<void()> wake);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

 private:
  std::function<void()> wake_;
};

// Tests only: forgets that the ending has begun (no work may be counted).
void reset_for_tests();

// Runs `work` on a thread of its own and waits for its answer, unless the
// ending begins first: then none, at once, and the work is left to end by
// itself. For system calls on a disk that may not answer (a FUSE driver
// that stopped): such a call cannot be cut short, and neither the exit nor
// an index user may wait for it. So the work is not counted as Work: it
// owns everything it uses (its state is its own, given by value), makes
// only system calls and plain computations, and calls no library whose
// clean-up the exit handlers run.
template <typename T>
std::optional<T> apart(std::function<T()> work) {
  struct Shared {
    std::mutex lock;
    std::condition_variable done_or_ending;
    std::optional<T> answer;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  if (begun()) return std::nullopt;
  std::thread([shared, work = std::move(work)]() mutable {
    T answer = work();
    {
      std::lock_guard guard(shared->lock);
      shared->answer.emplace(std::move(answer));
      shared->done = true;
    }
    shared->done_or_ending.notify_all();
  }).detach();
  Waker wake([shared] {
    { std::lock_guard guard(shared->lock); }
    shared->done_or_ending.notify_all();
  });
  std::unique_lock guard(shared->lock);
  shared->done_or_ending.wait(guard, [&] { return shared->done || begun(); });
  if (!shared->done) return std::nullopt;
  return std::move(shared->answer);
}

}  // namespace ktl::ending
