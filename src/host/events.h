// Page events: DOM custom events raised in window "main".
//
// The core raises an event by name with its detail as compact JSON; the shell
// installs the sink that evaluates the page event script in window "main" on
// the main thread, in the order the events were raised. Without a sink (no
// window "main" yet, or in tests that do not install one) nothing is raised.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace ktl::events {

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on any thread. Must not block on the main loop.
  virtual void raise(std::string name, std::string detail_json) = 0;
};

// Installs the sink (nullptr removes it). The sink must outlive every raise.
void set_sink(Sink* sink);

void raise(std::string_view name, const json::Value& detail);

// The script that dispatches the event in a page of the given origin:
// if (window.location.origin === "<origin>") window.dispatchEvent(new
// CustomEvent("<name>", { detail: <detail> }));
std::string page_script(std::string_view origin, std::string_view name, std::string_view detail_json);

}  // namespace ktl::events
