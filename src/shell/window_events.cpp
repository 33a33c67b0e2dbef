#include "shell/window_events.h"

#include <string>
#include <vector>

#include "prepare/files/drop.h"

namespace ktl::window {
namespace {

// One drag of files over the web view, as GTK reports it: a motion for every
// move (the first one is the entry), a leave when the pointer goes, and for a
// drop first a leave, then the drop, then the data.
struct Drag {
  bool inside = false;          // "enter" reported, "leave" not yet
  bool awaiting_data = false;   // dropped; the paths are on their way
  guint pending_leave = 0;      // idle source that reports the leave
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GtkWidget* view, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) == view) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  }
  return false;
}

void report_leave(Drag* drag) {
  if (drag->pending_leave) {
    g_source_remove(drag->pending_leave);
    drag->pending_leave = 0;
  }
  if (!drag->inside) return;
  drag->inside = false;
  prepare::drop::emit_drag("leave", 0.0, 0.0);
}

gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (!is_file_drag(view, context)) return FALSE;
  if (drag->pending_leave) {
    // Left and came back within one turn of the loop: the leave still counts.
    report_leave(drag);
  }
  prepare::drop::emit_drag(drag->inside ? "over" : "enter", static_cast<double>(x), static_cast<double>(y));
  drag->inside = true;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (!drag->inside) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  // GTK sends a leave just before a drop: wait for the loop's next turn, so
  // that a drop reports the one leave itself.
  if (!drag->pending_leave) {
    drag->pending_leave = g_idle_add(
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Drag*>(p);
          d->pending_leave = 0;
          report_leave(d);
          return G_SOURCE_REMOVE;
        },
        drag);
  }
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (!is_file_drag(view, context)) return FALSE;
  drag->inside = true;  // a drop reports its leave even when GTK's came first
  report_leave(drag);
  drag->awaiting_data = true;
  gtk_drag_get_data(view, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (!drag->awaiting_data) return;
  drag->awaiting_data = false;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  auto paths = prepare::drop::paths_from_uris(uris);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty()) prepare::drop::hand_over(std::move(paths));
}

}  // namespace

void attach_events(GtkWindow* window, WebKitWebView* view) {
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  auto* drag = new Drag;
  g_object_set_data_full(G_OBJECT(view), "ktl-drag", drag, [](gpointer p) {
    auto* d = static_cast<Drag*>(p);
    if (d->pending_leave) g_source_remove(d->pending_leave);
    delete d;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drag);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drag);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drag);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drag);
}

}  // namespace ktl::window
