// The short detached threads of the desk's finished work: housekeeping after
// a release, the bookkeeping after an upload marking. They are counted while
// they run, so that a test can wait until none is left before its desk goes.
#pragma once

#include <chrono>
#include <functional>

namespace ktl::prepare::background {

// Runs `work` on a detached thread of its own (default stack size). Failing
// to start a thread is fatal.
void detach(std::function<void()> work);

// Waits until no thread started by detach runs; false when `limit` passed
// first.
bool wait_idle(std::chrono::milliseconds limit);

}  // namespace ktl::prepare::background
