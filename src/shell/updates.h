// The shell's side of updates: the update state registered at start, the
// update-mode log line, the launch check, the restart question, and the
// installer and menu check that the leave flow and the menu call.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "update/availability.h"

namespace ktl::shell {

// Registers the update state, logs the update mode ("version {}; updates
// are ..."), removes what an interrupted install left beside the
// application folder, fills the installer and menu-check slots and, when
// this copy can update itself and checks are automatic, starts the launch
// check on a thread of its own. Setup calls it once, after window "main"
// exists. Main thread.
void start_updates(GtkApplication* app);

// The update-mode log line for this availability and setting.
std::string update_mode_line(std::string_view version, update::Availability availability, bool automatic);

// "Check for Updates…" in a copy that can update itself: the restart
// question again at once when an update is pending (asked before or not),
// else a check from the menu. Main thread; needs start_updates first.
void check_manually(GtkApplication* app);

// "A new version of Kestrelune is ready": Restart goes through the leave
// flow with the kind restart; Later (or closing it) keeps the update pending
// until the program quits. Marks the question as asked. Main thread; returns
// at once.
void ask_to_restart(GtkApplication* app, const std::string& version);

}  // namespace ktl::shell
