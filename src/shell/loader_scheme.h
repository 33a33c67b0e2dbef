// Serves the embedded loader page on the program's local scheme
// (loader::SCHEME), with the content-security policy on its HTML answers.
#pragma once

#include <webkit2/webkit2.h>

#include "host/context.h"

namespace ktl::loader {

// Registers the local scheme on the web context, answering from the embedded
// files of `context`, which must outlive the web context. Main thread.
void register_scheme(WebKitWebContext* web_context, const context::Context& context);

}  // namespace ktl::loader
