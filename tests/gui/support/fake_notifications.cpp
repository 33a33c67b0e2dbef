/*
 * Serves a fake notification server by handing its interface, path, name and `on_call` to
 * `BusService`, and throws unless the name ends up owned. `on_call` decodes each Notify into a
 * record, gives it the next id under `mutex_` and answers with that id. `received()` copies the
 * records under the same mutex, so it can be called while calls keep arriving. `click` emits the
 * two signals of an activated notification and flushes them.
 */
#include "gui/support/fake_notifications.h"

#include <stdexcept>

namespace ktl::test {
namespace {

// Only Notify, GetCapabilities and GetServerInformation get real answers from `on_call`;
// CloseNotification gets an empty reply.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kName = "org.freedesktop.Notifications";

}  // namespace

FakeNotifications::FakeNotifications() : service_(kIntrospection, kPath, kName, &FakeNotifications::on_call, this) {
  if (!service_.owned())
    throw std::runtime_error("the notification service's name could not be owned on the test bus");
}

FakeNotifications::~FakeNotifications() = default;

std::vector<FakeNotifications::Notify> FakeNotifications::received() {
  std::lock_guard g(mutex_);
  return received_;
}

void FakeNotifications::click(std::uint32_t id, const std::string& action) {
  GDBusConnection* connection = service_.connection();
  // With a null destination the signals are broadcast, so any connection with a matching rule
  // receives them.
  g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, "NotificationClosed", g_variant_new("(uu)", id, 2u),
                                nullptr);
  // Both signals are written out before `click` returns, so the test can start waiting right away.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

void FakeNotifications::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeNotifications*>(data);
  if (g_strcmp0(method, "Notify") == 0) {
    Notify n;
    const char *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The `&s` strings are borrowed from `parameters` and copied into `n` at once; `as` and
    // `a{sv}` give new iterators, freed below.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                  &expire);
    n.app_name = app_name;
    n.summary = summary;
    n.body = body;
    const char* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // Each value comes out as a new reference, hence the unref for every entry; hints of other
    // types are skipped, and a byte hint of 1 is stored as "1".
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        n.hints[key] = g_variant_get_string(value, nullptr);
      } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) {
        n.hints[key] = std::to_string(g_variant_get_byte(value));
      }
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      std::lock_guard g(self->mutex_);
      // `next_` starts at 40, so the first Notify gets 41 and the next 42; the id is taken under
      // the lock, so two calls never get the same one.
      n.id = ++self->next_;
      self->received_.push_back(n);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const char* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
  } else {
    // CloseNotification and any other method get a reply with no values.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace ktl::test
