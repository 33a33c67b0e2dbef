// Window "main"'s own events: close hides it; drags and drops of files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ktl::window {

// Connects close and drag-and-drop handling. Called by create_main.
void attach_events(GtkWindow* window, WebKitWebView* view);

}  // namespace ktl::window
