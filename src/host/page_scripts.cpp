/*
 * Builds the JavaScript texts that window "main" injects. Fixed scripts are kept as string
 * constants. The generated ones are wrapped in a check of window.location.origin, with the origin,
 * version and platform inserted as JSON-quoted literals.
 */
#include "host/page_scripts.h"

#include "host/context.h"
#include "base/json.h"

namespace ktl::page_scripts {
namespace {

std::string quoted(std::string_view text) { return json::compact(json::Value(std::string(text))); }

}  // namespace

// Calls the saved original window.open and passes every other argument unchanged, so only the
// address is rewritten.
const std::string_view WINDOW_OPEN =
    "const open = window.open;\n"
    "window.open = function (url, ...rest) {\n"
    "  return open.call(this, url === undefined || url === \"\" ? \"about:blank\" : url, ...rest);\n"
    "};";

// Removing a frame and inserting it again before its old next sibling makes it load afresh. The
// Set moves a frame only once, even when several of its src changes arrive in one batch.
const std::string_view PLAYER_FRAMES =
    "const players = [\"https://www.youtube-nocookie.com/\", \"https://www.youtube.com/\"];\n"
    "const observer = new MutationObserver((records) => {\n"
    "  const frames = new Set();\n"
    "  for (const { target } of records) {\n"
    "    if (!(target instanceof HTMLIFrameElement) || !target.isConnected) continue;\n"
    "    if (!target.hasAttribute(\"referrerpolicy\")) continue;\n"
    "    const src = target.getAttribute(\"src\") || \"\";\n"
    "    if (players.some((prefix) => src.startsWith(prefix))) frames.add(target);\n"
    "  }\n"
    "  for (const frame of frames) {\n"
    "    const parent = frame.parentNode;\n"
    "    const next = frame.nextSibling;\n"
    "    parent.removeChild(frame);\n"
    "    parent.insertBefore(frame, next);\n"
    "  }\n"
    "});\n"
    "observer.observe(document, {\n"
    "  subtree: true, attributes: true, attributeFilter: [\"src\"],\n"
    "});";

std::string desktop_global(std::string_view pravel_origin, std::string_view version) {
  std::string s = "if (window.location.origin === " + quoted(pravel_origin) + ") {\n";
  s += "  Object.defineProperty(window, \"__KTL_DESKTOP__\", {\n";
  // Object.freeze, and a defineProperty that leaves writable and configurable at their false
  // defaults, keep the page from changing the global.
  s += "    value: Object.freeze({ version: " + quoted(version) + ", platform: " + quoted(context::PLATFORM) +
       " }),\n";
  s += "  });\n";
  s += "}\n";
  return s;
}

std::string pravel_only(std::string_view pravel_origin, std::string_view body) {
  std::string indented;
  // A line feed is followed by two spaces, which indents every later line. The first line gets its
  // two spaces from the wrapper below.
  for (char c : body) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  return "if (window.location.origin === " + quoted(pravel_origin) + ") {\n  " + indented + "\n}\n";
}

}  // namespace ktl::page_scripts
