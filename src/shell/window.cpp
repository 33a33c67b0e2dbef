#include "shell/window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <string>

#include "host/context.h"
#include "host/loader.h"
#include "base/log.h"
#include "base/paths.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/leave.h"
#include "shell/loader_scheme.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/user_scripts.h"
#include "shell/test_trust.h"
#include "shell/window_events.h"
#include "host/window_state.h"

namespace ktl::window {
namespace {

GtkWindow* g_window = nullptr;
WebKitWebView* g_view = nullptr;

// The window-state layer: the last normal (not maximised) size and place of
// window "main", written to ".window-state.json" when the window is hidden
// or destroyed and when the application shuts down.
struct Tracked {
  std::filesystem::path folder;
  window_state::Saved saved;
};

bool can_place_windows(GtkWidget* widget) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)); }

void track(GtkWindow* window, Tracked& t) {
  t.saved.maximized = gtk_window_is_maximized(window);
  if (t.saved.maximized) return;  // keep the size and place to return to
  gtk_window_get_size(window, &t.saved.width, &t.saved.height);
  if (can_place_windows(GTK_WIDGET(window)) && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    window_state::Position p;
    gtk_window_get_position(window, &p.x, &p.y);
    t.saved.position = p;
  }
}

void save(Tracked& t) {
  if (!g_window) return;
  track(g_window, t);
  if (t.saved.width <= 0 || t.saved.height <= 0) return;
  if (auto written = window_state::save(t.folder, t.saved); !written) {
    log::notice("the window state could not be saved: " + written.error());
  }
}

void attach_state(GtkApplication* app, GtkWindow* window, Tracked* t) {
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWindow* w, GdkEvent*, gpointer p) -> gboolean {
                     track(w, *static_cast<Tracked*>(p));
                     return FALSE;
                   }),
                   t);
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWindow* w, GdkEvent*, gpointer p) -> gboolean {
                     track(w, *static_cast<Tracked*>(p));
                     return FALSE;
                   }),
                   t);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer p) { save(*static_cast<Tracked*>(p)); }), t);
  g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer p) { save(*static_cast<Tracked*>(p)); }),
                   t);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     save(*static_cast<Tracked*>(p));
                     g_window = nullptr;
                     g_view = nullptr;
                   }),
                   t);
}

void restore(GtkWindow* window, const context::WindowConfig& config, const std::optional<window_state::Saved>& saved) {
  int width = static_cast<int>(config.width);
  int height = static_cast<int>(config.height);
  bool placed = false;
  if (saved) {
    width = std::max(saved->width, static_cast<int>(config.min_width));
    height = std::max(saved->height, static_cast<int>(config.min_height));
    if (saved->position && can_place_windows(GTK_WIDGET(window))) {
      gtk_window_move(window, saved->position->x, saved->position->y);
      placed = true;
    }
    if (saved->maximized) gtk_window_maximize(window);
  }
  gtk_window_set_default_size(window, width, height);
  if (!placed && config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

// Shrinks a window that does not fit its screen's work area and centres it.
void fit_to_screen(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_realize(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  window_state::Size inner;
  gtk_window_get_size(window, &inner.width, &inner.height);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  window_state::Size outer{std::max(frame.width, inner.width), std::max(frame.height, inner.height)};
  window_state::Rect work{area.x, area.y, area.width, area.height};
  auto size = window_state::fit(work, outer, inner);
  if (!size) return;
  gtk_window_resize(window, std::max(size->width, 1), std::max(size->height, 1));
  window_state::Size new_outer{size->width + (outer.width - inner.width),
                               size->height + (outer.height - inner.height)};
  auto place = window_state::centred(work, new_outer);
  gtk_window_move(window, place.x, place.y);
}

GdkPixbuf* window_icon() {
  auto png = loader::window_icon_png();
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

WebKitWebContext* make_web_context(const std::filesystem::path& data_root) {
  std::string data = (data_root / "webview").string();
  std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / context::IDENTIFIER / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  loader::register_scheme(web_context, app::context());
  shell::trust_test_certificate(web_context);
  return web_context;
}

}  // namespace

Result<void> create_main(GtkApplication* app) {
  const auto& context = app::context();
  auto entry = std::find_if(context.windows.begin(), context.windows.end(),
                            [](const context::WindowConfig& w) { return w.label == "main"; });
  expect(entry != context.windows.end(), "the configuration file defines the main window");
  auto data_root = paths::data_root();
  if (!data_root) return fail("the application data folder cannot be resolved");

  WebKitWebContext* web_context = make_web_context(*data_root);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_unref(web_context);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), FALSE);

  // Page scripts, in this order: the bridge (with the page global), the two
  // fixes.
  bridge::install(manager, view);
  page_scripts::install_fixes(manager);
  navigation::attach_main(view);
  // Leaving is asked about by the program's own alert only.
  leave::answer_engine_leave_question(view);

  // A failed load of the Pravel leaves the loader on screen (it shows its
  // offline view), never WebKit's own error page.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);

  GtkWidget* widget = gtk_application_window_new(app);
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, entry->title.c_str());
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(entry->min_width);
  hints.min_height = static_cast<int>(entry->min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_window = window;
  g_view = view;
  attach_events(window, view);

  std::optional<window_state::Saved> saved;
  if (window_state::state_filter(entry->label)) {
    saved = window_state::load(*data_root);
    attach_state(app, window, new Tracked{*data_root, {}});  // lives for the process, as the window
  }
  restore(window, *entry, saved);
  fit_to_screen(window);

  webkit_web_view_load_uri(view, std::string(loader::START_URL).c_str());
  gtk_widget_show(widget);
  gtk_window_present(window);
  return {};
}

GtkWindow* main_window() { return g_window; }
WebKitWebView* main_view() { return g_view; }

void show_main() {
  shell::on_main([] {
    if (!g_window) return;
    gtk_window_deiconify(g_window);
    gtk_widget_show(GTK_WIDGET(g_window));
    gtk_window_present(g_window);
  });
}

}  // namespace ktl::window
