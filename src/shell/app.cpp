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

void on_startup(GApplication* application, gpointer) {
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
  leave::catch_quit_signals();
  // After a restart into an update this is the same process as the program
  // before it, whose WebKit processes are still its children: they end as
  // their connections closed, and nothing else would ever reap them.
  process::reap_inherited_children();
  if (!app::build_context()) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    return 101;
  }
  // The program's file, named before anything could replace it.
  const auto executable = update::running_executable();
  GtkApplication* app = app::create_application();
  leave::quit_on_signals(app);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // The running instance went away before it answered: it was quitting
    // (installing an update on its way out answers nothing more). Start
    // again from the program's file, which may hold the new version by now;
    // with no instance left, that start becomes the one.
    if (executable && instance_went_away(error)) {
      g_clear_error(&error);
      log::notice("the running instance ended before it answered; starting again");
      leave::start_afresh(*executable, argv);
      std::fprintf(stderr, "Kestrelune could not start again: %s\n", std::strerror(errno));
      return 1;
    }
    std::fprintf(stderr, "Kestrelune could not start: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    return 1;
  }
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  leave::end_process(status);
  return status;
}

}  // namespace ktl
