// System notifications through GNotification: the presenter of
// notices::system. A notification's default action ("app.notification-
// clicked") runs the click slot, which setup fills with window::show_main.
#pragma once

#include <gtk/gtk.h>

#include "notices/system.h"

namespace ktl::shell {

// Adds the default action to the application and installs the presenter.
// Main thread, once, from setup.
void install_notifications(GtkApplication* app);

// Window "main" as the presenter reads it. Main thread.
//  - hidden (or withdrawn): not visible;
//  - on X11: minimised when the window manager iconified it;
//  - on Wayland, which never tells a client that it was minimised: minimised
//    also while the window does not have the keyboard focus (a minimised
//    window always loses it).
notices::system::MainWindowView read_main_window();

}  // namespace ktl::shell
