/*
 * Holds the installed sink in an atomic pointer, so a raise on any thread forwards to the latest
 * one, and builds the dispatch script that a sink evaluates.
 */
#include "host/events.h"

#include <atomic>

namespace ktl::events {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void set_sink(Sink* sink) { g_sink.store(sink); }

void raise(std::string_view name, const json::Value& detail) {
  if (Sink* s = g_sink.load()) s->raise(std::string(name), json::compact(detail));
}

// Origin and name are JSON-quoted here, while the detail text is inserted exactly as given.
std::string page_script(std::string_view origin, std::string_view name, std::string_view detail_json) {
  std::string s = "if (window.location.origin === ";
  s += json::compact(json::Value(std::string(origin)));
  s += ") window.dispatchEvent(new CustomEvent(";
  s += json::compact(json::Value(std::string(name)));
  s += ", { detail: ";
  s += detail_json;
  s += " }));";
  return s;
}

}  // namespace ktl::events
