// What the Pravel needs of WebKit's drawing, with the rendering settings the
// program chooses for this machine: an HTML video plays, a CSS transition
// runs to its end, and WebGL, where the machine has it, draws on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "host/render_mode.h"
#include "prepare/media/tool_run.h"

namespace ktl::test {
namespace {

namespace fs = std::filesystem;

const char* kPage = R"(<!doctype html><title>Pravel</title>
<body style="margin:0">
<canvas id="gl" width="64" height="64" style="position:absolute;left:0;top:0"></canvas>
<video id="clip" src="/clip.webm" muted playsinline style="position:absolute;left:100px;top:0;width:160px"></video>
<div id="box" style="position:absolute;left:0;top:200px;width:10px;height:10px;background:red;
                     transition:width 300ms linear"></div>
</body>)";

// A two-second VP8 clip in WebM, which WebKit's GStreamer plays with the
// base and good plugin sets.
std::string make_clip(const TempDir& dir) {
  const fs::path out = dir / "clip.webm";
  auto made = prepare::facts::run_program(
      (binary_dir() / "ffmpeg").string(),
      {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2", "-c:v", "libvpx",
       "-b:v", "400k", "-pix_fmt", "yuv420p", out.string()},
      kHangLimit);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Serves the stand-in with the clip and opens window "main" on it.
struct MediaPravel {
  explicit MediaPravel(const TempDir& dir) : clip(make_clip(dir)) {
    set_default_route(true);
    pravel.page("/", kPage);
    // Ranges are answered by the server for content it holds.
    pravel.server().Get("/clip.webm", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(clip, "video/webm");
    });
    if (!pravel.start()) throw std::runtime_error("port 443 is taken");
    app.emplace();
    loaded = app->wait_for_page(pravel.origin() + "/");
  }
  WebKitWebView* view() { return app->view(); }

  std::string clip;
  HttpsServer pravel;
  std::optional<App> app;
  bool loaded = false;
};

// The drawing the program chose for this machine is the one window "main"
// has.
void expect_chosen_drawing(WebKitWebView* view) {
  const auto choice = render_mode::choose();
  const auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
  if (choice.drawing == render_mode::Drawing::software_only) {
    EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << choice.reason;
  } else {
    EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) << choice.reason;
  }
}

// The colours of a square of window "main" as the display shows it, row by
// row.
std::vector<std::array<int, 3>> on_screen(WebKitWebView* view, int x, int y, int side) {
  std::vector<std::array<int, 3>> out;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (!gtk_widget_get_has_window(GTK_WIDGET(view))) {
    // The view draws into its parent's window: its place there.
    GtkAllocation place;
    gtk_widget_get_allocation(GTK_WIDGET(view), &place);
    x += place.x;
    y += place.y;
  }
  GdkPixbuf* shot = window ? gdk_pixbuf_get_from_window(window, x, y, side, side) : nullptr;
  if (!shot) return out;
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      out.push_back({p[0], p[1], p[2]});
    }
  }
  g_object_unref(shot);
  return out;
}

TEST(PageMedia, AVideoPlaysAndItsTimeAdvances) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  TempDir dir;
  MediaPravel p(dir);
  ASSERT_TRUE(p.loaded);
  expect_chosen_drawing(p.view());
  // The page's own media events: it plays, and its time passes half a second
  // of the clip. A decoding failure ends the wait at once with its code.
  auto v = eval(p.view(), R"(
    const clip = document.getElementById("clip");
    const failed = new Promise((_, reject) => clip.addEventListener("error",
        () => reject("media error " + (clip.error ? clip.error.code + " " + clip.error.message : "?"))));
    await Promise.race([clip.play(), failed]);
    const start = clip.currentTime;
    await Promise.race([failed, new Promise((resolve) => {
      const seen = () => { if (clip.currentTime >= start + 0.5) resolve(); };
      clip.addEventListener("timeupdate", seen);
      seen();
    })]);
    return { start, now: clip.currentTime, paused: clip.paused, width: clip.videoWidth, height: clip.videoHeight };)");
  ASSERT_FALSE(v.contains("error")) << v;
  EXPECT_GE(v["now"].get<double>(), v["start"].get<double>() + 0.5) << v;
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["height"], 240);
  // And its picture is on the display: the test pattern's colours, where the
  // page's own background is white.
  EXPECT_TRUE(pump_until([&] {
    for (const auto& [r, g, b] : on_screen(p.view(), 120, 20, 40)) {
      if (std::max({r, g, b}) - std::min({r, g, b}) > 80) return true;
    }
    return false;
  })) << "the video's picture never showed on the display";
}

TEST(PageMedia, ACssTransitionRunsToItsEndAndWebGlDrawsWhereTheMachineHasIt) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  TempDir dir;
  MediaPravel p(dir);
  ASSERT_TRUE(p.loaded);
  expect_chosen_drawing(p.view());
  // The transition starts after a frame with the first width has been
  // drawn, and ends with the page's transitionend event.
  auto t = eval(p.view(), R"(
    const box = document.getElementById("box");
    const ended = new Promise((resolve) => box.addEventListener("transitionend", (e) => resolve(e), { once: true }));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const before = performance.now();
    box.style.width = "100px";
    const e = await ended;
    return { property: e.propertyName, elapsed: e.elapsedTime, took: performance.now() - before,
             width: getComputedStyle(box).width };)");
  ASSERT_FALSE(t.contains("error")) << t;
  EXPECT_EQ(t["property"], "width");
  EXPECT_NEAR(t["elapsed"].get<double>(), 0.3, 0.001);
  EXPECT_GE(t["took"].get<double>(), 250.0) << "the transition ran over time, not at once";
  EXPECT_EQ(t["width"], "100px");

  // WebGL: a green clear, read back by the page and seen on the display.
  auto gl = eval(p.view(), R"(
    const gl = document.getElementById("gl").getContext("webgl");
    if (!gl) return { webgl: false };
    gl.clearColor(0, 1, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const px = new Uint8Array(4);
    gl.readPixels(32, 32, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    return { webgl: true, read: Array.from(px) };)");
  ASSERT_FALSE(gl.contains("error")) << gl;
  if (gl["webgl"] != true) GTEST_SKIP() << "this machine has no WebGL";
  EXPECT_EQ(gl["read"], json::parse("[0,255,0,255]").value());
  std::vector<std::array<int, 3>> seen;
  EXPECT_TRUE(pump_until([&] {
    seen = on_screen(p.view(), 32, 32, 1);
    return !seen.empty() && seen[0][0] < 30 && seen[0][1] > 220 && seen[0][2] < 30;
  })) << "the WebGL canvas never showed green on the display"
      << (seen.empty() ? "" : " (last: " + std::to_string(seen[0][0]) + "," + std::to_string(seen[0][1]) + "," +
                                  std::to_string(seen[0][2]) + ")");
}

}  // namespace
}  // namespace ktl::test
