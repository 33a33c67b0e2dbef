#include "shell/user_scripts.h"

#include <string>

#include "host/context.h"
#include "host/page_scripts.h"

namespace ktl::page_scripts {
namespace {

void add(WebKitUserContentManager* manager, const std::string& source) {
  std::string pattern = std::string(context::pravel_origin_text()) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void install_fixes(WebKitUserContentManager* manager) {
  add(manager, pravel_only(context::pravel_origin_text(), WINDOW_OPEN));
  add(manager, pravel_only(context::pravel_origin_text(), PLAYER_FRAMES));
}

}  // namespace ktl::page_scripts
