#include "shell/leave.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ending.h"
#include "base/log.h"
#include "prepare/desk/desk_hooks.h"
#include "shell/update_menu.h"
#include "update/availability.h"
#include "update/install.h"

namespace ktl::leave {
namespace fs = std::filesystem;
namespace {

// ---- the alert's answer, then perform ----

void ask_then_perform(GtkApplication* app, Leave kind, MainView main_view) {
  g_object_ref(app);
  ask(kind, [app, kind, main_view](bool go) {
    if (go) perform(app, kind, main_view);
    g_object_unref(app);
  });
}

// ---- the page's answer ----

std::chrono::milliseconds page_wait = PAGE_WAIT;

// One probe of the page: settled once, by the page's answer or by the end of
// the wait, whichever comes first; the other is dropped.
struct Probe {
  Probe(GtkApplication* a, Leave k, MainView v) : app(GTK_APPLICATION(g_object_ref(a))), kind(k), main_view(v) {}
  ~Probe() { g_object_unref(app); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  GtkApplication* app;
  Leave kind;
  MainView main_view;
  bool settled = false;
  guint timer = 0;
};
using ProbeRef = std::shared_ptr<Probe>;

void finish(GtkApplication* app, bool prevented, Leave kind, MainView main_view) {
  if (prevented) {
    ask_then_perform(app, kind, main_view);
  } else {
    perform(app, kind, main_view);
  }
}

void settle(const ProbeRef& probe, bool prevented) {
  if (probe->settled) return;
  probe->settled = true;
  if (probe->timer != 0) {
    g_source_remove(probe->timer);
    probe->timer = 0;
  }
  finish(probe->app, prevented, probe->kind, probe->main_view);
}

void on_probe_result(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeRef> probe(static_cast<ProbeRef*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool prevented = false;
  if (value) {
    char* json = jsc_value_to_json(value, 0);
    prevented = json != nullptr && std::string_view(json) == "true";
    g_free(json);
    g_object_unref(value);
  }
  g_clear_error(&error);
  settle(*probe, prevented);
}

gboolean on_wait_over(gpointer data) {
  const ProbeRef& probe = *static_cast<ProbeRef*>(data);
  probe->timer = 0;
  settle(probe, false);
  return G_SOURCE_REMOVE;
}

void drop_probe_ref(gpointer data) { delete static_cast<ProbeRef*>(data); }

// ---- signals ----

constexpr std::array<int, 3> kQuitSignals{SIGTERM, SIGINT, SIGHUP};

// What the program was started with, recorded before anything could change
// it: the signals whose disposition was "ignore" and those left at their
// default action, and the blocked set. A restart hands them on as they were.
struct StartSignals {
  bool recorded = false;
  std::array<bool, NSIG> ignored{};
  std::array<bool, NSIG> by_default{};
  sigset_t blocked{};
};

// Plain data, set up before any code runs (it is read from the first moment
// of the process, and while it exits).
StartSignals g_start_signals;
StartSignals& start_signals() { return g_start_signals; }

// The quit signal that came before the main loop's sources existed (0:
// none), caught by the handler catch_signals_at_load installs; cleared once
// catch_quit_signals has taken it over. Lock-free: the handler sets it in
// whichever thread the signal reaches, and a launch's registration watches it
// from a thread of its own.
std::atomic<int> g_early_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_early_signal(int signal) { g_early_signal = signal; }

// How a program this one execs in its place learns that the program itself
// started it, and which quit signals this one held back for it: a signal that
// waits for it, mark_signal() queued to the thread that execs (which blocks
// it), with a value that says so (below). A waiting signal and the
// blocked set pass through the exec and cost it nothing, so the exec carries
// the arguments and the environment as the launch received them, and never
// more than its own exec did. The new program takes the signal in its first
// moment (catch_signals_at_load).
//
// Earlier versions named the held signals in the environment instead (this
// variable: their numbers, separated by commas). A start such a version hands
// on still reads it, takes it out of its environment so that no child sees
// it, and hands on none of it.
constexpr const char kStartedAgain[] = "KTL_STARTED_AGAIN";

// The mark's value: a tag, a bit for each quit signal held back (in the order
// of kQuitSignals), and one that says the mark's own signal was blocked when
// the first program of the line started, for the new one to keep it so.
constexpr std::uintptr_t kMarkTag = 0x4B544C;  // "KTL"
constexpr int kMarkTagShift = 8;
constexpr std::uintptr_t kMarkBlockedAtStart = 1U << kQuitSignals.size();

// The environment the process received, as the entry was handed it: what a
// hand-on and a restart pass on (no more than the launch's own exec carried).
// Plain data, recorded in the process's first moment; nullptr until then.
char** g_received_environment = nullptr;

// Plain data, read from the first moment of the process.
bool g_caught_at_load = false;
bool g_started_again = false;

// Catches the signal with `handler`, which runs with the signals of `mask`
// blocked; interrupted calls go on.
void catch_with(int signal, void (*handler)(int), const sigset_t& mask) {
  struct sigaction on {};
  on.sa_handler = handler;
  on.sa_mask = mask;
  on.sa_flags = SA_RESTART;
  ::sigaction(signal, &on, nullptr);
}

// Takes the mark of a start by the program itself, when this is one: the
// quit signals held back for it are added to `held`.
void take_mark(sigset_t& held) {
  const int mark = mark_signal();
  StartSignals& s = start_signals();
  sigset_t pending;
  if (::sigpending(&pending) != 0 || sigismember(&pending, mark) != 1 || sigismember(&s.blocked, mark) != 1) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, mark);
  const timespec now{};
  bool marked = false;
  bool keep_blocked = false;
  for (siginfo_t info{}; ::sigtimedwait(&only, &info, &now) == mark; info = siginfo_t{}) {
    const auto value = reinterpret_cast<std::uintptr_t>(info.si_value.sival_ptr);
    // Queued by this very process, as it was running the program before.
    if (info.si_code != SI_QUEUE || info.si_pid != ::getpid() || (value >> kMarkTagShift) != kMarkTag) continue;
    marked = true;
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
      if ((value & (std::uintptr_t{1} << i)) != 0) sigaddset(&held, kQuitSignals[i]);
    }
    keep_blocked = (value & kMarkBlockedAtStart) != 0;
  }
  if (!marked) return;
  g_started_again = true;
  if (!keep_blocked) {
    sigdelset(&s.blocked, mark);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }
}

// The quit signals that a start by the program itself has held back for it
// (none for any other start), by the mark of this version or the
// environment of an earlier one.
sigset_t held_for_this_start(char** envp) {
  sigset_t held;
  sigemptyset(&held);
  take_mark(held);
  constexpr std::size_t name_length = sizeof kStartedAgain - 1;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    if (std::strncmp(entry, kStartedAgain, name_length) != 0 || entry[name_length] != '=') continue;
    g_started_again = true;
    const char* p = entry + name_length + 1;
    for (char* end = nullptr;; p = end + 1) {
      const long signal = std::strtol(p, &end, 10);
      if (end == p) break;
      if (std::find(kQuitSignals.begin(), kQuitSignals.end(), signal) != kQuitSignals.end()) {
        sigaddset(&held, static_cast<int>(signal));
      }
      if (*end != ',') break;
    }
    break;
  }
  return held;
}

void record_received_environment(char** envp) {
  std::size_t count = 0;
  while (envp != nullptr && envp[count] != nullptr) ++count;
  g_received_environment = new char*[count + 1];
  std::copy(envp, envp + count, g_received_environment);
  g_received_environment[count] = nullptr;
}

void record_start_signals() {
  StartSignals& s = start_signals();
  if (s.recorded) return;
  s.recorded = true;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) != 0) continue;
    const bool plain = (now.sa_flags & SA_SIGINFO) == 0;
    s.ignored[signal] = plain && now.sa_handler == SIG_IGN;
    s.by_default[signal] = plain && now.sa_handler == SIG_DFL;
  }
  ::pthread_sigmask(SIG_SETMASK, nullptr, &s.blocked);
}

// The sources of the three signals, by the signal's place above (0: none).
// Main thread.
std::array<guint, kQuitSignals.size()>& signal_sources() {
  static std::array<guint, kQuitSignals.size()> sources{};
  return sources;
}

// The application a quit signal ends, and whether one came before it was
// known. Main thread.
GtkApplication* g_quit_target = nullptr;
bool g_quit_asked = false;

// With no source left for a signal, GLib gives it back its default action
// (which is what it had at start: only such signals get a source).
void end_signal_quits() {
  for (guint& source : signal_sources()) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }
}

gboolean quit_after_signal(gpointer data) {
  perform(GTK_APPLICATION(data), Leave::quit);
  return G_SOURCE_REMOVE;
}

void quit_soon(GtkApplication* app) {
  g_idle_add_full(G_PRIORITY_HIGH, quit_after_signal, g_object_ref(app), g_object_unref);
}

// The quit itself runs from an idle callback: this signal's source is gone
// once this returns, so a second signal, even of the same kind, meets the
// default action while the quit stops the converter.
gboolean on_quit_signal(gpointer) {
  end_signal_quits();
  if (g_quit_target != nullptr) {
    quit_soon(g_quit_target);
  } else {
    g_quit_asked = true;  // quit_on_signals quits it
  }
  return G_SOURCE_REMOVE;
}

// ---- restart ----

// The program started again once this process has finished exiting: the path
// to run, set when a restart was asked for. Never destroyed, since it is read
// while the process exits.
std::optional<fs::path>& start_again_path() {
  static auto* path = new std::optional<fs::path>;
  return *path;
}

// Before an exec: every signal as the program was started with it, ignored
// or at its default action, and the blocked set as it was, so that a signal
// the launcher chose to ignore stays ignored in the new program. (Before the
// start was recorded: none ignored, none blocked.)
// The signals in `held` keep their handler (the exec gives them back their
// default action) and stay blocked besides.
void hand_on_start_signals(const sigset_t& held) {
  const StartSignals& s = start_signals();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&held, signal) != 1) ::signal(signal, s.ignored[signal] ? SIG_IGN : SIG_DFL);
  }
  sigset_t blocked;
  if (s.recorded) {
    blocked = s.blocked;
  } else {
    sigemptyset(&blocked);
  }
  sigorset(&blocked, &blocked, &held);
  ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

// The quit signals this program catches (those it was started with at their
// default action) that were not blocked at its start.
sigset_t catchable_quit_signals() {
  const StartSignals& s = start_signals();
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kQuitSignals) {
    const bool blocked_at_start = s.recorded && sigismember(&s.blocked, signal) == 1;
    if (s.by_default[signal] && !blocked_at_start) sigaddset(&set, signal);
  }
  return set;
}

// The environment for a program this one execs: the one the process
// received, without an earlier version's mark.
std::vector<char*> environment_handed_on() {
  std::vector<char*> env;
  const std::string prefix = std::string(kStartedAgain) + "=";
  char** received = g_received_environment != nullptr ? g_received_environment : environ;
  for (char** e = received; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Takes back a mark queued for a program that was not started after all.
void take_mark_back() {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, mark_signal());
  const timespec now{};
  siginfo_t info{};
  while (::sigtimedwait(&only, &info, &now) == mark_signal()) {
  }
}

// The dispositions of every signal and the blocked set from before a
// hand-over, put back when its exec is refused. Plain data, used by the
// handing thread alone.
struct BeforeHandOver {
  std::array<struct sigaction, NSIG> actions{};
  std::array<bool, NSIG> saved{};
  sigset_t blocked{};
};
BeforeHandOver g_before_hand_over;

// The thread that hands the process over to a new program (0: none).
volatile pid_t g_handing_over = 0;

// A quit signal during a hand-over, on any other thread: it is sent on to
// the handing thread, which blocks it, so that it waits there, pending,
// through the exec (which keeps that thread's pending signals).
void on_signal_during_hand_over(int signal) {
  ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(g_handing_over), signal);
}

// Runs the program at `program` in this process's place with `argv`: only
// standard input, output and error pass on, with the environment the process
// received, and every signal as the program was started with it. A quit
// signal that comes meanwhile is not lost: the quit signals are held back for
// the new program from the start of the hand-over (one that the early handler
// noted and nothing took over yet, too), and it takes what waits as soon as it
// catches them. Where the program is the launch path, the exec names it as the
// launch's own exec did. So the exec carries exactly the bytes the launch
// received.
//
// Returns only when the exec was refused (errno tells why), with every signal
// as it was before: this program goes on as it was.
void exec_in_place(const fs::path& program, char* const argv[]) {
  std::fflush(nullptr);
  const int mark = mark_signal();
  const sigset_t held = catchable_quit_signals();
  sigset_t holding = held;
  sigaddset(&holding, mark);
  BeforeHandOver& before = g_before_hand_over;
  ::pthread_sigmask(SIG_BLOCK, &holding, &before.blocked);
  for (int signal = 1; signal < NSIG; ++signal) {
    before.saved[signal] = ::sigaction(signal, nullptr, &before.actions[signal]) == 0;
  }
  g_handing_over = static_cast<pid_t>(::syscall(SYS_gettid));
  sigset_t all;
  sigfillset(&all);
  for (int signal : kQuitSignals) {
    if (sigismember(&held, signal) == 1) catch_with(signal, on_signal_during_hand_over, all);
  }
  if (mark_next_program(held)) {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    // The held signals and the mark stay blocked through the exec (a pending
    // one stays pending): the new program takes the mark and unblocks the
    // others once its own handler is in.
    hand_on_start_signals(holding);
    // The early handler runs no more: what it noted and nothing took over is
    // handed on as well.
    if (const int noted = g_early_signal; noted != 0) ::syscall(SYS_tgkill, ::getpid(), g_handing_over, noted);
    const std::vector<char*> env = environment_handed_on();
    const std::optional<fs::path> launched = update::launch_path();
    const char* name = launched && *launched == program ? update::launch_name() : nullptr;
    if (name != nullptr) ::execve(name, argv, env.data());
    // A name relative to a working folder that went away: the whole path.
    if (name == nullptr || errno == ENOENT) ::execve(program.c_str(), argv, env.data());
  }
  const int refused = errno;
  take_mark_back();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (before.saved[signal]) ::sigaction(signal, &before.actions[signal], nullptr);
  }
  g_handing_over = 0;
  // A quit signal that came meanwhile reaches the handler it would have met.
  ::pthread_sigmask(SIG_SETMASK, &before.blocked, nullptr);
  errno = refused;
}

// An exit handler: it runs after the run loop and the entry routine have
// finished on the way out, and before the static objects made earlier are
// destroyed. This image's children (WebKit's processes) stay children of the
// process: they end as their connections close at the exec, and the new
// image reaps them (process::reap_inherited_children).
void start_again() {
  const auto& path = start_again_path();
  if (!path) return;
  std::string program = path->string();
  char* argv[] = {program.data(), nullptr};
  exec_in_place(*path, argv);
  log::notice("Kestrelune could not be started again: " + std::string(std::strerror(errno)));
}

struct Restart {
  GtkApplication* app;
  std::optional<fs::path> executable;
};

void quit_for_restart(std::unique_ptr<Restart> restart) {
  end_signal_quits();
  if (restart->executable) {
    static bool registered = std::atexit(start_again) == 0;
    if (registered) {
      start_again_path() = restart->executable;
    } else {
      log::notice("Kestrelune could not be started again: no exit handler");
    }
  } else {
    log::notice("Kestrelune could not be started again: its path is unknown");
  }
  g_application_quit(G_APPLICATION(restart->app));
  g_object_unref(restart->app);
}

void on_name_released(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Restart> restart(static_cast<Restart*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    log::notice("the application name was not released before restarting: " +
                std::string(error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
  quit_for_restart(std::move(restart));
}

// Quits, then runs the program again in this process once it has exited.
// The application's bus name is given up first and the new program starts
// only after the bus has confirmed that, so it becomes the one running
// instance instead of handing its start to this dying one.
void restart(GtkApplication* app, std::optional<fs::path> executable) {
  prepare::desk_hooks::stop_at_exit();
  auto r = std::make_unique<Restart>(Restart{GTK_APPLICATION(g_object_ref(app)), std::move(executable)});
  GApplication* gapp = G_APPLICATION(app);
  GDBusConnection* bus = g_application_get_dbus_connection(gapp);
  const char* name = g_application_get_application_id(gapp);
  if (bus == nullptr || name == nullptr || g_application_get_is_remote(gapp)) {
    quit_for_restart(std::move(r));
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         on_name_released, r.release());
}

}  // namespace

void catch_signals_at_load(char** envp) {
  if (g_caught_at_load) return;
  g_caught_at_load = true;
  record_received_environment(envp);
  record_start_signals();
  // A start by the program itself: the quit signals it held back for this
  // one were not blocked by whoever launched the program.
  const sigset_t held = held_for_this_start(envp);
  StartSignals& s = start_signals();
  sigset_t none;
  sigemptyset(&none);
  for (int signal : kQuitSignals) {
    if (sigismember(&held, signal) == 1) sigdelset(&s.blocked, signal);
    if (s.by_default[signal]) catch_with(signal, on_early_signal, none);  // ignored stays ignored
  }
  // What came while they were held reaches the handler now.
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

void catch_signals_at_start() {
  catch_signals_at_load(environ);
  ::unsetenv(kStartedAgain);
}

bool started_again() { return g_started_again; }

int mark_signal() { return SIGRTMAX; }

bool mark_next_program(const sigset_t& held) {
  const StartSignals& s = start_signals();
  std::uintptr_t value = kMarkTag << kMarkTagShift;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    if (sigismember(&held, kQuitSignals[i]) == 1) value |= std::uintptr_t{1} << i;
  }
  if (s.recorded && sigismember(&s.blocked, mark_signal()) == 1) value |= kMarkBlockedAtStart;
  sigval carried{};
  carried.sival_ptr = reinterpret_cast<void*>(value);
  const int refused = ::pthread_sigqueue(::pthread_self(), mark_signal(), carried);
  if (refused != 0) errno = refused;
  return refused == 0;
}

bool quit_signal_noted() { return g_early_signal != 0; }

void catch_quit_signals() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  // For a program whose entry did not catch them first: the start is
  // recorded, and quit signals held back by a hand-over are taken.
  catch_signals_at_load(environ);
  auto& sources = signal_sources();
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    // A signal the launcher chose to ignore stays ignored.
    if (!start_signals().by_default[kQuitSignals[i]]) continue;
    sources[i] = g_unix_signal_add_full(G_PRIORITY_HIGH, kQuitSignals[i], on_quit_signal, nullptr, nullptr);
  }
  // GLib's handlers have taken over: a signal before them was noted.
  if (g_early_signal != 0) {
    g_early_signal = 0;
    end_signal_quits();
    g_quit_asked = true;
  }
}

void quit_on_signals(GtkApplication* app) {
  catch_quit_signals();
  if (g_quit_target != nullptr) g_object_unref(g_quit_target);
  g_quit_target = GTK_APPLICATION(g_object_ref(app));
  if (std::exchange(g_quit_asked, false)) quit_soon(app);
}

bool signal_ignored_at_start(int signal) {
  return signal > 0 && signal < NSIG && start_signals().ignored[signal];
}

void shut_down() {
  end_signal_quits();
  // Background work stops from here on (a transfer at once), while the
  // converter is stopped; the exit waits for it before it installs, so that
  // a download finished in time is installed too.
  ending::begin();
  prepare::desk_hooks::stop_at_exit();
  if (!ending::wait_for_work(WORK_STOP_LIMIT)) {
    log::notice("background work did not stop within " + std::to_string(WORK_STOP_LIMIT.count() / 1000) +
                " s; Kestrelune ends without its exit handlers");
  }
  update::install_on_quit();
}

void start_afresh(const fs::path& program, char* const argv[]) { exec_in_place(program, argv); }

void end_process(int status) {
  if (ending::work_count() == 0) return;
  // Work still running may be inside a library whose exit handlers (such as
  // OpenSSL's clean-up) would pull its state away under it: end without
  // them. Every state file is written whole or not at all, so nothing the
  // work was doing is lost; standard output and error are flushed.
  std::fflush(nullptr);
  start_again();  // a restart that was asked for still happens, by exec
  ::_exit(status);
}

std::string_view title(Leave kind) {
  switch (kind) {
    case Leave::reload:
      return "Reload Pravel?";
    case Leave::quit:
      return "Quit Kestrelune?";
    case Leave::restart:
      return "Restart Kestrelune?";
  }
  return {};
}

std::string_view action_label(Leave kind) {
  switch (kind) {
    case Leave::reload:
      return "Reload";
    case Leave::quit:
      return "Quit";
    case Leave::restart:
      return "Restart";
  }
  return {};
}

void set_page_wait_for_tests(std::chrono::milliseconds wait) { page_wait = wait; }

void leave(GtkApplication* app, Leave kind, MainView main_view) {
  if (prepare::desk_hooks::busy()) {
    ask_then_perform(app, kind, main_view);
    return;
  }
  WebKitWebView* view = main_view ? main_view() : nullptr;
  if (view == nullptr) {
    perform(app, kind, main_view);
    return;
  }
  auto probe = std::make_shared<Probe>(app, kind, main_view);
  probe->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(page_wait.count()), on_wait_over,
                                    new ProbeRef(probe), drop_probe_ref);
  webkit_web_view_evaluate_javascript(view, PROBE_SCRIPT.data(), static_cast<gssize>(PROBE_SCRIPT.size()), nullptr,
                                      nullptr, nullptr, on_probe_result, new ProbeRef(probe));
}

void answer_engine_leave_question(WebKitWebView* view) {
  auto answer = +[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      return FALSE;  // WebKit shows it
    }
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // answered when the signal returns
    return TRUE;
  };
  g_signal_connect(view, "script-dialog", G_CALLBACK(answer), nullptr);
}

void ask(Leave kind, std::function<void(bool)> answered) {
  const std::string heading(title(kind));
  const std::string action(action_label(kind));
  const std::string text(ALERT_TEXT);
  const std::string stay(STAY_LABEL);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), stay.c_str(), GTK_RESPONSE_CANCEL, action.c_str(), GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* callback = new std::function<void(bool)>(std::move(answered));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(bool)>*>(data);
        // Answer once: destroying the dialog is not a second answer.
        auto answer = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (answer) answer(response == GTK_RESPONSE_ACCEPT);
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

void perform(GtkApplication* app, Leave kind, MainView main_view) {
  switch (kind) {
    case Leave::reload: {
      WebKitWebView* view = main_view ? main_view() : nullptr;
      if (view) webkit_web_view_reload(view);
      return;
    }
    case Leave::quit:
      end_signal_quits();
      prepare::desk_hooks::stop_at_exit();
      g_application_quit(G_APPLICATION(app));
      return;
    case Leave::restart: {
      // The path the program was started by names the installed program
      // before and after the install; the running file's own path, read
      // before installing, when that is unknown.
      auto executable = update::launch_path();
      if (!executable) executable = update::running_executable();
      update::InstallOutcome outcome = update::install_pending();
      switch (outcome.kind) {
        case update::InstallOutcome::Kind::nothing_pending:
          return;
        case update::InstallOutcome::Kind::failed:
          log::notice("the update could not be installed: " + outcome.error);
          update::show_message("Kestrelune couldn't update",
                               "Choose Check for Updates\u2026 in the Kestrelune menu to try again. You can keep "
                               "working as usual.");
          return;
        case update::InstallOutcome::Kind::installed:
          log::notice("update " + outcome.version + " installed, restarting");
          restart(app, std::move(executable));
          return;
      }
    }
  }
}

}  // namespace ktl::leave
