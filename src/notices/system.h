// System notifications: when long work ends while window "main" is out of
// sight, the desktop's notification service shows a short message; clicking
// it brings window "main" forward.
//
// The shell supplies the presenter (it posts through GNotification and reads
// window "main" on the main thread); without one nothing is posted. Setup
// fills the click slot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ktl::settings {
class Store;
}

namespace ktl::notices::system {

// How window "main" looks now. A question the shell could not answer is
// left empty.
struct MainWindowView {
  bool exists = false;
  std::optional<bool> visible;    // shown on screen (not hidden)
  std::optional<bool> minimised;  // minimised, or as the display server allows telling
};

struct Presenter {
  // Posts one notification with this title and body (any thread).
  std::function<void(const std::string& title, const std::string& body)> post;
  // Reads window "main" (any thread; the shell asks on the main thread).
  std::function<MainWindowView()> main_window;
};

// Installs the presenter, once; a later one is ignored.
void install_presenter(Presenter presenter);

// Posts through the presenter; nothing without one.
void post(std::string_view title, std::string_view body);

// Window "main" as the presenter reads it; without a presenter, no window.
MainWindowView main_window();

// Fills the click slot once; a later handler is dropped.
void set_click_handler(std::function<void()> handler);
// A notification was clicked: runs the handler in the slot, if any.
void on_notification_click();

}  // namespace ktl::notices::system

namespace ktl::notices {

// Work shorter than this never notifies.
inline constexpr std::uint64_t kNotifyAfterSeconds = 60;

// True when window "main" is out of sight: absent, not visible, or (when
// visibility is unknown or yes) minimised. Unknown minimised: false.
bool out_of_sight(const system::MainWindowView& view);

// Posts one system notification when `seconds` is at least 60, the setting
// "notifyWhenHidden" is on (on without a settings store) and window "main" is
// out of sight. Reports nothing.
void notify_when_hidden(settings::Store* settings, std::uint64_t seconds, std::string_view title,
                        std::string_view body);

}  // namespace ktl::notices
