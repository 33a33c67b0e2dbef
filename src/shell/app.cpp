#include "shell/app.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "context.h"
#include "log.h"

namespace ktl {

int app_main(int, char**) {
  auto context = context::build_context({}, {});
  if (!context) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    return 101;
  }
  log::notice("the window is not built yet; exiting");
  return 0;
}

}  // namespace ktl
