#include "shell/menu.h"

namespace ktl::menu {

void build_menu(GtkApplication*) {}

}  // namespace ktl::menu
