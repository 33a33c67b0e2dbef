#include "shell/app.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/inherited_children.h"
#include "base/log.h"
#include "host/loader.h"
#include "shell/deep_links.h"
#include "shell/leave.h"
#include "shell/main_view.h"
#include "shell/menu.h"
#include "shell/setup.h"
#include "shell/window.h"
#include "update/availability.h"

namespace ktl::app {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

std::optional<context::Context>& stored_context() {
  static auto* c = new std::optional<context::Context>;  // never destroyed: read until exit
  return *c;
}

GtkApplication* g_app = nullptr;

void* make_context(void*) {
  pthread_setname_np(pthread_self(), "ktl-context");
  auto built = context::build_context(loader::embedded_files(), loader::script_hashes());
  if (built) stored_context() = std::move(*built);
  return nullptr;
}

// The arguments of this launch, handed on when it starts the installed
// program in its place. Main thread.
char** g_argv = nullptr;

// Gives up the application's bus name before the program is started in this
// process's place, so that the new program becomes the one instance instead
// of finding the name still held by this one.
void release_name(GApplication* application) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* name = g_application_get_application_id(application);
  if (bus == nullptr || name == nullptr) return;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    log::notice("the application name was not released before starting the installed program: " +
                std::string(error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
}

// This start has just become the one instance. A launch made while an update
// was installed on the way out of the instance before it can have loaded the
// old program, and registered only once that instance had gone: it starts
// the installed program (the new version) in its place, with the same
// arguments, before anything else runs. Once per launch: a start that was
// itself started again goes on as it is.
void start_installed_in_place(GApplication* application) {
  const auto installed = update::replaced_by_installed();
  if (!installed) return;
  if (leave::started_again()) {
    log::notice("this start runs a program file that is no longer the installed one, though it was started again; "
                "it goes on as it is");
    return;
  }
  // A quit already asked for ends this start as soon as its loop runs.
  if (leave::quit_signal_noted()) return;
  log::notice("an update replaced this program's file before it became the running instance; starting the "
              "installed program in its place");
  release_name(application);
  leave::start_afresh(*installed, g_argv);
  std::fprintf(stderr, "Kestrelune could not start the installed program: %s\n", std::strerror(errno));
  std::exit(1);
}

void on_startup(GApplication* application, gpointer) {
  start_installed_in_place(application);
  auto* app = GTK_APPLICATION(application);
  // WebKit's processes start and the loader loads while the rest starts.
  main_view::start();
  menu::build_menu(app);
  if (auto ready = setup(app); !ready) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
    std::exit(1);
  }
}

// However the loop ends (the menu, a restart, a signal), no media tool
// outlives the program, and a downloaded update is installed.
void on_shutdown(GApplication*, gpointer) { leave::shut_down(); }

// A launch with nothing to open (the first, or a later one handed over)
// brings window "main" forward.
void on_activate(GApplication*, gpointer) { window::show_main(); }

}  // namespace

bool build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  if (int e = pthread_create(&thread, &attr, make_context, nullptr); e != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(e));
    std::abort();
  }
  pthread_attr_destroy(&attr);
  if (int e = pthread_join(thread, nullptr); e != 0) {
    std::fprintf(stderr, "failed to join the context thread: %s\n", std::strerror(e));
    std::abort();
  }
  return stored_context().has_value();
}

const context::Context& context() {
  expect(stored_context().has_value(), "the application context is built at start-up");
  return *stored_context();
}

GtkApplication* create_application() {
  std::string id(context::IDENTIFIER);
  g_set_prgname(id.c_str());
  g_set_application_name(std::string(context::PRODUCT_NAME).c_str());
  g_app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(g_app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(g_app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(g_app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  deep_links::attach(g_app);
  return g_app;
}

GtkApplication* application() { return g_app; }

}  // namespace ktl::app

namespace ktl {
namespace {

// A registration that failed because the instance it found left the bus
// without answering.
bool instance_went_away(const GError* error) {
  return error != nullptr && error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
          error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

int app_main(int argc, char** argv) {
  // The session's end (SIGTERM, SIGINT, SIGHUP) quits as the menu does, from
  // the first moment: a signal before the loop runs ends the start with
  // status 0 once it runs. Signals the launcher ignored stay ignored.
  leave::catch_signals_at_start();
  app::g_argv = argv;
  // After a restart into an update this is the same process as the program
  // before it, whose WebKit processes are still its children: they end as
  // their connections closed, and nothing else would ever reap them.
  process::reap_inherited_children();
  if (!app::build_context()) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    return 101;
  }
  GtkApplication* app = app::create_application();
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // The running instance went away before it answered: it was quitting
    // (installing an update on its way out answers nothing more). Start
    // again from the path this launch was started by, which names the
    // installed program, the new version by now; with no instance left,
    // that start becomes the one.
    if (instance_went_away(error)) {
      g_clear_error(&error);
      // Asked to quit while it waited: nothing is left to do.
      if (leave::quit_signal_noted()) return 0;
      const auto program = update::launch_path();
      if (program && !leave::started_again()) {
        log::notice("the running instance ended before it answered; starting again");
        leave::start_afresh(*program, argv);
        std::fprintf(stderr, "Kestrelune could not start again: %s\n", std::strerror(errno));
        return 1;
      }
      std::fprintf(stderr, "Kestrelune could not start: the running instance ended before it answered%s\n",
                   program ? ", after starting again once" : "");
      return 1;
    }
    std::fprintf(stderr, "Kestrelune could not start: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    return 1;
  }
  // The one instance from here on: the main loop takes over the quit
  // signals, and quits at once for one that came before.
  if (!g_application_get_is_remote(G_APPLICATION(app))) leave::quit_on_signals(app);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  leave::end_process(status);
  return status;
}

}  // namespace ktl
