// The scripts window "main" runs at the start of every document of its main
// frame, before the page's own scripts. Each acts only when the page's origin
// is the Pravel origin.
#pragma once

#include <string>
#include <string_view>

namespace ktl::page_scripts {

// Defines the frozen page global __KTL_DESKTOP__ {version, platform}:
// five lines, each ending in a line feed.
std::string desktop_global(std::string_view pravel_origin, std::string_view version);

// Wraps a script body so that it runs only on the Pravel origin; every line of
// the body is indented by two spaces.
std::string pravel_only(std::string_view pravel_origin, std::string_view body);

// window.open with no address, or an empty one, asks for "about:blank".
extern const std::string_view WINDOW_OPEN;

// An embedded player frame (of "https://www.youtube-nocookie.com/" or
// "https://www.youtube.com/", with a "referrerpolicy" attribute) whose "src"
// changes is moved out and back in place, so that it loads its new address.
extern const std::string_view PLAYER_FRAMES;

}  // namespace ktl::page_scripts
