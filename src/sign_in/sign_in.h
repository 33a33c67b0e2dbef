// Sign-in: the sign-in page address, the one browser sign-in that waits for
// its return link, the handler of opened return links, and the sheet
// sign-in.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sign_in/web_auth.h"

namespace ktl::sign_in {

inline constexpr std::string_view kStartFailure = "This sign-in couldn't start. Try again.";

// 43 octets of the URL-safe Base64 alphabet (A-Z, a-z, 0-9, "-", "_").
bool is_valid_code(std::string_view text);

// The sign-in page: "/desktop/sign-in" on the origin, with the fragment
// "attempt=<attempt>&challenge=<challenge>". Attempt and challenge must be
// valid codes and differ, and the origin must parse; else kStartFailure.
Result<std::string> browser_page(std::string_view origin, std::string_view attempt, std::string_view challenge);

// A browser sign-in waiting for its return link.
struct Waiting {
  std::string attempt;
  // When it was stored, on the monotonic clock (clock::steady_now(), which
  // stands still while the computer is suspended).
  std::chrono::steady_clock::time_point since;
};

struct WaitingSlot {
  std::mutex lock;
  std::optional<Waiting> waiting;  // guarded by `lock`
};

// The process-wide waiting browser sign-in: empty at start, replaced by every
// successful "auth_browser_sign_in", taken by the return link's handler.
extern WaitingSlot WAITING;

// Replaces the waiting sign-in with this attempt, stored now.
void wait_for(std::string attempt);

// A waiting sign-in counts while less than this has passed since it was
// stored (a clock that reads earlier than `since` counts too).
inline constexpr std::chrono::seconds kWaitLimit{600};

// The code of a sign-in return link made for this attempt: scheme
// "kestrelune", host exactly "signed-in", path empty or "/", no user name,
// password, port or fragment, and a query of exactly one "attempt" (equal to
// `attempt`) and one "code" (a valid code other than the attempt), in either
// order. `attempt` itself must be a valid code. Anything else: nothing.
std::optional<std::string> returned_code(std::string_view url, std::string_view attempt);

// The listener of opened links. When every link parses as an absolute
// address, brings window "main" forward (`show_main`, once, even for links
// that are not return links), then matches the links in order against the
// waiting browser sign-in: an expired one is dropped; the first link that
// gives a code takes the waiting sign-in and raises "auth://returned" with
// {"attempt", "code"} in the page. Links and codes are never logged.
void on_open_url(const std::vector<std::string>& urls, const std::function<void()>& show_main);

// The reply of the sheet sign-in for the outcome of its sheet and the
// command's own attempt; the failures busy and unavailable become the
// failures "busy" and "unavailable".
Result<json::Value> sheet_reply(const web_auth::Outcome& outcome, std::string_view attempt);

// Command "auth_sign_in_sheet": the sign-in page of the Pravel in the sheet.
// Replies {"outcome":"returned","code":…}, {"outcome":"closed"} or
// {"outcome":"timedOut"}; fails with kStartFailure, "busy" or "unavailable".
// Blocks while the sheet is open: never on the main thread.
Result<json::Value> auth_sign_in_sheet(std::string_view attempt, std::string_view challenge);

}  // namespace ktl::sign_in
