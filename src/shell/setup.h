// Setup: run once when the application starts (its "startup"), on the main
// thread. Builds and registers the shared state (shared_state.h), opens
// window "main" and installs the page-event sink.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace ktl::app {

// How the one instance's claim on the application data folder ended.
enum class Claim : std::uint8_t {
  claimed,  // this process holds the folder until it ends (or execs)
  taken,    // another instance runs on it that this launch cannot hand over to
  quit,     // a quit signal came while it waited for the folder
};

// Claims the application data folder for this process before anything
// touches a store there, so that two processes never run on one data folder
// (the stores assume one writer). The claim is a lock on the folder that the
// process holds until it ends or execs, whatever lies at the name of its
// lock's file, with a mark of the session bus it is on (`bus`; nullptr:
// none, for the reason given) in that file where it can be written.
//
// Where another process holds it:
// - it is on this same session bus: it can only be an instance on its way
//   out, since this launch owns the application's name there now. The claim
//   waits for it to end, up to context::registration_wait(), looking for a
//   quit signal every tenth of a second (Claim::quit);
// - otherwise it is an instance this launch cannot reach (it runs without a
//   bus, or on another one; or this launch has none): Claim::taken at once,
//   with `problem` saying so (and naming the folder). So is an instance
//   on its way out that is still there at the bound.
// Which bus the holder is on is read from its mark; without one (it could
// not write it, or has not yet), from the holding process, where the system
// names it: whether it has a connection to this bus. A holder that cannot be
// placed either way is waited for up to the bound, as one on this bus.
// A folder that cannot be reached (it cannot be made or opened: a link to
// where nothing is, as to a folder on a disk that is not attached) is
// Claim::taken too, with `problem` saying so and nothing made where the
// link points; and so is one whose file system refuses locks, since nothing
// would keep a second instance off it. Main thread.
Claim claim_data_folder(GDBusConnection* bus, const std::string& no_bus_reason, std::string* problem);

// The mark the holder of the data folder leaves in its lock: the session bus
// it is on, by the bus's own id (org.freedesktop.DBus.GetId: the same for
// every connection to one bus, whichever address it came by), or none
// (nullptr). The builds before this one marked it with the GUID of the
// address they came by ("session bus <guid>"); such a mark still reads as
// this bus when it is this launch's own address's.
std::string data_folder_mark(GDBusConnection* bus);

// Fails when the home folder or the application data folder cannot be
// resolved, or when window "main" cannot be built; the caller stops the
// program with "Failed to setup app: " and the error.
Result<void> setup(GtkApplication* app);

}  // namespace ktl::app
