// The asynchronous runtime of the page commands: a few worker threads for the
// short steps of a task (reading its arguments, handing work on) and a pool of
// blocking threads for the long ones (files, network, tools, waiting).
//
// Created on first use and kept for the whole process: detached threads may
// still be running when the program ends, so it is never destroyed.
#pragma once

#include <cstddef>
#include <functional>

namespace ktl::tasks {

// Worker threads for a machine with `cores` processors: 2 to 8.
std::size_t worker_count(unsigned cores);

// The most blocking threads at once; further work waits in the queue.
inline constexpr std::size_t kMaxBlocking = 64;

class Pool;

class Runtime {
 public:
  // The process-wide runtime (created on first use, never destroyed).
  static Runtime& get();

  // Runs the function on a worker thread. Any thread.
  void spawn(std::function<void()> fn);
  // Runs the function on the blocking pool. Any thread.
  void spawn_blocking(std::function<void()> fn);
  // Runs the function on the one ordered thread: such work runs one piece at
  // a time, in the order given, however much of it comes at once (the
  // thread starts when work comes and ends when it has been idle a while).
  // Any thread.
  void spawn_ordered(std::function<void()> fn);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  Pool* workers_;
  Pool* blocking_;
  Pool* ordered_;
};

}  // namespace ktl::tasks
