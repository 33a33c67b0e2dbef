// The program's ending as background work sees it: work is counted and
// waited for, sleeps and wakers end when it begins, and no work starts after
// it; an HTTPS exchange waiting inside libcurl, and an update fetch, stop at
// once; work made after the ending never enters the library.
#include "base/ending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "prepare/transfers/http.h"
#include "support.h"
#include "support/storage.h"
#include "support/tls_server.h"
#include "update/fetch.h"

namespace ktl {
namespace {
using namespace std::chrono_literals;

// Each test begins the ending of its process; the next one starts afresh.
class EndingTest : public ::testing::Test {
 protected:
  void TearDown() override { ending::reset_for_tests(); }
};

TEST_F(EndingTest, WorkIsWaitedForSleepsAndWakersEndAndNoWorkStartsAfterwards) {
  auto work = ending::Work::start();
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(ending::work_count(), 1U);
  std::atomic<int> woken{0};
  std::optional<ending::Waker> waker;
  waker.emplace([&] { ++woken; });
  // A sleep that would outlast the test ends when the ending begins.
  auto slept = std::async(std::launch::async, [] { return ending::sleep_unless_ending(std::chrono::hours(1)); });
  // The work moves into the thread that runs it, and ends when told to.
  std::thread worker([w = std::move(*work)] { ending::sleep_unless_ending(std::chrono::hours(1)); });
  EXPECT_EQ(ending::work_count(), 1U);
  EXPECT_FALSE(ending::begun());

  ending::begin();
  ending::begin();  // once only
  EXPECT_TRUE(ending::begun());
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(slept.get());
  EXPECT_TRUE(ending::wait_for_work(test::kHangLimit));
  EXPECT_EQ(ending::work_count(), 0U);
  worker.join();

  EXPECT_FALSE(ending::Work::start().has_value());
  EXPECT_TRUE(ending::sleep_unless_ending(std::chrono::hours(1)));
  int late = 0;
  ending::Waker after([&] { ++late; });
  EXPECT_EQ(late, 1);  // called at once
  waker.reset();
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(EndingTest, AnExchangeWaitingForTheStorageStopsAtOnceAndLaterOnesNeverStart) {
  test::TempDir dir;
  test::TestAuthority ca(dir.path());
  const test::TlsIdentity identity = ca.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
  const std::string host = test::storage_host(5);
  test::ScriptedServer server(identity, [](test::Exchange& ex) { ex.wait_for_close(); });  // never answers
  test::StorageTrust trust(ca.ca_file().string(), {server.connect_to(host)});
  auto url = prepare::http::Url::parse(test::storage_url(host, "originals/a.mov"));
  ASSERT_TRUE(url.has_value());

  auto exchange = std::async(std::launch::async, [&] {
    prepare::http::Client client;
    prepare::http::Request get;
    get.on_body = [](const char*, std::size_t) { return true; };
    return client.perform(*url, get);
  });
  const auto end = std::chrono::steady_clock::now() + test::kHangLimit;
  while (server.requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(ending::work_count(), 1U);  // the client, with its connection

  ending::begin();
  EXPECT_TRUE(ending::wait_for_work(test::kHangLimit));
  EXPECT_EQ(exchange.get().ending, prepare::http::Ending::cancelled);

  // After the ending, nothing reaches the network.
  prepare::http::Client late;
  prepare::http::Request get;
  EXPECT_EQ(late.perform(*url, get).ending, prepare::http::Ending::cancelled);
  update::FetchOptions options;
  options.max_bytes = 1000;
  options.ca_file = ca.ca_file().string();
  auto fetched = update::fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json", options);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), update::stopped_text());
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(EndingTest, AnUpdateFetchWaitingForTheServerStopsAtOnce) {
  test::TempDir dir;
  test::TestAuthority ca(dir.path());
  const test::TlsIdentity identity = ca.issue({"localhost"}, "updates");
  test::ScriptedServer server(identity, [](test::Exchange& ex) { ex.wait_for_close(); });  // never answers
  update::FetchOptions options;
  options.max_bytes = 1000;
  options.ca_file = ca.ca_file().string();
  auto fetched = std::async(std::launch::async, [&] {
    return update::fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json", options);
  });
  const auto end = std::chrono::steady_clock::now() + test::kHangLimit;
  while (server.requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 1U);

  ending::begin();
  EXPECT_TRUE(ending::wait_for_work(test::kHangLimit));
  auto result = fetched.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), update::stopped_text());
}

}  // namespace
}  // namespace ktl

// A program of its own: the ending is process-wide, and its own program
// leaves the other core tests' units as they are.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
