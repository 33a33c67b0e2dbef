// The page bridge: window.__KTL_IPC__.invoke(command, args) in the top frame
// of window "main" while it shows the Pravel.
#pragma once

#include <webkit2/webkit2.h>

namespace ktl::bridge {

// Registers the bridge on window "main"'s own content manager: the message
// handler in the program's script world and the two top-frame scripts.
// Called once by window::create_main before the first load.
void install(WebKitUserContentManager* manager, WebKitWebView* main_view);

}  // namespace ktl::bridge
