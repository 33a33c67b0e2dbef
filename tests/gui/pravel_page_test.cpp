// Window "main" on a local stand-in of the Pravel: the page global, the two
// fixes (top frame of the Pravel only) and page events.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "host/events.h"
#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"

namespace ktl::test {
namespace {

// Serves the stand-in and opens window "main" on it through the loader.
struct FramedPravel {
  // Routes are set and both pages are registered before the server starts, and the app is created
  // only once the server is up, so the root page it waits for can be served; a failed start
  // throws, so no test runs without the server, and loaded records whether window "main" reached
  // the root.
  FramedPravel() {
    set_default_route(true);
    // The root holds a same-origin child frame named "inner", so the tests can compare the top
    // frame with a frame inside it.
    pravel.page("/", "<!doctype html><title>Pravel</title><body><iframe id=inner name=inner src=/frame.html></iframe>");
    pravel.page("/frame.html", "<!doctype html><title>frame</title><p>inner");
    if (!pravel.start()) throw std::runtime_error("port 443 is taken");
    app.emplace();
    loaded = app->wait_for_page(pravel.origin() + "/");
  }
  WebKitWebView* view() { return app->view(); }

  HttpsServer pravel;
  // Optional so that the app is built only after the server has started; members are destroyed in
  // reverse order, so the app goes before the server.
  std::optional<App> app;
  bool loaded = false;
};

// The script tries to replace, change, redefine and delete the global, then waits for the child
// frame to finish loading before reading its globals, since the frame may still be loading when
// the script runs.
TEST(PravelPage, DesktopGlobalIsFrozenAndOnlyInTheTopFrame) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  FramedPravel p;
  ASSERT_TRUE(p.loaded);
  auto v = eval(p.view(), R"(
    const d = Object.getOwnPropertyDescriptor(window, "__KTL_DESKTOP__");
    window.__KTL_DESKTOP__ = { version: "9.9.9" };
    try { __KTL_DESKTOP__.platform = "macos"; } catch {}
    let redefined = true;
    try { Object.defineProperty(window, "__KTL_DESKTOP__", { value: 1 }); } catch { redefined = false; }
    const frame = document.getElementById("inner").contentWindow;
    await new Promise((r) => { if (frame.document.readyState === "complete") r(); else frame.onload = r; });
    return {
      value: window.__KTL_DESKTOP__,
      frozen: Object.isFrozen(window.__KTL_DESKTOP__),
      writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
      deleted: delete window.__KTL_DESKTOP__,
      redefined,
      inFrame: typeof frame.__KTL_DESKTOP__,
      frameOpenIsNative: frame.open.toString().includes("[native code]"),
      topOpenIsNative: window.open.toString().includes("[native code]"),
    };)");
  // Every write attempt failed without effect: the version and platform are still the values set
  // by the program, not "9.9.9" and "macos".
  EXPECT_EQ(v["value"], json::parse(R"({"version":"0.2.0","platform":"linux"})").value()) << v;
  EXPECT_EQ(v["frozen"], true);
  EXPECT_EQ(v["writable"], false);
  EXPECT_EQ(v["enumerable"], false);
  EXPECT_EQ(v["configurable"], false);
  // delete on a non-configurable property returns false in sloppy-mode script rather than
  // throwing.
  EXPECT_EQ(v["deleted"], false);
  EXPECT_EQ(v["redefined"], false);
  EXPECT_EQ(v["inFrame"], "undefined");
  EXPECT_EQ(v["frameOpenIsNative"], true);
  EXPECT_EQ(v["topOpenIsNative"], false);
  // The scripts run again in every document of the main frame.
  webkit_web_view_reload(p.view());
  ASSERT_TRUE(p.app->wait_for_page(p.pravel.origin() + "/"));
  EXPECT_EQ(eval(p.view(), "return window.__KTL_DESKTOP__.platform;"), "linux");
}

TEST(PravelPage, WindowOpenWithoutAnAddressAsksForAboutBlank) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  FramedPravel p;
  ASSERT_TRUE(p.loaded);
  std::vector<std::string> asked;
  // An emission hook sees every new-window request before the window's own
  // handler answers it.
  guint create = g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW);
  // The lambda captures nothing, and the unary plus turns it into the plain function pointer that
  // GSignalEmissionHook needs; params[0] is the emitting view and params[1] the navigation action,
  // and returning TRUE keeps the hook installed for later emissions.
  gulong hook = g_signal_add_emission_hook(
      create, 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer out) -> gboolean {
        auto* action = static_cast<WebKitNavigationAction*>(g_value_get_boxed(&params[1]));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        static_cast<std::vector<std::string>*>(out)->push_back(webkit_uri_request_get_uri(request));
        return TRUE;
      },
      &asked, nullptr);
  // The further arguments pass unchanged: a target name opens in that frame.
  auto framed = eval(p.view(), R"(
    const frame = document.getElementById("inner");
    const loaded = () => new Promise((r) => frame.addEventListener("load", r, { once: true }));
    let wait = loaded();
    window.open("/frame.html?second", "inner");
    await wait;
    const second = frame.contentWindow.location.href;
    wait = loaded();
    window.open("", "inner");
    await wait;
    return [second, frame.contentWindow.location.href];)");
  // With a target name, even an empty address loads about:blank inside that frame instead of
  // creating a window.
  EXPECT_EQ(framed, json::parse(R"(["https://localhost/frame.html?second","about:blank"])").value()) << framed;
  EXPECT_TRUE(asked.empty()) << "no new window for a named frame";
  // New windows: the address asked for. (Last: a pop-up sent to the Pravel
  // takes window "main" there.)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"window.open()", "about:blank"},
      {"window.open('')", "about:blank"},
      {"window.open(undefined, '_blank')", "about:blank"},
      {"window.open('https://localhost/next', '_blank', 'popup')", "https://localhost/next"},
  };
  for (const auto& [call, expected] : cases) {
    // Cleared per case so that asked[0] is the request made by this call alone.
    asked.clear();
    eval(p.view(), call + ";");
    ASSERT_TRUE(pump_until([&] { return !asked.empty(); })) << call;
    EXPECT_EQ(asked[0], expected) << call;
  }
  // An emission hook belongs to the signal, not to one view, so leaving it installed would let
  // later tests push into this function's destroyed vector.
  g_signal_remove_emission_hook(create, hook);
}

// Frames a, b and e have a referrer policy and a player address, so each should be removed and
// added back in the same place; c has no policy and d has no player address, so neither should
// move.
TEST(PravelPage, PlayerFramesAreReinsertedWhenTheirAddressChanges) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  FramedPravel p;
  ASSERT_TRUE(p.loaded);
  // Mutation observers hear of changes before the page's next task runs: one
  // turn of the page's loop is all each step waits for.
  auto v = eval(p.view(), R"(
    const nextTask = () => new Promise((r) => setTimeout(r));
    const make = (id, policy) => {
      const f = document.createElement("iframe");
      f.id = id;
      if (policy) f.setAttribute("referrerpolicy", "strict-origin");
      const after = document.createElement("span");
      after.id = id + "-after";
      document.body.append(f, after);
      return f;
    };
    const frames = { a: make("a", true), b: make("b", true), c: make("c", false), d: make("d", true),
                     e: make("e", true) };
    await nextTask();
    const moves = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.removedNodes) moves.push("-" + n.id);
        for (const n of r.addedNodes) moves.push("+" + n.id);
      }
    }).observe(document.body, { childList: true });
    frames.a.src = "https://www.youtube-nocookie.com/embed/one";
    frames.b.setAttribute("src", "https://www.youtube.com/embed/two");
    frames.c.src = "https://www.youtube.com/embed/three";
    frames.d.src = "https://localhost/elsewhere";
    frames.e.src = "https://www.youtube.com/embed/four";
    frames.e.src = "https://www.youtube.com/embed/five";
    await nextTask();
    const place = (id) => document.getElementById(id).nextElementSibling.id;
    return { moves: moves.sort(), a: place("a"), b: place("b"), e: place("e"),
             eSrc: frames.e.getAttribute("src") };)");
  // Sorted because the order of records is not fixed; "+" sorts before "-" in ASCII, and each of
  // a, b and e appears exactly once, so e's two address changes lead to a single reinsertion.
  EXPECT_EQ(v["moves"], json::parse(R"(["+a","+b","+e","-a","-b","-e"])").value()) << v;
  EXPECT_EQ(v["a"], "a-after");
  EXPECT_EQ(v["b"], "b-after");
  EXPECT_EQ(v["e"], "e-after");
  // The reinserted frame keeps the last address it was given.
  EXPECT_EQ(v["eSrc"], "https://www.youtube.com/embed/five");
}

TEST(PravelPage, PageEventsArriveInTheOrderRaised) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  FramedPravel p;
  ASSERT_TRUE(p.loaded);
  eval(p.view(), R"(window.got = []; window.addEventListener("test://seq", (e) => window.got.push(e.detail));)");
  // Four threads raise 50 events each; the order of the raises is recorded
  // under one lock and must be the order the page sees.
  std::mutex order;
  // next is read and raised under the same lock, so the seq numbers follow the real order of the
  // raises across all four threads.
  int next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard guard(order);
        events::raise("test://seq", json::Value{{"seq", next++}, {"thread", t}, {"i", i}});
      }
    });
  }
  while (!threads.empty()) {
    // One pump turn runs first; joinable() stays true until join, so each pass joins every thread
    // still in the list.
    pump_for(5);
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->joinable()) {
        it->join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waits until all 4 × 50 = 200 events have reached the page; then seq must run 0 to 199 in
  // order.
  ASSERT_TRUE(pump_until([&] { return eval(p.view(), "return window.got.length;") == 200; }));
  auto got = eval(p.view(), "return window.got.map((d) => d.seq);");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace ktl::test
