// The browser sign-in: the sign-in page address and the one attempt that
// waits for its return link.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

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

}  // namespace ktl::sign_in
