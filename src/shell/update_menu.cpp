/*
 * Keeps one process-wide ManualCheck slot behind a mutex and shows information dialogs that do not
 * block. set_manual_check fills the slot. check_from_menu first asks availability(), and only the
 * available case reads the slot: it copies the check under the lock and calls it after the lock is
 * released. A check that itself calls set_manual_check therefore cannot deadlock on the
 * non-recursive mutex.
 */
#include "shell/update_menu.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "shell/main_thread.h"
#include "update/availability.h"

namespace ktl::update {
namespace {

// A function-local static is built on first use, so the lock exists before any caller needs it.
std::mutex& check_lock() {
  static std::mutex m;
  return m;
}

ManualCheck& manual_check() {
  static ManualCheck c;
  return c;
}

void show_on_main(const std::string& title, const std::string& body) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             title.c_str());
  if (!body.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // OK and closing both emit "response", which destroys the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace

void set_manual_check(ManualCheck check) {
  std::lock_guard lock(check_lock());
  manual_check() = std::move(check);
}

void show_message(const std::string& title, const std::string& body) {
  if (shell::is_main_thread()) {
    show_on_main(title, body);
  } else {
    // The lambda captures title and body by value, because the caller's strings may be gone when
    // the main thread runs it.
    shell::on_main([title, body] { show_on_main(title, body); });
  }
}

void check_from_menu(GtkApplication* app) {
  switch (availability()) {
    case Availability::no_key:
      show_message("This build of Kestrelune doesn't update itself.", "");
      return;
    case Availability::not_installed:
      show_message("This development build of Kestrelune doesn't update itself.", "");
      return;
    case Availability::folder_read_only:
      show_message("Kestrelune can't update itself while it runs from a read-only folder.", "");
      return;
    case Availability::available:
      break;
  }
  ManualCheck check;
  {
    std::lock_guard lock(check_lock());
    check = manual_check();
  }
  // An empty std::function, whether never set or set to an empty one, tests false; calling it
  // would throw std::bad_function_call.
  if (check) {
    check(app);
  } else {
    log::notice("update checks are not built into this program");
  }
}

}  // namespace ktl::update
