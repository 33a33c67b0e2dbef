// The two halves of the page bridge, injected at the start of every top-frame
// document on the Pravel origin of window "main" and of the pop-ups it opens
// (pop-ups run main's scripts, whatever content manager they are given). The
// page objects appear in window "main" only: see relay_script.
#pragma once

#include <string>
#include <string_view>

namespace ktl::bridge {

// The message handler's name and the script world of the relay.
inline constexpr const char* kHandlerName = "ktl";
inline constexpr const char* kWorldName = "kestrelune-bridge";

// Replies above this size are fetched by the relay in slices of this size.
inline constexpr std::size_t kSliceBytes = 1 << 20;

// The end of the user agent of every pop-up of window "main": the pages of a
// pop-up cannot change it, and the relay, reading it in its own world, knows
// that it is not in window "main".
inline constexpr std::string_view kPopupAgentMark = " KestrelunePopUp";

// The relay, run in the program's own script world: the only side that can
// post to the message handler. It adds the document's key (handed to this
// world natively at each commit) to every message, and turns replies back
// into values: JSON text, Base64 bytes, and large byte replies fetched in
// slices in parallel.
//
// It links with the page half only in window "main": in a top frame whose
// window has no opener, whose user agent lacks kPopupAgentMark, and where no
// relay ran before (a document rewritten with document.open keeps its
// window, and the page's own scripts ran in it first). Once linked it tells
// the page half `link_secret`, which no page script ever sees.
std::string relay_script(std::string_view origin, std::string_view link_secret);

// The page half, run in the page's world: window.__KTL_IPC__.invoke(command,
// args), which returns a Promise, and the page global made by
// `desktop_global` (a script). It defines both only when the relay that
// linked with it has told it `link_secret`: anything else that answers its
// offer is a page script, and the objects never appear. It keeps every
// built-in it needs from the start of the document, so later changes of the
// page cannot reach it.
std::string page_script(std::string_view origin, std::string_view link_secret, std::string_view desktop_global);

}  // namespace ktl::bridge
