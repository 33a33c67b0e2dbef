// Setup: run once when the application starts (its "startup"), on the main
// thread. Builds and registers the shared state (shared_state.h), opens
// window "main" and installs the page-event sink.
#pragma once

#include <gtk/gtk.h>

#include "base/result.h"

namespace ktl::app {

// Fails when the home folder or the application data folder cannot be
// resolved, or when window "main" cannot be built; the caller stops the
// program with "Failed to setup app: " and the error.
Result<void> setup(GtkApplication* app);

}  // namespace ktl::app
