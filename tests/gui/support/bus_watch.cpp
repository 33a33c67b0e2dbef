/*
 * Turns a private session-bus connection into a bus monitor for one match rule and records the
 * messages that match, from a connection filter. Each constructor fixes the type and member to
 * match and builds the rule. `watch` connects, adds the filter, then asks the bus to become a
 * monitor, setting `watching_` or `problem_`. The filter runs on GDBus's worker thread and appends
 * under `mutex_`, while `texts()` copies under that lock on the test's thread.
 */
#include "gui/support/bus_watch.h"

#include <string_view>

namespace ktl::test {

BusWatch::BusWatch(const std::string& member) : type_(G_DBUS_MESSAGE_TYPE_METHOD_CALL), member_(member) {
  watch("type='method_call',member='" + member + "'");
}

BusWatch::BusWatch(const OwnerOf& owner)
    : type_(G_DBUS_MESSAGE_TYPE_SIGNAL), member_("NameOwnerChanged"), first_(owner.name) {
  watch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='" +
        owner.name + "'");
}

void BusWatch::watch(const std::string& rule) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  // A new, unshared connection, so turning it into a monitor and closing it later touch no other
  // user of the session bus.
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus_ == nullptr) return;
  g_dbus_connection_add_filter(bus_, on_message, this, nullptr);
  const gchar* rules[] = {rule.c_str(), nullptr};
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                g_variant_new("(^asu)", rules, 0U), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  watching_ = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (error) problem_ = error->message;
  g_clear_error(&error);
}

BusWatch::~BusWatch() {
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

std::vector<std::vector<std::string>> BusWatch::texts() {
  std::lock_guard lock(mutex_);
  return texts_;
}

// A monitor only listens: every message it is shown is dropped here, so that
// nothing is dispatched or answered; only the replies to this connection's
// own calls pass.
GDBusMessage* BusWatch::on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  auto* self = static_cast<BusWatch*>(data);
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  const char* to = g_dbus_message_get_destination(message);
  const char* own = g_dbus_connection_get_unique_name(bus);
  // Replies addressed to this connection's unique name must reach GDBus, or the BecomeMonitor call
  // in `watch` would never get its answer.
  if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) && to && own &&
      std::string_view(to) == own) {
    return message;
  }
  std::vector<std::string> texts;
  // Only string children are kept: NameOwnerChanged gives all three of its arguments, while a call
  // with an integer argument yields fewer texts than arguments.
  if (GVariant* body = g_dbus_message_get_body(message)) {
    for (gsize i = 0; i < g_variant_n_children(body); ++i) {
      GVariant* child = g_variant_get_child_value(body, i);
      if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) texts.emplace_back(g_variant_get_string(child, nullptr));
      g_variant_unref(child);
    }
  }
  const char* member = g_dbus_message_get_member(message);
  if (type == self->type_ && member != nullptr && self->member_ == member &&
      (self->first_.empty() || (!texts.empty() && texts.front() == self->first_))) {
    {
      std::lock_guard lock(self->mutex_);
      self->texts_.push_back(std::move(texts));
    }
    // Raised after the push, so when `seen()` reports n, `texts()` already holds at least n
    // entries.
    ++self->seen_;
  }
  // The filter owns the message it is given; dropping it and returning nullptr keeps GDBus from
  // dispatching it.
  g_object_unref(message);
  return nullptr;
}

}  // namespace ktl::test
