// Where window "main" may go, and what leaves for the browser.
#pragma once

#include <string>
#include <webkit2/webkit2.h>

namespace ktl::navigation {

// Connects the navigation policy and new-window handling to window "main"'s
// web view. Called by window::create_main before the first load.
void attach_main(WebKitWebView* view);

// Hands an address to the default browser. Any thread; a failure only
// writes a line to standard error.
void open_in_browser(const std::string& url);

}  // namespace ktl::navigation
