// The page bridge: window.__KTL_IPC__.invoke(command, args) in the top frame
// of window "main" while it shows the Pravel.
//
// The page objects (__KTL_IPC__ and __KTL_DESKTOP__) exist only in window
// "main"'s top frame, never in a pop-up, whatever document it comes to show.
//
// Every call is checked natively before the command table sees it: it must
// carry the key handed to window "main"'s current document (which proves the
// view and the document), and the address recorded when that document was
// committed must be on the Pravel origin; the command must be granted.
// Otherwise it is refused with "Command <name> not allowed by ACL" and
// nothing runs. Every string of a message must cross exactly: a command name
// that is not well-formed text is refused, naming it as the page wrote it.
// Replies are sent on the main thread; those of a document that went are
// answered with a short failure when it goes.
#pragma once

#include <webkit2/webkit2.h>

namespace ktl::bridge {

// Registers the bridge on window "main"'s own content manager: the message
// handler in the program's script world and the two top-frame scripts, and
// follows the view's commits. Called once when window "main"'s view is made
// (main_view.h), before its first load, on the main thread. Calling it again
// moves the bridge to the new view (tests).
void install(WebKitUserContentManager* manager, WebKitWebView* main_view);

// The settings of a pop-up of window "main": the opener's, with a user agent
// that tells the bridge's scripts they are not in window "main" (pop-ups run
// main's scripts). The caller owns the result. Main thread.
WebKitSettings* popup_settings(WebKitWebView* opener);

}  // namespace ktl::bridge
