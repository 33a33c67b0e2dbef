#include "shell/keep_awake.h"

#include <memory>

#include "host/power.h"
#include "shell/main_thread.h"

namespace ktl::shell {
namespace {

constexpr const char* kReason = "Kestrelune is preparing, downloading or uploading media";

// One inhibit: its cookie (0 when the session refused or has no manager).
// Only touched on the main thread.
struct Inhibit {
  GtkApplication* app;
  guint cookie = 0;
  explicit Inhibit(GtkApplication* a) : app(GTK_APPLICATION(g_object_ref(a))) {}
  ~Inhibit() { g_object_unref(app); }
};

}  // namespace

void install_keep_awake(GtkApplication* app) {
  g_object_ref(app);  // the application lives for the process
  power::set_system_activity([app] {
    // The worker that begins and ends an activity is one thread, so the end
    // is always queued after the begin.
    auto inhibit = std::make_shared<Inhibit>(app);
    on_main([inhibit] {
      inhibit->cookie = gtk_application_inhibit(
          inhibit->app, nullptr,
          static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND),
          kReason);
    });
    return power::ActivityGuard([inhibit] {
      on_main([inhibit] {
        if (inhibit->cookie != 0) gtk_application_uninhibit(inhibit->app, inhibit->cookie);
        inhibit->cookie = 0;
      });
    });
  });
}

}  // namespace ktl::shell
