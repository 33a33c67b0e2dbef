// The page bridge: window.__KTL_IPC__.invoke(command, args) in the top frame
// of window "main" while it shows the Pravel.
//
// Every call is checked natively before the command table sees it: it must
// carry the key handed to window "main"'s current document (which proves the
// view and the document), and the address recorded when that document was
// committed must be on the Pravel origin; the command must be granted.
// Otherwise it is refused with "Command <name> not allowed by ACL" and
// nothing runs. Replies are sent on the main thread.
#pragma once

#include <webkit2/webkit2.h>

namespace ktl::bridge {

// Registers the bridge on window "main"'s own content manager: the message
// handler in the program's script world and the two top-frame scripts, and
// follows the view's commits. Called once by window::create_main before the
// first load, on the main thread. Calling it again moves the bridge to the
// new view (tests).
void install(WebKitUserContentManager* manager, WebKitWebView* main_view);

}  // namespace ktl::bridge
