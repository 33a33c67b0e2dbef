// The application menu and its actions.
#pragma once

#include <gtk/gtk.h>

namespace ktl::menu {

// Builds the menu bar and registers its actions on the application. Called
// once at start-up, before window "main" exists.
void build_menu(GtkApplication* app);

}  // namespace ktl::menu
