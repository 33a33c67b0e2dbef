#include "shell/app.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/inherited_children.h"
#include "base/log.h"
#include "base/standard_streams.h"
#include "host/loader.h"
#include "shell/deep_links.h"
#include "shell/leave.h"
#include "shell/main_view.h"
#include "shell/menu.h"
#include "shell/setup.h"
#include "shell/window.h"
#include "sign_in/links.h"
#include "update/availability.h"

namespace ktl {
namespace {

// The message bus itself: its name (its interface's too) and its object.
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

}  // namespace
}  // namespace ktl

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

// The arguments of this launch as it received them, handed on as they are
// when it starts the installed program in its place: that program applies
// the link rule to them itself, and the rule's escapes (three bytes for one)
// could make an argument longer than an exec takes. Main thread.
char** g_argv = nullptr;

// The links and files of this launch that the last words of a launch that
// ends without handing them over name ("; this link was not handed over:
// …"; empty when it was given none). Main thread.
std::string g_unhanded;

// Gives up the application's bus name before the program is started in this
// process's place, so that the new program becomes the one instance instead
// of finding the name still held by this one.
void release_name(GApplication* application) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* name = g_application_get_application_id(application);
  if (bus == nullptr || name == nullptr) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "ReleaseName",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    log::notice("the application name was not released before starting the installed program: " +
                std::string(error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
}

// Asks for the application's name again after release_name, for a start
// that goes on as the instance after all. False when the bus gave it to
// another launch meanwhile (or did not answer).
bool take_name_back(GApplication* application) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* name = g_application_get_application_id(application);
  if (bus == nullptr || name == nullptr) return true;
  // 4: do not queue. The answers 1 and 4: the name is this connection's.
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "RequestName",
                                                g_variant_new("(su)", name, 4U), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  return answer == 1 || answer == 4;
}

// Set once the exec of the installed program was refused: this launch goes
// on as the program it is from then on, and does not try again. Main
// thread.
bool g_hand_on_refused = false;

// A launch whose program file an update has replaced since it was loaded
// starts the installed program in its place, with the same arguments, and
// does not return; `holding` is the application when it holds the bus name,
// which goes first. It goes on (false) when nothing was replaced, when it
// was itself started by the program (once per launch: no loop), or when a
// quit came; and where the exec is refused, as the program it is, with every
// link (taking the name back first where it held it).
bool hand_on_if_replaced(GApplication* holding, std::string_view why) {
  if (g_hand_on_refused) return false;
  const auto installed = update::replaced_by_installed();
  if (!installed) return false;
  if (leave::started_again()) {
    log::notice("this start runs a program file that is no longer the installed one, though it was started again; "
                "it goes on as it is");
    return false;
  }
  // A quit already asked for ends this start as it is.
  if (leave::quit_signal_noted()) return false;
  log::notice(std::string(why));
  if (holding != nullptr) release_name(holding);
  leave::start_afresh(*installed, g_argv);
  g_hand_on_refused = true;
  log::notice("the installed program could not be started in this one's place (" + std::string(std::strerror(errno)) +
              "); this start goes on as it is");
  if (holding != nullptr && !take_name_back(holding)) {
    log::last_words(std::string("Kestrelune could not start: the installed program could not be started in its "
                                "place, and another launch took the application's name meanwhile") +
                    g_unhanded);
    std::exit(1);
  }
  return false;
}

// This start has just become the one instance. A launch made while an update
// was installed on the way out of the instance before it can have loaded the
// old program, and taken the name in the moment between its own check before
// registering and the install: it starts the installed program (the new
// version) in its place, with the same arguments, before anything else runs.
void start_installed_in_place(GApplication* application) {
  hand_on_if_replaced(application,
                      "an update replaced this program's file before it became the running instance; starting the "
                      "installed program in its place");
}

// Why this process has no connection to the session bus (empty: it has
// one), as the first try to connect found. Main thread.
std::string g_no_bus_reason;

// The one instance's claim on the data folder, made as it starts up, and
// what kept it from the folder. Main thread.
Claim g_claim = Claim::claimed;
std::string g_claim_problem;

void on_startup(GApplication* application, gpointer) {
  start_installed_in_place(application);
  // Before anything touches a store (WebKit's data included): a launch that
  // finds another instance on its data folder goes no further, and app_main
  // ends it saying why.
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (bus == nullptr && g_no_bus_reason.empty()) g_no_bus_reason = "unknown error";
  g_claim = claim_data_folder(bus, g_no_bus_reason, &g_claim_problem);
  if (g_claim != Claim::claimed) return;
  if (bus == nullptr) {
    log::notice("the session bus cannot be reached (" + g_no_bus_reason +
                "): later launches cannot hand their links to this instance");
  }
  auto* app = GTK_APPLICATION(application);
  // WebKit's processes start and the loader loads while the rest starts.
  main_view::start();
  menu::build_menu(app);
  if (auto ready = setup(app); !ready) {
    log::last_words("Failed to setup app: " + ready.error());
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
    log::last_words(std::string("unable to create thread with 8MiB stack: ") + std::strerror(e));
    std::abort();
  }
  pthread_attr_destroy(&attr);
  if (int e = pthread_join(thread, nullptr); e != 0) {
    log::last_words(std::string("failed to join the context thread: ") + std::strerror(e));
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
  // Once per process (a launch may make the application again to register
  // again).
  if (g_app == nullptr) {
    g_set_prgname(id.c_str());
    g_set_application_name(std::string(context::PRODUCT_NAME).c_str());
  }
  g_app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(g_app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(g_app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(g_app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  deep_links::attach(g_app);
  return g_app;
}

GtkApplication* application() { return g_app; }

std::string object_path(std::string_view id) {
  std::string path = "/";
  for (char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

}  // namespace ktl::app

namespace ktl {
namespace {

// A registration, or a hand-over to the instance it found, that failed
// because that instance went away before it answered: it left the bus (the
// call unanswered, or the name without an owner by the time the call came),
// or it still holds the application's name with nothing of the application
// behind it (it is taking its objects down on its way out, or it is a launch
// that gave up while it asked for the name). GDBus answers a call to an
// object or interface that is not there with "Object does not exist at path
// …" or "No such interface …": UnknownMethod in GLib 2.74, UnknownObject and
// UnknownInterface in later versions.
bool instance_went_away(const GError* error) {
  if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      return true;
    default:
      return false;
  }
}

// How many times a launch registers, each after the instance it found went
// away without answering, before it gives up. Every such instance is one
// that ended: one quitting, or one that handed itself on (which each launch
// does at most once), so a handful is more than a burst of launches needs.
constexpr int kRegistrations = 8;

// How a launch's hand-over to the running instance ended.
enum class HandOver : std::uint8_t {
  taken,      // the instance answered: it has handled the links (or come forward)
  went_away,  // it went away before it answered
  quit,       // a quit signal came while this launch waited
  failed,     // any other failure
};

// Every argument with the link rule of sign_in::launch_argument applied,
// so that a link the first launch opens and one a later launch hands over
// reach the instance as the same text, one the bus can carry. Kept, like
// the text, for the life of the process.
char** launch_arguments(int argc, char** argv) {
  auto** taken = new char*[static_cast<size_t>(argc) + 1];
  for (int i = 0; i < argc; ++i) {
    const std::string argument = i == 0 ? std::string(argv[0]) : sign_in::launch_argument(argv[i]);
    taken[i] = argument == argv[i] ? argv[i] : g_strdup(argument.c_str());
  }
  taken[argc] = nullptr;
  return taken;
}

// The links and files of a launch whose arguments GApplication's command
// line reads as nothing else: each argument before a "--" that is not an
// option (a lone "-" is a file's name), and each after it, the "--" itself
// left out. Nothing when an option comes first (--help and the like): those
// are GApplication's to read.
std::optional<std::vector<const char*>> opened_arguments(int argc, char** argv) {
  std::vector<const char*> opened;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") {
      opened.insert(opened.end(), argv + i + 1, argv + argc);
      break;
    }
    if (argument.size() > 1 && argument[0] == '-') return std::nullopt;
    opened.push_back(argv[i]);
  }
  return opened;
}

struct PendingCall {
  bool done = false;
  GVariant* reply = nullptr;
  GError* error = nullptr;
};

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call->error);
  call->done = true;
}

// How often a launch looks for a quit signal while it waits for the
// running instance.
constexpr std::chrono::milliseconds kQuitTick{100};

gboolean cancel_on_quit_signal(gpointer cancellable) {
  if (leave::quit_signal_noted()) g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_CONTINUE;
}

// A wait as a launch's last words give it: "25 s", or "1500 ms".
std::string duration_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Hands this launch's links (or, with none, the wish to see the window) to
// the running instance and waits for its answer, which it gives once it has
// handled them. GApplication's own hand-over sends them without waiting: an
// instance that ends before handling them (it was quitting, or it hands
// itself on to an installed update) would lose them. The same message as
// GApplication's, with the same platform data. The wait has the bound of the
// registration's own: an instance that answered the registration and then
// never answers (it hangs) fails the launch instead of holding it for ever.
HandOver hand_over(GApplication* app, const std::vector<const char*>& opened, std::string* problem) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (bus == nullptr) {
    *problem = "no connection to the session bus";
    return HandOver::failed;
  }
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  gchar* folder = g_get_current_dir();
  g_variant_builder_add(&platform, "{sv}", "cwd", g_variant_new_bytestring(folder));
  g_free(folder);
  G_APPLICATION_GET_CLASS(app)->add_platform_data(app, &platform);
  const char* method = "Activate";
  GVariant* parameters = nullptr;
  if (!opened.empty()) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
    for (const char* argument : opened) {
      GFile* file = g_file_new_for_commandline_arg(argument);
      gchar* uri = g_file_get_uri(file);
      g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
      g_object_unref(file);
    }
    method = "Open";
    parameters = g_variant_new("(ass@a{sv})", &uris, "", g_variant_builder_end(&platform));
  } else {
    parameters = g_variant_new("(@a{sv})", g_variant_builder_end(&platform));
  }
  const char* id = g_application_get_application_id(app);

  // Waited for on a context of this call's own; a quit signal (noted by the
  // early handler, which nothing has taken over in a launch that is not the
  // instance) ends the wait within a tenth of a second.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  PendingCall call;
  const std::chrono::milliseconds wait = context::hand_over_wait();
  g_dbus_connection_call(bus, id, app::object_path(id).c_str(), "org.gtk.Application", method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, static_cast<int>(wait.count()), cancellable, on_call_done, &call);
  GSource* tick = g_timeout_source_new(static_cast<guint>(kQuitTick.count()));
  g_source_set_callback(tick, cancel_on_quit_signal, cancellable, nullptr);
  g_source_attach(tick, context);
  while (!call.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (call.reply != nullptr) {
    g_variant_unref(call.reply);
    return HandOver::taken;
  }
  HandOver outcome = HandOver::failed;
  if (instance_went_away(call.error)) {
    outcome = HandOver::went_away;
  } else if (leave::quit_signal_noted()) {
    outcome = HandOver::quit;
  } else if (g_error_matches(call.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    *problem = "it did not answer within " + duration_text(wait);
  } else {
    *problem = call.error ? call.error->message : "unknown error";
  }
  g_clear_error(&call.error);
  return outcome;
}

// Ends a launch's wait for the answers to its registration, which holds the
// main thread inside GDBus (g_application_register waits for them there and
// has no other form): from a thread of its own, it cancels the registration
// within a tenth of a second of a quit signal (noted by the early handler,
// which nothing has taken over in a launch that is not the instance yet),
// or once the bound has passed. The registration stops it as soon as its
// round trips are over, before the one instance starts up inside it, so it
// is never left running in a library.
class RegistrationWatch {
 public:
  RegistrationWatch(GCancellable* cancellable, std::chrono::milliseconds bound)
      : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))),
        end_(std::chrono::steady_clock::now() + bound),
        thread_([this] { watch(); }) {}
  ~RegistrationWatch() {
    stop();
    g_object_unref(cancellable_);
  }
  RegistrationWatch(const RegistrationWatch&) = delete;
  RegistrationWatch& operator=(const RegistrationWatch&) = delete;

  // Ends the watch and waits for its thread. True when it cancelled the
  // registration at the bound. Main thread, any number of times.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return bound_passed_;
  }

 private:
  void watch() {
    pthread_setname_np(pthread_self(), "ktl-register");
    {
      std::unique_lock lock(mutex_);
      while (!stopped_ && !leave::quit_signal_noted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end_) {
          bound_passed_ = true;
          break;
        }
        wake_.wait_until(lock, std::min(now + kQuitTick, end_));
      }
      if (stopped_) return;
    }
    g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point end_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  bool bound_passed_ = false;
  std::thread thread_;  // last: it starts once the rest is set
};

void stop_watch(GObject*, GParamSpec*, gpointer watch) { static_cast<RegistrationWatch*>(watch)->stop(); }

// Gives the application's name back on the session bus, without waiting for
// the bus's answer. A registration that ended before the bus answered its
// request for the name (cancelled on a quit signal or at the bound, or timed
// out) may still be granted the name once the bus comes to that request,
// and GLib, which has dropped the launch's objects by then, never gives it
// back: until the process has ended, a launch made meanwhile would find the
// name held with nothing behind it. The bus handles a connection's messages
// in order, so this takes the name back right after the request, whether it
// was granted or not. It is the registration's connection (app_main keeps
// the session bus for the process), and it is flushed: the message has left
// before the process ends.
void give_back_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_call(bus, kBusName, kBusPath, kBusName, "ReleaseName",
                         g_variant_new("(s)", std::string(context::IDENTIFIER).c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// Notes, from its making until it goes, whether the application's name has
// changed hands: made before a launch asks for the name, it tells the launch
// whose instance went away when it may register again. That instance may
// hold the name a while longer with nothing behind it (one that takes its
// objects down on its way out, or a launch that gave up while it asked for
// the name, until the bus takes the name back); registering again before it
// has let go would only meet it again. The bus handles the subscription
// before the request for the name (one connection's messages in order), so
// no change after the request is missed.
class NameChanges {
 public:
  NameChanges() : context_(g_main_context_new()), bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (bus_ == nullptr) return;
    // The changes are handed to this object's own context, which only this
    // object runs.
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kBusName, kBusName, "NameOwnerChanged", kBusPath, std::string(context::IDENTIFIER).c_str(),
        G_DBUS_SIGNAL_FLAGS_NONE, on_change, this, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~NameChanges() {
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_object_unref(bus_);
    }
    g_main_context_unref(context_);  // dropping the changes still undelivered
  }
  NameChanges(const NameChanges&) = delete;
  NameChanges& operator=(const NameChanges&) = delete;

  // Whether the name has changed hands since this object was made. Main
  // thread.
  bool changed() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return changed_;
  }

  enum class Wait : std::uint8_t { changed, quit, bound };
  // Waits until the name has changed hands since this object was made (at
  // once when it has), a quit signal comes (noted by the early handler, and
  // looked for every tenth of a second), or `bound` passes. Main thread.
  Wait wait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    GSource* tick = g_timeout_source_new(static_cast<guint>(kQuitTick.count()));
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    Wait outcome = Wait::changed;
    while (!changed_) {
      if (leave::quit_signal_noted()) {
        outcome = Wait::quit;
        break;
      }
      if (bus_ == nullptr || std::chrono::steady_clock::now() >= end) {
        outcome = Wait::bound;
        break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return outcome;
  }

 private:
  static void on_change(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
    static_cast<NameChanges*>(self)->changed_ = true;
  }

  GMainContext* context_;
  GDBusConnection* bus_;
  guint subscription_ = 0;
  bool changed_ = false;
};

// How a launch's registration ended.
enum class Registration : std::uint8_t {
  instance,   // this launch is the one instance (and has started up)
  remote,     // another instance runs and answered
  went_away,  // the instance it found went away before it answered
  quit,       // a quit signal came while it waited
  failed,     // any other failure, the bound passing included
};

// Registers the application as g_application_register does, waiting for
// the running instance's answer at most context::registration_wait(), and
// ending the wait at once on a quit signal.
Registration register_launch(GApplication* app, std::string* problem) {
  const std::chrono::milliseconds wait = context::registration_wait();
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  bool registered = false;
  bool bound_passed = false;
  {
    RegistrationWatch watch(cancellable, wait);
    // "is-registered" changes once the round trips are over, right before
    // the one instance starts up.
    const gulong stop = g_signal_connect(app, "notify::is-registered", G_CALLBACK(stop_watch), &watch);
    registered = g_application_register(app, cancellable, &error);
    g_signal_handler_disconnect(app, stop);
    bound_passed = watch.stop();
  }
  g_object_unref(cancellable);
  if (registered) return g_application_get_is_remote(app) ? Registration::remote : Registration::instance;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    give_back_name();
  }
  Registration outcome = Registration::failed;
  if (instance_went_away(error)) {
    outcome = Registration::went_away;
  } else if (leave::quit_signal_noted()) {
    outcome = Registration::quit;
  } else if ((bound_passed && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    *problem = "the running instance did not answer within " + duration_text(wait);
  } else {
    *problem = error ? error->message : "unknown error";
  }
  g_clear_error(&error);
  return outcome;
}

// Ends a registration that made this launch a remote of the running
// instance, without handing the instance anything: what g_application_run
// does at its end, and the only way GApplication has to let go of its hold
// on the bus. An application released while it still holds it has GLib warn
// "Your application did not unregister from D-Bus before destruction". The
// run reads no argument, and the handler of the local options ends it before
// it would activate the instance.
void unregister_remote(GApplication* app) {
  const gulong handled =
      g_signal_connect(app, "handle-local-options",
                       G_CALLBACK(+[](GApplication*, GVariantDict*, gpointer) -> gint { return 0; }), nullptr);
  char name[] = "kestrelune";
  char* none[] = {name, nullptr};
  (void)g_application_run(app, 1, none);
  g_signal_handler_disconnect(app, handled);
}

// The links and files of a launch that ends without handing them to an
// instance, for its last words: "; this link was not handed over: …"
// (nothing when it was given none).
std::string unhanded_text(int argc, char** argv) {
  const auto opened = opened_arguments(argc, argv);
  if (!opened || opened->empty()) return "";
  std::string text = opened->size() == 1 ? "; this link was not handed over:" : "; these links were not handed over:";
  for (const char* argument : *opened) text += std::string(" ") + argument;
  return text;
}

}  // namespace

int app_main(int argc, char** argv) {
  // Started without some of them, the program writes nothing it means for
  // standard error into a descriptor it opened for something else. (Its
  // entry does this first thing; a program whose entry did not, here.)
  standard_streams::fill_closed();
  // The session's end (SIGTERM, SIGINT, SIGHUP) quits as the menu does, from
  // the first moment: a signal ends a launch that is not the one instance
  // (it registers, or waits for the instance's answers) at once, and the
  // start of the instance once its loop runs, with status 0 either way.
  // Signals the launcher ignored stay ignored.
  leave::catch_signals_at_start();
  app::g_argv = argv;
  argv = launch_arguments(argc, argv);
  app::g_unhanded = unhanded_text(argc, argv);
  // After a restart into an update this is the same process as the program
  // before it, whose WebKit processes are still its children: they end as
  // their connections closed, and nothing else would ever reap them.
  process::reap_inherited_children();
  if (!app::build_context()) {
    log::last_words("the generated context failed during its creation");
    return 101;
  }
  // Connected first (the application registers on the same connection), so
  // that the check below comes right before the name is asked for. Kept for
  // the life of the process. Without it, the launch runs as an instance that
  // later launches cannot reach, as long as no other instance runs on its
  // data folder (on_startup).
  GError* bus_error = nullptr;
  if (g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error) == nullptr) {
    app::g_no_bus_reason = bus_error != nullptr ? bus_error->message : "unknown error";
    g_clear_error(&bus_error);
  }
  // A launch that loaded the program before an update replaced it hands
  // itself on before it takes the name, so that no other launch finds the
  // name held by one that is about to go; and so does one whose instance went
  // away without answering, since an install on that instance's way out may
  // have replaced the file this launch runs.
  std::string_view replaced =
      "an update replaced this program's file before it registered; starting the installed program in its place";
  for (int registration = 1;; ++registration) {
    app::hand_on_if_replaced(nullptr, replaced);
    if (registration > kRegistrations) {
      log::last_words("Kestrelune could not start: the running instance ended before it answered, " +
                      std::to_string(kRegistrations) + " times in a row" + app::g_unhanded);
      return 1;
    }
    // Otherwise it registers (again): the name is free by now, or held by
    // the instance that came next.
    if (registration > 1) log::notice("the running instance ended before it answered; registering again");
    GtkApplication* app = app::create_application();
    std::string problem;
    std::optional<NameChanges> changes(std::in_place);
    switch (register_launch(G_APPLICATION(app), &problem)) {
      case Registration::failed:
        log::last_words("Kestrelune could not start: " + problem + app::g_unhanded);
        return 1;
      case Registration::quit:
        // Asked to quit while it waited for the answer: nothing is left to do.
        return 0;
      case Registration::instance: {
        changes.reset();
        switch (app::g_claim) {
          case app::Claim::claimed:
            break;
          case app::Claim::taken:
            log::last_words("Kestrelune could not start: " + app::g_claim_problem + app::g_unhanded);
            return 1;
          case app::Claim::quit:
            return 0;
        }
        // The one instance from here on: the main loop takes over the quit
        // signals, and quits at once for one that came before.
        leave::quit_on_signals(app);
        const int status = g_application_run(G_APPLICATION(app), argc, argv);
        leave::end_process(status);
        return status;
      }
      case Registration::remote: {
        const auto opened = opened_arguments(argc, argv);
        // Options (--help and the like) are GApplication's to read.
        if (!opened) return g_application_run(G_APPLICATION(app), argc, argv);
        switch (hand_over(G_APPLICATION(app), *opened, &problem)) {
          case HandOver::taken:
          case HandOver::quit:
            return 0;
          case HandOver::failed:
            log::last_words("Kestrelune could not hand its start to the running instance: " + problem +
                            app::g_unhanded);
            return 1;
          case HandOver::went_away:
            break;
        }
        // Registered as a remote of the instance that went away: its hold on
        // the bus goes with it, as at the end of a launch that handed over.
        unregister_remote(G_APPLICATION(app));
        break;
      }
      case Registration::went_away:
        break;
    }
    // The instance it found went away before it answered. It was quitting
    // (installing an update on its way out answers nothing more), or it
    // handed itself on to an installed update, or it was a launch that gave
    // up while it asked for the name.
    g_object_unref(app);
    // Asked to quit while it waited: nothing is left to do.
    if (leave::quit_signal_noted()) return 0;
    // It registers again once that instance has let go of the name (it has
    // already, when it left the bus), within the registration's bound.
    if (!changes->changed()) {
      log::notice("the running instance still holds the application's name with nothing behind it; waiting for it "
                  "to let go");
      const std::chrono::milliseconds wait = context::registration_wait();
      switch (changes->wait(wait)) {
        case NameChanges::Wait::changed:
          break;
        case NameChanges::Wait::quit:
          return 0;
        case NameChanges::Wait::bound:
          log::last_words("Kestrelune could not start: the running instance did not answer within " +
                          duration_text(wait) + app::g_unhanded);
          return 1;
      }
    }
    replaced = "the running instance ended before it answered; starting again";
  }
}

}  // namespace ktl
