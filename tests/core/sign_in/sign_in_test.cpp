#include "sign_in/sign_in.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/ids.h"
#include "host/context.h"
#include "host/events.h"
#include "support/fake_sheets.h"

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

std::string link(const std::string& query, const std::string& before = "kestrelune://signed-in") {
  return before + "?" + query;
}

TEST(SignIn, ReturnedCode) {
  const std::string ok = "attempt=" + A + "&code=" + C;
  struct Row {
    std::string url;
    std::optional<std::string> code;
  };
  const Row rows[] = {
      {link(ok), C},
      {link("code=" + C + "&attempt=" + A), C},          // either order
      {link(ok, "kestrelune://signed-in/"), C},          // path "/"
      {link(ok, "KESTRELUNE://signed-in"), C},           // a scheme is the same in any case
      {link(ok, "Kestrelune://signed-in/"), C},
      {link("&attempt=" + A + "&&code=" + C + "&"), C},  // empty pieces are skipped
      {link("attempt=" + A + "&code=%5A" + C.substr(1)), C},  // escapes are resolved
      {link(ok, "kestrelune://@signed-in"), C},          // an empty user name
      {link(ok, "kestrelune://signed-in:"), C},          // no port written
      // Host: exactly "signed-in".
      {link(ok, "kestrelune://Signed-In"), std::nullopt},
      {link(ok, "kestrelune://SIGNED-IN/"), std::nullopt},
      {link(ok, "kestrelune://signed%2Din"), std::nullopt},
      {link(ok, "kestrelune://signed-out"), std::nullopt},
      {link(ok, "kestrelune:signed-in"), std::nullopt},
      {link(ok, "kestrelune:///signed-in"), std::nullopt},
      // Scheme.
      {link(ok, "https://signed-in"), std::nullopt},
      {link(ok, "kestrel://signed-in"), std::nullopt},
      {link(ok, "kestrelunex://signed-in"), std::nullopt},
      // Path, port, user info, fragment.
      {link(ok, "kestrelune://signed-in/x"), std::nullopt},
      {link(ok, "kestrelune://signed-in//"), std::nullopt},
      {link(ok, "kestrelune://signed-in:443"), std::nullopt},
      {link(ok, "kestrelune://signed-in:0/"), std::nullopt},
      {link(ok, "kestrelune://user@signed-in"), std::nullopt},
      {link(ok, "kestrelune://:secret@signed-in"), std::nullopt},
      {link(ok, "kestrelune://:@signed-in"), std::nullopt},
      {link(ok) + "#", std::nullopt},
      {link(ok) + "#x", std::nullopt},
      // Keys: exactly one attempt and one code, nothing else.
      {link(ok + "&code=" + C), std::nullopt},
      {link(ok + "&attempt=" + A), std::nullopt},
      {link("attempt=" + A), std::nullopt},
      {link("code=" + C), std::nullopt},
      {"kestrelune://signed-in", std::nullopt},
      {"kestrelune://signed-in?", std::nullopt},
      {link(ok + "&x="), std::nullopt},
      {link(ok + "&x"), std::nullopt},
      {link(ok + "&=1"), std::nullopt},
      {link(ok + "&Code=" + C), std::nullopt},
      // Values.
      {link("attempt=" + A + "&code=" + A), std::nullopt},                      // the code equals the attempt
      {link("attempt=" + C + "&code=" + A), std::nullopt},                      // another attempt
      {link("attempt=" + A + "&code=" + C.substr(1) + "."), std::nullopt},      // one "." in it
      {link("attempt=" + A + "&code=" + C.substr(1)), std::nullopt},            // 42
      {link("attempt=" + A + "&code=" + C + "x"), std::nullopt},                // 44
      {link("attempt=" + A + "&code=" + C.substr(1) + "+"), std::nullopt},      // "+" reads as a space
      {link("attempt=" + A + "&code=" + C.substr(1) + "%3D"), std::nullopt},    // "="
      {link("attempt=" + A + "&code=" + C.substr(2) + "%C3%A9"), std::nullopt}, // non-ASCII
      {link("attempt=" + A + "%20&code=" + C), std::nullopt},
      {"", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(returned_code(row.url, A), row.code) << row.url;
  // The attempt it is matched against must itself be well formed.
  const std::string short_attempt = A.substr(1);
  EXPECT_EQ(returned_code(link("attempt=" + short_attempt + "&code=" + C), short_attempt), std::nullopt);
}

// Records the page events and, in one log with the window coming forward,
// the order of both.
struct Recorder : events::Sink {
  std::mutex m;
  std::vector<std::string> log;
  void raise(std::string name, std::string detail) override {
    std::lock_guard g(m);
    log.push_back(name + " " + detail);
  }
  std::function<void()> show() {
    return [this] {
      std::lock_guard g(m);
      log.push_back("show");
    };
  }
  std::vector<std::string> take() {
    std::lock_guard g(m);
    return std::exchange(log, {});
  }
};

class OpenedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.at = std::chrono::steady_clock::time_point(std::chrono::hours(100));
    clock::set_source_for_tests(&clock_);
    events::set_sink(&recorder_);
    std::lock_guard g(WAITING.lock);
    WAITING.waiting.reset();
  }
  void TearDown() override {
    events::set_sink(nullptr);
    clock::set_source_for_tests(nullptr);
  }
  void open(const std::vector<std::string>& urls) { on_open_url(urls, recorder_.show()); }
  void later(std::chrono::milliseconds by) { clock_.at += by; }
  bool waiting() {
    std::lock_guard g(WAITING.lock);
    return WAITING.waiting.has_value();
  }

  StillClock clock_;
  Recorder recorder_;
  const std::string returned_ = "auth://returned {\"attempt\":\"" + A + "\",\"code\":\"" + C + "\"}";
  const std::string good_ = link("attempt=" + A + "&code=" + C);
};

TEST_F(OpenedLinks, AReturnLinkIsUsedOnce) {
  wait_for(A);
  // A foreign link first, the return link second: the window comes forward
  // once, before the match.
  open({"kestrelune://elsewhere/x", good_});
  EXPECT_EQ(recorder_.take(), (std::vector<std::string>{"show", returned_}));
  EXPECT_FALSE(waiting());
  open({good_});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{"show"});
}

TEST_F(OpenedLinks, WhatComesForwardAndWhatMatches) {
  // Nothing waits: only the window.
  open({good_});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{"show"});
  // An empty list still brings the window forward.
  wait_for(A);
  open({});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{"show"});
  // A list with one address that does not parse is ignored entirely.
  open({good_, "kestrelune://signed-in?code=%zz"});
  open({"not a url", good_});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{});
  EXPECT_TRUE(waiting());
  // Links that do not check out leave the attempt waiting.
  open({link("attempt=" + A + "&code=" + C, "kestrelune://Signed-In"), link("code=" + C)});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{"show"});
  EXPECT_TRUE(waiting());
  // Two browser sign-ins: only the second attempt is accepted.
  wait_for(C);
  open({good_});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{"show"});
  wait_for(A);
  open({good_});
  EXPECT_EQ(recorder_.take(), (std::vector<std::string>{"show", returned_}));
}

TEST_F(OpenedLinks, TheWaitingSignInCountsForLessThan600Seconds) {
  using std::chrono::milliseconds;
  struct Row {
    milliseconds after;
    bool accepted;
  };
  const Row rows[] = {
      {milliseconds(0), true},       {milliseconds(599'000), true}, {milliseconds(599'999), true},
      {milliseconds(600'000), false}, {milliseconds(600'001), false}, {milliseconds(-5'000), true},  // clock behind
  };
  for (const auto& row : rows) {
    wait_for(A);
    later(row.after);
    open({good_});
    auto log = recorder_.take();
    EXPECT_EQ(log.size(), row.accepted ? 2u : 1u) << row.after.count();
    EXPECT_FALSE(waiting()) << "taken or dropped: " << row.after.count();
  }
  // An expired attempt is dropped on the first link, and later links find
  // nothing, even one that would match.
  wait_for(A);
  later(std::chrono::seconds(600));
  open({"kestrelune://elsewhere", good_});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{"show"});
  EXPECT_FALSE(waiting());
  clock_.at -= std::chrono::seconds(600);
  open({good_});
  EXPECT_EQ(recorder_.take(), std::vector<std::string>{"show"});
}

TEST(SignInSheet, RepliesForEachOutcome) {
  using Kind = web_auth::Outcome::Kind;
  const std::string good = link("attempt=" + A + "&code=" + C);
  struct Row {
    web_auth::Outcome outcome;
    std::string reply;  // or "failed: <text>"
  };
  const Row rows[] = {
      {{Kind::returned, good}, R"({"outcome":"returned","code":")" + C + R"("})"},
      {{Kind::returned, link("attempt=" + C + "&code=" + A)}, R"({"outcome":"closed"})"},  // an older attempt
      {{Kind::returned, "kestrelune://anything"}, R"({"outcome":"closed"})"},
      {{Kind::closed, {}}, R"({"outcome":"closed"})"},
      {{Kind::timed_out, {}}, R"({"outcome":"timedOut"})"},
      {{Kind::busy, {}}, "failed: busy"},
      {{Kind::unavailable, {}}, "failed: unavailable"},
  };
  for (const auto& row : rows) {
    auto reply = sheet_reply(row.outcome, A);
    EXPECT_EQ(reply ? json::compact(*reply) : "failed: " + reply.error(), row.reply) << row.outcome.url;
  }
}

TEST(SignInSheet, ShowsTheSignInPageAndLeavesTheBrowserSignInAlone) {
  test::FakeSheets sheets;
  wait_for(A);
  auto reply = std::async(std::launch::async, [] { return auth_sign_in_sheet(C, A); });
  auto shown = sheets.wait_for_sheet();
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, std::string(context::pravel_origin_text()) + "/desktop/sign-in#attempt=" + C + "&challenge=" + A);
  sheets.report({web_auth::SessionResult::Kind::callback, link("code=" + A + "&attempt=" + C)});
  ASSERT_EQ(reply.wait_for(test::kHangLimit), std::future_status::ready);
  auto r = reply.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::compact(*r), R"({"outcome":"returned","code":")" + A + R"("})");
  {
    std::lock_guard g(WAITING.lock);
    ASSERT_TRUE(WAITING.waiting.has_value());
    EXPECT_EQ(WAITING.waiting->attempt, A);
  }
  // A sign-in that cannot start shows nothing.
  for (auto [attempt, challenge] : {std::pair{A, A}, std::pair{A.substr(1), C}, std::pair{A, C + "="}}) {
    auto failed = auth_sign_in_sheet(attempt, challenge);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "This sign-in couldn't start. Try again.");
  }
  EXPECT_EQ(sheets.calls().size(), 2u);  // the one begin and its clear
}

}  // namespace
}  // namespace ktl::sign_in
