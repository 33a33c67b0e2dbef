// Keep-awake through the application's inhibit, against a small session
// manager on the test's own bus.
#include "shell/keep_awake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gui/support/bus_service.h"
#include "gui/support/dialogs.h"
#include "host/power.h"

namespace ktl {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
    <method name="IsInhibited">
      <arg type="u" name="flags" direction="in"/>
      <arg type="b" name="inhibited" direction="out"/>
    </method>
  </interface>
</node>)";

// The session manager's inhibit calls, served on a thread and a connection of
// its own (GTK waits for the answer on the main thread).
class FakeSessionManager {
 public:
  struct Inhibit {
    std::string app_id, reason;
    guint flags;
  };

  FakeSessionManager()
      : service_(kIntrospection, "/org/gnome/SessionManager", "org.gnome.SessionManager", &FakeSessionManager::on_call,
                 this) {}

  std::vector<Inhibit> inhibits() {
    std::lock_guard g(m_);
    return inhibits_;
  }
  std::set<guint> held() {
    std::lock_guard g(m_);
    return held_;
  }
  std::size_t released() {
    std::lock_guard g(m_);
    return released_;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    std::lock_guard g(self->m_);
    if (g_strcmp0(method, "Inhibit") == 0) {
      const char* app_id = nullptr;
      const char* reason = nullptr;
      guint xid = 0, flags = 0;
      g_variant_get(parameters, "(&su&su)", &app_id, &xid, &reason, &flags);
      self->inhibits_.push_back({app_id, reason, flags});
      guint cookie = ++self->next_;
      self->held_.insert(cookie);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
    } else if (g_strcmp0(method, "Uninhibit") == 0) {
      guint cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      if (self->held_.erase(cookie)) ++self->released_;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", !self->held_.empty()));
    }
  }

  std::mutex m_;
  std::vector<Inhibit> inhibits_;
  std::set<guint> held_;
  std::size_t released_ = 0;
  guint next_ = 100;
  test::BusService service_;  // last: calls stop before the records go
};

bool idle() {
  const auto& state = power::shared_state();
  std::lock_guard g(state->lock);
  return !state->running && state->holds == 0 && !state->keep_awake;
}

TEST(KeepAwakeInhibit, TakesAndReleasesTheApplicationsInhibit) {
  FakeSessionManager session;
  GtkApplication* app = gtk_application_new("com.kestrelune.test.keepawake", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
  shell::install_keep_awake(app);

  power::power_keep_awake(true);
  ASSERT_TRUE(test::run_until([&] { return session.held().size() == 1; }));
  auto inhibits = session.inhibits();
  ASSERT_EQ(inhibits.size(), 1u);
  EXPECT_EQ(inhibits[0].app_id, "com.kestrelune.test.keepawake");
  EXPECT_EQ(inhibits[0].reason, "Kestrelune is preparing, downloading or uploading media");
  EXPECT_EQ(inhibits[0].flags, static_cast<guint>(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND));

  power::power_keep_awake(false);
  ASSERT_TRUE(test::run_until([&] { return session.held().empty() && session.released() == 1; }));

  // Sixteen threads take and drop holds while the main loop runs; at the end
  // every inhibit taken has been released.
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&finished, t] {
      std::vector<power::Hold> held;
      for (int i = 0; i < 400; ++i) {
        if (held.size() < 4 && (i + t) % 3 != 0) {
          held.push_back(power::hold());
        } else if (!held.empty()) {
          held.pop_back();
        }
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      held.clear();
      ++finished;
    });
  }
  ASSERT_TRUE(test::run_until([&] { return finished == 16; }));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(test::run_until(idle));
  // The worker's inhibit and its release reach the session through the main
  // loop after the worker is done: wait for both, not only for nothing held.
  ASSERT_TRUE(test::run_until([&] {
    return session.inhibits().size() >= 2 && session.held().empty() &&
           session.released() == session.inhibits().size();
  })) << session.inhibits().size() << " inhibits, " << session.released() << " released";
  g_object_unref(app);
}

}  // namespace
}  // namespace ktl
