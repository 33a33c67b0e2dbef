// New windows that the page in "main" asks for, and the hidden pop-up windows
// that answer a request for an empty one.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <vector>

namespace ktl::window {

// WebKit's "create" of "main"'s web view: an empty window becomes a hidden
// pop-up window "stand-in-<n>" (the one before it is destroyed), a Pravel
// address loads in "main", an outside address goes to the default browser.
// Returns the pop-up's web view, or nullptr to refuse. Main thread.
GtkWidget* on_new_window(WebKitWebView* opener, WebKitNavigationAction* action, gpointer);

// Destroys the pop-up window with the label, when it still exists (no close
// request is raised). Any thread: the work is posted to the main thread.
void close_window(const std::string& label);

// Loads the address in "main"'s web view; the navigation policy judges it
// like any other. Any thread: the work is posted to the main thread.
void navigate_main(const std::string& url);

// The pop-up windows alive now, and one of them by label (nullptr when it is
// gone). Main thread.
std::vector<std::string> popup_labels();
GtkWindow* find_popup(const std::string& label);

// Tests only: how long a pop-up window lives (600 s unless changed).
void set_popup_lifetime_for_tests(std::chrono::milliseconds lifetime);

}  // namespace ktl::window
