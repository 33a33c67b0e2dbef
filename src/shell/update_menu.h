// The menu's side of updates: "Check for Updates…" and the information
// dialogs of the update flow.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace ktl::update {

// "Check for Updates…": a copy that cannot update itself says why in an
// information dialog; one that can hands over to the manual check. Main
// thread.
void check_from_menu(GtkApplication* app);

// The manual check of a copy that can update itself (asks to restart at once
// when an update is already pending, else starts a check). The update code
// sets it; until then the menu item only logs that checks are not built in.
using ManualCheck = std::function<void(GtkApplication*)>;
void set_manual_check(ManualCheck check);

// An information dialog with the title, the body (may be empty) and one OK
// button, belonging to no window. It does not block: it is shown and the
// call returns. Any thread (posted to the main thread).
void show_message(const std::string& title, const std::string& body);

}  // namespace ktl::update
