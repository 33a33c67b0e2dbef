// Real X drags for GUI tests: a window at the top left of the screen that
// drags a URI list, and xdotool driving the display's pointer. Tests that
// drag run on a display of their own (PrivateDisplay).
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace ktl::test {

// A 200 x 200 window at (0, 0) whose whole area drags `uris` as
// "text/uri-list" with button 1 (press at 100, 100 and move to start).
class DragSource {
 public:
  explicit DragSource(std::vector<std::string> uris);
  ~DragSource();
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  GtkWidget* window() const { return window_; }
  bool mapped() const { return gtk_widget_get_mapped(window_); }
  bool began() const { return began_; }  // a drag from it began
  bool ended() const { return ended_; }  // and ended

 private:
  std::vector<std::string> uris_;
  GtkWidget* window_ = nullptr;
  bool began_ = false;
  bool ended_ = false;
};

// Runs xdotool with the arguments while the main loop turns; true when it
// ran and exited with 0.
bool xdotool(std::vector<std::string> args);

}  // namespace ktl::test
