/*
 * Counts the threads started by detach in one process-wide record so wait_idle can block until
 * none runs. The count rises before a thread starts and falls after its work returns, and the last
 * thread to finish wakes every waiter.
 */
#include "prepare/desk/background.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace ktl::prepare::background {
namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

// Never destroyed: a detached thread may end after static destruction began.
Running& running() {
  static auto* r = new Running;
  return *r;
}

}  // namespace

void detach(std::function<void()> work) {
  Running& r = running();
  {
    std::lock_guard guard(r.mutex);
    ++r.count;
  }
  std::thread([work = std::move(work)] {
    work();
    Running& r = running();
    std::lock_guard guard(r.mutex);
    if (--r.count == 0) r.idle.notify_all();
  }).detach();
}

bool wait_idle(std::chrono::milliseconds limit) {
  Running& r = running();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&] { return r.count == 0; });
}

}  // namespace ktl::prepare::background
