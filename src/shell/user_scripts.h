// Registers the page scripts of window "main" on its content manager: top
// frame only, at document start, allowed on "<Pravel origin>/*" only (each
// script checks the origin again).
#pragma once

#include <webkit2/webkit2.h>

namespace ktl::page_scripts {

// The page global __KTL_DESKTOP__ {version, platform "linux"}.
void install_desktop_global(WebKitUserContentManager* manager);

// The window-open fix, then the embedded-player fix.
void install_fixes(WebKitUserContentManager* manager);

}  // namespace ktl::page_scripts
