// Part uploads and original downloads started by the page in window "main"
// on the Pravel stand-in, against a local HTTPS storage stand-in: the
// progress events reach the page, the replies carry what the storage gave,
// and both stop commands end a transfer that hangs.
#include <gtest/gtest.h>

#include <atomic>

#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "prepare/desk/desk.h"
#include "prepare/files/digests.h"
#include "support.h"
#include "support/storage.h"
#include "support/tls_server.h"

namespace ktl::test {
namespace {

// Turns text into a quoted, escaped JSON string, so tokens and URLs can be pasted into the page's
// scripts as JavaScript string literals.
std::string js_text(const std::string& text) { return json::compact(json::Value(text)); }

TEST(Transfers, ThePageUploadsAPartAndDownloadsAnOriginal) {
  // The page must load from the Pravel origin that only the test build knows, so other builds skip
  // the test.
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  set_default_route(true);
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title>");
  ASSERT_TRUE(pravel.start());

  TempDir dir;
  TestAuthority ca(dir.path());
  // The certificate names a wildcard under the storage suffix, so any host from storage_host
  // matches it.
  const TlsIdentity identity = ca.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
  const std::string host = storage_host(11);
  // 3 << 20 is 3,145,728 bytes, which is sent as a single part.
  const std::string part = random_bytes(3 << 20, 12);
  // The original is 777 bytes longer than one download piece, so it does not fit in a single
  // piece.
  const std::string original = random_bytes(prepare::download::piece_bytes + 777, 13);
  // The storage handler writes this and the test reads it, so it is atomic.
  std::atomic<std::uint64_t> part_received{0};
  ScriptedServer storage(identity, [&](Exchange& ex) {
    const std::string& target = ex.request().target;
    if (target.starts_with("/parts/")) {
      // Records how many body bytes arrived, so the test can compare that count with the part's
      // size.
      part_received = ex.drain_body();
      ex.respond(200, {{"ETag", "\"9b2cf535f27731c974343645a3985328\""}}, "");
    } else if (target.starts_with("/originals/")) {
      // The range is inclusive. A request for 0-99 gets substr(0, 100) and "bytes 0-99/" plus the
      // full size.
      auto r = *ex.request().range();
      ex.respond(206,
                 {{"Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.second) + "/" +
                                        std::to_string(original.size())}},
                 std::string_view(original).substr(r.first, r.second - r.first + 1));
    } else {
      ex.drain_body();
      // Any other target drains its body and then hangs until the client closes.
      ex.wait_for_close();  // never answers: only a stop ends the transfer
    }
  });
  // Trusts the test authority and routes the storage host name to the scripted server.
  StorageTrust trust(ca.ca_file().string(), {storage.connect_to(host)});
  // A stopped upload whose part is all out waits for the reply head until
  // the head time limit, shortened here from 45 s.
  auto timing = quick_timing();
  timing.head = std::chrono::seconds(5);
  TransferTiming limits(timing);
  // Reports whether any request seen so far had a target with this prefix.
  auto storage_saw = [&](std::string_view prefix) {
    for (const auto& r : storage.requests())
      if (r.target.starts_with(prefix)) return true;
    return false;
  };

  App app;
  ASSERT_TRUE(app.wait_for_page(pravel.origin() + "/"));
  // The test adds the file to the desk directly, with no picker involved.
  auto* desk = shared_state::find<prepare::commands::Desk>();
  ASSERT_NE(desk, nullptr);
  write_file(dir / "clip.mp4", part);
  auto added = desk->shared->files.add(dir / "clip.mp4", prepare::files::FileOrigin::Picked);
  ASSERT_TRUE(added.has_value());
  // The page names the file by this token in every transfer command.
  const std::string token = (*added)["token"].get<std::string>();
  WebKitWebView* view = app.view();
  // Both lists keep every progress detail, so the last one can be checked later.
  eval(view, R"(window.up = []; window.down = [];
    addEventListener("upload://progress", (e) => window.up.push(e.detail));
    addEventListener("download://progress", (e) => window.down.push(e.detail));)");

  // One part: the reply carries the storage's entity tag; the last progress
  // event counts the whole part.
  auto reply = eval(view,
                    "return await window.__KTL_IPC__.invoke('file_upload_part', { token: " + js_text(token) +
                        ", offset: 0, length: " + std::to_string(part.size()) +
                        ", url: " + js_text(storage_url(host, "parts/clip.mp4?partNumber=1&uploadId=u1")) +
                        ", headers: { 'Content-Type': 'video/mp4' }, requestId: 'part-1' });",
                    120000);
  // The reply holds the storage's status and its ETag exactly as sent, quotes included.
  EXPECT_EQ(reply, json::parse(R"({"status":200,"etag":"\"9b2cf535f27731c974343645a3985328\""})").value());
  EXPECT_EQ(part_received.load(), part.size());
  const std::string whole_part = R"({"requestId":"part-1","loaded":)" + std::to_string(part.size()) + "}";
  // Progress events can arrive after the reply, so the test polls until the last one counts the
  // whole part.
  ASSERT_TRUE(pump_until([&] {
    return eval(view, "return JSON.stringify(window.up[window.up.length - 1]);") == json::Value(whole_part);
  }));

  // One original: registered, with progress up to its size.
  write_file(dir / "scratch.bin", original);
  // The digests come from the same bytes the storage serves, so the download's checks can pass.
  auto digests = prepare::upload::digests(dir / "scratch.bin");
  ASSERT_TRUE(digests.ok());
  auto file = eval(view,
                   "return await window.__KTL_IPC__.invoke('download_original', { requestId: 'dl-1', url: " +
                       js_text(storage_url(host, "originals/clip.mov?X-Amz-Expires=600")) +
                       ", name: 'clip.mov', sizeBytes: " + std::to_string(original.size()) +
                       ", sha256: " + js_text(digests->sha256) + ", pieces: " + js_text(digests->pieces_base64()) +
                       " });",
                   120000);
  ASSERT_TRUE(file.contains("file")) << file;
  EXPECT_EQ(file["file"]["name"], "clip.mov");
  EXPECT_EQ(file["file"]["size"], original.size());
  // The file registered under the returned token holds exactly the bytes the storage served.
  EXPECT_EQ(read_file(desk->shared->files.get(file["file"]["token"].get<std::string>())->path), original);
  const std::string whole_original = R"({"requestId":"dl-1","loaded":)" + std::to_string(original.size()) +
                                     R"(,"total":)" + std::to_string(original.size()) + "}";
  ASSERT_TRUE(pump_until([&] {
    return eval(view, "return JSON.stringify(window.down[window.down.length - 1]);") == json::Value(whole_original);
  }));
  // After both transfers finish, the desk has nothing running.
  EXPECT_FALSE(prepare::commands::is_busy(*desk));

  // A part and a download that hang until the page stops them.
  eval(view, "window.stalled = window.__KTL_IPC__.invoke('file_upload_part', { token: " + js_text(token) +
                 ", offset: 0, length: 1000, url: " + js_text(storage_url(host, "stall/part")) +
                 ", headers: {}, requestId: 'part-2' }).then(() => 'answered', (e) => String(e)); return 0;");
  // The test waits until the request reaches the storage, so the stop hits a transfer that is
  // actually in flight.
  ASSERT_TRUE(pump_until([&] { return storage_saw("/stall/part"); }));
  EXPECT_TRUE(prepare::commands::is_busy(*desk));
  // The stop command answers with an empty object. The stalled call then rejects with the message
  // checked below.
  EXPECT_EQ(eval(view, "return await window.__KTL_IPC__.invoke('file_upload_abort', { requestId: 'part-2' });"),
            json::Value::object());
  EXPECT_EQ(eval(view, "return await window.stalled;"), "The upload was stopped.");

  eval(view,
       "window.stalled = window.__KTL_IPC__.invoke('download_original', { requestId: 'dl-2', url: " +
           js_text(storage_url(host, "stall/original")) + ", name: 'other.mov', sizeBytes: 1000, sha256: '" +
           std::string(64, 'A') + "' }).then(() => 'answered', (e) => String(e)); return 0;");
  // As with the upload, the test waits for the download request to reach the storage before
  // stopping it.
  ASSERT_TRUE(pump_until([&] { return storage_saw("/stall/original"); }));
  EXPECT_TRUE(prepare::commands::is_busy(*desk));
  EXPECT_EQ(eval(view, "return await window.__KTL_IPC__.invoke('download_abort', { requestId: 'dl-2' });"),
            json::Value::object());
  EXPECT_EQ(eval(view, "return await window.stalled;"), "The download was stopped.");
  // After both stops, the desk is idle again.
  EXPECT_FALSE(prepare::commands::is_busy(*desk));
}

}  // namespace
}  // namespace ktl::test
