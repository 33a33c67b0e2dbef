/*
 * Replaces the system notification presenter with one shared recorder, made and installed on first
 * use. Presenter callbacks and test calls share its mutex, and show resets the posts a test reads
 * back.
 */
#include "support/screen.h"

namespace ktl::test {

Screen& Screen::get() {
  // The static is initialised once even with concurrent callers; the Screen is never deleted, so
  // the pointer the presenter's lambdas capture stays valid.
  static Screen* screen = [] {
    auto* s = new Screen;
    notices::system::install_presenter({[s](const std::string& title, const std::string& body) {
                                          std::lock_guard guard(s->mutex);
                                          s->posts.emplace_back(title, body);
                                        },
                                        [s] {
                                          std::lock_guard guard(s->mutex);
                                          return s->view;
                                        }});
    return s;
  }();
  return *screen;
}

void Screen::show(notices::system::MainWindowView v) {
  std::lock_guard guard(mutex);
  view = v;
  // Clearing here lets each test read only the posts made after it chose its view.
  posts.clear();
}

Screen::Posts Screen::taken() {
  std::lock_guard guard(mutex);
  return posts;
}

}  // namespace ktl::test
