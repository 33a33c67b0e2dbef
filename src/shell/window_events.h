// Window "main"'s own events: close hides it; drags and drops of files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ktl::window {

// Connects close and drag-and-drop handling. Called by create_main.
//
// Closing the window hides it; the program goes on. Files dragged over the
// web view are reported to the page as "prepare://drag" ("enter", "over"...,
// then exactly one "leave", in the view's own coordinates), and the paths of
// a drop are handed to the preparation desk (prepare::drop::hand_over).
// Drags that start inside the page itself, and drags without files, are left
// to the page. Main thread.
void attach_events(GtkWindow* window, WebKitWebView* view);

}  // namespace ktl::window
