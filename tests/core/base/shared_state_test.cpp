/*
 * Checks the process-wide registry in shared_state: a value is put once per type and then found by
 * type from any thread. find answers null for a type never put, while a second put of the same
 * type, or a get of a type never put, ends the process with the quoted message.
 */
#include "base/shared_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ktl {
namespace {

struct Counter {
  int value = 0;
};
struct Other {};

TEST(SharedState, EachKindIsRegisteredOnceAndFoundFromAnyThread) {
  EXPECT_EQ(shared_state::find<Counter>(), nullptr);
  Counter& c = shared_state::put(std::make_unique<Counter>());
  c.value = 7;
  EXPECT_EQ(shared_state::find<Other>(), nullptr);
  std::vector<std::thread> threads;
  std::vector<int> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = shared_state::get<Counter>().value; });
  for (auto& t : threads) t.join();
  for (int v : seen) EXPECT_EQ(v, 7);
  EXPECT_EQ(&shared_state::get<Counter>(), &c);
  EXPECT_DEATH(shared_state::put(std::make_unique<Counter>()), "registered once");
  EXPECT_DEATH(shared_state::get<Other>(), "registered before it is used");
}

}  // namespace
}  // namespace ktl
