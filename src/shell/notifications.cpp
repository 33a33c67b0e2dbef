#include "shell/notifications.h"

#include <gdk/gdkwayland.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/ids.h"
#include "shell/main_thread.h"
#include "shell/window.h"

namespace ktl::shell {
namespace {

constexpr const char* kClickAction = "notification-clicked";
// How long a worker waits for the main loop to read the window; only a loop
// that no longer runs (the program leaving) takes that long, and then
// nothing is posted.
constexpr auto kWindowReadLimit = std::chrono::seconds(30);

void on_clicked(GSimpleAction*, GVariant*, gpointer) { notices::system::on_notification_click(); }

void post(GtkApplication* app, const std::string& title, const std::string& body) {
  // Without a session bus no notification service can be reached.
  if (!g_application_get_is_registered(G_APPLICATION(app)) || !g_application_get_dbus_connection(G_APPLICATION(app))) {
    return;
  }
  GNotification* notification = g_notification_new(title.c_str());
  g_notification_set_body(notification, body.c_str());
  g_notification_set_default_action(notification, (std::string("app.") + kClickAction).c_str());
  // A fresh id each time: no notification replaces another.
  g_application_send_notification(G_APPLICATION(app), ids::new_id().c_str(), notification);
  g_object_unref(notification);
}

// Reads window "main" on the main thread and waits for the answer; an
// answer that does not come leaves every question unanswered.
notices::system::MainWindowView read_from_any_thread() {
  if (is_main_thread()) return read_main_window();
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    notices::system::MainWindowView view;
  };
  auto answer = std::make_shared<Answer>();
  on_main([answer] {
    auto view = read_main_window();
    std::lock_guard guard(answer->mutex);
    answer->view = view;
    answer->done = true;
    answer->ready.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  if (!answer->ready.wait_for(lock, kWindowReadLimit, [&] { return answer->done; })) {
    return notices::system::MainWindowView{true, std::nullopt, std::nullopt};
  }
  return answer->view;
}

}  // namespace

notices::system::MainWindowView read_main_window() {
  notices::system::MainWindowView view;
  GtkWindow* window = window::main_window();
  if (!window) return view;
  view.exists = true;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
  view.visible = gtk_widget_get_visible(GTK_WIDGET(window)) && (state & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  if (!surface) return view;
  bool minimised = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (GDK_IS_WAYLAND_DISPLAY(gdk_window_get_display(surface))) minimised = minimised || !gtk_window_is_active(window);
  view.minimised = minimised;
  return view;
}

void install_notifications(GtkApplication* app) {
  GSimpleAction* action = g_simple_action_new(kClickAction, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(on_clicked), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
  notices::system::install_presenter({
      [app](const std::string& title, const std::string& body) { on_main([app, title, body] { post(app, title, body); }); },
      read_from_any_thread,
  });
}

}  // namespace ktl::shell
