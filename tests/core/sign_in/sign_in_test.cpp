#include "sign_in/sign_in.h"

#include <gtest/gtest.h>

#include "base/ids.h"

namespace ktl::sign_in {
namespace {

const std::string A = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";  // 43
const std::string C = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqp987654";  // 43

TEST(SignIn, CodeForm) {
  ASSERT_EQ(A.size(), 43u);
  EXPECT_TRUE(is_valid_code(A));
  EXPECT_TRUE(is_valid_code(C));
  for (const std::string& bad : {A.substr(1), A + "x", A.substr(1) + "=", A.substr(1) + "+", A.substr(1) + "/",
                                 A.substr(1) + ".", std::string(), A.substr(2) + "\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_code(bad)) << bad;
  }
}

TEST(SignIn, BrowserPage) {
  auto page = browser_page("https://pravel.kestrelune.app", A, C);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page, "https://pravel.kestrelune.app/desktop/sign-in#attempt=" + A + "&challenge=" + C);
  // An absolute path replaces any path of the origin.
  auto with_path = browser_page("https://host.test/some/path?q=1", A, C);
  ASSERT_TRUE(with_path.ok());
  EXPECT_EQ(*with_path, "https://host.test/desktop/sign-in#attempt=" + A + "&challenge=" + C);

  const std::string failure = "This sign-in couldn't start. Try again.";
  for (auto [origin, attempt, challenge] :
       {std::tuple{"https://pravel.kestrelune.app", A, A}, std::tuple{"https://pravel.kestrelune.app", A.substr(1), C},
        std::tuple{"https://pravel.kestrelune.app", A, C + "x"}, std::tuple{"not a url", A, C}, std::tuple{"", A, C}}) {
    auto r = browser_page(origin, attempt, challenge);
    ASSERT_FALSE(r.ok()) << origin << " " << attempt << " " << challenge;
    EXPECT_EQ(r.error(), failure);
  }
}

struct StillClock : clock::Source {
  std::chrono::steady_clock::time_point at;
  std::uint64_t now_ms() override { return 0; }
  std::chrono::steady_clock::time_point steady_now() override { return at; }
};

TEST(SignIn, WaitForReplacesTheWaitingAttempt) {
  StillClock still;
  still.at = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  clock::set_source_for_tests(&still);
  wait_for(A);
  still.at += std::chrono::seconds(5);
  wait_for(C);
  clock::set_source_for_tests(nullptr);
  std::lock_guard g(WAITING.lock);
  ASSERT_TRUE(WAITING.waiting.has_value());
  EXPECT_EQ(WAITING.waiting->attempt, C);
  EXPECT_EQ(WAITING.waiting->since, std::chrono::steady_clock::time_point(std::chrono::seconds(1005)));
}

}  // namespace
}  // namespace ktl::sign_in
