// A small desktop notification service (org.freedesktop.Notifications) on
// the test's session bus, served on a thread and a connection of its own: it
// records each Notify and can send the signals a click sends.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/support/bus_service.h"

namespace ktl::test {

class FakeNotifications {
 public:
  struct Notify {
    std::uint32_t id = 0;  // the id the service answered
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label...
    std::map<std::string, std::string> hints;  // string and byte hints, as text
  };

  // Owns the name before it returns.
  FakeNotifications();
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  std::vector<Notify> received();
  // The user clicked the notification: ActionInvoked(id, action), then
  // NotificationClosed(id, 2), as a notification server sends them.
  void click(std::uint32_t id, const std::string& action = "default");

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  std::mutex mutex_;
  std::vector<Notify> received_;
  std::uint32_t next_ = 40;
  BusService service_;  // last: calls stop before the records go
};

}  // namespace ktl::test
