// WebKit adjustments of window "main" and the rules for frames inside its page.
#pragma once

#include <webkit2/webkit2.h>

namespace ktl::webkit {

// Scripts may not open windows on their own, developer tools are off, the
// page keeps running while the window is hidden, covered or minimised or the
// screen is locked (WebKit's hidden-page throttling and suspension off), and
// on a machine without a GPU the page is drawn without compositing
// (render_mode.h). Main thread.
void tune_webview(WebKitWebView* view);

// Judges every navigation of "main"'s page: the top frame by the navigation
// policy, frames inside the page by their own rules, and cancels downloads
// that frames start. Main thread, once.
void attach_frame_rules(WebKitWebView* view);

}  // namespace ktl::webkit
