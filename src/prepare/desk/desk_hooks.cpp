/*
 * Keeps the process-wide busy, working and stop-at-exit providers that the desk installs and other
 * code calls. Each query copies the stored function under the mutex and calls the copy after
 * releasing it. A provider that takes the desk or download locks therefore never runs under this
 * mutex, and a setter can replace it meanwhile. With nothing installed, busy and working answer
 * false and stop_at_exit does nothing.
 */
#include "prepare/desk/desk_hooks.h"

#include <mutex>
#include <utility>

namespace ktl::prepare::desk_hooks {
namespace {

struct Hooks {
  std::mutex lock;
  std::function<bool()> busy;
  std::function<bool()> working;
  std::function<void()> stop;
};

Hooks& hooks() {
  // A function-local static is built on first use and is safe to initialize from any thread.
  static Hooks h;
  return h;
}

}  // namespace

bool busy() {
  std::function<bool()> fn;
  {
    std::lock_guard lock(hooks().lock);
    fn = hooks().busy;
  }
  return fn ? fn() : false;
}

void set_busy(std::function<bool()> provider) {
  std::lock_guard lock(hooks().lock);
  hooks().busy = std::move(provider);
}

bool working() {
  std::function<bool()> fn;
  {
    std::lock_guard lock(hooks().lock);
    fn = hooks().working;
  }
  return fn ? fn() : false;
}

void set_working(std::function<bool()> provider) {
  std::lock_guard lock(hooks().lock);
  hooks().working = std::move(provider);
}

void stop_at_exit() {
  std::function<void()> fn;
  {
    std::lock_guard lock(hooks().lock);
    fn = hooks().stop;
  }
  if (fn) fn();
}

void set_stop_at_exit(std::function<void()> stop) {
  std::lock_guard lock(hooks().lock);
  hooks().stop = std::move(stop);
}

}  // namespace ktl::prepare::desk_hooks
