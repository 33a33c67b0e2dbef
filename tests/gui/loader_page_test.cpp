// The loader page in window "main": offline view, the hand-over to the
// Pravel, automatic reopens and its content-security policy.
#include <gtest/gtest.h>

#include <atomic>

#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "host/loader.h"

namespace ktl::test {
namespace {

const std::string kLoader(loader::START_URL);

// What the loader shows: which view, where the focus is, the stored count,
// and the page's age in ms.
json::Value loader_view(WebKitWebView* view) {
  return eval(view, R"(
    return {
      opening: !document.getElementById("opening").hidden,
      offline: !document.getElementById("offline").hidden,
      heading: document.querySelector("#offline h1").textContent,
      focus: document.activeElement ? document.activeElement.id : "",
      count: sessionStorage.getItem("ktl.loader.automatic-reopens"),
      desktop: typeof window.__KTL_DESKTOP__,
      online: navigator.onLine,
      since: performance.now(),
    };)");
}

TEST(LoaderPage, OfflineViewWithNoNetwork) {
  set_default_route(false);
  App app;
  ASSERT_TRUE(app.wait_for_page(kLoader));
  ASSERT_TRUE(pump_until([&] { return loader_view(app.view())["offline"] == true; }));
  auto v = loader_view(app.view());
  EXPECT_EQ(v["opening"], false);
  EXPECT_EQ(v["heading"], "Can’t reach Kestrelune.");
  EXPECT_EQ(v["focus"], "retry");
  EXPECT_EQ(v["online"], false);
  EXPECT_EQ(v["desktop"], "undefined");
  EXPECT_EQ(webkit_web_view_get_uri(app.view()), kLoader);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app.window())));
  EXPECT_STREQ(gtk_window_get_title(app.window()), "Kestrelune");
  auto png = snapshot(app.view(), "loader-offline");
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

TEST(LoaderPage, UnreachablePravelLeavesTheLoaderNotAnErrorPage) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin on this machine";
  set_default_route(true);  // online, but nothing listens on the Pravel's port
  App app;
  // The loader's own load ends, then its navigation to the Pravel starts and
  // fails (WebKit names the loader's address while that load is provisional).
  int loads = 0;
  bool tried = false;
  struct Seen {
    int* loads;
    bool* tried;
  } seen{&loads, &tried};
  g_signal_connect(app.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     auto* s = static_cast<Seen*>(p);
                     if (e == WEBKIT_LOAD_STARTED && ++*s->loads == 2) *s->tried = true;
                   }),
                   &seen);
  ASSERT_TRUE(pump_until([&] { return tried && !webkit_web_view_is_loading(app.view()); }));
  pump_for(300);
  EXPECT_EQ(webkit_web_view_get_uri(app.view()), kLoader);
  auto v = loader_view(app.view());
  // "Opening" until the loader's own wait for the Pravel runs out (10 s from
  // its start), then the offline view: a loaded machine may get that far.
  if (v["since"].get<double>() < 10000) {
    EXPECT_EQ(v["opening"], true) << v;
    EXPECT_EQ(v["offline"], false) << v;
  } else {
    EXPECT_NE(v["opening"], v["offline"]) << v;
  }
  EXPECT_EQ(v["online"], true);
  // The loader's own document is still there: the opening line, not an error page.
  EXPECT_EQ(eval(app.view(), "return document.title;"), "Kestrelune");
  // Going offline shows the offline view at once.
  set_default_route(false);
  EXPECT_TRUE(pump_until([&] { return loader_view(app.view())["offline"] == true; }));
}

TEST(LoaderPage, ReplacesItselfWithThePravel) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  set_default_route(true);
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title><p>stand-in</p>");
  ASSERT_TRUE(pravel.start());
  App app;
  ASSERT_TRUE(app.wait_for_page(pravel.origin() + "/"));
  EXPECT_EQ(eval(app.view(), "return document.title;"), "Pravel");
  // The loader left no history entry behind.
  EXPECT_FALSE(webkit_web_view_can_go_back(app.view()));
}

TEST(LoaderPage, ComingOnlineReopensAtMostThreeTimes) {
  set_default_route(false);
  App app;
  ASSERT_TRUE(app.wait_for_page(kLoader));
  ASSERT_TRUE(pump_until([&] { return loader_view(app.view())["offline"] == true; }));
  EXPECT_EQ(loader_view(app.view())["count"], nullptr);
  // The system comes online: the page reopens the Pravel by itself (which
  // fails, nothing listens) and counts the reopen.
  set_default_route(true);
  ASSERT_TRUE(pump_until([&] { return loader_view(app.view())["count"] == "1"; }));
  EXPECT_EQ(loader_view(app.view())["opening"], true);
  // An "online" event while opening changes nothing.
  eval(app.view(), "window.dispatchEvent(new Event('online'));");
  EXPECT_EQ(loader_view(app.view())["count"], "1");
  // Two more rounds of going offline and online (events of the page, as the
  // system's changes reach it only every few seconds), then no more.
  struct Round {
    const char* count;
    bool reopened;
  };
  for (Round round : {Round{"2", true}, Round{"3", true}, Round{"3", false}}) {
    eval(app.view(), "window.dispatchEvent(new Event('offline'));");
    EXPECT_EQ(loader_view(app.view())["offline"], true);
    eval(app.view(), "window.dispatchEvent(new Event('online'));");
    auto v = loader_view(app.view());
    EXPECT_EQ(v["count"], round.count);
    EXPECT_EQ(v["opening"], round.reopened) << v;
    EXPECT_EQ(v["offline"], !round.reopened) << v;
  }
  // "Try again" still opens, and is not counted.
  eval(app.view(), "document.getElementById('retry').click();");
  auto v = loader_view(app.view());
  EXPECT_EQ(v["opening"], true);
  EXPECT_EQ(v["count"], "3");
}

TEST(LoaderPage, ContentSecurityPolicyIsEnforced) {
  set_default_route(false);
  // Another origin, on another port: WebKit lets a page's 'self' reach https
  // on the page's own host, and the loader's host is localhost.
  HttpsServer other(8443);
  std::atomic<int> asked{0};
  other.server().Get("/.*", [&asked](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content("window.leaked = true;", "text/javascript");
  });
  ASSERT_TRUE(other.start());
  App app;
  ASSERT_TRUE(app.wait_for_page(kLoader));
  auto v = eval(app.view(), R"(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    let evalBlocked = false;
    try { window.eval("1"); } catch (e) { evalBlocked = e instanceof EvalError; }
    const inline = document.createElement("script");
    inline.textContent = "window.inlineRan = true;";
    document.body.append(inline);
    const remote = document.createElement("script");
    remote.src = "https://localhost:8443/x.js";
    document.body.append(remote);
    const image = document.createElement("img");
    image.src = "https://localhost:8443/x.png";
    document.body.append(image);
    let fetched = true;
    try { await fetch("https://localhost:8443/x.js"); } catch { fetched = false; }
    const frame = document.createElement("iframe");
    frame.src = "https://localhost:8443/";
    document.body.append(frame);
    // Each blocked load reports its violation in a task of its own: wait
    // for the five kinds (a minute is for a hung page only).
    const until = Date.now() + 60000;
    while (new Set(violations).size < 5 && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
    return { evalBlocked, inlineRan: !!window.inlineRan, leaked: !!window.leaked, fetched,
             violations: [...new Set(violations)].sort() };)");
  EXPECT_EQ(v["evalBlocked"], true) << v;
  EXPECT_EQ(v["inlineRan"], false);
  EXPECT_EQ(v["leaked"], false);
  EXPECT_EQ(v["fetched"], false);
  EXPECT_EQ(asked.load(), 0);  // nothing reached the other origin
  EXPECT_EQ(v["violations"], json::parse(R"(["connect-src","frame-src","img-src","script-src","script-src-elem"])").value()) << v;
  // The page's own script, style and mark loaded under the same policy.
  auto own = eval(app.view(), R"(
    const mark = document.querySelector(".mark");
    return { mark: mark.complete && mark.naturalWidth > 0,
             style: getComputedStyle(document.querySelector("main")).display,
             script: document.getElementById("opening").hidden !== undefined };)");
  EXPECT_EQ(own["mark"], true);
  EXPECT_EQ(own["style"], "flex");
}

}  // namespace
}  // namespace ktl::test
