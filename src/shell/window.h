// Window "main": the one window of the program, showing the loader and then
// the Pravel.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ktl::window {

// Builds window "main" (hidden), its web view with its own content manager,
// the bridge and the page scripts, fits it to the screen, shows and focuses
// it. Main thread, once, from setup.
void create_main(GtkApplication* app);

// Window "main" and its web view; nullptr before create_main. Main thread.
GtkWindow* main_window();
WebKitWebView* main_view();

// Brings window "main" forward (un-hide, un-minimise, focus). Any thread.
void show_main();

}  // namespace ktl::window
