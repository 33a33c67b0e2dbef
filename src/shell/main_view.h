// The web view of window "main", made and set loading the loader page as soon
// as the application starts, before setup builds its stores: WebKit's web
// and network processes start, and the loader's files load, while setup runs
// and builds the window around the view.
//
// Nothing of the page reaches the program earlier than before: its messages,
// its scheme requests, its navigation decisions and its load events are all
// handled on the main loop, which first turns after setup has returned, and
// the view is on no screen until setup shows window "main".
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>

#include "base/result.h"

namespace ktl::main_view {

// Makes the view (a web context of its own with persistent data under the
// data folder and the loader's local scheme, its own content manager,
// developer tools off, the bridge and page scripts, the navigation hooks and
// the WebKit tuning) and starts loading the loader page. Does nothing when
// the data folder cannot be resolved: setup then fails on it. Main thread,
// once, when the application starts.
void start();

// The view made by start(), or made and set loading now when start() was not
// called; the caller holds a reference to it. Fails when the data folder
// cannot be resolved. Main thread, once, from window::create_main.
Result<WebKitWebView*> take();

// Waits until the view's first load (the loader page) has ended, when its
// first picture follows, or until `limit` has passed: work that the first
// picture does not need waits for it. Any thread but the main thread.
void wait_for_first_picture(std::chrono::milliseconds limit);

}  // namespace ktl::main_view
