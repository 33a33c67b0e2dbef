#include "sign_in/web_auth.h"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_sheets.h"

namespace ktl::web_auth {
namespace {
using namespace std::chrono_literals;
using Kind = Outcome::Kind;
using Result = SessionResult::Kind;

Outcome out(Kind kind, std::string url = {}) { return Outcome{kind, std::move(url)}; }

std::future<Outcome> start(const std::string& url) {
  return std::async(std::launch::async, [url] { return run_session(url); });
}

// The run a platform call names: "begin 3 <url>" → "3".
std::string run_id(const std::string& call) {
  auto from = call.find(' ') + 1;
  return call.substr(from, call.find(' ', from) - from);
}

Outcome get(std::future<Outcome>& f) {
  EXPECT_EQ(f.wait_for(test::kHangLimit), std::future_status::ready);
  return f.get();
}

class WebAuth : public ::testing::Test {
 protected:
  void TearDown() override { set_limits_for_tests(kTimeLimit, kCancelGrace); }
  test::FakeSheets sheets_;
};

TEST(WebAuthFinished, TurnsWhatTheSheetReportedIntoTheOutcome) {
  struct Row {
    std::optional<SessionResult> result;
    bool timed_out;
    Outcome expected;
  };
  const Row rows[] = {
      {SessionResult{Result::callback, "kestrelune://anything"}, false, out(Kind::returned, "kestrelune://anything")},
      {SessionResult{Result::callback, "KESTRELUNE://signed-in/?a=1"}, false,
       out(Kind::returned, "KESTRELUNE://signed-in/?a=1")},
      {SessionResult{Result::callback, "https://localhost/"}, false, out(Kind::closed)},
      {SessionResult{Result::callback, "kestrelune-x://y"}, false, out(Kind::closed)},
      {SessionResult{Result::callback, "not a url"}, false, out(Kind::closed)},
      {SessionResult{Result::callback, ""}, false, out(Kind::closed)},
      {SessionResult{Result::cancelled, {}}, false, out(Kind::closed)},
      {SessionResult{Result::failed, {}}, false, out(Kind::unavailable)},
      {std::nullopt, false, out(Kind::unavailable)},
      // Timed out, whatever came during the grace.
      {SessionResult{Result::callback, "kestrelune://x"}, true, out(Kind::timed_out)},
      {SessionResult{Result::cancelled, {}}, true, out(Kind::timed_out)},
      {std::nullopt, true, out(Kind::timed_out)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(finished(row.result, row.timed_out), row.expected)
        << (row.result ? row.result->url : "none") << " " << row.timed_out;
  }
}

TEST(WebAuthHostLine, ShowsWhereThePageIs) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://localhost/desktop/sign-in#attempt=x", "localhost"},
      {"https://Accounts.Example.COM:443/o/auth?x=1", "accounts.example.com"},
      {"https://localhost:8443/consent", "localhost:8443"},
      {"https://user:secret@host.test/", "host.test"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"http://plain.test/", "http://plain.test"},
      {"http://plain.test:8080/", "http://plain.test:8080"},
      {"about:blank", "about:"},
      {"data:text/html,hi", "data:"},
      {"", ""},
  };
  for (const auto& [address, line] : rows) EXPECT_EQ(host_line(address), line) << address;
}

TEST(WebAuthNoPlatform, IsUnavailable) { EXPECT_EQ(run_session("https://localhost/"), out(Kind::unavailable)); }

TEST_F(WebAuth, EndsOnTheAddressTheSheetReturned) {
  auto run = start("https://localhost/desktop/sign-in#a=1");
  ASSERT_EQ(sheets_.wait_for_sheet(), "https://localhost/desktop/sign-in#a=1");
  sheets_.report({Result::callback, "kestrelune://signed-in?attempt=a&code=b"});
  sheets_.report({Result::cancelled, {}});  // a second report is dropped
  EXPECT_EQ(get(run), out(Kind::returned, "kestrelune://signed-in?attempt=a&code=b"));
  auto calls = sheets_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("begin ")) << calls[0];
  // The same run is cleared, and nothing is cancelled.
  EXPECT_EQ(calls[1], "clear " + run_id(calls[0]));
}

TEST_F(WebAuth, EachWayASheetEnds) {
  struct Row {
    std::function<void(test::FakeSheets&)> end;
    Outcome expected;
  };
  const Row rows[] = {
      {[](auto& s) { s.report({Result::cancelled, {}}); }, out(Kind::closed)},
      {[](auto& s) { s.report({Result::callback, "https://elsewhere.test/"}); }, out(Kind::closed)},
      {[](auto& s) { s.report({Result::failed, {}}); }, out(Kind::unavailable)},
      {[](auto& s) { s.drop(); }, out(Kind::unavailable)},  // the sheet went away without a word
  };
  for (const auto& row : rows) {
    auto run = start("https://localhost/");
    ASSERT_TRUE(sheets_.wait_for_sheet());
    row.end(sheets_);
    EXPECT_EQ(get(run), row.expected);
  }
  // After any outcome the next run opens a sheet.
  auto run = start("https://localhost/next");
  ASSERT_EQ(sheets_.wait_for_sheet(), "https://localhost/next");
  sheets_.report({Result::cancelled, {}});
  EXPECT_EQ(get(run), out(Kind::closed));
}

TEST_F(WebAuth, NoSheetShownIsUnavailableAndFreesTheClaimAtOnce) {
  sheets_.fail_begin(true);
  EXPECT_EQ(run_session("not parsed by the sheet"), out(Kind::unavailable));
  auto calls = sheets_.calls();
  ASSERT_EQ(calls.size(), 1u) << "no cancel, no clear";
  EXPECT_TRUE(calls[0].starts_with("begin "));
  sheets_.fail_begin(false);
  sheets_.refuse_posts(true);
  EXPECT_EQ(run_session("https://localhost/"), out(Kind::unavailable));
  sheets_.refuse_posts(false);
  auto run = start("https://localhost/");
  ASSERT_TRUE(sheets_.wait_for_sheet());
  sheets_.report({Result::cancelled, {}});
  EXPECT_EQ(get(run), out(Kind::closed));
}

TEST_F(WebAuth, OneSheetAtATime) {
  auto first = start("https://localhost/first");
  ASSERT_EQ(sheets_.wait_for_sheet(), "https://localhost/first");
  // A second and a third request while the first shows: busy, and the first
  // keeps going.
  EXPECT_EQ(run_session("https://localhost/second"), out(Kind::busy));
  EXPECT_EQ(run_session("https://localhost/third"), out(Kind::busy));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  sheets_.report({Result::callback, "kestrelune://first"});
  EXPECT_EQ(get(first), out(Kind::returned, "kestrelune://first"));
  for (const auto& call : sheets_.calls()) EXPECT_EQ(call.find("second"), std::string::npos) << call;
}

TEST_F(WebAuth, TheClaimIsReleasedOnlyAfterTheSheetIsGone) {
  sheets_.hold_clear(true);
  auto first = start("https://localhost/first");
  ASSERT_TRUE(sheets_.wait_for_sheet());
  sheets_.report({Result::cancelled, {}});
  ASSERT_TRUE(sheets_.wait_for_clear());
  // The first run has its outcome but its sheet is not removed yet.
  EXPECT_EQ(run_session("https://localhost/second"), out(Kind::busy));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  sheets_.hold_clear(false);
  EXPECT_EQ(get(first), out(Kind::closed));
  auto second = start("https://localhost/second");
  ASSERT_EQ(sheets_.wait_for_sheet(), "https://localhost/second");
  sheets_.report({Result::cancelled, {}});
  EXPECT_EQ(get(second), out(Kind::closed));
  // Each run clears its own sheet only.
  auto calls = sheets_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], "clear " + run_id(calls[0]));
  EXPECT_EQ(calls[3], "clear " + run_id(calls[2]));
  EXPECT_NE(run_id(calls[0]), run_id(calls[2]));
}

TEST_F(WebAuth, ARunEndsWhenTheMainLoopDropsItsClear) {
  auto run = start("https://localhost/");
  ASSERT_TRUE(sheets_.wait_for_sheet());
  // The main loop has ended: the clear is destroyed unrun, and the run still
  // ends with the sheet's outcome.
  sheets_.drop_posts(true);
  sheets_.report({Result::cancelled, {}});
  EXPECT_EQ(get(run), out(Kind::closed));
  sheets_.drop_posts(false);
}

TEST_F(WebAuth, NoAnswerWithinTheLimitCancelsTheSheet) {
  set_limits_for_tests(200ms, test::kHangLimit);
  auto run = start("https://localhost/slow");
  ASSERT_TRUE(sheets_.wait_for_sheet());
  // The cancellation's own report arrives within the grace: still timed out.
  EXPECT_EQ(get(run), out(Kind::timed_out));
  auto calls = sheets_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].starts_with("cancel "));
  EXPECT_TRUE(calls[2].starts_with("clear "));

  // A sheet that does not even answer the cancel: timed out after the grace.
  sheets_.answer_cancel(false);
  set_limits_for_tests(100ms, 100ms);
  EXPECT_EQ(run_session("https://localhost/silent"), out(Kind::timed_out));
  EXPECT_EQ(sheets_.calls().size(), 6u);
}

}  // namespace
}  // namespace ktl::web_auth
