/*
 * Tests the keep-awake state machine, whose State keeps a count of holds, a keep_awake wish,
 * whether a worker is running, whether the system activity is active and whether the time limit
 * expired, all under one lock with a condition variable signalled on change. Each test builds a
 * State around a counting activity, drives it with hold(), Hold::drop and power_keep_awake, and
 * then waits on that condition variable or polls. The tests check that holds and the wish share
 * one worker and one time budget, that expiry blocks new starts until everything is let go, and
 * that ActivityGuard ends its activity once.
 */
#include "host/power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "support.h"

namespace ktl::power {
namespace {
using namespace std::chrono_literals;

// A system activity that counts how often it began and ended, and how many
// run at once.
struct Counter {
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  // Activities begun and not yet ended.
  std::atomic<int> open{0};
  // Highest value open has reached.
  std::atomic<int> most_open{0};
};

std::shared_ptr<State> make_state(const std::shared_ptr<Counter>& counter,
                                  std::chrono::steady_clock::duration limit = kLimit) {
  // Starting the activity counts the begin and one more open; the returned guard, when it ends,
  // takes the open back and counts the end.
  return std::make_shared<State>(
      [counter] {
        ++counter->begun;
        int now = ++counter->open;
        int most = counter->most_open.load();
        // Raises most_open to now: a failed compare_exchange_weak reloads most, and the loop stops
        // once most is at least now, so concurrent starts never lower the peak.
        while (now > most && !counter->most_open.compare_exchange_weak(most, now)) {
        }
        return ActivityGuard([counter] {
          --counter->open;
          ++counter->ended;
        });
      },
      limit);
}

// Waits until the state satisfies the predicate.
template <class Pred>
bool wait_until(State& s, Pred pred) {
  std::unique_lock g(s.lock);
  // Waits under the state's own lock and returns false once test::kHangLimit passes, so a hung
  // state fails the test instead of blocking it.
  return s.changed.wait_for(g, test::kHangLimit, [&] { return pred(s); });
}

// Looks until the condition holds (for what the state does not signal, such
// as an activity ending after its worker let go of the lock).
using test::eventually;

// Says nothing about holds or expiry, only that no worker runs and no activity is on.
bool idle(const State& s) { return !s.running && !s.active; }

struct Snapshot {
  std::size_t holds;
  bool keep_awake, running, active, expired;
};
// Copies every field under one lock so the test reads a single consistent moment.
Snapshot snapshot(State& s) {
  std::lock_guard g(s.lock);
  return {s.holds, s.keep_awake, s.running, s.active, s.expired};
}

TEST(KeepAwake, WishTurnsTheActivityOnAndOff) {
  auto counter = std::make_shared<Counter>();
  auto state = make_state(counter);
  power_keep_awake(state, true);
  ASSERT_TRUE(wait_until(*state, [](State& s) { return s.active; }));
  EXPECT_EQ(counter->begun, 1);
  EXPECT_EQ(counter->ended, 0);
  power_keep_awake(state, false);
  ASSERT_TRUE(wait_until(*state, idle));
  // The activity ends after the worker has let go of the lock.
  EXPECT_TRUE(eventually([&] { return counter->ended != 0; }));
  EXPECT_EQ(counter->ended, 1);
  auto s = snapshot(*state);
  EXPECT_FALSE(s.expired);
  EXPECT_FALSE(s.keep_awake);
}

TEST(KeepAwake, EndsOnlyWhenEveryHoldAndTheWishAreGone) {
  auto counter = std::make_shared<Counter>();
  auto state = make_state(counter);
  Hold a = hold(state);
  ASSERT_TRUE(wait_until(*state, [](State& s) { return s.active; }));
  Hold b = hold(state);  // no second worker
  power_keep_awake(state, true);
  a.drop();
  b.drop();
  // With both holds gone, only the wish keeps the activity on; the sleep gives a wrong ending time
  // to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(snapshot(*state).active);
  EXPECT_EQ(counter->begun, 1);
  EXPECT_EQ(counter->ended, 0);
  power_keep_awake(state, false);
  ASSERT_TRUE(wait_until(*state, idle));
  EXPECT_EQ(counter->begun, 1);
  EXPECT_EQ(snapshot(*state).holds, 0u);
}

TEST(KeepAwake, DroppingTwiceOrBelowZeroLeavesZero) {
  auto counter = std::make_shared<Counter>();
  auto state = make_state(counter);
  {
    // Built directly instead of through hold(), so it was never counted; its destructor must not
    // take the count below zero.
    Hold stray(state);  // a hold that was never counted
  }
  EXPECT_EQ(snapshot(*state).holds, 0u);
  Hold h = hold(state);
  h.drop();
  h.drop();
  Hold moved = hold(state);
  Hold target = std::move(moved);
  moved.drop();  // moved-from: nothing
  EXPECT_EQ(snapshot(*state).holds, 1u);
  target.drop();
  EXPECT_EQ(snapshot(*state).holds, 0u);
  ASSERT_TRUE(wait_until(*state, idle));
}

TEST(KeepAwake, LimitExpiresAndReArmsWhenEverythingIsLetGo) {
  auto counter = std::make_shared<Counter>();
  auto state = make_state(counter, 100ms);
  Hold h = hold(state);
  power_keep_awake(state, true);
  // With a 100 ms limit, the hold and the wish are both still present when the worker stops and
  // marks the state expired.
  ASSERT_TRUE(wait_until(*state, [](State& s) { return s.expired && !s.running; }));
  auto s = snapshot(*state);
  EXPECT_FALSE(s.keep_awake);  // the wish reads as off
  EXPECT_EQ(s.holds, 1u);
  // While expired, neither a hold nor the wish starts anything.
  Hold second = hold(state);
  power_keep_awake(state, true);
  std::this_thread::sleep_for(20ms);
  s = snapshot(*state);
  EXPECT_TRUE(s.expired);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(counter->begun, 1);
  h.drop();
  second.drop();
  EXPECT_TRUE(snapshot(*state).expired);  // the wish is still on
  power_keep_awake(state, false);
  // Turning the wish off once no holds are left clears expired, re-arming the limit for the next
  // request.
  EXPECT_FALSE(snapshot(*state).expired);
  EXPECT_TRUE(eventually([&] { return counter->ended != 0; }));
  EXPECT_EQ(counter->ended, 1);
  // The next hold starts a fresh stretch.
  Hold fresh = hold(state);
  ASSERT_TRUE(wait_until(*state, [](State& s) { return s.active; }));
  EXPECT_EQ(counter->begun, 2);
  fresh.drop();
  ASSERT_TRUE(wait_until(*state, idle));
}

TEST(KeepAwake, ANothingWantedWorkerLeavesTheStateIdleNotExpired) {
  auto counter = std::make_shared<Counter>();
  auto state = make_state(counter, 200ms);
  { Hold h = hold(state); }
  ASSERT_TRUE(wait_until(*state, idle));
  // Sleeps past the 200 ms limit: a worker that stopped because nothing was wanted must not be
  // marked expired later.
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(snapshot(*state).expired);
}

// The budget counts from the first request while requests follow without a gap: b comes before a
// goes and the wish before b goes, so expiry is at least 300 ms after start, with a single begin.
TEST(KeepAwake, FollowingRequestsShareOneBudget) {
  auto counter = std::make_shared<Counter>();
  auto state = make_state(counter, 300ms);
  const auto start = std::chrono::steady_clock::now();
  Hold a = hold(state);
  std::this_thread::sleep_for(150ms);
  Hold b = hold(state);  // taken before a goes: no gap
  a.drop();
  power_keep_awake(state, true);
  b.drop();
  ASSERT_TRUE(wait_until(*state, [](State& s) { return s.expired; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(counter->begun, 1);
}

TEST(KeepAwake, SixteenThreadsTakingAndDroppingHolds) {
  auto counter = std::make_shared<Counter>();
  auto state = make_state(counter);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([state, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<Hold> held;
      for (int i = 0; i < 2000; ++i) {
        // Takes a hold whenever none is held or random() % 3 is not zero, otherwise drops the
        // newest; clearing above eight caps each thread's holds.
        if (held.empty() || random() % 3 != 0) {
          held.push_back(hold(state));
        } else {
          held.pop_back();
        }
        if (held.size() > 8) held.clear();
        if (i % 500 == 0) std::this_thread::yield();
      }
      // Thread 0 also turns the wish on and off once, so wish changes interleave with the other
      // threads' holds.
      if (t == 0) power_keep_awake(state, true);
      if (t == 0) power_keep_awake(state, false);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(wait_until(*state, idle));
  // Polls because the last activity may end after the worker has let go of the lock.
  EXPECT_TRUE(eventually([&] { return counter->ended == counter->begun; }));
  auto s = snapshot(*state);
  EXPECT_EQ(s.holds, 0u);
  EXPECT_FALSE(s.expired);
  EXPECT_GE(counter->begun, 1);
  EXPECT_EQ(counter->ended.load(), counter->begun.load());
  EXPECT_EQ(counter->open, 0);
  // Workers follow each other; at most the short hand-over overlaps.
  EXPECT_LE(counter->most_open, 2);
}

TEST(KeepAwake, SystemActivityIsTheInstalledOne) {
  auto counter = std::make_shared<Counter>();
  { ActivityGuard none = begin_activity(); }  // nothing installed: nothing happens
  set_system_activity([counter] {
    ++counter->begun;
    return ActivityGuard([counter] { ++counter->ended; });
  });
  // The overloads without a state act on shared_state(), starting the activity installed by
  // set_system_activity.
  power_keep_awake(true);
  ASSERT_TRUE(wait_until(*shared_state(), [](State& s) { return s.active; }));
  EXPECT_EQ(counter->begun, 1);
  power_keep_awake(false);
  ASSERT_TRUE(wait_until(*shared_state(), idle));
  EXPECT_TRUE(eventually([&] { return counter->ended != 0; }));
  EXPECT_EQ(counter->ended, 1);
  // Uninstalls it so later tests find nothing installed.
  set_system_activity(nullptr);
}

TEST(KeepAwake, GuardEndsItsActivityExactlyOnce) {
  int ended = 0;
  {
    ActivityGuard g([&] { ++ended; });
    ActivityGuard moved = std::move(g);
    ActivityGuard other([&] { ended += 10; });
    other = std::move(moved);  // ends "other"'s own activity first
    EXPECT_EQ(ended, 10);
    // The second release must not run the function again; after the scope ends, ended is still 11,
    // so the moved-from guards end nothing.
    other.release();
    other.release();
  }
  EXPECT_EQ(ended, 11);
}

}  // namespace
}  // namespace ktl::power
