// When a system notification is posted: the minute rule, the setting, and
// what window "main" shows; and the click slot.
#include "notices/system.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "support.h"
#include "support/screen.h"

namespace ktl::notices {
namespace {
using system::MainWindowView;
using test::Screen;

// A post needs at least 60 seconds and a main window known to be out of sight: absent, hidden or
// minimised. An unknown field never counts as out of sight. So unknown visibility posts only when
// minimised is known true, and a window known visible posts nothing even with minimised unknown.
TEST(SystemNotifications, PostedAfterAMinuteWhileMainIsOutOfSight) {
  const MainWindowView none{false, std::nullopt, std::nullopt};
  const MainWindowView hidden{true, false, false};
  const MainWindowView shown{true, true, false};
  const MainWindowView minimised{true, true, true};
  const MainWindowView unknown_visible_minimised{true, std::nullopt, true};
  const MainWindowView unknown_visible_shown{true, std::nullopt, false};
  const MainWindowView unknown_all{true, std::nullopt, std::nullopt};
  const MainWindowView shown_unknown_minimised{true, true, std::nullopt};
  struct Case {
    const char* name;
    std::uint64_t seconds;
    std::optional<bool> wish;  // none: no settings store
    MainWindowView view;
    bool posted;
  };
  // The 59/60 pair makes the minute boundary inclusive, and the largest uint64 wait must still
  // post.
  const Case cases[] = {
      {"59 s while hidden", 59, true, hidden, false},
      {"60 s while hidden", 60, true, hidden, true},
      {"60 s with no window", 60, true, none, true},
      {"an hour while shown", 3600, true, shown, false},
      {"60 s while minimised", 60, true, minimised, true},
      {"visibility unknown, minimised", 60, true, unknown_visible_minimised, true},
      {"visibility unknown, not minimised", 60, true, unknown_visible_shown, false},
      {"nothing known", 60, true, unknown_all, false},
      {"shown, minimised unknown", 60, true, shown_unknown_minimised, false},
      {"the setting off", 600, false, hidden, false},
      {"no settings store", 60, std::nullopt, hidden, true},
      {"the longest wait", std::numeric_limits<std::uint64_t>::max(), true, hidden, true},
  };
  // A fresh directory and store for each case keeps one case's setting out of the next.
  for (const auto& c : cases) {
    test::TempDir dir;
    settings::Store store(dir.path());
    if (c.wish) {
      // Only the first setting is given; the other two are passed as nullopt.
      ASSERT_TRUE(settings::settings_set(store, *c.wish, std::nullopt, std::nullopt).ok());
    }
    Screen::get().show(c.view);
    // A null store stands for no settings at all, and that case expects a post, so a missing store
    // acts like the setting left on.
    notify_when_hidden(c.wish ? &store : nullptr, c.seconds, "2 files prepared.", "Ready to upload.");
    // Each case expects only its own post, so taken() must hand back just what was posted since
    // its previous call.
    const auto posts = Screen::get().taken();
    if (c.posted) {
      EXPECT_EQ(posts, (std::vector<std::pair<std::string, std::string>>{{"2 files prepared.", "Ready to upload."}}))
          << c.name;
    } else {
      EXPECT_TRUE(posts.empty()) << c.name;
    }
  }
}

TEST(SystemNotifications, TheClickSlotIsFilledOnce) {
  system::on_notification_click();  // empty: nothing happens
  int first = 0, second = 0;
  // The second handler is refused: the slot keeps the first, and both later clicks run it.
  system::set_click_handler([&] { ++first; });
  system::set_click_handler([&] { ++second; });
  system::on_notification_click();
  system::on_notification_click();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace ktl::notices
