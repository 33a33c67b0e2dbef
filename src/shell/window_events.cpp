#include "shell/window_events.h"

namespace ktl::window {

void attach_events(GtkWindow*, WebKitWebView*) {}

}  // namespace ktl::window
