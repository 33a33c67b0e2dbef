// The storage clean-up reminder: a notice of kind "cleanUp" raised when the
// program's files grow large or free space runs low, at most once a week,
// kept away by a snooze until its time has passed and the files have grown.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/ids.h"
#include "base/numbers.h"
#include "notices/notices.h"

namespace ktl::notices {
namespace {

using prepare::commands::AutoClean;
using prepare::commands::StorageSummary;

constexpr std::uint64_t kUserBytesThreshold = 20'000'000'000;  // more than this triggers
constexpr std::uint64_t kFreeBytesThreshold = 15'000'000'000;  // less than this triggers
constexpr std::uint64_t kQuietPeriodMs = 604'800'000;          // 7 days after a raise
constexpr std::uint64_t kGrowthAfterSnooze = 5'000'000'000;

struct Texts {
  std::string title;
  std::string body;
};

// The texts of the first trigger that holds (many files, working files over
// the limit, little free space); nothing when none holds.
std::optional<Texts> triggered(const StorageSummary& s) {
  const std::string total = size_text(add_saturating(s.user_bytes, s.working_bytes));
  if (s.user_bytes > kUserBytesThreshold) {
    return Texts{"Kestrelune files use " + total + " on this computer",
                 s.uploaded_bytes > 0
                     ? size_text(s.uploaded_bytes) + " are copies already in your library, safe to remove."
                     : "Clean up removes only files Kestrelune Desktop made."};
  }
  if (s.auto_clean == AutoClean::off && s.working_bytes > s.limit_bytes) {
    return Texts{"Working files use " + size_text(s.working_bytes) + " on this computer",
                 "Auto clean-up is off, so Kestrelune Desktop keeps them until you clean up."};
  }
  if (s.free_bytes < kFreeBytesThreshold) {
    return Texts{size_text(s.free_bytes) + " free on this computer",
                 "Kestrelune files use " + total + ". Clean up removes only files Kestrelune Desktop made."};
  }
  return std::nullopt;
}

bool gate_open(const CleanUpMemory& m, const StorageSummary& s, std::uint64_t now_ms) {
  if (m.last_raised_ms && now_ms < add_saturating(*m.last_raised_ms, kQuietPeriodMs)) return false;
  if (m.snoozed_until_ms && now_ms < *m.snoozed_until_ms) return false;
  if (m.snoozed_at_bytes && add_saturating(s.user_bytes, s.working_bytes) <
                                add_saturating(*m.snoozed_at_bytes, kGrowthAfterSnooze)) {
    return false;
  }
  return true;
}

bool remove_reminders(Store& s) {
  return std::erase_if(s.notices, [](const Notice& n) { return n.kind == NoticeKind::clean_up; }) > 0;
}

// A whole number of units, halves away from zero, at least 1.
std::string whole_units(double x, double unit, std::string_view name) {
  const double n = std::max(1.0, std::round(x / unit));
  return std::to_string(static_cast<std::uint64_t>(n)) + " " + std::string(name);
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  const auto x = static_cast<double>(bytes);
  if (bytes < 1'000'000) return whole_units(x, 1e3, "KB");
  if (bytes < 1'000'000'000) return whole_units(x, 1e6, "MB");
  char buf[64];
  // Locale-independent: always a full stop before the one decimal digit.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x / 1e9, std::chars_format::fixed, 1);
  expect(ec == std::errc{}, "a size in GB fits in 64 characters");
  return std::string(buf, end) + " GB";
}

Result<bool> Notices::check_clean_up(const StorageSummary& summary, std::uint64_t now_ms) {
  const auto texts = triggered(summary);
  // The id comes from the system's random source before the lock is taken.
  const std::string id = texts ? ids::new_id() : std::string();
  bool changed = false;
  auto done = update([&](Store& s) {
    if (!texts) {
      changed = remove_reminders(s);
      return changed;
    }
    if (!gate_open(s.clean_up, summary, now_ms)) return false;
    s.clean_up = CleanUpMemory{now_ms, std::nullopt, std::nullopt};
    remove_reminders(s);
    Notice n;
    n.id = id;
    n.kind = NoticeKind::clean_up;
    n.title = texts->title;
    n.body = texts->body;
    n.created_ms = now_ms;
    n.action = Action{"Clean up", "openCleanUp", {}};
    s.notices.insert(s.notices.begin(), std::move(n));
    s.prune(now_ms);
    changed = true;
    return true;
  });
  if (!done) return done.failure();
  return changed;
}

Result<bool> Notices::cleaned_up() {
  bool removed = false;
  auto done = update([&](Store& s) {
    removed = remove_reminders(s);
    return removed;
  });
  if (!done) return done.failure();
  return removed;
}

}  // namespace ktl::notices
