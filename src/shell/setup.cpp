#include "shell/setup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/commands.h"
#include "notices/notices.h"
#include "notices/system.h"
#include "base/paths.h"
#include "host/context.h"
#include "prepare/desk/desk.h"
#include "prepare/files/finished_work.h"
#include "prepare/files/housekeeping.h"
#include "prepare/desk/job_body.h"
#include "settings/settings.h"
#include "sign_in/sign_in.h"
#include "base/shared_state.h"
#include "shell/auth_sheet.h"
#include "shell/deep_links.h"
#include "shell/file_services.h"
#include "shell/keep_awake.h"
#include "shell/main_view.h"
#include "shell/navigation.h"
#include "shell/notifications.h"
#include "shell/page_events.h"
#include "shell/updates.h"
#include "shell/window.h"
#include "base/ids.h"
#include "prepare/files/outputs.h"

namespace ktl::app {
namespace {

constexpr const char* kUnknownPath = "unknown path: the home folder cannot be determined";

}  // namespace

Result<void> setup(GtkApplication* app) {
  // 1-2. The application data folder and the settings store.
  auto data_root = paths::data_root(context::IDENTIFIER);
  if (!data_root) return fail(kUnknownPath);
  auto& store = shared_state::put(std::make_unique<settings::Store>(*data_root));

  // 3. The user folder, where the desk keeps prepared files.
  auto user_folder = paths::user_folder();
  if (!user_folder) return fail(kUnknownPath);

  // 4-9. The desk: outputs index, file registry, job table, progress emitter
  // and transfer bookkeeping; it stops its converter when the program leaves.
  // After each ended job: the finished-work notice and housekeeping; after
  // each download: its notification and housekeeping.
  auto& desk = shared_state::put(prepare::commands::make_desk(
      *user_folder, *data_root, std::string(context::version_text()), prepare::jobs::prepare_job,
      [](std::optional<prepare::jobs::EndedBatch> batch) {
        prepare::jobs::notify_prepared(prepare::commands::registered_services(), std::move(batch));
      }));
  desk.after_download = [](std::optional<std::string> name, std::chrono::steady_clock::duration took) {
    prepare::commands::after_download(prepare::commands::registered_services(), name, took);
  };
  prepare::commands::install_desk_hooks(desk);
  // Picking and dropping files, opening folders and showing files.
  shell::install_file_services(desk);
  auto& files = desk.shared->files;

  // 8. Moves of files that a stopped run left half done are settled, then
  // the older "prepared" folder of the data root is carried over into
  // "working" and "files.json", on a thread of their own while the window
  // comes up: nothing here reads "files.json", and every use of the index
  // (commands, housekeeping, jobs) waits until they have ended.
  prepare::outputs::settle_at_start(desk.shared->outputs);

  // 10. The notices store.
  auto& notices = shared_state::put(std::make_unique<notices::Notices>(*data_root));
  commands::set_context({
      .store = &store,
      .notices = &notices,
      .files = &files,
      .desk = &desk,
      .open_in_browser = [](const std::string& url) { navigation::open_in_browser(url); },
  });
  shell::install_keep_awake(app);

  // 11. System notifications; a click brings window "main" forward.
  shell::install_notifications(app);
  notices::system::set_click_handler([] { window::show_main(); });

  // 12. One housekeeping pass, on a detached thread of its own: every state
  // it reads is registered by now. It lets the loader's first picture come
  // first, which does not need it.
  std::thread([] {
    main_view::wait_for_first_picture(std::chrono::seconds(10));
    prepare::commands::housekeep();
  }).detach();

  // 13. Window "main", and page events delivered to it.
  if (auto created = window::create_main(app); !created) return created;
  page_events::install();

  // 14-15. Updates: the update state, the update-mode line and, when this
  // copy can update itself and checks are automatic, the launch check.
  shell::start_updates(app);

  // 16. Opened links: return links of the browser sign-in; and the account
  // sheets, shown over window "main".
  deep_links::set_listener([](const std::vector<std::string>& urls) { sign_in::on_open_url(urls, window::show_main); });
  auth_sheet::install();
  return {};
}

}  // namespace ktl::app
