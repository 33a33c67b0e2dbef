// Where window "main" may go, and what leaves for the browser.
#pragma once

#include <functional>
#include <string>
#include <webkit2/webkit2.h>

#include "host/navigation_rules.h"

namespace ktl::navigation {

// Connects the navigation policy, the frame rules, the WebKit adjustments and
// new-window handling to window "main"'s web view. Called when that view is
// made (main_view.h), before its first load. Main thread, once.
void attach_main(WebKitWebView* view);

// The web view attach_main was given, or nullptr. Main thread.
WebKitWebView* main_view();

// Hands an address to the default browser. Any thread; a failure only
// writes a line to standard error.
void open_in_browser(const std::string& url);

// Tests only: replaces what open_in_browser does (nullptr restores the
// default browser). The opener is called on the thread that opens.
using Opener = std::function<void(const std::string& url)>;
void set_opener_for_tests(Opener opener);

}  // namespace ktl::navigation
