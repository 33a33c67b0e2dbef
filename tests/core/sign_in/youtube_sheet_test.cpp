#include "sign_in/youtube_sheet.h"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_sheets.h"

namespace ktl::youtube_sheet {
namespace {

const std::string S = "desktop_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";  // 51
const std::string T = "desktop_ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqp987654";  // 51

TEST(YouTubeSheet, ValueForms) {
  ASSERT_EQ(S.size(), 51u);
  EXPECT_TRUE(is_valid_state(S));
  for (const std::string& bad : {S.substr(1), S + "x", S.substr(0, 50), "Desktop_" + S.substr(8), "desktop-" + S.substr(8),
                                 S.substr(0, 50) + "=", S.substr(0, 50) + ".", std::string("desktop_"), std::string(),
                                 S.substr(0, 49) + "\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_state(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_code("4/0AbC-._~xyz"));
  EXPECT_TRUE(is_valid_code(std::string(2048, 'a')));
  EXPECT_TRUE(is_valid_code("x"));
  for (const std::string& bad : {std::string(), std::string(2049, 'a'), std::string("a b"), std::string("a+b"),
                                 std::string("a%2F"), std::string("a=b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(is_valid_code(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_error("access_denied"));
  EXPECT_TRUE(is_valid_error(std::string(64, 'e')));
  for (const std::string& bad : {std::string(), std::string(65, 'e'), std::string("Access_denied"), std::string("error1"),
                                 std::string("access-denied"), std::string("a b")}) {
    EXPECT_FALSE(is_valid_error(bad)) << bad;
  }
}

TEST(YouTubeSheet, ConsentPage) {
  const std::string accepted[] = {
      "https://accounts.google.test/o/oauth2/auth?client_id=x&state=" + S,
      "https://consent.test:8443/a/b/c?x=1&state=" + S + "&scope=a+b&y=%20",  // port, path, other pairs
      "https://consent.test?state=" + S,
      "https://consent.test/?&&state=" + S + "&",
      "HTTPS://Consent.Test/?state=" + S,
      "https://consent.test/?state=" + S.substr(0, 8) + "%61" + S.substr(9),  // escaped: S starts "desktop_a"
  };
  for (const auto& url : accepted) {
    auto page = consent_page(url, S);
    ASSERT_TRUE(page.ok()) << url;
    EXPECT_EQ(*page, url);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"http://consent.test/?state=" + S, S},
      {"https:///path?state=" + S, S},
      {"https:consent.test?state=" + S, S},
      {"ftp://consent.test/?state=" + S, S},
      {"https://user@consent.test/?state=" + S, S},
      {"https://:pw@consent.test/?state=" + S, S},
      {"https://consent.test/?state=" + S + "#x", S},
      {"https://consent.test/?state=" + S + "#", S},
      {"https://consent.test/", S},
      {"https://consent.test/?state=" + S + "&state=" + S, S},  // two, even when equal
      {"https://consent.test/?state=" + T, S},
      {"https://consent.test/?State=" + S, S},
      {"https://consent.test/?state=" + S.substr(0, 50), S.substr(0, 50)},  // 50
      {"https://consent.test/?state=" + S + "x", S + "x"},                  // 52
      {"https://consent.test/?state=D" + S.substr(1), "D" + S.substr(1)},    // capital D
      {"not a url", S},
      {"", S},
  };
  for (const auto& [url, state] : refused) {
    auto page = consent_page(url, state);
    ASSERT_FALSE(page.ok()) << url;
    EXPECT_EQ(page.error(), "This YouTube connection couldn't start. Try again.");
  }
}

web_auth::Outcome returned(const std::string& url) { return {web_auth::Outcome::Kind::returned, url}; }

TEST(YouTubeSheet, SheetEnd) {
  using K = End::Kind;
  const End closed{K::closed, std::nullopt, std::nullopt};
  const std::string base = "kestrelune://youtube-connected";
  const std::string code2048(2048, 'c');
  struct Row {
    std::string url;
    End end;
  };
  const Row rows[] = {
      {base + "?state=" + S + "&code=4/abc", {K::returned, "4/abc", std::nullopt}},
      {base + "/?code=4%2Fabc&state=" + S, {K::returned, "4/abc", std::nullopt}},  // decoded, any order
      {base + "?error=access_denied&state=" + S, {K::returned, std::nullopt, "access_denied"}},
      {base + "?state=" + S + "&code=" + code2048, {K::returned, code2048, std::nullopt}},
      {"KESTRELUNE://youtube-connected?state=" + S + "&code=x", {K::returned, "x", std::nullopt}},
      {base + "?state=" + S + "&code=" + code2048 + "c", closed},  // 2049
      {base + "?state=" + S + "&code=x&error=access_denied", closed},
      {base + "?state=" + S, closed},
      {base + "?code=x", closed},
      {base + "?state=" + T + "&code=x", closed},
      {base + "?state=" + S + "&state=" + S + "&code=x", closed},
      {base + "?state=" + S + "&code=x&code=x", closed},
      {base + "?state=" + S + "&error=a&error=a", closed},
      {base + "?state=" + S + "&error=" + std::string(65, 'e'), closed},
      {base + "?state=" + S + "&error=Access_denied", closed},
      {base + "?state=" + S + "&error=error2", closed},
      {base + "?state=" + S + "&error=", closed},
      {base + "?state=" + S + "&code=", closed},
      {base + "?state=" + S + "&code=x&scope=y", closed},
      {base + "?state=" + S + "&code=x&=", closed},
      {"kestrelune://YouTube-Connected?state=" + S + "&code=x", closed},
      {"kestrelune://signed-in?state=" + S + "&code=x", closed},
      {"https://youtube-connected?state=" + S + "&code=x", closed},
      {base + "/x?state=" + S + "&code=x", closed},
      {"kestrelune://youtube-connected:1?state=" + S + "&code=x", closed},
      {"kestrelune://u@youtube-connected?state=" + S + "&code=x", closed},
      {base + "?state=" + S + "&code=x#", closed},
  };
  for (const auto& row : rows) EXPECT_EQ(sheet_end(returned(row.url), S), row.end) << row.url;
  // A malformed state argument: closed whatever the address.
  EXPECT_EQ(sheet_end(returned(base + "?state=x&code=y"), "x"), closed);
  EXPECT_EQ(sheet_end({web_auth::Outcome::Kind::closed, {}}, S), closed);
  EXPECT_EQ(sheet_end({web_auth::Outcome::Kind::timed_out, {}}, S), (End{K::timed_out, std::nullopt, std::nullopt}));
}

TEST(YouTubeSheet, Replies) {
  using K = End::Kind;
  EXPECT_EQ(json::compact(reply({K::returned, "4/a", std::nullopt})),
            R"({"outcome":"returned","code":"4/a","error":null})");
  EXPECT_EQ(json::compact(reply({K::returned, std::nullopt, "access_denied"})),
            R"({"outcome":"returned","code":null,"error":"access_denied"})");
  EXPECT_EQ(json::compact(reply({K::closed, std::nullopt, std::nullopt})), R"({"outcome":"closed"})");
  EXPECT_EQ(json::compact(reply({K::timed_out, std::nullopt, std::nullopt})), R"({"outcome":"timedOut"})");
}

TEST(YouTubeSheet, CommandShowsTheConsentPage) {
  test::FakeSheets sheets;
  const std::string consent = "https://consent.test:8443/auth?state=" + S + "&x=1";
  auto run = std::async(std::launch::async, [&] { return youtube_connect_sheet(consent, S); });
  ASSERT_EQ(sheets.wait_for_sheet(), consent);
  // A second request while it shows is busy.
  auto busy = youtube_connect_sheet(consent, S);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "busy");
  sheets.report({web_auth::SessionResult::Kind::callback,
                 "kestrelune://youtube-connected?error=access_denied&state=" + S});
  ASSERT_EQ(run.wait_for(test::kHangLimit), std::future_status::ready);
  auto r = run.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::compact(*r), R"({"outcome":"returned","code":null,"error":"access_denied"})");
  // Start errors show nothing; a sheet that cannot be shown is unavailable.
  auto bad = youtube_connect_sheet("https://consent.test/?state=" + T, S);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "This YouTube connection couldn't start. Try again.");
  sheets.fail_begin(true);
  auto unavailable = youtube_connect_sheet(consent, S);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "unavailable");
  EXPECT_EQ(sheets.calls().size(), 3u);  // begin, clear, the failed begin
}

}  // namespace
}  // namespace ktl::youtube_sheet
