// Window "main": the one window of the program, showing the loader and then
// the Pravel.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/result.h"

namespace ktl::window {

// Builds window "main" from the context's entry "main": hidden, around the
// web view made by main_view (already loading the loader page), with the
// window events; restores the saved window state, fits the window onto its
// screen's work area (never enlarging it), then shows and focuses it. Main
// thread, once, from setup.
Result<void> create_main(GtkApplication* app);

// Window "main" and its web view; nullptr before create_main. Main thread.
GtkWindow* main_window();
WebKitWebView* main_view();

// Brings window "main" forward (un-minimise, show, focus). Any thread; does
// nothing when there is no window "main".
void show_main();

}  // namespace ktl::window
