#include "shell/bridge.h"

namespace ktl::bridge {

void install(WebKitUserContentManager*, WebKitWebView*) {}

}  // namespace ktl::bridge
