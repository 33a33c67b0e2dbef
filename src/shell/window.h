// Window "main": the one window of the program, showing the loader and then
// the Pravel.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/result.h"

namespace ktl::window {

// Builds window "main" from the context's entry "main": hidden, its web view
// on a web context of its own (persistent data under the data folder, the
// loader's local scheme) with its own content manager, developer tools off,
// the page scripts and the bridge, the navigation hooks and window events;
// restores the saved window state, fits the window onto its screen's work
// area (never enlarging it), loads the loader page, then shows and focuses
// it. Main thread, once, from setup.
Result<void> create_main(GtkApplication* app);

// Window "main" and its web view; nullptr before create_main. Main thread.
GtkWindow* main_window();
WebKitWebView* main_view();

// Brings window "main" forward (un-minimise, show, focus). Any thread; does
// nothing when there is no window "main".
void show_main();

}  // namespace ktl::window
