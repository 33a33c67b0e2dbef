// The two halves of the page bridge, injected at the start of every top-frame
// document of window "main" on the Pravel origin.
#pragma once

#include <string>
#include <string_view>

namespace ktl::bridge {

// The message handler's name and the script world of the relay.
inline constexpr const char* kHandlerName = "ktl";
inline constexpr const char* kWorldName = "kestrelune-bridge";

// Replies above this size are fetched by the relay in slices of this size.
inline constexpr std::size_t kSliceBytes = 1 << 20;

// The relay, run in the program's own script world: the only side that can
// post to the message handler. It adds the document's key (handed to this
// world natively at each commit) to every message, and turns replies back
// into values: JSON text, Base64 bytes, and large byte replies fetched in
// slices in parallel.
std::string relay_script(std::string_view origin);

// The page half, run in the page's world: window.__KTL_IPC__.invoke(command,
// args), which returns a Promise. It keeps every built-in it needs from the
// start of the document, so later changes of the page cannot reach it.
std::string page_script(std::string_view origin);

}  // namespace ktl::bridge
