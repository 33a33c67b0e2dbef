#include "shell/setup.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "host/commands.h"
#include "notices/notices.h"
#include "notices/system.h"
#include "base/folder_lock.h"
#include "base/log.h"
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
#include "shell/leave.h"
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

// How often the claim looks again at a folder held by an instance on its way
// out, and for a quit signal.
constexpr std::chrono::milliseconds kClaimTick{100};

// Where the holder the mark names is, seen from this launch's bus.
enum class Holder : std::uint8_t { this_bus, elsewhere, unknown };
Holder holder_of(const std::string& mark, GDBusConnection* bus) {
  if (mark == data_folder_mark(nullptr)) return Holder::elsewhere;
  const std::string prefix = "session bus ";
  const bool well_formed = mark.starts_with(prefix) && mark.ends_with("\n") &&
                           std::all_of(mark.begin() + static_cast<std::ptrdiff_t>(prefix.size()), mark.end() - 1,
                                       [](char c) { return g_ascii_isxdigit(c); }) &&
                           mark.size() > prefix.size() + 1;
  // Read while the holder writes it (it took the lock a moment ago): looked
  // at again.
  if (!well_formed) return Holder::unknown;
  return bus != nullptr && mark == data_folder_mark(bus) ? Holder::this_bus : Holder::elsewhere;
}

// A wait as the claim's words give it: "25 s", or "1500 ms".
std::string claim_wait_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string data_folder_mark(GDBusConnection* bus) {
  if (bus == nullptr) return "no session bus\n";
  return std::string("session bus ") + g_dbus_connection_get_guid(bus) + "\n";
}

Claim claim_data_folder(GDBusConnection* bus, const std::string& no_bus_reason, std::string* problem) {
  const auto data_root = paths::data_root(context::IDENTIFIER);
  if (!data_root) return Claim::claimed;  // setup fails on it, touching nothing
  const std::string mark = data_folder_mark(bus);
  const std::chrono::milliseconds bound = context::registration_wait();
  const auto end = std::chrono::steady_clock::now() + bound;
  bool waiting_logged = false;
  for (;;) {
    auto attempt = folder_lock::try_take(*data_root, mark);
    if (auto* lock = std::get_if<folder_lock::Lock>(&attempt)) {
      // Kept for the process: the kernel lets go of it as the process ends
      // or execs another program (a restart, a hand-on).
      new folder_lock::Lock(std::move(*lock));
      return Claim::claimed;
    }
    if (auto* unavailable = std::get_if<folder_lock::Unavailable>(&attempt)) {
      log::notice("the data folder could not be locked (" + unavailable->why +
                  "); this instance runs on it without the lock");
      return Claim::claimed;
    }
    const Holder holder = holder_of(std::get<folder_lock::Held>(attempt).mark, bus);
    if (holder == Holder::elsewhere) {
      *problem = bus == nullptr ? "it cannot reach the session bus (" + no_bus_reason +
                                      "), and another instance of it runs on its data folder " + data_root->string()
                                : "another instance of it runs on its data folder " + data_root->string() +
                                      " and is not on this session bus";
      return Claim::taken;
    }
    if (std::chrono::steady_clock::now() >= end) {
      *problem = holder == Holder::this_bus ? "the instance before it still held its data folder " +
                                                  data_root->string() + " after " + claim_wait_text(bound)
                                            : "another instance of it runs on its data folder " + data_root->string();
      return Claim::taken;
    }
    if (holder == Holder::this_bus && !waiting_logged) {
      log::notice("the instance before this one still holds the data folder; waiting for it to end");
      waiting_logged = true;
    }
    if (leave::quit_signal_noted()) return Claim::quit;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kClaimTick, end - std::chrono::steady_clock::now()));
    if (leave::quit_signal_noted()) return Claim::quit;
  }
}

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
