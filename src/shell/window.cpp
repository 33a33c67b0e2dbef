#include "shell/window.h"

namespace ktl::window {

void create_main(GtkApplication*) {}
GtkWindow* main_window() { return nullptr; }
WebKitWebView* main_view() { return nullptr; }
void show_main() {}

}  // namespace ktl::window
