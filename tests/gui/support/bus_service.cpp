/*
 * Serves one D-Bus object on a thread with its own main context, loop and session-bus connection,
 * so its calls are answered even while the main thread blocks in a synchronous call. The
 * constructor returns only once that thread has connected, registered each interface of the
 * introspection data and had the RequestName answer; the destructor queues a quit on that context
 * and joins. The free functions each take the shared session connection, make one synchronous
 * call, and release it.
 */
#include "gui/support/bus_service.h"

#include <condition_variable>
#include <mutex>

#include "shell/app.h"
#include "support.h"

namespace ktl::test {

BusService::BusService(const char* introspection, const char* path, const char* name,
                       GDBusInterfaceMethodCallFunc on_call, gpointer data) {
  // Only method calls are served; the property slots of vtable_ stay null.
  vtable_.method_call = on_call;
  // Locals the thread captures by reference: it touches them only up to setting `ready`, and the
  // constructor waits for that, so they are still alive.
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  thread_ = std::thread([&] {
    context_ = g_main_context_new();
    // As the thread default, this context is where the connection made below dispatches incoming
    // calls, so they run on this thread's loop and not the main one.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A new, unshared connection; the flags make it authenticate and register with the bus, which
    // gives it a unique name before RequestName. Errors are only cleared: a failure leaves
    // connection_ null and owned_ false, and the constructor still returns.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
      for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface) {
        g_dbus_connection_register_object(connection_, path, *interface, &vtable_, data, nullptr, nullptr);
      }
      g_dbus_node_info_unref(node);
      // 4: do not queue; the answer 1 is "primary owner".
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        // Any answer but 1, or no reply, leaves owned_ false.
        owned_ = answer == 1;
        g_variant_unref(reply);
      }
      g_clear_error(&error);
    }
    {
      // Set only after the RequestName answer, so owned() is settled when the constructor returns.
      std::lock_guard g(m);
      ready = true;
    }
    cv.notify_all();
    // Runs until the destructor's idle source quits it; the connection is then released on this
    // same thread, with its context still pushed.
    g_main_loop_run(loop_);
    if (connection_) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  });
  std::unique_lock g(m);
  cv.wait(g, [&] { return ready; });
}

BusService::~BusService() {
  // The quit runs on the service's own loop, so it is not lost when the loop
  // has not started running yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  // Returns once the thread has released the connection, loop and context.
  thread_.join();
}

// Asks the bus daemon with a 5000 ms limit; no bus, an error or no reply all answer false.
bool bus_name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// A name without an owner makes the call fail, so it answers 0, as any other failure does.
unsigned bus_name_owner_pid(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 pid = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return pid;
}

bool activate_remote_action(const char* id, const char* action) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // The call a remote launch makes for it, with no parameter and no platform
  // data, and with the hang limit for the answer: a start under load may take
  // longer than GDBus's own 25 s before its loop answers.
  GVariant* parameters = g_variant_new("(s@av@a{sv})", action, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  GError* error = nullptr;
  // The object path comes from app::object_path(id), and a null reply type accepts whatever the
  // instance answers. No running instance gives an error other than NoReply, hence false.
  GVariant* reply = g_dbus_connection_call_sync(bus, id, app::object_path(id).c_str(), "org.gtk.Actions", "Activate",
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(kHangLimit.count()), nullptr, &error);
  // An instance that took the call and ended before its answer went out (the
  // action quits) acted on it all the same.
  const bool taken = reply != nullptr || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
  return taken;
}

}  // namespace ktl::test
