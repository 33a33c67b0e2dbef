// Window "main"'s own events in the real window: close hides it and the page
// keeps running; files dragged over it are reported to the page, and a drop
// hands their paths over. The drags are real X drags made with xdotool from
// a source window beside "main".
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui/support/drags.h"
#include "gui/support/main_harness.h"
#include "gui/support/private_display.h"
#include "prepare/files/drop.h"
#include "shell/main_thread.h"

namespace ktl {
namespace {

using namespace std::chrono_literals;
using test::MainHarness;

class WindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drags move the display's one pointer: they get a display of their own.
    if (needs_own_display()) {
      ASSERT_TRUE(display.start());
    }
    ASSERT_TRUE(h.start());
    // The page notes the time between the runs of a 10 ms timer.
    ASSERT_TRUE(h.load_html("<title>page</title><script>window.gaps = []; let last = performance.now();"
                            "setInterval(() => { const now = performance.now(); gaps.push(now - last); last = now; }, 10);"
                            "</script>"));
  }

  double number(const std::string& script) { return std::stod(h.eval(script).value_or("-1")); }
  virtual bool needs_own_display() const { return false; }

  test::PrivateDisplay display;  // outlives the window on it
  MainHarness h;
};

TEST_F(WindowEvents, CloseHidesMainThePageRunsOnAndAWorkerBringsItBack) {
  ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(h.window())));
  gtk_window_close(h.window());
  ASSERT_TRUE(h.wait_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(h.window())); }));
  EXPECT_TRUE(h.wait_until([&] { return h.eval("document.visibilityState") == "\"hidden\""; }));

  // Hidden, the page's timers still run at their pace: throttled, they
  // would run once a second at most. (The gaps are the page's own clock: a
  // busy machine stretches a few of them, not most.)
  const double before = number("gaps.length");
  ASSERT_TRUE(h.wait_until([&] { return number("gaps.length") >= before + 40; }));
  EXPECT_LT(number("(() => { const g = gaps.slice(" + std::to_string(static_cast<int>(before)) +
                   ").sort((a, b) => a - b); return g[g.length >> 1]; })()"),
            500);
  EXPECT_EQ(h.eval("document.title"), "\"page\"");

  // Brought back from another thread through the main loop.
  GtkWindow* window = h.window();
  std::thread([window] { shell::on_main([window] { gtk_window_present(window); }); }).join();
  EXPECT_TRUE(h.wait_until([&] { return gtk_widget_get_visible(GTK_WIDGET(h.window())); }));
  EXPECT_TRUE(h.wait_until([&] { return h.eval("document.visibilityState") == "\"visible\""; }));
}

struct Dropped {
  std::mutex lock;
  std::vector<std::vector<std::string>> drops;
  std::thread::id thread;
};

class Drags : public WindowEvents {
 protected:
  void SetUp() override {
    WindowEvents::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Two files (one with a space in its name) and one web address.
    source = std::make_unique<test::DragSource>(std::vector<std::string>{
        "file:///media/clips/one.mp4", "file:///media/clips/two%20takes.mov", "https://localhost/not-a-file"});
    // "main" at x 400 and the source at x 0, both at the top of the screen.
    ASSERT_TRUE(h.wait_until([&] {
      int x = -1, y = -1;
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(h.view()));
      if (w) gdk_window_get_origin(w, &x, &y);
      return x == 400 && y == 0 && source->mapped();
    }));
    prepare::drop::set_handler([this](std::vector<std::string> paths) {
      std::lock_guard lock(dropped.lock);
      dropped.drops.push_back(std::move(paths));
      dropped.thread = std::this_thread::get_id();
    });
  }

  void TearDown() override {
    prepare::drop::set_handler(nullptr);
    source.reset();
  }

  void xdotool(std::vector<std::string> args) { ASSERT_TRUE(test::xdotool(std::move(args))); }

  // Drags from the source into "main" one step at a time: each move waits
  // until the program saw it (moves made faster than the program follows
  // would reach it as one).
  void drag_in() {
    ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "130", "130"}));
    ASSERT_TRUE(h.wait_until([&] { return source->began(); })) << "the drag began";
    for (auto [x, y] : {std::pair{"500", "100"}, std::pair{"520", "130"}, std::pair{"540", "160"}}) {
      ASSERT_NO_FATAL_FAILURE(move_over(x, y));
    }
  }

  // Moves the pointer and waits for the drag report of the move.
  void move_over(const char* x, const char* y) {
    const size_t before = drag_reports().size();
    ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", x, y}));
    ASSERT_TRUE(h.wait_until([&] { return drag_reports().size() > before; })) << "a report for " << x << "," << y;
  }

  // The drag reports raised so far: state, x, y as written.
  std::vector<std::string> drag_reports() {
    std::vector<std::string> out;
    for (const auto& [name, detail] : h.page_events()) {
      EXPECT_EQ(name, "prepare://drag");
      out.push_back(detail);
    }
    return out;
  }

  bool needs_own_display() const override { return true; }

  std::unique_ptr<test::DragSource> source;
  Dropped dropped;
};

// Every report is "enter", then "over"s, then one "leave", with coordinates
// in the view written with a fraction part.
void expect_one_drag(const std::vector<std::string>& reports) {
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), R"({"state":"enter","x":100.0,"y":100.0})");
  for (size_t i = 1; i + 1 < reports.size(); ++i) {
    auto detail = json::parse(reports[i]);
    ASSERT_TRUE(detail.ok()) << reports[i];
    EXPECT_EQ((*detail)["state"], "over");
    EXPECT_TRUE((*detail)["x"].is_number_float());
    EXPECT_NE(reports[i].find(".0,\"y\":"), std::string::npos) << reports[i];
  }
  EXPECT_EQ(reports.back(), R"({"state":"leave","x":0.0,"y":0.0})");
}

TEST_F(Drags, ADropGivesEnterOversOneLeaveAndTheFilePaths) {
  ASSERT_NO_FATAL_FAILURE(drag_in());
  ASSERT_NO_FATAL_FAILURE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(h.wait_until([&] {
    std::lock_guard lock(dropped.lock);
    return !dropped.drops.empty();
  }));
  std::unique_lock lock(dropped.lock);
  EXPECT_EQ(dropped.drops[0], (std::vector<std::string>{"/media/clips/one.mp4", "/media/clips/two takes.mov"}));
  EXPECT_NE(dropped.thread, std::this_thread::get_id());  // the paths are taken off the main thread
  lock.unlock();
  // The drop reported its leave before it handed the paths over; no second
  // one follows.
  ASSERT_TRUE(h.wait_until([&] { return source->ended(); })) << "the drag ended";
  h.settle(200ms);
  auto reports = drag_reports();
  expect_one_drag(reports);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), R"({"state":"leave","x":0.0,"y":0.0})"), 1);
}

TEST_F(Drags, ADragThatPassesOverWithoutDroppingGivesOneLeaveAndNoDrop) {
  ASSERT_NO_FATAL_FAILURE(drag_in());
  ASSERT_NO_FATAL_FAILURE(move_over("560", "190"));
  // Back over the source: "main" reports the leave.
  ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "150", "150"}));
  ASSERT_TRUE(h.wait_until([&] {
    auto reports = drag_reports();
    return !reports.empty() && reports.back() == R"({"state":"leave","x":0.0,"y":0.0})";
  }));
  ASSERT_NO_FATAL_FAILURE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(h.wait_until([&] { return source->ended(); })) << "the drag ended";
  h.settle(300ms);
  expect_one_drag(drag_reports());
  std::lock_guard lock(dropped.lock);
  EXPECT_TRUE(dropped.drops.empty());
}

}  // namespace
}  // namespace ktl
