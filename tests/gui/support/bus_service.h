// One object on the test's session bus under a well-known name, served on a
// thread and a connection of its own, so that a caller that waits for the
// answer on the main thread is still answered.
#pragma once

#include <gio/gio.h>

#include <thread>

namespace ktl::test {

class BusService {
 public:
  // Serves the interfaces of `introspection` at `path`, answering calls
  // through `on_call` with `data`, and asks for `name` (not queued). Returns
  // once the bus has answered.
  BusService(const char* introspection, const char* path, const char* name, GDBusInterfaceMethodCallFunc on_call,
             gpointer data);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // The name is ours ("primary owner").
  bool owned() const { return owned_; }
  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusInterfaceVTable vtable_{};
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

// Whether `name` has an owner on the test's session bus now.
bool bus_name_owned(const char* name);

// The process that owns `name` on the test's session bus now, as the bus
// knows it (0: none, or not known).
unsigned bus_name_owner_pid(const char* name);

// Activates an action of the running instance of application `id` from
// outside, as a remote launch of it would (the menu's items are the
// application's actions on its bus name), and waits up to the hang limit for
// the instance to answer that it has. False when no instance of it runs, or
// none answers.
bool activate_remote_action(const char* id, const char* action);

}  // namespace ktl::test
