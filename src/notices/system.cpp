/*
 * Keeps one process-wide presenter and click handler behind a single mutex and decides when a
 * finished long task should raise a desktop notification. Readers copy a slot under the lock and
 * call the copy after releasing it, so a presenter or handler never runs with the mutex held.
 * notify_when_hidden checks the duration, then the setting, then the window before posting.
 */
#include "notices/system.h"

#include <mutex>
#include <utility>

#include "settings/settings.h"

namespace ktl::notices::system {
namespace {

struct Slots {
  std::mutex mutex;
  Presenter presenter;
  // Marks the slot taken even when an empty presenter was installed, so that one still blocks
  // later installs.
  bool installed = false;
  std::function<void()> click;
};

// Never destroyed: detached threads may post until the process ends.
Slots& slots() {
  static auto* s = new Slots;
  return *s;
}

Presenter presenter() {
  std::lock_guard guard(slots().mutex);
  return slots().presenter;
}

}  // namespace

void install_presenter(Presenter p) {
  std::lock_guard guard(slots().mutex);
  if (slots().installed) return;
  slots().presenter = std::move(p);
  slots().installed = true;
}

void post(std::string_view title, std::string_view body) {
  if (auto p = presenter(); p.post) p.post(std::string(title), std::string(body));
}

MainWindowView main_window() {
  auto p = presenter();
  return p.main_window ? p.main_window() : MainWindowView{};
}

void set_click_handler(std::function<void()> handler) {
  std::lock_guard guard(slots().mutex);
  // Here the handler itself is tested, so an empty handler leaves the slot open.
  if (!slots().click) slots().click = std::move(handler);
}

void on_notification_click() {
  std::function<void()> handler;
  {
    std::lock_guard guard(slots().mutex);
    handler = slots().click;
  }
  if (handler) handler();
}

}  // namespace ktl::notices::system

namespace ktl::notices {

bool out_of_sight(const system::MainWindowView& view) {
  if (!view.exists) return true;
  if (view.visible == false) return true;
  return view.minimised.value_or(false);
}

void notify_when_hidden(settings::Store* settings, std::uint64_t seconds, std::string_view title,
                        std::string_view body) {
  if (seconds < kNotifyAfterSeconds) return;
  const bool wished = settings ? settings->get().notify_when_hidden : true;
  if (!wished) return;
  if (!out_of_sight(system::main_window())) return;
  system::post(title, body);
}

}  // namespace ktl::notices
