// Registers the page scripts of window "main" on its content manager: top
// frame only, at document start, allowed on "<Pravel origin>/*" only (each
// script checks the origin again). The page global __KTL_DESKTOP__ comes
// with the bridge (bridge::install), which defines it in window "main" only.
#pragma once

#include <webkit2/webkit2.h>

namespace ktl::page_scripts {

// The window-open fix, then the embedded-player fix.
void install_fixes(WebKitUserContentManager* manager);

}  // namespace ktl::page_scripts
