// The page bridge in a real web view: who can call, what is refused, and
// what arrives.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>
#include <random>

#include "host/commands.h"
#include "host/context.h"
#include "gui/support/bridge_harness.h"
#include "gui/support/https_server.h"
#include "base/ids.h"
#include "notices/notices.h"
#include "prepare/files.h"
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
  const report = { ipc: typeof window.__KTL_IPC__, webkit: typeof window.webkit };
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
  }
  void TearDown() override { commands::set_context({}); }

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
  for (const std::string name : {"debug_log", "debug_drop", "debug_snapshot", "debug_window", "nope", "Desktop_info",
                                 "desktop_info ", "", "plugin:event|listen"}) {
    EXPECT_EQ(invoke(name), refused("Command " + name + " not allowed by ACL")) << name;
  }
  // Granted, but its body is not part of this program yet.
  EXPECT_EQ(invoke("prepare_start", R"({"jobs":[]})"), refused("Command prepare_start not found"));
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

TEST_F(Bridge, FramesOtherOriginsTheLocalPageAndPopupsCannotCall) {
  // Frames inside the Pravel: the bridge exists only in the top frame.
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/frames"));
  ASSERT_TRUE(harness_.wait([&] { return harness_.run("return window.__reports.length;") == ok(2); }));
  auto reports = harness_.run("return window.__reports;")["ok"];
  for (const auto& report : reports) {
    EXPECT_EQ(report["ipc"], "undefined") << report;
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
  EXPECT_EQ(other["ok"]["webkit"], "undefined");

  // The local page (like the loader).
  ASSERT_TRUE(harness_.load(std::string(test::BridgeHarness::kLocalScheme) + "://app/"));
  auto local = harness_.run("return await window.__probe;");
  EXPECT_EQ(local["ok"]["ipc"], "undefined");
  EXPECT_EQ(local["ok"]["webkit"], "undefined");

  // A pop-up of the Pravel: it runs window "main"'s scripts but has no key.
  ASSERT_TRUE(harness_.load(pravel_.origin() + "/"));
  const std::size_t before_popup = notice_count();
  EXPECT_EQ(harness_.run("window.open('/popup', '_blank'); return true;"), ok(true));
  ASSERT_TRUE(harness_.wait([&] { return harness_.popup() != nullptr; }));
  ASSERT_TRUE(
      harness_.wait([&] { return harness_.run(harness_.popup(), "return typeof window.__probe;") == ok("object"); }));
  auto popup = harness_.run(harness_.popup(), "return await window.__probe;");
  EXPECT_EQ(popup["ok"]["ipc"], "object");
  EXPECT_EQ(popup["ok"]["call"], "Command notices_add not allowed by ACL");
  // Every other command is refused there the same way, and nothing ran.
  EXPECT_EQ(harness_.run(harness_.popup(),
                         "const calls = [['desktop_info', {}], ['power_keep_awake', {on: true}], ['debug_log', {}]];"
                         "return await Promise.all(calls.map(([c, a]) => window.__KTL_IPC__.invoke(c, a)"
                         ".then(() => 'ran', (e) => e)));"),
            ok(json::Value{"Command desktop_info not allowed by ACL", "Command power_keep_awake not allowed by ACL",
                           "Command debug_log not allowed by ACL"}));
  EXPECT_EQ(notice_count(), before_popup);
  // The opener is the Pravel itself; main's own calls still work.
  EXPECT_TRUE(invoke("desktop_info").contains("ok"));
  EXPECT_LE(after_frames, 1u);  // only the Pravel's own frame, through the top frame's object
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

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
