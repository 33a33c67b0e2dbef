/*
 * Builds a real drag-source window whose signal handlers record progress in `began_` and `ended_`,
 * and runs xdotool on a worker thread while the test's main loop keeps turning. The loop has to
 * keep turning during xdotool because this window answers drag-begin, drag-data-get and drag-end
 * only from that loop.
 */
#include "gui/support/drags.h"

#include <atomic>
#include <thread>

#include "gui/support/dialogs.h"

namespace ktl::test {

DragSource::DragSource(std::vector<std::string> uris) : uris_(std::move(uris)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
  gtk_window_move(GTK_WINDOW(window_), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window_), box);
  GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                     auto* self = static_cast<DragSource*>(p);
                     // A null-terminated array of pointers into `uris_`, the form
                     // `gtk_selection_data_set_uris` takes.
                     std::vector<char*> list;
                     for (auto& u : self->uris_) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   this);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     static_cast<DragSource*>(p)->began_ = true;
                   }),
                   this);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     static_cast<DragSource*>(p)->ended_ = true;
                   }),
                   this);
  gtk_widget_show_all(window_);
}

DragSource::~DragSource() { gtk_widget_destroy(window_); }

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  // `done` is atomic because the worker writes it while `run_until`'s condition reads it on this
  // thread; `status` is read only after the join.
  std::atomic<bool> done{false};
  int status = -1;
  std::thread worker([&] {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      &error)) {
      g_clear_error(&error);
    }
    done = true;
  });
  run_until([&] { return done.load(); });
  worker.join();
  // `status` stays -1 when the spawn fails, so a missing xdotool gives false; the spawn's wait
  // status is 0 only for a normal exit with code 0.
  return status == 0;
}

}  // namespace ktl::test
