// Keep-awake on this desktop: the application's inhibit of idle and suspend.
#pragma once

#include <gtk/gtk.h>

namespace ktl::shell {

// Installs gtk_application_inhibit (idle and suspend) as the system activity
// of keep-awake: the inhibit is taken when an activity begins and released
// when it ends, both on the main thread. Called once at start-up.
void install_keep_awake(GtkApplication* app);

}  // namespace ktl::shell
