// Links of the program's scheme ("kestrelune:"). The desktop file registers
// the program as the scheme's handler; a link opened while the program runs
// reaches the running instance over D-Bus (GApplication "open"), a link that
// starts the program reaches it the same way.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace ktl::deep_links {

// Receives the links of one "open", in order. Main thread.
using Listener = std::function<void(const std::vector<std::string>& urls)>;

// Attaches the listener of opened links (setup does this once). Until one is
// attached, opened links are dropped. Main thread.
void set_listener(Listener listener);

// Connects the application's "open" signal: the opened addresses whose scheme
// is "kestrelune" go to the listener; anything else is ignored.
void attach(GtkApplication* app);

}  // namespace ktl::deep_links
