#include "shell/file_services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "prepare/desk/desk.h"
#include "prepare/files/folders.h"
#include "prepare/files/pick.h"
#include "shell/main_thread.h"
#include "shell/window.h"

namespace ktl::shell {
namespace fs = std::filesystem;
using prepare::commands::PickedSender;
using prepare::commands::PickMode;
namespace {

// How long the file manager may take to answer (it may have to start first).
constexpr int kShowItemsTimeoutMs = 10'000;

std::string take_message(GError*& error) {
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// A file: address of the path, or "" when it has none.
std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::notice("the file manager was not asked to show the file: " + take_message(error));
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    log::notice("the file manager did not show the file: " + take_message(error));
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// --- The open dialog -----------------------------------------------------------

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::vector<fs::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* chosen = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = chosen; f; f = f->next) {
      // Only local files have a path; the dialog offers no others.
      if (gchar* path = g_file_get_path(G_FILE(f->data))) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(chosen, g_object_unref);
  }
  static_cast<PickedSender*>(data)->send(std::move(paths));
  g_object_unref(dialog);  // the reference it was made with
}

// Main thread. The sender answers when the dialog ends; should the dialog go
// away without an answer, dropping the sender answers the empty list.
void show_picker(PickMode mode, PickedSender sender) {
  const bool folder = mode == PickMode::folder;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      nullptr, window::main_window(), folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), !folder);
  g_signal_connect_data(native, "response", G_CALLBACK(on_response), new PickedSender(std::move(sender)),
                        [](gpointer p, GClosure*) { delete static_cast<PickedSender*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

bool open_folder(const fs::path& folder) {
  // Only ever a folder: whatever stands at the path, a file is never opened.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const std::string uri = file_uri(folder);
  if (uri.empty()) return false;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log::notice("the folder could not be opened: " + take_message(error));
    return false;
  }
  return true;
}

bool reveal(const fs::path& file) {
  const std::string uri = file_uri(file);
  if (uri.empty()) return false;
  if (show_items(uri)) return true;
  return file.has_parent_path() && open_folder(file.parent_path());
}

void install_file_services(prepare::commands::Desk& desk) {
  prepare::commands::set_picker([](PickMode mode, PickedSender sender) {
    on_main([mode, sender = std::move(sender)]() mutable { show_picker(mode, std::move(sender)); });
    return true;
  });
  prepare::commands::set_opener({open_folder, reveal});
  prepare::commands::install_drop_handler(desk);
}

}  // namespace ktl::shell
