// The page bridge in a real web view: who can call, what is refused, and
// what arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "host/acl.h"
#include "host/commands.h"
#include "host/context.h"
#include "gui/support/bridge_harness.h"
#include "shell/bridge_scripts.h"
#include "shell/navigation.h"
#include "gui/support/https_server.h"
#include "base/ids.h"
#include "notices/notices.h"
#include "prepare/files/files.h"
#include "settings/settings.h"
#include "support.h"

namespace ktl {
namespace {

// What every test page records: page events, and reports posted by frames.
constexpr const char* kRecorder = R"(<script>
window.__events = [];
addEventListener("notices://changed", (e) => window.__events.push(e.detail));
window.__reports = [];
addEventListener("message", (e) => window.__reports.push(e.data));
</script>)";

// A page that reports what it can see of the bridge and tries to call, on
// its own and through the top frame's object.
constexpr const char* kProbe = R"(<script>
window.__probe = (async () => {
  const report = { ipc: typeof window.__KTL_IPC__, desktop: typeof window.__KTL_DESKTOP__,
                   webkit: typeof window.webkit };
  const attempt = async (get) => {
    try {
      await get().invoke("notices_add", { title: "probe", body: "" });
      return "ran";
    } catch (error) {
      return error && error.name ? error.name : String(error);
    }
  };
  [report.call, report.top] = await Promise.all([attempt(() => window.__KTL_IPC__),
                                                 attempt(() => window.top.__KTL_IPC__)]);
  if (window.top !== window) window.parent.postMessage(report, "*");
  return report;
})();
</script>)";

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    pravel_.page("/", std::string("<title>pravel</title>") + kRecorder);
    pravel_.page("/second", std::string("<title>second</title>") + kRecorder);
    pravel_.page("/frames",
                 std::string("<title>frames</title>") + kRecorder +
                     "<iframe src=\"/inner\"></iframe><iframe src=\"https://localhost:8443/inner\"></iframe>");
    pravel_.page("/inner", kProbe);
    // Calls while the document is still being parsed.
    pravel_.page("/early",
                 "<script>window.__early = window.__KTL_IPC__.invoke('desktop_info').then("
                 "(r) => r.platform, (e) => 'refused: ' + e);</script><title>early</title>");
    pravel_.page("/popup", std::string("<title>popup</title>") + kProbe);
    other_.page("/", std::string("<title>other</title>") + kProbe);
    other_.page("/inner", kProbe);
    ASSERT_TRUE(pravel_.start());
    ASSERT_TRUE(other_.start());
    ASSERT_EQ(pravel_.origin(), context::pravel_origin_text());

    commands::Context ctx;
    ctx.store = &store_;
    ctx.notices = &notices_;
    ctx.files = &files_;
    ctx.open_in_browser = [this](const std::string& url) {
      std::lock_guard g(m_);
      opened_.push_back(url);
    };
    commands::set_context(std::move(ctx));
    navigation::set_opener_for_tests([this](const std::string& url) {
      std::lock_guard g(m_);
      opened_.push_back(url);
    });
  }
  void TearDown() override {
    navigation::set_opener_for_tests(nullptr);
    commands::set_context({});
  }

  std::size_t notice_count() { return notices_.list(clock::now_ms()).size(); }

  // Calls the command from the view's page and answers {"ok": reply} or
  // {"error": rejection}.
  json::Value invoke(const std::string& command, const std::string& args_json = "{}", WebKitWebView* view = nullptr) {
    return harness_.run(
        view ? view : harness_.view(),
        "return await window.__KTL_IPC__.invoke(" + json::compact(json::Value(command)) + ", " + args_json + ");");
  }

  test::TempDir dir_;
  settings::Store store_{dir_.path()};
  notices::Notices notices_{dir_.path()};
  prepare::files::Files files_;
  std::mutex m_;
  std::vector<std::string> opened_;
  test::HttpsServer pravel_;
  test::HttpsServer other_{8443};
  test::BridgeHarness harness_{std::string("<title>local</title>") + kProbe};
};

json::Value ok(const json::Value& v) { return json::Value{{"ok", v}}; }
json::Value refused(const std::string& text) { return json::Value{{"error", text}}; }

TEST_F(Bridge, PravelTopFrameCallsCommands) {
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  auto info = invoke("desktop_info");
  EXPECT_EQ(json::compact(info), R"({"ok":{"app":"Kestrelune","version":")" + std::string(context::version_text()) +
                                     R"(","platform":"linux"}})");
  // The page world sees the bridge, never the message handler.
  EXPECT_EQ(harness_.run("return [typeof window.__KTL_IPC__, typeof window.webkit];"),
            ok(json::Value{"object", "undefined"}));
  // The object cannot be replaced or changed.
  EXPECT_EQ(harness_.run("window.__KTL_IPC__ = 1; delete window.__KTL_IPC__; "
                         "try { window.__KTL_IPC__.invoke = null; } catch (e) {} "
                         "return typeof window.__KTL_IPC__.invoke;"),
            ok("function"));

  EXPECT_EQ(invoke("settings_get"),
            ok(json::Value{{"notifyWhenHidden", true}, {"autoClean", true}, {"workingLimitGb", 50}}));
  EXPECT_EQ(invoke("power_keep_awake", R"({"on":false})"), ok(json::Value::object()));
  EXPECT_EQ(
      invoke("power_keep_awake", R"({"on":1})"),
      refused("invalid argument `on` for command `power_keep_awake`: invalid type: integer `1`, expected a boolean"));
  EXPECT_EQ(invoke("notices_dismiss", R"({"id":"x","snoozeDays":7.5})"),
            refused("invalid argument `snoozeDays` for command `notices_dismiss`: invalid type: floating point `7.5`, "
                    "expected u32"));
  const std::string attempt(43, 'a'), challenge(43, 'b');
  EXPECT_EQ(invoke("auth_browser_sign_in", R"({"attempt":")" + attempt + R"(","challenge":")" + challenge + R"("})"),
            ok(nullptr));
  std::lock_guard g(m_);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], pravel_.origin() + "/desktop/sign-in#attempt=" + attempt + "&challenge=" + challenge);
}

// Built-ins the page changes after the start of the document neither see
// nor break the bridge.
TEST_F(Bridge, PatchedBuiltInsSeeNothing) {
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  auto got = harness_.run(R"(
    const seen = [];
    const restore = [];
    const spy = (name, object, key) => {
      const original = object[key];
      object[key] = function (...args) { seen.push(name); return original.apply(this, args); };
      restore.push(() => { object[key] = original; });
    };
    const getter = (name, object, key) => {
      const before = Object.getOwnPropertyDescriptor(object, key);
      Object.defineProperty(object, key, { configurable: true, get() { seen.push(name); return undefined; } });
      restore.push(() => before ? Object.defineProperty(object, key, before) : delete object[key]);
    };
    spy("dispatchEvent", EventTarget.prototype, "dispatchEvent");
    spy("addEventListener", EventTarget.prototype, "addEventListener");
    spy("stringify", JSON, "stringify");
    spy("parse", JSON, "parse");
    spy("call", Function.prototype, "call");
    getter("CustomEvent.detail", CustomEvent.prototype, "detail");
    getter("Object.detail", Object.prototype, "detail");
    getter("Object.bubbles", Object.prototype, "bubbles");
    const SavedCustomEvent = window.CustomEvent;
    window.CustomEvent = function () { seen.push("CustomEvent"); };
    let reply;
    try {
      reply = await window.__KTL_IPC__.invoke("desktop_info", { probe: true });
    } finally {
      window.CustomEvent = SavedCustomEvent;
      for (const undo of restore.reverse()) undo();
    }
    return { platform: reply.platform, seen };)");
  EXPECT_EQ(got, ok(json::Value{{"platform", "linux"}, {"seen", json::Value::array()}}));
}

TEST_F(Bridge, RepliesKeepTheirKeyOrderAndNoticesReachThePage) {
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  auto added = invoke("notices_add", R"({"title":"Hello","body":"World","action":["Open","open",{"z":"1","a":"2"}]})");
  ASSERT_TRUE(added.contains("ok")) << json::compact(added);
  ASSERT_TRUE(harness_.wait([&] { return harness_.run("return window.__events.length;") == ok(1); }));
  EXPECT_EQ(harness_.run("return window.__events;"), ok(json::Value::array({json::Value::object()})));
  auto listed = harness_.run(
      "const r = await window.__KTL_IPC__.invoke('notices_list'); return Object.keys(r.notices[0]).join(',');");
  EXPECT_EQ(listed, ok("id,kind,title,body,createdMs,action"));
}

TEST_F(Bridge, UnknownDebugAndBodilessNamesAreRefused) {
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  const std::vector<std::string> names = {"debug_log", "debug_drop", "debug_snapshot", "debug_window", "nope",
                                          "Desktop_info", "desktop_info ", "", "plugin:event|listen",
                                          "desktop_info\u00e9", "desktop_info\U0001F600",
                                          std::string("desktop_info\0", 13), std::string("\0desktop_info", 13)};
  for (const std::string& name : names) {
    EXPECT_EQ(invoke(name), refused("Command " + name + " not allowed by ACL")) << name;
  }
  // Granted, but its body is not part of this program yet (the first such
  // name, while there is one).
  const auto bodies = commands::names();
  for (const acl::Declared& d : acl::DECLARED) {
    if (!d.granted || std::find(bodies.begin(), bodies.end(), d.name) != bodies.end()) continue;
    const std::string name(d.name);
    EXPECT_EQ(invoke(name, "{}"), refused("Command " + name + " not found"));
    break;
  }
}

TEST_F(Bridge, CallsFromTheFirstScriptOfADocumentAreAnswered) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(harness_.load(pravel_.origin() + "/early"));
    EXPECT_EQ(harness_.run("return await window.__early;"), ok("linux"));
  }
}

TEST_F(Bridge, EveryNewDocumentGetsItsOwnKey) {
  for (const char* path : {"/", "/second", "/", "/frames"}) {
    ASSERT_TRUE(harness_.load(pravel_.origin() + path));
    EXPECT_TRUE(invoke("desktop_info").contains("ok")) << path;
  }
  // A reload is a new document too.
  webkit_web_view_reload(harness_.view());
  ASSERT_TRUE(harness_.wait([&] { return !webkit_web_view_is_loading(harness_.view()); }));
  EXPECT_TRUE(invoke("desktop_info").contains("ok"));
}

TEST_F(Bridge, FramesOtherOriginsAndTheLocalPageCannotCall) {
  // Frames inside the Pravel: the bridge exists only in the top frame.
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/frames"));
  ASSERT_TRUE(harness_.wait([&] { return harness_.run("return window.__reports.length;") == ok(2); }));
  auto reports = harness_.run("return window.__reports;")["ok"];
  for (const auto& report : reports) {
    EXPECT_EQ(report["ipc"], "undefined") << report;
    EXPECT_EQ(report["desktop"], "undefined") << report;
    EXPECT_EQ(report["webkit"], "undefined") << report;
    EXPECT_EQ(report["call"], "TypeError") << report;
  }
  // The frame of the other origin cannot reach the top frame's objects; the
  // Pravel's own frame reaches them as any script of that origin can.
  int cross_origin = 0;
  for (const auto& report : reports) cross_origin += report["top"] == "SecurityError";
  EXPECT_EQ(cross_origin, 1);
  const std::size_t after_frames = notice_count();

  // A page of another origin in window "main".
  ASSERT_TRUE(harness_.load(other_.origin() + "/"));
  auto other = harness_.run("return await window.__probe;");
  EXPECT_EQ(other["ok"]["ipc"], "undefined");
  EXPECT_EQ(other["ok"]["desktop"], "undefined");
  EXPECT_EQ(other["ok"]["webkit"], "undefined");

  // The local page (like the loader).
  ASSERT_TRUE(harness_.load(std::string(test::BridgeHarness::kLocalScheme) + "://app/"));
  auto local = harness_.run("return await window.__probe;");
  EXPECT_EQ(local["ok"]["ipc"], "undefined");
  EXPECT_EQ(local["ok"]["desktop"], "undefined");
  EXPECT_EQ(local["ok"]["webkit"], "undefined");

  EXPECT_LE(after_frames, 1u);  // only the Pravel's own frame, through the top frame's object
}

// A pop-up runs window "main"'s document-start scripts, but whatever document
// it comes to show holds neither page object, and nothing it sends is heard.
TEST_F(Bridge, PopUpsNeverHoldTheBridge) {
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  const std::size_t before = notice_count();
  // The Pravel rewrites an empty pop-up: the new document is on the Pravel
  // address, so main's scripts run in it. `prepare` runs between the open and
  // the write: the pop-up as it is, with its opener taken away, and with a
  // listener that answers the bridge's offer as the relay would (a page that
  // knows the protocol) and counts the offers it saw.
  const std::string rewrite = R"(
    const w = window.open("");
    w.document.open();
    PREPARE
    w.document.write("<script>window.__inside = { ipc: typeof window.__KTL_IPC__, " +
                     "desktop: typeof window.__KTL_DESKTOP__, webkit: typeof window.webkit };<\/script>");
    w.document.close();
    let call = "absent";
    if (w.__KTL_IPC__) {
      call = await w.__KTL_IPC__.invoke("notices_add", { title: "pop-up", body: "" }).then(() => "ran", (e) => e);
    }
    return { url: w.document.URL === location.href, inside: w.__inside, ipc: typeof w.__KTL_IPC__,
             desktop: typeof w.__KTL_DESKTOP__, call, offers: w.__offers === undefined ? null : w.__offers };)";
  struct Case {
    const char* name;
    const char* prepare;
  };
  const Case cases[] = {
      {"as it is", ""},
      {"opener taken away", "w.opener = null;"},
      {"false relay", R"(
        w.opener = null;
        w.__offers = 0;
        w.document.addEventListener("ktl-bridge-offer", (event) => {
          ++w.__offers;
          event.stopImmediatePropagation();
          event.relatedTarget.dispatchEvent(new w.Event("ktl-bridge-answer"));
          event.relatedTarget.dispatchEvent(new w.CustomEvent("ktl-bridge-hello", { detail: "guess" }));
        }, true);)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = rewrite;
    body.replace(body.find("PREPARE"), 7, c.prepare);
    auto got = harness_.run(body);
    ASSERT_TRUE(got.contains("ok")) << got;
    EXPECT_EQ(got["ok"]["url"], true);
    EXPECT_EQ(got["ok"]["inside"],
              (json::Value{{"ipc", "undefined"}, {"desktop", "undefined"}, {"webkit", "undefined"}}));
    EXPECT_EQ(got["ok"]["ipc"], "undefined");
    EXPECT_EQ(got["ok"]["desktop"], "undefined");
    EXPECT_EQ(got["ok"]["call"], "absent");
    // The page half ran in the rewritten document and found no relay.
    if (std::string_view(c.name) == "false relay") {
      EXPECT_EQ(got["ok"]["offers"], 1);
    }
  }

  // A pop-up sent to the Pravel closes, and the address goes to the browser.
  EXPECT_EQ(harness_.run(R"(
    const w = window.open("");
    w.location = "/popup";
    for (let i = 0; i < 2000 && !w.closed; ++i) await new Promise((r) => setTimeout(r, 10));
    return w.closed;)"),
            ok(true));
  {
    std::lock_guard g(m_);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], pravel_.origin() + "/popup");
  }

  // Were a pop-up to show a Pravel page all the same (its navigation rules
  // taken away here), with its opener gone, it would hold nothing either.
  EXPECT_EQ(harness_.run("window.__popup = window.open(''); window.__popup.opener = null; return true;"), ok(true));
  ASSERT_TRUE(harness_.wait([&] { return harness_.popup() != nullptr; }));
  WebKitWebView* popup = harness_.popup();
  g_signal_handlers_disconnect_matched(popup, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                       g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr,
                                       nullptr);
  EXPECT_EQ(harness_.run("window.__popup.location = '/popup'; return true;"), ok(true));
  ASSERT_TRUE(harness_.wait([&] { return harness_.run(popup, "return typeof window.__probe;") == ok("object"); }));
  auto shown = harness_.run(popup, "return await window.__probe;");
  EXPECT_EQ(shown["ok"]["ipc"], "undefined");
  EXPECT_EQ(shown["ok"]["desktop"], "undefined");
  EXPECT_EQ(shown["ok"]["webkit"], "undefined");
  EXPECT_EQ(shown["ok"]["call"], "TypeError");

  EXPECT_EQ(notice_count(), before);
  // Main's own calls still work.
  EXPECT_TRUE(invoke("desktop_info").contains("ok"));
}

// A document that the Pravel rewrites in window "main" itself keeps its
// window, and with it the bridge.
TEST_F(Bridge, MainRewrittenByItselfKeepsTheBridge) {
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  EXPECT_EQ(harness_.run(R"(
    document.open();
    document.write("<title>again</title>");
    document.close();
    const info = await window.__KTL_IPC__.invoke("desktop_info");
    return [document.title, info.platform, window.__KTL_DESKTOP__.platform];)"),
            ok(json::Value{"again", "linux", "linux"}));
}

// A name that is not well-formed text (a lone UTF-16 surrogate) never runs
// as the part before the surrogate: it is refused, named as the page wrote it.
TEST_F(Bridge, NamesThatAreNotTextAreRefusedWhole) {
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  const std::size_t before = notice_count();
  auto got = harness_.run(R"(
    const names = ["desktop_info\uD800xyz", "desktop_info\uD800", "settings_get\uDC00!", "desktop_\uD800info",
                   "\uDBFFdesktop_info", "notices_add\uD800", "desktop_info\uDC00\uD800", "\uD800"];
    const out = [];
    for (const name of names) {
      const got = await window.__KTL_IPC__.invoke(name, { title: "surrogate", body: "" }).then(() => "ran", (e) => e);
      out.push(got === "Command " + name + " not allowed by ACL" ? "refused as sent" : JSON.stringify(got));
    }
    return out;)");
  EXPECT_EQ(got, ok(json::Value(std::vector<std::string>(8, "refused as sent"))));
  // Arguments are JSON text, which keeps a lone surrogate as an escape; the
  // reader refuses it.
  auto args = harness_.run(R"(
    const args = { title: "a\uD800", body: "" };
    return await window.__KTL_IPC__.invoke("notices_add", args).then(() => "ran", (e) => e);)");
  ASSERT_TRUE(args.contains("ok")) << args;
  EXPECT_TRUE(args["ok"].get<std::string>().starts_with("invalid arguments for command `notices_add`: ")) << args;
  EXPECT_EQ(notice_count(), before);
}

// Every string of a message, not only the name, must cross exactly: the
// relay's own messages, with a lone surrogate added, are refused.
TEST_F(Bridge, KeysKindsAndSliceIdsCrossExactly) {
  test::write_file(dir_ / "two.mov", std::string(2 * 1024 * 1024 + 1, 'x'));
  auto added = files_.add(dir_ / "two.mov", prepare::files::FileOrigin::Picked);
  ASSERT_TRUE(added.has_value());
  const std::string token = (*added)["token"].get<std::string>();
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  ASSERT_TRUE(harness_.wait([&] {
    return harness_.run(harness_.view(), "return window.__ktlBridgeKey.length;", bridge::kWorldName) == ok(64);
  }));
  std::string body = R"(
    const post = (message) => window.webkit.messageHandlers.ktl.postMessage(message);
    const key = window.__ktlBridgeKey;
    const r = {};
    r.plain = (await post([key, "call", "desktop_info", "{}"])).slice(0, 2);
    r.key = await post([key + "\uD800", "call", "desktop_info", "{}"]);
    r.kind = await post([key, "call\uD800", "desktop_info", "{}"]);
    r.args = await post([key, "call", "desktop_info", "{}\uD800"]);
    const args = JSON.stringify({ token: "TOKEN", offset: 0, length: 2097153 });
    const sliced = await post([key, "call", "file_read", args]);
    const info = JSON.parse(sliced.slice(1));
    r.id = await post([key, "slice", info.id + "\uD800", "0"]);
    r.index = await post([key, "slice", info.id, "0\uD800"]);
    r.slice = (await post([key, "slice", info.id, "0"])).slice(0, 1);
    return r;)";
  body.replace(body.find("TOKEN"), 5, token);
  EXPECT_EQ(harness_.run(harness_.view(), body, bridge::kWorldName),
            ok(json::Value{{"plain", "j{"},
                           {"key", "eCommand desktop_info not allowed by ACL"},
                           {"kind", "eCommand  not allowed by ACL"},
                           {"args",
                            "einvalid arguments for command `desktop_info`: the arguments are not well-formed text"},
                           {"id", "eThat reply is no longer available."},
                           {"index", "eThat reply is no longer available."},
                           {"slice", "b"}}));
}


using test::sha256_hex;

TEST_F(Bridge, FileReadArrivesAsExactBytes) {
  std::string bytes(8 * 1024 * 1024, '\0');
  std::mt19937_64 random(42);
  for (auto& c : bytes) c = static_cast<char>(random());
  test::write_file(dir_ / "big.mov", bytes);
  auto added = files_.add(dir_ / "big.mov", prepare::files::FileOrigin::Picked);
  ASSERT_TRUE(added.has_value());
  const std::string token = (*added)["token"].get<std::string>();

  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  const std::string digest_of = R"(
    const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
    const bytes = await window.__KTL_IPC__.invoke("file_read", ARGS);
    return { array: bytes instanceof Uint8Array, length: bytes.length,
             sha256: hex(await crypto.subtle.digest("SHA-256", bytes)) };)";
  struct Case {
    std::uint64_t offset, length;
  };
  for (Case c : {Case{0, 8 * 1024 * 1024}, Case{12345, 1000}, Case{1, 1024 * 1024}, Case{3, 1024 * 1024 + 1}}) {
    SCOPED_TRACE(c.length);
    std::string body = digest_of;
    body.replace(body.find("ARGS"), 4,
                 R"({"token":")" + token + R"(","offset":)" + std::to_string(c.offset) + R"(,"length":)" +
                     std::to_string(c.length) + "}");
    auto got = harness_.run(body);
    std::string expected = bytes.substr(c.offset, c.length);
    EXPECT_EQ(got, ok(json::Value{{"array", true}, {"length", expected.size()}, {"sha256", sha256_hex(expected)}}));
  }
  EXPECT_EQ(invoke("file_read", R"({"token":")" + token + R"(","offset":0,"length":0})"),
            refused("A read must be between 1 byte and 8 MB."));
}

}  // namespace
}  // namespace ktl
