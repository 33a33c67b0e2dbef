#include "shell/setup.h"

#include <memory>

#include "host/commands.h"
#include "notices/notices.h"
#include "base/paths.h"
#include "host/context.h"
#include "prepare/desk.h"
#include "settings/settings.h"
#include "base/shared_state.h"
#include "shell/keep_awake.h"
#include "shell/navigation.h"
#include "shell/page_events.h"
#include "shell/window.h"

namespace ktl::app {
namespace {

constexpr const char* kUnknownPath = "unknown path: the home folder cannot be determined";

}  // namespace

Result<void> setup(GtkApplication* app) {
  // 1-2. The application data folder and the settings store.
  auto data_root = paths::data_root();
  if (!data_root) return fail(kUnknownPath);
  auto& store = shared_state::put(std::make_unique<settings::Store>(*data_root));

  // 3. The user folder, where the desk keeps prepared files.
  auto user_folder = paths::user_folder();
  if (!user_folder) return fail(kUnknownPath);

  // 4-9. The desk: outputs index, file registry, job table, progress emitter
  // and transfer bookkeeping; it stops its converter when the program leaves.
  auto& desk = shared_state::put(prepare::commands::make_desk(*user_folder, *data_root,
                                                              std::string(context::version_text())));
  prepare::commands::install_desk_hooks(desk);
  auto& files = desk.shared->files;

  // 10. The notices store.
  auto& notices = shared_state::put(std::make_unique<notices::Notices>(*data_root));
  commands::set_context({
      .store = &store,
      .notices = &notices,
      .files = &files,
      .open_in_browser = [](const std::string& url) { navigation::open_in_browser(url); },
  });
  shell::install_keep_awake(app);

  // 11. Notification clicks: the system-notifications part fills its click
  // slot here with the handler that calls window::show_main.

  // 12. Housekeeping: the desk part starts prepare::commands::housekeep once
  // here, on a detached thread of its own.

  // 13. Window "main", and page events delivered to it.
  if (auto created = window::create_main(app); !created) return created;
  page_events::install();

  // 14-15. Updates: the updates part registers update::Updates here, logs the
  // update mode line and, when updates are available and automatic, starts
  // update::check_after_launch on a detached thread.

  // 16. Opened links: the sign-in part attaches on_open_url here with
  // deep_links::set_listener; until then opened links are dropped.
  return {};
}

}  // namespace ktl::app
