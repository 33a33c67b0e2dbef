/*
 * Builds window "main" around the web view and keeps the window and its view in two globals, which
 * are cleared on destroy. For labels that state_filter accepts, a Tracked record lives for the
 * process. Configure and window-state events update it through track, while hide, destroy and
 * application shutdown write it through save. At creation, restore applies the saved state, then
 * fit_to_screen shrinks the window into its monitor's work area before it is shown. Positions are
 * read and set only on an X11 display.
 */
#include "shell/window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <string>

#include "host/context.h"
#include "host/loader.h"
#include "base/log.h"
#include "base/paths.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "shell/main_view.h"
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
  // The folder the state file is written to, taken from the data root that create_main resolves.
  std::filesystem::path folder;
  window_state::Saved saved;
};

// Position reading and moving are done only when this returns true; on other displays no position
// is stored or applied.
bool can_place_windows(GtkWidget* widget) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)); }

void track(GtkWindow* window, Tracked& t) {
  t.saved.maximized = gtk_window_is_maximized(window);
  // While maximised, width, height and position keep their last normal values, so a later
  // unmaximise or restart returns to them.
  if (t.saved.maximized) return;  // keep the size and place to return to
  gtk_window_get_size(window, &t.saved.width, &t.saved.height);
  // A position is taken only once the window is mapped on X11; otherwise any position stored
  // earlier stays.
  if (can_place_windows(GTK_WIDGET(window)) && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    window_state::Position p;
    gtk_window_get_position(window, &p.x, &p.y);
    t.saved.position = p;
  }
}

void save(Tracked& t) {
  // The destroy handler saves before it clears g_window, so a shutdown signal that comes
  // afterwards writes nothing twice.
  if (!g_window) return;
  track(g_window, t);
  // A size that is still zero or negative, meaning nothing has been tracked yet, is not written.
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
  // attach_events makes closing hide the window, so hide is the usual moment the state is written.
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

// Saved sizes are raised to the configured minimum. For example, with a 1200x800 config, a 800x600
// minimum and a saved 640x900, the size becomes 800x900. Centring applies only when no saved
// position was placed. The default size set last is the normal size a maximised window returns to.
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
  // Realising creates the GdkWindow, so the monitor and frame extents can be asked for before the
  // window is shown.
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
  // Frame extents can be smaller than the inner size before decorations exist; taking the max
  // keeps outer at least as large as inner.
  window_state::Size outer{std::max(frame.width, inner.width), std::max(frame.height, inner.height)};
  window_state::Rect work{area.x, area.y, area.width, area.height};
  auto size = window_state::fit(work, outer, inner);
  // When fit gives no size, the window already fits and is left unchanged.
  if (!size) return;
  gtk_window_resize(window, std::max(size->width, 1), std::max(size->height, 1));
  // The new outer size is the fitted inner size plus the decoration margins. For example, an outer
  // 1220x840 over an inner 1200x800, fitted to 1000x700, gives 1020x740, which is then centred in
  // the work area.
  window_state::Size new_outer{size->width + (outer.width - inner.width),
                               size->height + (outer.height - inner.height)};
  auto place = window_state::centred(work, new_outer);
  gtk_window_move(window, place.x, place.y);
}

// Returns nullptr when decoding fails, and otherwise a pixbuf the caller unrefs. The memory stream
// reads png's bytes in place, and png outlives the parse.
GdkPixbuf* window_icon() {
  auto png = loader::window_icon_png();
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

}  // namespace

Result<void> create_main(GtkApplication* app) {
  const auto& context = app::context();
  auto entry = std::find_if(context.windows.begin(), context.windows.end(),
                            [](const context::WindowConfig& w) { return w.label == "main"; });
  expect(entry != context.windows.end(), "the configuration file defines the main window");
  auto data_root = paths::data_root(context::IDENTIFIER);
  if (!data_root) return fail("the application data folder cannot be resolved");

  // The web view, already loading the loader page (main_view.h).
  auto made = main_view::take();
  if (!made) return made.failure();
  WebKitWebView* view = *made;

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
  g_object_unref(view);  // the window holds it
  gtk_widget_show(GTK_WIDGET(view));
  // The globals are set before attach_events and attach_state, so save and show_main can see the
  // window.
  g_window = window;
  g_view = view;
  attach_events(window, view);

  std::optional<window_state::Saved> saved;
  if (window_state::state_filter(entry->label)) {
    saved = window_state::load(*data_root);
    attach_state(app, window, new Tracked{*data_root, {}});  // lives for the process, as the window
  }
  restore(window, *entry, saved);
  // Runs after restore, so the saved or configured size is the one fitted.
  fit_to_screen(window);

  gtk_widget_show(widget);
  gtk_window_present(window);
  return {};
}

GtkWindow* main_window() { return g_window; }
WebKitWebView* main_view() { return g_view; }

// The work is posted to the main thread. g_window is tested there because the window may be
// destroyed between the post and the run.
void show_main() {
  shell::on_main([] {
    if (!g_window) return;
    gtk_window_deiconify(g_window);
    gtk_widget_show(GTK_WIDGET(g_window));
    gtk_window_present(g_window);
  });
}

}  // namespace ktl::window
