#include "shell/navigation.h"

namespace ktl::navigation {

void attach_main(WebKitWebView*) {}
void open_in_browser(const std::string&) {}

}  // namespace ktl::navigation
