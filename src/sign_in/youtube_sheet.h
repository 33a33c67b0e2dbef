// Connecting a YouTube account: the consent page that the Pravel prepares is
// shown in the web-authentication sheet, and the address the sheet ends on
// (kestrelune://youtube-connected with the state and a code or an error)
// goes back to the page as the command's reply. Nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "sign_in/web_auth.h"

namespace ktl::youtube_sheet {

inline constexpr std::string_view kStartFailure = "This YouTube connection couldn't start. Try again.";

// "desktop_" and 43 octets of the URL-safe Base64 alphabet (51 in all).
bool is_valid_state(std::string_view text);
// 1 to 2048 octets of A-Z, a-z, 0-9, "-", ".", "/", "_", "~".
bool is_valid_code(std::string_view text);
// 1 to 64 octets of a-z and "_".
bool is_valid_error(std::string_view text);

// The consent address: https with a host, no user name, password or
// fragment, and exactly one "state" pair whose value is `state` (a valid
// state). Returns the address; else kStartFailure.
Result<std::string> consent_page(std::string_view authorization_url, std::string_view state);

// How a sheet that was shown ended.
struct End {
  enum class Kind { returned, closed, timed_out };
  Kind kind = Kind::closed;
  std::optional<std::string> code;   // returned: exactly one of code and error
  std::optional<std::string> error;

  bool operator==(const End&) const = default;
};

// Reads the outcome of the sheet (not a failure): returned only for
// kestrelune://youtube-connected (path empty or "/", no user name, password,
// port or fragment) whose query holds "state" equal to `state` (a valid
// state) and exactly one of a valid "code" and a valid "error", each key at
// most once and no other key. Anything else that returned is closed.
End sheet_end(const web_auth::Outcome& outcome, std::string_view state);

// The reply for a sheet's end: {"outcome":"returned","code":…,"error":…}
// (the absent one null), {"outcome":"closed"} or {"outcome":"timedOut"}.
json::Value reply(const End& end);

// Command "youtube_connect_sheet". Fails with kStartFailure, "busy" or
// "unavailable". Blocks while the sheet is open: never on the main thread.
Result<json::Value> youtube_connect_sheet(std::string_view authorization_url, std::string_view state);

}  // namespace ktl::youtube_sheet
