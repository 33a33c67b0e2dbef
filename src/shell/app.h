// The program's start-up: the application context, the single-instance
// GtkApplication and its event loop.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "host/context.h"

namespace ktl {

// Runs the program: builds the context (status 101 when that fails), the
// application and its handlers, and runs the event loop; returns the loop's
// exit status. A second launch hands its arguments to the running instance
// and returns once that instance has taken them (status 0), or with status 1
// when it has not answered its registration within
// context::registration_wait() or the hand-over within
// context::hand_over_wait(). When the instance goes away before it answers,
// the launch registers again once the name has changed hands, which it
// waits for as long as for the registration's answer. A quit signal while
// it waits returns 0 at once.
int app_main(int argc, char** argv);

namespace app {

// Builds the application context on a thread of its own with an 8 MiB stack
// and keeps it for the process. False when its construction failed.
bool build_context();

// The application context; build_context must have succeeded. Any thread.
const context::Context& context();

// Makes the application (id com.kestrelune.desktop, single instance, opens
// links) with its handlers connected: on start-up the menu and then setup,
// on activation window "main" forward, on "open" the links of the program's
// scheme to the deep-link listener. Registering it (g_application_register
// or g_application_run) in the first instance runs setup.
GtkApplication* create_application();

// The application; nullptr before create_application. Main thread.
GtkApplication* application();

// The object path GApplication gives an application id, where a running
// instance answers for its application and its actions.
std::string object_path(std::string_view id);

}  // namespace app
}  // namespace ktl
