/*
 * FakeFileManager's `start` runs `serve` on a thread with its own main context. `serve` opens a
 * private session-bus connection, registers the FileManager1 object, requests the name and reports
 * through a promise whether it got it, then runs its loop until `stop` quits it. The object's
 * callback receives a `std::function` on `serve`'s stack, which appends each ShowItems address to
 * `shown_` under `mutex_`. FolderHandler writes a desktop entry and a mimeapps.list into the
 * test's XDG folders so that folders open through record_open, and reads that helper's log back
 * line by line.
 */
#include "gui/support/file_manager.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "support.h"

namespace ktl::test {
namespace fs = std::filesystem;
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// Every method gets an empty reply; only ShowItems is recorded, while ShowFolders and
// ShowItemProperties are answered and forgotten.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "ShowItems") == 0) {
    GVariantIter* items = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &items, &startup);
    std::vector<std::string> got;
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(items, "&s", &uri)) got.emplace_back(uri);
    g_variant_iter_free(items);
    // `data` is `&note` from `serve`, which stays alive as long as the object is registered, since
    // `serve` unregisters it before returning.
    static_cast<std::function<void(std::vector<std::string>)>*>(data)->operator()(std::move(got));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

FakeFileManager::~FakeFileManager() { stop(); }

bool FakeFileManager::start() {
  // `ready` lives on this stack; `serve` sets it once before it runs its loop and never touches it
  // again, and `get()` waits for that.
  std::promise<bool> ready;
  auto answer = ready.get_future();
  thread_ = std::thread([this, &ready] { serve(&ready); });
  if (answer.get()) return true;
  thread_.join();
  return false;
}

void FakeFileManager::serve(std::promise<bool>* ready) {
  // A context of its own, pushed as this thread's default, so the connection and the object
  // dispatch here and not on the test's main loop.
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  bool owned = false;
  guint object = 0;
  std::function<void(std::vector<std::string>)> note = [this](std::vector<std::string> uris) {
    std::lock_guard lock(mutex_);
    for (auto& u : uris) shown_.push_back(std::move(u));
  };
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  if (connection_) {
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, &note, nullptr,
                                               &error);
    // 4: do not queue; the reply 1: now the primary owner.
    GVariant* reply = object ? g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "RequestName",
                                                           g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                             : nullptr;
    // Any other code, or no reply at all, leaves `owned` false.
    if (reply) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      owned = code == 1;
      g_variant_unref(reply);
    }
  }
  g_clear_error(&error);
  // Once this is set, `start` may return and `ready` may be gone.
  ready->set_value(owned);
  if (owned) g_main_loop_run(loop_);
  // Unregistered before `note` leaves scope with this function and before the connection closes.
  if (object) g_dbus_connection_unregister_object(connection_, object);
  g_dbus_node_info_unref(node);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
  }
  g_main_context_pop_thread_default(context_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
}

// Does nothing once the thread has been joined: on a second call, in the destructor after `stop`,
// or after a failed `start`, which has already joined it.
void FakeFileManager::stop() {
  if (!thread_.joinable()) return;
  // Gives the name up first, so that no call reaches a manager that stops.
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kName),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_main_loop_quit(loop_);
  thread_.join();
}

std::vector<std::string> FakeFileManager::shown() {
  std::lock_guard lock(mutex_);
  return shown_;
}

FolderHandler::FolderHandler() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!data || !config) throw std::runtime_error("the XDG folders are not set");
  fs::create_directories(fs::path(data) / "applications");
  fs::create_directories(config);
  log_ = fs::path(data) / "folder-handler.log";
  ::setenv("KTL_OPEN_LOG", log_.c_str(), 1);
  // `%U` passes the opened folders to record_open as URIs; `NoDisplay` keeps the entry out of
  // menus.
  write_file(fs::path(data) / "applications" / "ktl-test-folders.desktop",
             "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + (binary_dir() / "record_open").string() +
                 " %U\nMimeType=inode/directory;\nNoDisplay=true\n");
  write_file(fs::path(config) / "mimeapps.list", "[Default Applications]\ninode/directory=ktl-test-folders.desktop\n");
}

std::vector<std::string> FolderHandler::opened() const {
  // A missing log, when nothing has been opened yet, reads as an empty list.
  std::ifstream in(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ktl::test
