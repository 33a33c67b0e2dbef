// Files dragged over window "main" and dropped on it.
//
// The window reports the drag to the page as "prepare://drag" and hands the
// dropped paths to the preparation desk through the one drop handler, which
// the desk registers when it is built.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ktl::prepare::drop {

// Raises "prepare://drag" with {"state","x","y"}; x and y are written with a
// fraction part (0 as 0.0). State is "enter", "over" or "leave".
void emit_drag(std::string_view state, double x, double y);

// Registers the body that takes dropped paths (nullptr removes it). It runs on
// a thread of its own for every drop, so it may touch the file system.
using Handler = std::function<void(std::vector<std::string> paths)>;
void set_handler(Handler handler);

// Starts a detached thread that runs the handler with the paths and returns
// without waiting. With no handler registered, the paths are logged as
// ignored and dropped.
void hand_over(std::vector<std::string> paths);

// The local paths of dropped file URIs (percent escapes decoded); other
// addresses, files on other hosts among them, are left out.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace ktl::prepare::drop
