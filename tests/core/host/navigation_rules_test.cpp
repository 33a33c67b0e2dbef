#include "host/navigation_rules.h"

#include <gtest/gtest.h>

namespace ktl::navigation {
namespace {

constexpr std::string_view PRAVEL = "https://pravel.kestrelune.app";

Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Url{});
}

TEST(NavigationRules, ParsesThePartsTheRulesLookAt) {
  auto u = url("HTTPS://User:Secret@Pravel.Kestrelune.APP:8443/a/b?c=d#e");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.user, "User");
  EXPECT_EQ(u.password, "Secret");
  EXPECT_EQ(u.host, "pravel.kestrelune.app");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.path, "/a/b");
  EXPECT_EQ(u.query, "c=d");
  EXPECT_EQ(u.fragment, "e");
  auto blank = url("about:blank?x#y");
  EXPECT_EQ(blank.scheme, "about");
  EXPECT_EQ(blank.path, "blank");
  EXPECT_FALSE(blank.host);
  for (std::string_view bad : {"", "no scheme", "https://[::1/", "/relative"}) EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(NavigationRules, Predicates) {
  struct Row {
    std::string_view address;
    bool credentials, openable, blank, pravel, loader;
  };
  const Row rows[] = {
      {"https://pravel.kestrelune.app/", false, true, false, true, false},
      {"https://pravel.kestrelune.app", false, true, false, true, false},
      {"https://pravel.kestrelune.app:443/x?y#z", false, true, false, true, false},
      {"https://PRAVEL.kestrelune.app/", false, true, false, true, false},
      {"https://pravel.kestrelune.app:8443/", false, true, false, false, false},   // another port
      {"http://pravel.kestrelune.app/", false, true, false, false, false},         // http
      {"https://user@pravel.kestrelune.app/", true, false, false, false, false},   // a user name
      {"https://:pw@pravel.kestrelune.app/", true, false, false, false, false},    // a password
      {"https://user:@pravel.kestrelune.app/", true, false, false, false, false},
      {"https://pravel.kestrelune.app.evil.example/", false, true, false, false, false},
      {"https://evil.example/pravel.kestrelune.app", false, true, false, false, false},
      {"wss://pravel.kestrelune.app/", false, false, false, false, false},
      {"http://example.com:8080/", false, true, false, false, false},
      {"mailto:someone@example.com", false, true, false, false, false},
      {"ftp://example.com/file", false, false, false, false, false},
      {"file:///etc/passwd", false, false, false, false, false},
      {"data:text/html,x", false, false, false, false, false},
      {"blob:https://pravel.kestrelune.app/1234", false, false, false, false, false},
      {"about:blank", false, false, true, false, false},
      {"about:blank#fragment", false, false, true, false, false},
      {"about:blank?query", false, false, true, false, false},
      {"about:srcdoc", false, false, true, false, false},
      {"about:config", false, false, false, false, false},
      {"ktl-app://localhost/index.html", false, false, false, false, true},
      {"ktl-app://localhost:1234/other", false, false, false, false, true},
      {"ktl-app://elsewhere/index.html", false, false, false, false, false},
      {"ktl-app://loader/index.html", false, false, false, false, false},
      {"KTL-APP://LOCALHOST/", false, false, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    Url u = url(r.address);
    EXPECT_EQ(has_credentials(u), r.credentials);
    EXPECT_EQ(is_openable(u), r.openable);
    EXPECT_EQ(is_blank(u), r.blank);
    EXPECT_EQ(is_pravel(u, PRAVEL), r.pravel);
    EXPECT_EQ(is_loader(u), r.loader);
  }
}

TEST(NavigationRules, TheBuiltInOriginIsThePravel) {
  EXPECT_TRUE(is_pravel(url(std::string(pravel_origin()) + "/any/path")));
  EXPECT_FALSE(is_pravel(url("https://elsewhere.example/")));
}

TEST(NavigationRulesDeathTest, AnOriginThatDoesNotParseStopsTheProgram) {
  EXPECT_DEATH(is_pravel(url("https://pravel.kestrelune.app/"), "not an origin"), "the Pravel origin is a valid URL");
}

TEST(NavigationRules, MainNewWindowAndPopupTables) {
  using M = MainAnswer;
  using N = NewWindowAnswer;
  using P = PopupAnswer;
  struct Row {
    std::string_view address;
    M main;
    N new_window;
    P popup;
  };
  const Row rows[] = {
      {"https://pravel.kestrelune.app/work", M::allow, N::navigate_main, P::open_in_browser_and_close},
      {"ktl-app://localhost/index.html", M::allow, N::deny, P::close},
      {"ktl-app://loader/index.html", M::deny, N::deny, P::close},
      {"about:blank", M::allow, N::popup, P::allow},
      {"about:blank#x", M::allow, N::popup, P::allow},
      {"about:srcdoc", M::allow, N::popup, P::allow},
      {"https://example.com/", M::open_in_browser, N::open_in_browser, P::open_in_browser_and_close},
      {"http://pravel.kestrelune.app/", M::open_in_browser, N::open_in_browser, P::open_in_browser_and_close},
      {"https://pravel.kestrelune.app:444/", M::open_in_browser, N::open_in_browser, P::open_in_browser_and_close},
      {"mailto:a@example.com", M::open_in_browser, N::open_in_browser, P::open_in_browser_and_close},
      {"https://user:pw@pravel.kestrelune.app/", M::deny, N::deny, P::close},
      {"https://user@example.com/", M::deny, N::deny, P::close},
      {"ftp://example.com/", M::deny, N::deny, P::close},
      {"file:///etc/hostname", M::deny, N::deny, P::close},
      {"data:text/html,x", M::deny, N::deny, P::close},
      {"blob:https://pravel.kestrelune.app/1", M::deny, N::deny, P::close},
      {"itms-apps://apps.example/app", M::deny, N::deny, P::close},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    Url u = url(r.address);
    EXPECT_EQ(on_main_navigation(u, PRAVEL), r.main);
    EXPECT_EQ(on_new_window(u, PRAVEL), r.new_window);
    EXPECT_EQ(on_popup_navigation(u), r.popup);
  }
}

TEST(NavigationRules, FramesRequestsAndResponses) {
  using Q = RequestAnswer;
  using R = ResponseAnswer;
  struct Row {
    std::string_view address;
    bool frame;    // a frame may load it
    Q request;     // asked before the frame is known
    R top;         // the top frame's response
    R inner;       // a frame's response that is no download
  };
  const Row rows[] = {
      {"https://pravel.kestrelune.app/", true, Q::allow, R::proceed, R::proceed},
      {"https://www.youtube.example/embed/1", true, Q::allow, R::open_in_browser_and_cancel, R::proceed},
      {"http://example.com/", true, Q::allow, R::open_in_browser_and_cancel, R::proceed},
      {"data:text/html,x", true, Q::allow, R::cancel, R::proceed},
      {"blob:https://pravel.kestrelune.app/1", true, Q::allow, R::cancel, R::proceed},
      {"about:blank", true, Q::allow, R::proceed, R::proceed},
      {"about:config", true, Q::allow, R::cancel, R::proceed},
      {"ktl-app://localhost/index.html", false, Q::allow, R::proceed, R::cancel},
      {"mailto:a@example.com", false, Q::open_in_browser_and_cancel, R::open_in_browser_and_cancel, R::cancel},
      {"https://user:pw@example.com/", false, Q::cancel, R::cancel, R::cancel},
      {"https://user@pravel.kestrelune.app/", false, Q::cancel, R::cancel, R::cancel},
      {"itms-apps://apps.example/app", false, Q::cancel, R::cancel, R::cancel},
      {"ftp://example.com/", false, Q::cancel, R::cancel, R::cancel},
      {"file:///etc/hostname", false, Q::cancel, R::cancel, R::cancel},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    auto u = parse_url(r.address);
    ASSERT_TRUE(u);
    EXPECT_EQ(frame_may_load(u, false), r.frame);
    EXPECT_FALSE(frame_may_load(u, true));  // a download in a frame, whatever its address
    EXPECT_EQ(on_main_request(u, PRAVEL), r.request);
    EXPECT_EQ(on_main_response(u, true, false, PRAVEL), r.top);
    EXPECT_EQ(on_main_response(u, false, false, PRAVEL), r.inner);
    EXPECT_EQ(on_main_response(u, false, true, PRAVEL), R::cancel);
    // The top frame's downloads follow the top frame's rules.
    EXPECT_EQ(on_main_response(u, true, true, PRAVEL), r.top);
  }
  // No address at all.
  EXPECT_FALSE(frame_may_load(std::nullopt, false));
  EXPECT_EQ(on_main_request(std::nullopt, PRAVEL), Q::cancel);
  EXPECT_EQ(on_main_response(std::nullopt, true, false, PRAVEL), R::cancel);
  EXPECT_EQ(on_main_response(std::nullopt, false, false, PRAVEL), R::cancel);
}

TEST(NavigationRules, DownloadsWithoutAResponseAreKeptOnlyWhenThePravelStartedThem) {
  struct Row {
    std::string_view address, referer;
    bool keep;
  };
  const Row rows[] = {
      {"https://pravel.kestrelune.app/export.csv", "https://pravel.kestrelune.app/app/jobs", true},
      {"blob:https://pravel.kestrelune.app/5a0c", "", true},
      {"https://pravel.kestrelune.app/export.csv", "https://player.example/embed", false},
      {"https://player.example/file", "https://player.example/embed", false},
      {"blob:https://player.example/5a0c", "", false},
      {"blob:https://player.example/5a0c", "https://pravel.kestrelune.app/", false},
      {"https://pravel.kestrelune.app/export.csv", "", false},
      {"data:text/plain,x", "", false},
      {"https://pravel.kestrelune.app/x", "https://user@pravel.kestrelune.app/", false},
      {"https://pravel.kestrelune.app/x", "not a url", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.address) + " from " + std::string(r.referer));
    EXPECT_EQ(keep_download_without_response(r.address, r.referer, PRAVEL), r.keep);
  }
}

}  // namespace
}  // namespace ktl::navigation
