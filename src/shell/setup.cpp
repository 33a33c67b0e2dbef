#include "shell/setup.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

// The message bus itself: its name (its interface's too) and its object.
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// A bus's id, or a listening address's GUID: 32 hex digits.
bool is_bus_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isxdigit(c); });
}

// Whether process `pid` has a connection to `bus`, as the bus knows its
// connections' processes (nothing: the bus did not say).
std::optional<bool> connected_to(GDBusConnection* bus, pid_t pid) {
  GVariant* names = g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "ListNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names == nullptr) return std::nullopt;
  bool found = false;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  while (!found && g_variant_iter_loop(iter, "&s", &name)) {
    if (name[0] != ':') continue;  // each connection has a unique name of its own
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) continue;  // gone meanwhile
    guint32 its = 0;
    g_variant_get(reply, "(u)", &its);
    g_variant_unref(reply);
    found = its == static_cast<guint32>(pid);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// Whether process `pid` is ending: the system closes its descriptors (its
// bus connection, then its lock) only once it is. Nothing: it is gone, or
// cannot be read.
std::optional<bool> ending(pid_t pid) {
  gchar* text = nullptr;
  if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &text, nullptr, nullptr)) {
    return std::nullopt;
  }
  const std::string stat(text);
  g_free(text);
  // "pid (name) state ppid pgrp session tty_nr tpgid flags …": the name may
  // hold anything, so the fields are counted from its last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  unsigned long skip = 0;
  unsigned long flags = 0;
  if (!(fields >> state >> skip >> skip >> skip >> skip >> skip >> flags)) return std::nullopt;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return state == "Z" || state == "X" || (flags & kExiting) != 0;
}

// Where the holder of the data folder is, seen from this launch's bus.
enum class Holder : std::uint8_t { this_bus, elsewhere, unknown };
Holder holder_of(const folder_lock::Held& held, GDBusConnection* bus, const std::string& own_mark) {
  // Nothing that holds the folder can be reached without a bus.
  if (bus == nullptr) return Holder::elsewhere;
  const std::string& mark = held.mark;
  if (mark == data_folder_mark(nullptr)) return Holder::elsewhere;
  const std::string by_id = "session bus id ";
  if (mark.starts_with(by_id) && mark.ends_with("\n") &&
      is_bus_id(std::string_view(mark).substr(by_id.size(), mark.size() - by_id.size() - 1))) {
    return mark == own_mark ? Holder::this_bus : Holder::elsewhere;
  }
  // The earlier builds' mark: the GUID of the address the holder reached its
  // bus by, which names no bus. The same as this launch's own address's
  // tells this bus; any other could be this bus by another address.
  const std::string by_address = "session bus ";
  if (mark.starts_with(by_address) && mark.ends_with("\n") &&
      mark == by_address + g_dbus_connection_get_guid(bus) + "\n") {
    return Holder::this_bus;
  }
  // No mark to go by (the holder writes it a moment after it took the lock,
  // or could not write it; or it is an earlier build's on another address):
  // the holding process, where the system names it, is on this bus or not.
  if (held.holder <= 0) return Holder::unknown;
  const auto connected = connected_to(bus, held.holder);
  if (!connected) return Holder::unknown;
  if (*connected) return Holder::this_bus;
  // A process that is ending may have closed its bus connection before its
  // lock: looked at again, once it has ended.
  const auto is_ending = ending(held.holder);
  if (!is_ending || *is_ending) return Holder::unknown;
  return Holder::elsewhere;
}

// A wait as the claim's words give it: "25 s", or "1500 ms".
std::string claim_wait_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string data_folder_mark(GDBusConnection* bus) {
  if (bus == nullptr) return "no session bus\n";
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "GetId", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::string id;
  if (reply != nullptr) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    id = text;
    g_variant_unref(reply);
  }
  // A bus that does not tell its id: the earlier form, which a launch on
  // the same address still reads as this bus.
  if (!is_bus_id(id)) return std::string("session bus ") + g_dbus_connection_get_guid(bus) + "\n";
  return "session bus id " + id + "\n";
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
      if (!lock->unmarked_because().empty()) {
        log::notice("the data folder is locked without its mark in " + std::string(folder_lock::FILE_NAME) + " (" +
                    lock->unmarked_because() + ")");
      }
      // Kept for the process: the kernel lets go of it as the process ends
      // or execs another program (a restart, a hand-on).
      new folder_lock::Lock(std::move(*lock));
      return Claim::claimed;
    }
    if (auto* unavailable = std::get_if<folder_lock::Unavailable>(&attempt)) {
      // Not there (a link to a folder on a disk that is not attached): the
      // launch goes no further, and makes nothing where the folder should be.
      // There, without a lock nothing keeps a second instance (from another
      // bus, or another machine sharing the folder) off the stores.
      *problem = "its data folder " + data_root->string() +
                 (unavailable->reached ? " cannot be locked (" + unavailable->why +
                                             "), and without the lock another instance of it could run on that "
                                             "folder at the same time"
                                       : " cannot be reached (" + unavailable->why + ")");
      return Claim::taken;
    }
    const Holder holder = holder_of(std::get<folder_lock::Held>(attempt), bus, mark);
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
