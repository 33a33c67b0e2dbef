// The page bridge under a storm of reloads, run in the sanitized build: the
// page reloads itself, each document leaving 40 calls with 1 MiB replies, 60
// small ones and a few sliced ones in flight, every fifth one also sending a
// 30 MB argument, some leaving by navigation instead of reload. Any memory
// error or undefined behaviour ends the process; at the end the bridge must
// still answer exactly.
//
// KTL_SOAK_SECONDS sets how long the storm lasts (150 s unless set).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "base/ids.h"
#include "gui/support/bridge_harness.h"
#include "gui/support/https_server.h"
#include "host/commands.h"
#include "host/context.h"
#include "notices/notices.h"
#include "prepare/files/files.h"
#include "settings/settings.h"
#include "support.h"

namespace ktl {
namespace {

// The storm's page. TOKEN is the file token; the page counts its documents
// and the replies that arrived in session storage, which outlives reloads.
constexpr const char* kStorm = R"(<!doctype html><title>storm</title><script>
(() => {
  const n = Number(sessionStorage.documents || 0) + 1;
  sessionStorage.documents = n;
  const arrived = () => { sessionStorage.arrived = Number(sessionStorage.arrived || 0) + 1; };
  const ignore = () => {};
  const ipc = window.__KTL_IPC__;
  for (let i = 0; i < 40; ++i) {
    ipc.invoke("file_read", { token: "TOKEN", offset: i * 4096, length: 1048576 }).then(arrived, ignore);
  }
  for (let i = 0; i < 60; ++i) {
    ipc.invoke("file_read", { token: "TOKEN", offset: i * 7, length: 100 + i * 50 }).then(arrived, ignore);
  }
  for (let i = 0; i < 3; ++i) {
    ipc.invoke("file_read", { token: "TOKEN", offset: i, length: 2 * 1048576 + 7 }).then(arrived, ignore);
  }
  if (n % 5 === 0) ipc.invoke("desktop_info", { filler: "x".repeat(30000000) }).then(arrived, ignore);
  if (n % 11 === 0) ipc.invoke("notices_add", { title: "storm " + n, body: "" }).then(arrived, ignore);
  // Leave while the replies travel: once the calls above were sent (a small
  // call made after them has come back), 0 to 60 ms later; every fourth
  // document at once, before its calls could leave. Every seventh document
  // leaves by navigation instead of reload.
  const leave = () => {
    if (n % 7 === 0) location.href = "/storm?" + n;
    else location.reload();
  };
  if (n % 4 === 0) leave();
  else ipc.invoke("desktop_info").finally(() => setTimeout(leave, (n * 7919) % 61));
})();
</script>)";

// Once the storm is over the same address answers with a quiet page.
constexpr const char* kQuiet = R"(<!doctype html><title>quiet</title><script>
window.__quiet = { documents: Number(sessionStorage.documents || 0), arrived: Number(sessionStorage.arrived || 0) };
</script>)";

using test::sha256_hex;

int soak_seconds() {
  const char* text = std::getenv("KTL_SOAK_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 150;
}

TEST(BridgeSoak, RepliesInFlightAcrossReloads) {
  test::TempDir dir;
  std::string bytes(8 * 1024 * 1024, '\0');
  std::mt19937_64 random(7);
  for (auto& c : bytes) c = static_cast<char>(random());
  test::write_file(dir / "storm.mov", bytes);
  prepare::files::Files files;
  auto added = files.add(dir / "storm.mov", prepare::files::FileOrigin::Picked);
  ASSERT_TRUE(added.has_value());
  const std::string token = (*added)["token"].get<std::string>();
  settings::Store store(dir.path());
  notices::Notices notices(dir.path());
  commands::Context ctx;
  ctx.store = &store;
  ctx.notices = &notices;
  ctx.files = &files;
  ctx.open_in_browser = [](const std::string&) {};
  commands::set_context(std::move(ctx));

  std::string storm = kStorm;
  for (auto at = storm.find("TOKEN"); at != std::string::npos; at = storm.find("TOKEN")) storm.replace(at, 5, token);
  std::atomic<bool> quiet{false};
  test::HttpsServer pravel;
  auto serve = [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(quiet ? kQuiet : storm, "text/html; charset=utf-8");
  };
  pravel.server().Get("/storm", serve);
  ASSERT_TRUE(pravel.start());
  ASSERT_EQ(pravel.origin(), context::pravel_origin_text());

  test::BridgeHarness harness;
  int commits = 0;
  g_signal_connect(harness.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_COMMITTED) ++*static_cast<int*>(p);
                   }),
                   &commits);
  webkit_web_view_load_uri(harness.view(), (pravel.origin() + "/storm").c_str());
  const gint64 until = g_get_monotonic_time() + gint64(soak_seconds()) * G_USEC_PER_SEC;
  test::BridgeHarness::wait([&] { return g_get_monotonic_time() > until; }, soak_seconds() * 1000 + 1000);
  quiet = true;
  // The page leaves by itself within 250 ms; the next document is quiet.
  ASSERT_TRUE(test::BridgeHarness::wait(
      [&] { return harness.run("return typeof window.__quiet;") == json::Value{{"ok", "object"}}; }, 60000));
  auto counts = harness.run("return window.__quiet;")["ok"];
  std::cout << "documents " << counts["documents"] << ", replies arrived " << counts["arrived"] << ", commits "
            << commits << "\n";
  EXPECT_GE(counts["documents"].get<int>(), 10);
  EXPECT_GT(counts["arrived"].get<int>(), 0);

  // The bridge still answers, exactly.
  EXPECT_EQ(harness.run("return (await window.__KTL_IPC__.invoke('desktop_info')).platform;"),
            (json::Value{{"ok", "linux"}}));
  auto digest = harness.run(
      "const bytes = await window.__KTL_IPC__.invoke('file_read', { token: '" + token +
      "', offset: 0, length: 8388608 });"
      "const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]"
      ".map((b) => b.toString(16).padStart(2, '0')).join('');"
      "return [bytes.length, hex];");
  EXPECT_EQ(digest, (json::Value{{"ok", json::Value{bytes.size(), sha256_hex(bytes)}}}));
  commands::set_context({});
}

}  // namespace
}  // namespace ktl
