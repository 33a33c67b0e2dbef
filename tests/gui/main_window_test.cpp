// Window "main" is fitted onto its screen's work area and remembers its size
// and place in ".window-state.json".
#include <gtest/gtest.h>

#include <thread>

#include "gui/support/app_harness.h"
#include "shell/window.h"
#include "host/window_state.h"

namespace ktl::test {
namespace {

// Place and size held together so that a wait can compare all four numbers at once; the defaulted
// operator== compares every field, so a window at the right size but the wrong place still counts
// as not shown.
struct Shown {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Shown&) const = default;
};

// Lets gtest print a Shown in failure messages, for example "1100x750 at 20,30".
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << s.width << "x" << s.height << " at " << s.x << "," << s.y;
}

// The work area of the primary monitor, or of monitor 0 when the display names no primary one, so
// the tests still get a rectangle on setups without a primary monitor.
GdkRectangle work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                    : gdk_display_get_monitor(display, 0),
                           &area);
  return area;
}

// The window's place and size as the display has them.
Shown now(GtkWindow* window) {
  Shown s;
  gtk_window_get_position(window, &s.x, &s.y);
  gtk_window_get_size(window, &s.width, &s.height);
  return s;
}

// Waits until the window is on screen at the expected place and size (the
// display's answer comes some time after the window is mapped); answers
// where it is.
Shown shown(GtkWindow* window, const Shown& expected) {
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && now(window) == expected; }))
      << "expected " << expected << ", shown " << now(window);
  return now(window);
}

// Writes the state file into the data root before the window is made, because App runs this
// callback with the root before starting.
void place_state(const std::filesystem::path& root, const std::string& json) {
  write_file(root / ".window-state.json", json);
}

// A saved 5000x4000 never fits, so the expected result is the work area itself; with equal sizes
// the centring offsets (area.width - s.width) / 2 and (area.height - s.height) / 2 are 0, and the
// saved 7,9 is dropped.
TEST(MainWindow, ASizeLargerThanTheWorkAreaIsShrunkAndCentred) {
  App app([](const std::filesystem::path& root) {
    place_state(root, R"({"main":{"width":5000,"height":4000,"x":7,"y":9,"maximized":false}})");
  });
  GdkRectangle area = work_area();
  Shown s = shown(app.window(), {area.x, area.y, area.width, area.height});
  EXPECT_EQ(s.width, area.width);
  EXPECT_EQ(s.height, area.height);
  EXPECT_EQ(s.x, area.x + (area.width - s.width) / 2);
  EXPECT_EQ(s.y, area.y + (area.height - s.height) / 2);
}

TEST(MainWindow, ASavedPlaceThatFitsIsKept) {
  App app([](const std::filesystem::path& root) {
    place_state(root, R"({"main":{"width":1100,"height":750,"x":20,"y":30,"maximized":false}})");
  });
  GdkRectangle area = work_area();
  // The saved place must fit inside the work area: 20 + 1100 = 1120 wide and 30 + 750 = 780 high.
  if (area.width < 1120 || area.height < 780) GTEST_SKIP() << "the screen is too small";
  Shown s = shown(app.window(), {20, 30, 1100, 750});
  EXPECT_EQ(s.width, 1100);
  EXPECT_EQ(s.height, 750);
  EXPECT_EQ(s.x, 20);
  EXPECT_EQ(s.y, 30);
}

TEST(MainWindow, WithoutStateTheConfiguredSizeIsCentredAndTheStateIsSavedOnHide) {
  App app;
  GdkRectangle area = work_area();
  if (area.width < 1440 || area.height < 960) GTEST_SKIP() << "the screen is too small";
  // With no state the window takes 1440x960, centred; on a 1920x1080 work area at 0,0 that puts it
  // at 240,60.
  Shown s = shown(app.window(), {area.x + (area.width - 1440) / 2, area.y + (area.height - 960) / 2, 1440, 960});
  EXPECT_EQ(s.width, 1440);
  EXPECT_EQ(s.height, 960);
  EXPECT_EQ(s.x, area.x + (area.width - 1440) / 2);
  EXPECT_EQ(s.y, area.y + (area.height - 960) / 2);
  // Never below the minimum size.
  gtk_window_resize(app.window(), 500, 400);
  gtk_window_move(app.window(), 40, 50);
  s = shown(app.window(), {40, 50, 1024, 700});
  EXPECT_EQ(s.width, 1024);
  EXPECT_EQ(s.height, 700);
  // Hiding the window is what writes the state, so the file read back must hold the last size and
  // place that were shown.
  gtk_widget_hide(GTK_WIDGET(app.window()));
  auto saved = window_state::load(app.data_root());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->width, 1024);
  EXPECT_EQ(saved->height, 700);
  ASSERT_TRUE(saved->position.has_value());
  EXPECT_EQ(saved->position->x, 40);
  EXPECT_EQ(saved->position->y, 50);
  EXPECT_FALSE(saved->maximized);
}

// The window is both hidden and iconified, then show_main is called from a thread other than the
// GTK one; the thread is joined before pumping, so the window can only reappear once the main loop
// runs.
TEST(MainWindow, ShowMainFromAnotherThreadBringsTheHiddenWindowBack) {
  App app;
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(app.window())); }));
  gtk_widget_hide(GTK_WIDGET(app.window()));
  gtk_window_iconify(app.window());
  std::thread([] { window::show_main(); }).join();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(app.window())); }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app.window())));
  // The web view kept its page.
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(app.view())).starts_with("ktl-app://localhost/"));
}

}  // namespace
}  // namespace ktl::test
