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
// (the stores assume one writer). The claim is a lock in the folder that the
// process holds until it ends or execs, with a mark of the session bus it is
// on (`bus`; nullptr: none, for the reason given).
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
// A folder whose lock cannot be tried at all (the system refuses it) is
// logged and counted as claimed. Main thread.
Claim claim_data_folder(GDBusConnection* bus, const std::string& no_bus_reason, std::string* problem);

// The mark the holder of the data folder leaves in its lock: the session bus
// it is on, by the bus's own id (the same for every connection to one bus),
// or none (nullptr).
std::string data_folder_mark(GDBusConnection* bus);

// Fails when the home folder or the application data folder cannot be
// resolved, or when window "main" cannot be built; the caller stops the
// program with "Failed to setup app: " and the error.
Result<void> setup(GtkApplication* app);

}  // namespace ktl::app
