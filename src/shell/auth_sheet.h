// The sheet of the account sheets (sign-in, YouTube connection): a modal
// window over window "main" with a web view of its own (its own persistent
// website data under the data folder, no bridge, no page scripts), a header
// line with the host of the page it shows, and Cancel. It ends when a page,
// a redirect or a new window goes to a "kestrelune:" address (returned), or
// when the user cancels or closes it (cancelled).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace ktl::auth_sheet {

// Makes this the platform of web_auth::run_session. Once, from setup.
void install();

// Tests only (main thread): the sheet on screen and its parts, or nullptr /
// "" when none is showing.
GtkWindow* window();
WebKitWebView* view();
GtkButton* cancel_button();
std::string host_line();

}  // namespace ktl::auth_sheet
