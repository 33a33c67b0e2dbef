// Leaving the page or the program: reload, quit and restart ask first when
// work would be lost.
//
// The desk is asked first (an upload or download in flight, a job queued,
// preparing or paused); when busy, the user is asked at once. Otherwise the
// page in window "main" is asked with a cancellable "beforeunload" event and
// given at most 500 ms to answer; a page that objects makes the same alert.
// Nothing here blocks the main loop: the alert and the page's answer arrive
// through callbacks.
#pragma once

#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/window.h"

namespace ktl::leave {

enum class Leave : std::uint8_t { reload = 0, quit = 1, restart = 2 };

// The alert: title and action button by kind, one text for all, and "Stay".
std::string_view title(Leave kind);
std::string_view action_label(Leave kind);
inline constexpr std::string_view ALERT_TEXT =
    "Kestrelune is still preparing, uploading or saving. If you leave now, that work stops and you'll need to "
    "start it again.";
inline constexpr std::string_view STAY_LABEL = "Stay";

// Dispatched in the page of window "main"; true when a handler cancelled it.
inline constexpr std::string_view PROBE_SCRIPT =
    "(() => {\n"
    "  try {\n"
    "    const event = new Event(\"beforeunload\", { cancelable: true });\n"
    "    window.dispatchEvent(event);\n"
    "    return event.defaultPrevented;\n"
    "  } catch (_) {\n"
    "    return false;\n"
    "  }\n"
    "})()";
inline constexpr std::chrono::milliseconds PAGE_WAIT{500};
// Tests of the page's answer give it longer than PAGE_WAIT, so that on a slow
// machine an answer is still heard. Main thread.
void set_page_wait_for_tests(std::chrono::milliseconds wait);

// How window "main"'s web view is found (nullptr: there is none). It is
// looked up again whenever it is needed, since the window may go meanwhile.
using MainView = WebKitWebView* (*)();

// Reloads, quits or restarts, asking first when work would be lost. Main
// thread; returns at once.
void leave(GtkApplication* app, Leave kind, MainView main_view = window::main_view);

// Shows the alert for the kind (belonging to no window, modal for the
// application) and calls `answered` with true when the action button was
// chosen; "Stay" or closing it gives false. Main thread; returns at once.
void ask(Leave kind, std::function<void(bool)> answered);

// Does it without asking: reload window "main"'s page; quit (exit status 0);
// restart into an installed update. Quitting and restarting stop the desk's
// converter first. A restart gives up the application's bus name, quits, and
// once the process exits normally (main returns or exit() is called) runs the
// executable again in its place, with no arguments. From the moment either
// quits, a signal ends the program at once (quit_on_signals). Main thread.
void perform(GtkApplication* app, Leave kind, MainView main_view = window::main_view);

// SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl+C, the terminal
// closing) quit the program as perform(quit) does, without asking: the
// session is ending. Handled in the main loop (GLib's Unix signal sources).
// Once the program is quitting, they take their default action again, so a
// further signal ends it at once.
//
// catch_quit_signals hands them to the main loop from the moment it is
// called: a signal that came before (noted by catch_signals_at_load) or comes
// before the loop runs quits the application as soon as the loop runs
// (status 0), or once quit_on_signals names the application. It first runs
// catch_signals_at_load if that did not run, which records how the program
// was started: a signal whose disposition was not the default (ignored, as
// under nohup or in a background job) is left as it is, and a restart hands
// every disposition and the blocked set on as they were at start. Main
// thread; each call after the first does nothing.
void catch_quit_signals();
// The earliest catch, for the moment the program's own code first runs
// (before any library's initialisers), with the environment the process was
// started with: records the start as above and notes a quit signal (for
// catch_quit_signals, which then quits as soon as the loop runs) until
// catch_quit_signals takes over. A start that the program made itself (see
// start_afresh) also takes the quit signals that came during the hand-over.
// Uses nothing that needs to have been set up; each call after the first does
// nothing.
void catch_signals_at_load(char** envp);
// What the program's start runs first: catch_signals_at_load, for a program
// whose entry did not run it, and the mark of a start by an earlier version
// is taken out of the environment, so that no child sees it. Main thread.
void catch_signals_at_start();
// True when this process was started by the program itself: a restart into
// an update, or a start handed on to the installed program (start_afresh).
// Such a start is not handed on again.
bool started_again();
// Marks the program this thread is about to exec in the process's place as
// started by the program itself, with the quit signals of `held` held back
// for it: a signal (mark_signal()) queued to this thread, which must block it
// and them through the exec; it waits for the new program there, at no cost
// to what the exec carries. False when it could not be queued (errno tells
// why). start_afresh does this itself.
bool mark_next_program(const sigset_t& held);
int mark_signal();
// True when a quit signal came and catch_quit_signals has not taken it over
// yet (it quits as soon as the loop runs once it has). Any thread.
bool quit_signal_noted();
// Names the application the quit signals end (catching them first, if that
// was not done). Main thread.
void quit_on_signals(GtkApplication* app);
// True when the program was started with the signal ignored.
bool signal_ignored_at_start(int signal);

// Runs `program` with `argv` in this process's place, as a fresh start: only
// standard input, output and error pass on, with the environment the process
// received, and every signal disposition and the blocked set as they were
// when this program started; a quit signal that comes during the hand-over
// reaches the new program, which knows itself started again (started_again).
// The exec carries no more than the launch's own did, given the arguments
// the launch received. Returns only when the exec was refused (errno says
// why), with the signals as they were: the program goes on as it was. Main
// thread, with no other thread of the program inside a library.
void start_afresh(const std::filesystem::path& program, char* const argv[]);

// How long the exit waits for background work to stop.
inline constexpr std::chrono::milliseconds WORK_STOP_LIMIT{5000};

// What every ending of the program runs once its loop has ended (the
// application's "shutdown"): signals end it at once from now on; background
// work is told to stop (ending::begin) and the desk's converter is stopped;
// the background work is waited for, up to WORK_STOP_LIMIT; then a
// downloaded update is installed. Main thread.
void shut_down();

// The last step of the program once its loop has returned `status`: returns
// when no background work runs any more, so that the process may exit
// normally. Otherwise it ends the process here with `status`, without its
// exit handlers, which would run under that work: standard streams are
// flushed, and a restart that was asked for execs the program first. Main
// thread.
void end_process(int status);

// Makes the program's alert the only question asked about leaving the view's
// page: WebKit's own "leave this page?" confirmation, which a page that
// objects to its real "beforeunload" would raise once the program reloads or
// navigates it, is answered "leave" for the user. Other script dialogs
// (alert, confirm, prompt) keep WebKit's handling. Window "main" only; main
// thread, once per view.
void answer_engine_leave_question(WebKitWebView* view);

}  // namespace ktl::leave
