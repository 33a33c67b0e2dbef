/*
 * Connects the update module to the shell. start_updates registers one update::Updates in
 * shared_state, logs the update mode and fills the installer and manual-check slots. When updates
 * are available and automatic, it also runs the launch check on a detached thread. check_manually
 * reads the registered state back, so it needs start_updates to have run first. hooks() gives
 * update code running off the main thread a way to show messages and to ask for a restart, with
 * the restart dialog posted to the main thread.
 */
#include "shell/updates.h"

#include <memory>
#include <thread>

#include "base/ending.h"
#include "base/log.h"
#include "base/shared_state.h"
#include "host/context.h"
#include "prepare/desk/desk_hooks.h"
#include "shell/leave.h"
#include "shell/main_thread.h"
#include "shell/update_menu.h"
#include "update/install.h"
#include "update/settings.h"
#include "update/updates.h"

namespace ktl::shell {
namespace {

// These lambdas may run on the check's thread. show_message posts itself to the main thread, and
// ask_to_restart is wrapped in on_main because it builds GTK widgets.
update::Hooks hooks(GtkApplication* app) {
  update::Hooks h;
  h.show_message = [](const std::string& title, const std::string& body) { update::show_message(title, body); };
  h.ask_to_restart = [app](const std::string& version) { on_main([app, version] { ask_to_restart(app, version); }); };
  h.busy = [] { return prepare::desk_hooks::working(); };
  return h;
}

}  // namespace

// With ("2.1", available, false) the result is "version 2.1; updates are on, checked from the menu
// only". The final return covers a value outside the enumerators and yields only the prefix.
std::string update_mode_line(std::string_view version, update::Availability availability, bool automatic) {
  std::string line = "version " + std::string(version) + "; updates are ";
  switch (availability) {
    case update::Availability::available:
      return line + (automatic ? "on, checked at launch" : "on, checked from the menu only");
    case update::Availability::no_key:
      return line + "off: this build has no update key";
    case update::Availability::not_installed:
      return line + "off: not running from an installed application folder";
    case update::Availability::folder_read_only:
      return line + "off: running from a read-only place";
  }
  return line;
}

void start_updates(GtkApplication* app) {
  // The installer lambda and the launch thread both capture this reference, so they rely on
  // shared_state keeping the object alive while they use it.
  auto& updates = shared_state::put(std::make_unique<update::Updates>());
  const bool automatic = update::checks_automatically();
  const auto availability = update::availability();
  log::notice(update_mode_line(context::version_text(), availability, automatic));

  // Both slots are filled before the availability test, so they are set whether or not this copy
  // can update itself.
  update::set_installer([&updates] {
    return update::install_pending(updates, update::build_config(), update::running_executable());
  });
  update::set_manual_check(check_manually);
  if (availability != update::Availability::available) return;
  // Leftovers are looked for only when updates are available, in the folder that holds the running
  // executable.
  if (auto executable = update::running_executable()) update::remove_leftovers(executable->parent_path());
  if (automatic) {
    // When start() yields nothing, no launch check runs. The moved work object lives inside the
    // thread's lambda for as long as the thread runs.
    if (auto work = ending::Work::start()) {
      std::thread([&updates, app, work = std::move(*work)] {
        update::check_after_launch(updates, update::build_config(), hooks(app));
      }).detach();
    }
  }
}

void check_manually(GtkApplication* app) {
  auto& updates = shared_state::get<update::Updates>();
  // A pending version skips a new check and goes straight to the restart question.
  if (auto version = updates.pending_version()) {
    ask_to_restart(app, *version);
  } else {
    update::start_check(updates, update::build_config(), true, hooks(app));
  }
}

void ask_to_restart(GtkApplication* app, const std::string& version) {
  // find rather than get is used, so when no Updates is registered the question is still shown and
  // nothing is marked.
  if (auto* updates = shared_state::find<update::Updates>()) updates->asked = true;
  const std::string product(context::PRODUCT_NAME);
  const std::string title = "A new version of " + product + " is ready";
  const std::string text = "Restart " + product + " to start using version " + version +
                           ". If you choose Later, it updates when you quit.";
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // ACCEPT is the default response, so Enter restarts. Closing the dialog gives a different
  // response and acts like Later.
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Later", GTK_RESPONSE_CANCEL, "Restart", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // app is referenced for as long as the handler stays connected. The destroy notify drops that
  // reference when the connection goes away with the dialog, so the callback's app pointer stays
  // valid.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* a = static_cast<GtkApplication*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        // The dialog is destroyed on every response; only ACCEPT leaves with the kind restart.
        if (response == GTK_RESPONSE_ACCEPT) leave::leave(a, leave::Leave::restart);
      }),
      g_object_ref(app), +[](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace ktl::shell
