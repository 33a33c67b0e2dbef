/*
 * Lets a test turn the default main context on its own thread, and find, read and press GTK dialog
 * buttons. `run_until` is the one wait, and `run_for` builds on it. The dialog helpers search the
 * toplevel list and walk each dialog's widget tree to find buttons by label.
 */
#include "gui/support/dialogs.h"

namespace ktl::test {

bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    // A 10 ms timeout wakes the blocking iteration below even when nothing else is pending, so a
    // change made by another thread is seen within about 10 ms.
    guint tick = g_timeout_add(10, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // If the iteration woke for another reason, the unfired timeout is removed, so one is not left
    // behind for each turn.
    if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
  }
  return true;
}

void run_for(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  // The limit is the time plus one second, so the clock condition ends the wait: 200 ms runs for
  // about 200 ms, with 1.2 s allowed.
  run_until([end] { return std::chrono::steady_clock::now() >= end; }, time + std::chrono::seconds(1));
}

GtkMessageDialog* message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_MESSAGE_DIALOG(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

namespace {

std::string string_property(gpointer object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string s = value ? value : "";
  g_free(value);
  return s;
}

void collect_buttons(GtkWidget* widget, gpointer data) {
  auto* list = static_cast<GList**>(data);
  if (GTK_IS_BUTTON(widget)) {
    *list = g_list_append(*list, widget);
  } else if (GTK_IS_CONTAINER(widget)) {
    // `forall`, unlike `foreach`, also reaches internal children such as a dialog's action area.
    gtk_container_forall(GTK_CONTAINER(widget), collect_buttons, data);
  }
}

GList* buttons(GtkDialog* dialog) {
  GList* list = nullptr;
  gtk_container_forall(GTK_CONTAINER(dialog), collect_buttons, &list);
  return list;
}

}  // namespace

std::string primary_text(GtkMessageDialog* dialog) { return string_property(dialog, "text"); }
std::string secondary_text(GtkMessageDialog* dialog) { return string_property(dialog, "secondary-text"); }

std::string button_labels(GtkDialog* dialog) {
  std::string s;
  GList* list = buttons(dialog);
  for (GList* b = list; b != nullptr; b = b->next) {
    const char* label = gtk_button_get_label(GTK_BUTTON(b->data));
    if (label == nullptr || !gtk_widget_get_visible(GTK_WIDGET(b->data))) continue;
    if (!s.empty()) s += "|";
    s += label;
  }
  g_list_free(list);
  return s;
}

bool click(GtkDialog* dialog, const std::string& label) {
  GList* list = buttons(dialog);
  bool clicked = false;
  for (GList* b = list; b != nullptr && !clicked; b = b->next) {
    const char* l = gtk_button_get_label(GTK_BUTTON(b->data));
    if (l != nullptr && label == l) {
      gtk_button_clicked(GTK_BUTTON(b->data));
      clicked = true;
    }
  }
  g_list_free(list);
  return clicked;
}

}  // namespace ktl::test
