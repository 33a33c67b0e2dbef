/*
 * Tests the task runtime: worker_count bounds a core count to two through eight, spawn runs every
 * task given to it, and spawn_blocking starts a thread for each blocking job even when more jobs
 * wait than there are workers.
 */
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support.h"

namespace ktl::tasks {
namespace {

TEST(Tasks, WorkersAreSizedForTwoToEightCores) {
  // Counts 0 and 1 are raised to 2, 64 is lowered to 8, and counts in between are kept as given.
  EXPECT_EQ(worker_count(0), 2u);
  EXPECT_EQ(worker_count(1), 2u);
  EXPECT_EQ(worker_count(2), 2u);
  EXPECT_EQ(worker_count(5), 5u);
  EXPECT_EQ(worker_count(8), 8u);
  EXPECT_EQ(worker_count(64), 8u);
}

// Blocking work that waits for each other needs as many threads as there
// are jobs, whatever the number of workers.
TEST(Tasks, BlockingPoolGrowsForWorkThatWaits) {
  constexpr int kJobs = 40;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;
  std::promise<void> all;
  auto done = all.get_future();
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    Runtime::get().spawn([&] {
      Runtime::get().spawn_blocking([&] {
        std::unique_lock g(m);
        ++arrived;
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        // No job leaves until all 40 have arrived, so the jobs can only finish if 40 threads hold
        // them at once; kHangLimit ends the wait if they never do.
        cv.wait_for(g, test::kHangLimit, [&] { return arrived == kJobs; });
        if (++finished == kJobs) all.set_value();
      });
    });
  }
  ASSERT_EQ(done.wait_for(test::kHangLimit), std::future_status::ready);
  std::lock_guard g(m);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kJobs));
}

TEST(Tasks, WorkersRunEverySpawnedTask) {
  constexpr int kTasks = 1000;
  std::atomic<int> ran{0};
  std::promise<void> all;
  auto done = all.get_future();
  for (int i = 0; i < kTasks; ++i) {
    Runtime::get().spawn([&] {
      // Only the task whose increment brings the count to kTasks sets the promise, so it is set
      // exactly once.
      if (++ran == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(done.wait_for(test::kHangLimit), std::future_status::ready);
}

}  // namespace
}  // namespace ktl::tasks
