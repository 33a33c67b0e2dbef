// Frames inside the page of window "main": what they may load, and the
// downloads they start, in the real web view against the local Pravel
// (https://localhost) and a second origin (https://localhost:8443).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "gui/support/main_harness.h"
#include "support.h"

namespace ktl {
namespace {

using namespace std::chrono_literals;
using test::MainHarness;

// A frame page that reports its load and runs what its parent posts to it.
constexpr char FRAME_PAGE[] =
    "<script>parent.postMessage('loaded:' + location.href, '*');"
    "addEventListener('message', e => eval(e.data));</script>"
    "<a id=save href='/dl' download>save</a>";

// Every message posted to the top page lands in window.log as a string, and frame(src) appends one
// more iframe. The srcdoc and data frames post "loaded:srcdoc" and "loaded:data" themselves, while
// the about:blank frame runs no script and posts nothing, which is why SetUp waits for only four
// loaded messages.
constexpr char FRAMES_PAGE[] =
    "<title>frames</title><script>window.log = [];"
    "addEventListener('message', e => log.push(String(e.data)));"
    "function frame(src) { const f = document.createElement('iframe'); f.src = src; document.body.append(f); }"
    "</script><body>"
    "<iframe id=other src='https://localhost:8443/f?n=other'></iframe>"
    "<iframe id=same src='/f?n=same'></iframe>"
    "<iframe srcdoc=\"<script>parent.postMessage('loaded:srcdoc', '*')</script>\"></iframe>"
    "<iframe src=\"data:text/html,<script>parent.postMessage('loaded:data', '*')</script>\"></iframe>"
    "<iframe src='about:blank'></iframe>"
    "<a id=save href='/dl' download>save</a></body>";

// The attachment disposition makes the response a download with the suggested name "file.bin"
// instead of a page. Both servers answer "/dl" this way whatever its query.
void attachment(httplib::Response& res) {
  res.set_header("Content-Disposition", "attachment; filename=\"file.bin\"");
  res.set_content("the file", "application/octet-stream");
}

// Holds one entry per "download-started" signal, in the order they fire. Each download object
// carries its position here, so its later signals update its own entry. folder is where
// "decide-destination" puts the files.
struct Downloads {
  struct One {
    std::string uri;
    bool cancelled = false;
    bool finished = false;
  };
  std::vector<One> all;
  std::string folder;
};

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::local_pravel_build()) GTEST_SKIP() << "needs the test build's local Pravel";
    h.pravel().page("/", FRAMES_PAGE);
    for (auto* server : {&h.pravel(), &h.other()}) {
      server->page("/f", FRAME_PAGE);
      server->server().Get("/dl", [](const httplib::Request&, httplib::Response& res) { attachment(res); });
    }
    // The page handlers must be registered before start. The download handler is connected after
    // start so that it runs behind the shell's handler.
    ASSERT_TRUE(h.start());
    downloads.folder = folder.path().string();
    // After the shell's own guard: sees what it let through or cancelled.
    g_signal_connect(webkit_web_view_get_context(h.view()), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer p) {
                       auto* all = static_cast<Downloads*>(p);
                       // Only the URI is given, so cancelled and finished start false. The URI is
                       // the request's, so a query stays in it.
                       all->all.push_back({webkit_uri_request_get_uri(webkit_download_get_request(d))});
                       g_object_set_data(G_OBJECT(d), "index", GSIZE_TO_POINTER(all->all.size() - 1));
                       // The position is stored as pointer-sized data on the download, so each
                       // handler can find its entry without capturing anything.
                       g_signal_connect(d, "decide-destination",
                                        G_CALLBACK(+[](WebKitDownload* d, char* name, gpointer p) -> gboolean {
                                          auto* all = static_cast<Downloads*>(p);
                                          auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(d), "index"));
                                          // The name is prefixed with the position. The top
                                          // frame's navigation is the third download, index 2, so
                                          // it lands as "2-file.bin", the file the last test
                                          // reads.
                                          auto path = std::filesystem::path(all->folder) / (std::to_string(i) + "-" + name);
                                          webkit_download_set_destination(d, path.c_str());
                                          // Returning TRUE means the destination is already
                                          // chosen, and no other handler picks one.
                                          return TRUE;
                                        }),
                                        p);
                       g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* e, gpointer p) {
                                          auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(d), "index"));
                                          // Only a cancel is recorded. Any other failure leaves
                                          // both flags false, so it counts as neither cancelled
                                          // nor finished.
                                          if (g_error_matches(e, WEBKIT_DOWNLOAD_ERROR,
                                                              WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                                            static_cast<Downloads*>(p)->all[i].cancelled = true;
                                        }),
                                        p);
                       g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer p) {
                                          auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(d), "index"));
                                          static_cast<Downloads*>(p)->all[i].finished = true;
                                        }),
                                        p);
                     }),
                     &downloads);
    // The order of the messages doesn't matter, because saw only checks that each one appears
    // somewhere in the log.
    ASSERT_TRUE(h.load("https://localhost/"));
    ASSERT_TRUE(saw({"loaded:https://localhost:8443/f?n=other", "loaded:https://localhost/f?n=same",
                     "loaded:srcdoc", "loaded:data"}));
  }

  // Reads window.log as JSON text. If eval fails or the value isn't an array, the result is empty,
  // so saw keeps waiting instead of failing early.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    if (auto text = h.eval("log")) {
      if (auto value = json::parse(*text); value.ok() && value->is_array()) out = value->get<std::vector<std::string>>();
    }
    return out;
  }

  // Retries through wait_until until every expected entry is present. Extra entries and order are
  // ignored, e.g. {"a","b"} is met by a log of ["x","b","a"].
  bool saw(std::vector<std::string> expected) {
    return h.wait_until([&] {
      auto l = log();
      return std::all_of(expected.begin(), expected.end(),
                         [&](const std::string& e) { return std::find(l.begin(), l.end(), e) != l.end(); });
    });
  }

  // Matches a substring of any entry. Refused frames can be shown absent this way even though
  // their exact message is unknown.
  bool logged_with(const std::string& part) {
    auto l = log();
    return std::any_of(l.begin(), l.end(), [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }

  // Compares request paths with their query on the second server, so each frame's "n" value tells
  // which frame reached it.
  bool other_hit(const std::string& path) {
    auto hits = h.other_hits();
    return std::find(hits.begin(), hits.end(), path) != hits.end();
  }

  MainHarness h;
  test::TempDir folder;
  Downloads downloads;
};

TEST_F(Frames, FramesOfBothOriginsLoadAndNeverReachThePolicyOfMain) {
  // The frames of the page loaded (SetUp) and the top frame stayed.
  EXPECT_EQ(h.eval("location.href"), "\"https://localhost/\"");
  // Frames sent on to other pages, of either origin, load there.
  h.eval("frame('https://localhost:8443/f?n=added'); frame('https://localhost/f?n=pravel'); 1");
  // The parent can still set the location of a frame it can't read, and here it moves the
  // same-origin frame to the other origin.
  h.eval("document.getElementById('same').contentWindow.location.href = 'https://localhost:8443/f?n=moved'; 1");
  // The frame from the other origin can't be scripted directly, so the code is posted to it and
  // the frame's own message handler evals it.
  h.eval("document.getElementById('other').contentWindow.postMessage("
         "\"location.href = 'https://localhost/f?n=clicked'\", '*'); 1");
  EXPECT_TRUE(saw({"loaded:https://localhost:8443/f?n=added", "loaded:https://localhost/f?n=pravel",
                   "loaded:https://localhost:8443/f?n=moved", "loaded:https://localhost/f?n=clicked"}));
  // An empty list shows that no frame's load was handed out of the view.
  EXPECT_TRUE(h.opened().empty());
  EXPECT_EQ(h.eval("location.href"), "\"https://localhost/\"");
}

TEST_F(Frames, FramesMayNotLoadCredentialsOrOtherSchemes) {
  const std::string rows[] = {
      "https://user:pw@localhost:8443/f?n=credentials",
      "https://user@localhost:8443/f?n=user",
      "ktl-app://localhost/index.html",  // the loader, inside a frame
      "itms-apps://apps.example/app",
      "ftp://localhost/f",
  };
  for (const auto& address : rows) h.eval("frame('" + address + "'); 1");
  // A frame that may load, asked for last, arrives after the others were judged.
  h.eval("frame('https://localhost:8443/f?n=last'); 1");
  ASSERT_TRUE(saw({"loaded:https://localhost:8443/f?n=last"}));
  // After the last allowed frame has loaded, a short wait gives any late request from a refused
  // frame time to reach the server before the checks.
  h.settle(300ms);
  EXPECT_FALSE(other_hit("/f?n=credentials"));
  EXPECT_FALSE(other_hit("/f?n=user"));
  EXPECT_FALSE(logged_with("credentials"));
  EXPECT_FALSE(logged_with("loaded:loader"));
  EXPECT_TRUE(h.opened().empty());
  EXPECT_EQ(h.eval("location.href"), "\"https://localhost/\"");
}

TEST_F(Frames, DownloadsStartedInFramesAreCancelledAndTheTopFramesAreNot) {
  // Frames sent to an attachment: refused on its response, no download.
  h.eval("frame('https://localhost:8443/dl?n=frame'); frame('/dl?n=pravel-frame'); 1");
  ASSERT_TRUE(h.wait_until([&] { return other_hit("/dl?n=frame"); }));
  // A frame of another origin that saves its own file: started, then cancelled.
  h.eval("document.getElementById('other').contentWindow.postMessage("
         "\"document.getElementById('save').click()\", '*'); 1");
  // Entry 0 must be the frame's save click. The test then expects exactly one entry, showing that
  // the frame navigations to "/dl" began no download.
  ASSERT_TRUE(h.wait_until([&] { return !downloads.all.empty() && downloads.all[0].cancelled; }));
  EXPECT_EQ(downloads.all[0].uri, "https://localhost:8443/dl");
  h.settle(300ms);
  ASSERT_EQ(downloads.all.size(), 1u);
  // This passes for a download that was both cancelled and finished. It fails only for one that
  // finished without being cancelled.
  EXPECT_FALSE(downloads.all[0].finished && !downloads.all[0].cancelled);

  // The top frame's own download link and an attachment it navigates to.
  h.eval("document.getElementById('save').click(); 1");
  // Entry 1 is the top frame's own link, which must finish without a cancel.
  ASSERT_TRUE(h.wait_until([&] { return downloads.all.size() == 2 && downloads.all[1].finished; }));
  EXPECT_FALSE(downloads.all[1].cancelled);
  h.eval("location.href = '/dl?n=top'; 1");
  // Entry 2 is the top navigation, so its file is "2-file.bin" in the test's folder. The top
  // location must still be the page itself afterwards.
  ASSERT_TRUE(h.wait_until([&] { return downloads.all.size() == 3 && downloads.all[2].finished; }));
  EXPECT_FALSE(downloads.all[2].cancelled);
  EXPECT_EQ(downloads.all[2].uri, "https://localhost/dl?n=top");
  EXPECT_EQ(test::read_file(folder / "2-file.bin"), "the file");
  EXPECT_EQ(h.eval("location.href"), "\"https://localhost/\"");
}

}  // namespace
}  // namespace ktl
