/*
 * Tests leave::leave, which reloads, quits or restarts after checking whether the page would
 * object to leaving. It probes the page with an untrusted "beforeunload" event, waits a bounded
 * time for the answer, and shows the program's own alert when the page objects or the desk reports
 * it is busy. It then goes ahead with no second question from WebKit. A Stage built once per suite
 * holds the HTTPS server, window and web view that every LeaveTest case shares. open() marks each
 * page so that a reload shows as the mark vanishing, and SetUp and TearDown install and reset the
 * hooks leave::leave calls. The LeaveInMain cases drive the real application, whose pages object
 * to every unload, and EngineDialogs counts the script dialogs WebKit raises meanwhile.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/support/app_harness.h"
#include "gui/support/dialogs.h"
#include "gui/support/https_server.h"
#include "base/log.h"
#include "prepare/desk/desk_hooks.h"
#include "shell/leave.h"
#include "shell/test_trust.h"
#include "update/install.h"

namespace ktl {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using leave::Leave;

// Pages of the Pravel stand-in. Each counts the probes it sees; the program's
// probe is an untrusted event, the browser's own unloading a trusted one.
constexpr const char* kCalm = R"(<title>calm</title><script>
  window.probed = 0;
  addEventListener("beforeunload", (e) => { if (!e.isTrusted) window.probed++; });
</script>)";
// Objects only to the untrusted probe, so the browser's own unloading of this page goes through
// without a question.
constexpr const char* kObjects = R"(<title>objects</title><script>
  window.probed = 0;
  addEventListener("beforeunload", (e) => { if (!e.isTrusted) { window.probed++; e.preventDefault(); } });
</script>)";
// Answers, objecting, only after 1.5 s: too late.
constexpr const char* kLate = R"(<title>late</title><script>
  window.probed = 0;
  addEventListener("beforeunload", (e) => {
    if (e.isTrusted) return;
    window.probed++;
    const start = Date.now();
    while (Date.now() - start < 1500) {}
    e.preventDefault();
  });
</script>)";
// Pages with unsaved work: they object to every "beforeunload", the program's
// probe and the browser's own unloading alike. The second answers the probe
// only after 800 ms.
constexpr const char* kGuarded = R"(<title>guarded</title><script>
  window.probed = 0;
  addEventListener("beforeunload", (e) => { e.preventDefault(); });
</script>)";
// The 800 ms busy-wait applies only to the probe; the trusted unloading is objected to at once.
// The test that uses this page expects the reload at the end of leave::PAGE_WAIT, before this late
// answer arrives.
constexpr const char* kGuardedLate = R"(<title>guarded late</title><script>
  window.probed = 0;
  addEventListener("beforeunload", (e) => {
    if (!e.isTrusted) {
      const start = Date.now();
      while (Date.now() - start < 800) {}
    }
    e.preventDefault();
  });
</script>)";

// The script dialogs WebKit raises in this process, by type, whoever answers
// them. (Only noted: a dialog is answered when its last reference goes.)
class EngineDialogs {
 public:
  // The emission hook is installed on the signal for the whole WebKitWebView type, so dialogs from
  // every view in the process are seen, including the real application's view; detail 0 means no
  // signal detail is filtered.
  EngineDialogs()
      : signal_(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW)),
        hook_(g_signal_add_emission_hook(signal_, 0, record, this, nullptr)) {}
  // Copying is deleted because two copies would share hook_ and both destructors would remove the
  // same hook.
  ~EngineDialogs() { g_signal_remove_emission_hook(signal_, hook_); }
  EngineDialogs(const EngineDialogs&) = delete;
  EngineDialogs& operator=(const EngineDialogs&) = delete;

  // Counts recorded dialogs of one type; after one before-unload confirm and one alert,
  // count(WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) is 1 while total() is 2.
  int count(WebKitScriptDialogType type) const {
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const auto& d) { return d.first == type; }));
  }
  size_t total() const { return seen_.size(); }
  // Precondition: at least one dialog has been recorded, since back() on an empty vector is
  // undefined.
  const std::pair<WebKitScriptDialogType, std::string>& last() const { return seen_.back(); }

 private:
  // params[0] holds the emitting view and params[1] the WebKitScriptDialog argument. Returning
  // TRUE keeps the hook installed for later emissions. The hook only records the dialog and takes
  // no part in answering it.
  static gboolean record(GSignalInvocationHint*, guint, const GValue* params, gpointer self) {
    auto* dialog = static_cast<WebKitScriptDialog*>(g_value_get_boxed(&params[1]));
    static_cast<EngineDialogs*>(self)->seen_.emplace_back(webkit_script_dialog_get_dialog_type(dialog),
                                                          webkit_script_dialog_get_message(dialog));
    return TRUE;
  }

  guint signal_;
  gulong hook_;
  // The dialog type and a copy of its message, in the order the signals were emitted.
  std::vector<std::pair<WebKitScriptDialogType, std::string>> seen_;
};

// WebKit draws its own script dialogs inside the web view.
bool engine_dialog_shown(WebKitWebView* view) {
  // Counts as shown when any direct child of the view, internal ones included, is visible; the
  // view is not searched any deeper.
  bool shown = false;
  gtk_container_forall(
      GTK_CONTAINER(view),
      +[](GtkWidget* child, gpointer out) {
        if (gtk_widget_get_visible(child)) *static_cast<bool*>(out) = true;
      },
      &shown);
  return shown;
}

// Clicks the first button of WebKit's dialog; false when there is none.
bool dismiss_engine_dialog(WebKitWebView* view) {
  GtkButton* button = nullptr;
  // Depth-first search that stops at the first button found. It is a std::function so that the C
  // callbacks below can call it through its own address passed as user data.
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    if (button) return;
    if (GTK_IS_BUTTON(widget)) {
      button = GTK_BUTTON(widget);
    } else if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(
          GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer v) { (*static_cast<decltype(visit)*>(v))(child); },
          &visit);
    }
  };
  gtk_container_forall(
      GTK_CONTAINER(view), +[](GtkWidget* child, gpointer v) { (*static_cast<decltype(visit)*>(v))(child); }, &visit);
  // Clicks only when a button was found, so a view with no dialog is left untouched.
  if (button) gtk_button_clicked(button);
  return button != nullptr;
}

// Shared by every LeaveTest case and built once in SetUpTestSuite. The counters in gets are atomic
// because the server's handlers bump them off the main thread. Their std::map nodes never move, so
// the pointers the handlers capture stay valid.
struct Stage {
  test::HttpsServer server;
  std::map<std::string, std::atomic<int>> gets;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int loads = 0;
  std::string load_error;
  // When the leave code looked up window "main"'s view.
  std::vector<Clock::time_point> lookups;
};
// Global so that capture-free callbacks such as main_view and the signal handlers can reach the
// shared stage.
Stage* stage = nullptr;

// Passed to leave::leave as the lookup of window "main"'s view. Each call is timed, so tests can
// count the lookups (one to probe, one to reload) and check when the reload happened.
WebKitWebView* main_view() {
  stage->lookups.push_back(Clock::now());
  return stage->view;
}
// Acts as a program with no window "main": leave::leave then probes nothing and goes ahead at
// once.
WebKitWebView* no_main_view() { return nullptr; }

class LeaveTest : public ::testing::Test {
 protected:
  // Order matters here. Routes are registered before the server starts, and the test certificate
  // is trusted on the default context before the view that uses that context is created. The
  // leave-question handler is attached before the window is shown. A failed ASSERT here only
  // returns from this function.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    stage = new Stage;
    // Each route captures its own counter and its own copy of the page text; a GET bumps the
    // counter, so a reload shows as a higher count.
    for (auto [path, html] : {std::pair{"/calm", kCalm}, std::pair{"/objects", kObjects}, std::pair{"/late", kLate}}) {
      std::atomic<int>* count = &stage->gets[path];
      std::string page = html;
      stage->server.server().Get(path, [count, page](const httplib::Request&, httplib::Response& res) {
        ++*count;
        res.set_content(page, "text/html; charset=utf-8");
      });
    }
    // Same registration for the pages that object to every unload, with the same per-path
    // counters.
    for (auto [path, html] : {std::pair{"/guarded", kGuarded}, std::pair{"/guarded-late", kGuardedLate}}) {
      std::atomic<int>* count = &stage->gets[path];
      std::string page = html;
      stage->server.server().Get(path, [count, page](const httplib::Request&, httplib::Response& res) {
        ++*count;
        res.set_content(page, "text/html; charset=utf-8");
      });
    }
    ASSERT_TRUE(stage->server.start());
    shell::trust_test_certificate(webkit_web_context_get_default());
    // This application is never run by these cases; it only gives leave::leave an application to
    // act on.
    stage->app = gtk_application_new("com.kestrelune.test.leave", G_APPLICATION_NON_UNIQUE);
    stage->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    stage->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(stage->window), GTK_WIDGET(stage->view));
    leave::answer_engine_leave_question(stage->view);  // as window "main" does
    gtk_widget_show_all(stage->window);
    // Counts finished loads; open() waits for this count to pass its snapshot.
    g_signal_connect(stage->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED) ++stage->loads;
                     }),
                     nullptr);
    // Keeps the failing URI and message for open() to report. Returning FALSE leaves the failure
    // to the other handlers.
    g_signal_connect(stage->view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) -> gboolean {
                       stage->load_error = std::string(uri) + ": " + error->message;
                       return FALSE;
                     }),
                     nullptr);
  }

  // Each test starts with no busy hook and no installer. Stop-at-exit calls are counted in stops_,
  // the page wait is ten times the hang limit, and system log lines are gathered under log_mutex_.
  void SetUp() override {
    stops_ = 0;
    installs_ = 0;
    prepare::desk_hooks::set_busy(nullptr);
    prepare::desk_hooks::set_stop_at_exit([this] { ++stops_; });
    update::set_installer(nullptr);
    // The page's answer is always heard: the wait outlasts the test's own.
    leave::set_page_wait_for_tests(10 * test::kHangLimit);
    log::set_system_log_for_tests([this](const char* m) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(m);
    });
  }

  // Destroys every program message dialog still open, so an alert left by a failing test is not
  // found by the next test's dialog_shown(). All hooks and the real PAGE_WAIT are then restored.
  void TearDown() override {
    while (GtkMessageDialog* d = test::message_dialog()) gtk_widget_destroy(GTK_WIDGET(d));
    log::set_system_log_for_tests(nullptr);
    prepare::desk_hooks::set_stop_at_exit(nullptr);
    prepare::desk_hooks::set_busy(nullptr);
    update::set_installer(nullptr);
    leave::set_page_wait_for_tests(leave::PAGE_WAIT);
  }

  // Opens a page of the stand-in and marks it, so that a reload shows.
  void open(const std::string& path) {
    // Snapshot taken before loading, so the wait below sees this load finish and not an earlier
    // one. Clearing lookups afterwards means only the lookups made by leave::leave are counted.
    const int loads = stage->loads;
    stage->load_error.clear();
    webkit_web_view_load_uri(stage->view, (stage->server.origin() + path).c_str());
    ASSERT_TRUE(test::run_until([&] { return stage->loads > loads; })) << path;
    ASSERT_EQ(stage->load_error, "") << path;
    ASSERT_EQ(eval("window.probed"), "0") << path;  // the page's script ran
    ASSERT_EQ(eval("window.marker = 'kept'"), "\"kept\"");
    stage->lookups.clear();
  }

  // Runs the script, spins the loop until its callback fires and returns the result as JSON text.
  // "kept" comes back as "\"kept\"", a value with no JSON form gives "undefined", and a failed
  // evaluation leaves the text empty.
  static std::string eval(const std::string& script) {
    struct Answer {
      bool done = false;
      std::string json;
    } answer;
    webkit_web_view_evaluate_javascript(
        stage->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value) {
            char* json = jsc_value_to_json(value, 0);
            a->json = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          a->done = true;
        },
        &answer);
    test::run_until([&] { return answer.done; });
    return answer.json;
  }

  // operator[] creates a zero counter for a path that was never registered.
  static int gets(const std::string& path) { return stage->gets[path].load(); }

  // Returns a copy taken under the lock, so callers never read log_ while the log hook appends to
  // it.
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  int stops_ = 0;
  int installs_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// Only the program's own message dialog; WebKit's in-view dialogs are checked by
// engine_dialog_shown.
bool dialog_shown() { return test::message_dialog() != nullptr; }

// The page takes the probe without objecting, so no alert is shown and the reload follows the
// page's answer rather than the end of the wait.
TEST_F(LeaveTest, APageThatDoesNotObjectIsReloadedAsSoonAsItAnswers) {
  open("/calm");
  const int before = gets("/calm");
  bool asked = false;
  leave::leave(stage->app, Leave::reload, main_view);
  ASSERT_TRUE(test::run_until([&] {
    asked = asked || dialog_shown();
    return gets("/calm") > before;
  }));
  EXPECT_FALSE(asked);
  // Looked up to probe, then again to reload: on the page's answer, since
  // the wait outlasts the test.
  ASSERT_EQ(stage->lookups.size(), 2u);
  // After the reload the title is the same page's, but the marker set by open() is gone.
  ASSERT_TRUE(test::run_until([] { return eval("document.title") == "\"calm\"" && eval("window.marker") == "undefined"; }));
}

// The page objects to the probe, so the alert asks. "Stay" leaves the page untouched, while
// "Reload" goes ahead because this page does not object to the trusted unloading.
TEST_F(LeaveTest, APageThatObjectsIsAskedAboutAndStayKeepsEverything) {
  open("/objects");
  const int before = gets("/objects");
  leave::leave(stage->app, Leave::reload, main_view);
  ASSERT_TRUE(test::run_until(dialog_shown));
  GtkMessageDialog* alert = test::message_dialog();
  EXPECT_EQ(test::primary_text(alert), "Reload Pravel?");
  EXPECT_EQ(test::secondary_text(alert),
            "Kestrelune is still preparing, uploading or saving. If you leave now, that work stops and you'll need "
            "to start it again.");
  EXPECT_EQ(test::button_labels(GTK_DIALOG(alert)), "Stay|Reload");
  // The probe reached the page exactly once before the alert was shown.
  EXPECT_EQ(eval("window.probed"), "1");

  ASSERT_TRUE(test::click(GTK_DIALOG(alert), "Stay"));
  test::run_for(700ms);
  EXPECT_FALSE(dialog_shown());
  EXPECT_EQ(gets("/objects"), before);
  EXPECT_EQ(eval("window.marker"), "\"kept\"");
  EXPECT_EQ(stage->lookups.size(), 1u);  // never looked up to reload

  // Asked again, "Reload" reloads anyway.
  leave::leave(stage->app, Leave::reload, main_view);
  ASSERT_TRUE(test::run_until(dialog_shown));
  ASSERT_TRUE(test::click(GTK_DIALOG(test::message_dialog()), "Reload"));
  ASSERT_TRUE(test::run_until([&] { return gets("/objects") > before; }));
  EXPECT_FALSE(dialog_shown());
}

// Uses the real PAGE_WAIT against a page that answers after 1.5 s. The test therefore passes only
// when PAGE_WAIT is shorter than that: the reload lookup comes at the end of the wait, and no
// alert ever shows.
TEST_F(LeaveTest, APageThatAnswersTooLateIsLeftWhenTheWaitIsOver) {
  leave::set_page_wait_for_tests(leave::PAGE_WAIT);
  open("/late");
  const int before = gets("/late");
  const auto start = Clock::now();
  bool asked = false;
  leave::leave(stage->app, Leave::reload, main_view);
  // The late objection arrives after the reload was asked for and is dropped.
  ASSERT_TRUE(test::run_until([&] {
    asked = asked || dialog_shown();
    return gets("/late") > before;
  }));
  // Leaves time for the late objection to arrive, to check that it never raises an alert.
  test::run_for(300ms);
  EXPECT_FALSE(asked || dialog_shown());
  ASSERT_EQ(stage->lookups.size(), 2u);
  EXPECT_GE(stage->lookups[1] - start, leave::PAGE_WAIT);
}

// Turns the loop until `left` holds, or until a dialog shows up meanwhile:
// the program's alert again, or WebKit's own.
::testing::AssertionResult left_with_no_other_dialog(WebKitWebView* view, const std::function<bool()>& left) {
  bool other = false;
  const bool done = test::run_until([&] {
    other = dialog_shown() || engine_dialog_shown(view);
    return other || left();
  });
  if (other) return ::testing::AssertionFailure() << "another dialog appeared";
  if (!done) return ::testing::AssertionFailure() << "the page was not left";
  return ::testing::AssertionSuccess();
}

// This page objects to both the probe and the real unloading. After "Stay", WebKit raises nothing,
// because nothing was unloaded. After "Reload", WebKit raises exactly one before-unload confirm,
// which is answered for the user without being shown.
TEST_F(LeaveTest, APageThatObjectsToEveryUnloadReloadsOnceTheUserChoseToWithNoOtherQuestion) {
  EngineDialogs engine;
  open("/guarded");
  const int before = gets("/guarded");
  leave::leave(stage->app, Leave::reload, main_view);
  ASSERT_TRUE(test::run_until(dialog_shown));
  EXPECT_EQ(test::primary_text(test::message_dialog()), "Reload Pravel?");
  // "Stay": the page is not touched, and nothing else asks.
  ASSERT_TRUE(test::click(GTK_DIALOG(test::message_dialog()), "Stay"));
  test::run_for(700ms);
  EXPECT_FALSE(dialog_shown() || engine_dialog_shown(stage->view));
  EXPECT_EQ(eval("window.marker"), "\"kept\"");
  EXPECT_EQ(engine.total(), 0u);

  leave::leave(stage->app, Leave::reload, main_view);
  ASSERT_TRUE(test::run_until(dialog_shown));
  ASSERT_TRUE(test::click(GTK_DIALOG(test::message_dialog()), "Reload"));
  const auto chosen = Clock::now();
  ASSERT_TRUE(left_with_no_other_dialog(stage->view, [&] { return gets("/guarded") > before; }));
  const auto left = Clock::now() - chosen;
  ASSERT_TRUE(left_with_no_other_dialog(stage->view, [] { return eval("window.marker") == "undefined"; }));
  // WebKit asked about the real unloading once, and was answered for the user.
  EXPECT_EQ(engine.count(WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM), 1);
  EXPECT_EQ(engine.total(), 1u);
  // Records how long the reload took after the choice, as a property in the test's output.
  RecordProperty("reload_after_choice_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// The probe's answer comes after the real wait, so leave::leave reloads with no alert. The trusted
// unloading still objects at once, which produces one WebKit confirm that is answered silently.
TEST_F(LeaveTest, APageThatObjectsToEveryUnloadTooLateIsReloadedWithoutAnyQuestion) {
  leave::set_page_wait_for_tests(leave::PAGE_WAIT);  // the real wait: the page answers after it
  EngineDialogs engine;
  open("/guarded-late");
  const int before = gets("/guarded-late");
  const auto start = Clock::now();
  leave::leave(stage->app, Leave::reload, main_view);
  ASSERT_TRUE(left_with_no_other_dialog(stage->view, [&] { return gets("/guarded-late") > before; }));
  ASSERT_TRUE(left_with_no_other_dialog(stage->view, [] { return eval("window.marker") == "undefined"; }));
  ASSERT_EQ(stage->lookups.size(), 2u);
  EXPECT_GE(stage->lookups[1] - start, leave::PAGE_WAIT);  // reloaded when the wait was over
  EXPECT_EQ(engine.count(WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM), 1);
  EXPECT_EQ(engine.total(), 1u);
}

// With the desk busy, each action asks at once, without probing or looking up the view. "Stay"
// changes nothing: there is no reload, no stop and no install, and the busy hook stays set.
TEST_F(LeaveTest, ABusyDeskAsksAtOnceWithoutProbingThePage) {
  prepare::desk_hooks::set_busy([] { return true; });
  update::set_installer([this] {
    ++installs_;
    return update::InstallOutcome{};
  });
  open("/objects");
  const int before = gets("/objects");
  struct Case {
    Leave kind;
    const char* title;
    const char* buttons;
  };
  // Each action has its own title and its own confirming button, while the body text is the same
  // for all three.
  for (const Case& c : {Case{Leave::reload, "Reload Pravel?", "Stay|Reload"},
                        Case{Leave::quit, "Quit Kestrelune?", "Stay|Quit"},
                        Case{Leave::restart, "Restart Kestrelune?", "Stay|Restart"}}) {
    leave::leave(stage->app, c.kind, main_view);
    ASSERT_TRUE(test::run_until(dialog_shown)) << c.title;
    GtkMessageDialog* alert = test::message_dialog();
    EXPECT_EQ(test::primary_text(alert), c.title);
    EXPECT_EQ(test::secondary_text(alert), leave::ALERT_TEXT);
    EXPECT_EQ(test::button_labels(GTK_DIALOG(alert)), c.buttons);
    ASSERT_TRUE(test::click(GTK_DIALOG(alert), "Stay"));
    ASSERT_TRUE(test::run_until([] { return !dialog_shown(); }));
  }
  test::run_for(300ms);
  // Nothing probed, reloaded, stopped or installed.
  EXPECT_EQ(eval("window.probed"), "0");
  EXPECT_EQ(eval("window.marker"), "\"kept\"");
  EXPECT_EQ(gets("/objects"), before);
  EXPECT_TRUE(stage->lookups.empty());
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(installs_, 0);
  EXPECT_TRUE(prepare::desk_hooks::busy());

  // Choosing the action does it: quitting stops the converter.
  leave::leave(stage->app, Leave::quit, main_view);
  ASSERT_TRUE(test::run_until(dialog_shown));
  ASSERT_TRUE(test::click(GTK_DIALOG(test::message_dialog()), "Quit"));
  // Checked right after the click with no loop turn in between, so the stop runs while the "Quit"
  // choice is being handled.
  EXPECT_EQ(stops_, 1);
}

// With nothing pending, a restart calls the installer once and shows nothing, stops nothing, logs
// nothing and leaves the page in place.
TEST_F(LeaveTest, RestartWithNothingPendingKeepsRunning) {
  update::set_installer([this] {
    ++installs_;
    return update::InstallOutcome{};
  });
  open("/calm");
  leave::leave(stage->app, Leave::restart, main_view);
  ASSERT_TRUE(test::run_until([&] { return installs_ == 1; }));
  test::run_for(300ms);
  EXPECT_FALSE(dialog_shown());
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(eval("window.marker"), "\"kept\"");
}

TEST_F(LeaveTest, ARestartWhoseInstallFailsSaysSoAndKeepsRunning) {
  update::set_installer([] {
    return update::InstallOutcome{update::InstallOutcome::Kind::failed, "", "the package signature is not valid"};
  });
  // Without window "main" nothing is probed: it goes ahead at once.
  leave::leave(stage->app, Leave::restart, no_main_view);
  // Checked before any loop turn, so the failure is logged synchronously inside leave::leave. The
  // message dialog comes later.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"the update could not be installed: the package signature is not valid"});
  ASSERT_TRUE(test::run_until(dialog_shown));
  GtkMessageDialog* message = test::message_dialog();
  EXPECT_EQ(test::primary_text(message), "Kestrelune couldn't update");
  EXPECT_EQ(test::secondary_text(message),
            "Choose Check for Updates\u2026 in the Kestrelune menu to try again. You can keep working as usual.");
  EXPECT_EQ(test::button_labels(GTK_DIALOG(message)), "_OK");
  EXPECT_EQ(stops_, 0);
  ASSERT_TRUE(test::click(GTK_DIALOG(message), "_OK"));
  EXPECT_TRUE(test::run_until([] { return !dialog_shown(); }));
}

// ---- window "main" of the real program, on a Pravel whose pages object to
// every unloading ----

constexpr const char* kGuardedPravel = R"(<!doctype html><title>Pravel</title><script>
  addEventListener("beforeunload", (e) => { e.preventDefault(); });
</script>)";

// Starts a server for the real application's origin and then the application itself. The page wait
// is set before the application is created, and its first page must load for loaded to be true. A
// failed server start throws instead of asserting.
struct GuardedPravel {
  GuardedPravel() {
    test::set_default_route(true);
    for (const char* path : {"/", "/next"}) {
      std::atomic<int>* count = &hits[path];
      pravel.server().Get(path, [count](const httplib::Request&, httplib::Response& res) {
        ++*count;
        res.set_content(kGuardedPravel, "text/html; charset=utf-8");
      });
    }
    if (!pravel.start()) throw std::runtime_error("port 443 is taken");
    // The page's objection is always heard, however slowly it comes on a
    // loaded machine: the wait outlasts the test's own.
    leave::set_page_wait_for_tests(10 * test::kHangLimit);
    app.emplace();
    loaded = app->wait_for_page(pravel.origin() + "/");
  }
  // Restores the real wait, which later tests rely on.
  ~GuardedPravel() { leave::set_page_wait_for_tests(leave::PAGE_WAIT); }
  GuardedPravel(const GuardedPravel&) = delete;
  GuardedPravel& operator=(const GuardedPravel&) = delete;
  WebKitWebView* view() { return app->view(); }
  // mark() and marked() mirror LeaveTest's marker: a reload or a navigation makes marked() false.
  bool mark() { return test::eval(view(), "window.marker = 'kept'; return window.marker;") == "kept"; }
  bool marked() { return test::eval(view(), "return window.marker ?? null;") == "kept"; }

  test::HttpsServer pravel;
  // Per-path GET counters, atomic because the handlers run on server threads.
  std::map<std::string, std::atomic<int>> hits;
  std::optional<test::App> app;
  bool loaded = false;
};

// Uses the two-argument leave::leave, which looks up window "main" itself. Both the reload and the
// navigation to /next each raise one WebKit before-unload confirm, answered without showing.
TEST(LeaveInMain, TheProgramsReloadAndNavigationLeaveThePageWithNoOtherQuestion) {
  if (!test::test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  GuardedPravel p;
  ASSERT_TRUE(p.loaded);
  EngineDialogs engine;

  // Reload through the alert.
  ASSERT_TRUE(p.mark());
  const int before = p.hits["/"].load();
  leave::leave(p.app->application(), Leave::reload);
  ASSERT_TRUE(test::run_until(dialog_shown));
  EXPECT_EQ(test::primary_text(test::message_dialog()), "Reload Pravel?");
  ASSERT_TRUE(test::click(GTK_DIALOG(test::message_dialog()), "Reload"));
  ASSERT_TRUE(left_with_no_other_dialog(p.view(), [&] { return p.hits["/"].load() > before; }));
  ASSERT_TRUE(
      left_with_no_other_dialog(p.view(), [&] { return !webkit_web_view_is_loading(p.view()) && !p.marked(); }));
  EXPECT_EQ(engine.count(WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM), 1);
  EXPECT_EQ(engine.total(), 1u);

  // A navigation of "main" that the program starts: a Pravel address opened
  // as a new window takes window "main" there.
  ASSERT_TRUE(p.mark());
  // A same-origin window.open is expected to take window "main" to /next, which the wait below
  // checks by its URI and a single hit.
  test::eval(p.view(), "window.open('/next'); return true;");
  const std::string next = p.pravel.origin() + "/next";
  ASSERT_TRUE(left_with_no_other_dialog(p.view(), [&] {
    const char* uri = webkit_web_view_get_uri(p.view());
    return uri && next == uri && !webkit_web_view_is_loading(p.view()) && p.hits["/next"].load() == 1;
  }));
  EXPECT_FALSE(p.marked());
  EXPECT_EQ(engine.count(WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM), 2);
  EXPECT_EQ(engine.total(), 2u);

  // The page's own alert keeps WebKit's dialog.
  webkit_web_view_evaluate_javascript(p.view(), "alert('Saved.')", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(test::run_until([&] { return engine_dialog_shown(p.view()); }));
  ASSERT_EQ(engine.total(), 3u);
  EXPECT_EQ(engine.last().first, WEBKIT_SCRIPT_DIALOG_ALERT);
  EXPECT_EQ(engine.last().second, "Saved.");
  ASSERT_TRUE(dismiss_engine_dialog(p.view()));
  EXPECT_TRUE(test::run_until([&] { return !engine_dialog_shown(p.view()); }));
  // The page still evaluates script after the alert is dismissed.
  EXPECT_EQ(test::eval(p.view(), "return 'on';"), json::Value("on"));  // the page runs on
}

// Runs the application's own main loop. A 10 ms timer drives the test from inside it: the first
// tick asks to quit, later ticks click "Quit" once the alert shows, and after that they watch for
// any other dialog. A watchdog ends the loop after the hang limit.
TEST(LeaveInMain, QuitThroughTheAlertEndsTheProgramWithNoOtherQuestion) {
  if (!test::test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  GuardedPravel p;
  ASSERT_TRUE(p.loaded);
  ASSERT_TRUE(p.mark());  // the page's script world is up
  EngineDialogs engine;

  // The program's own loop runs; the test acts from inside it.
  struct Run {
    GuardedPravel* p;
    bool asked = false;
    bool chosen = false;
    bool other_dialog = false;
    bool timed_out = false;
    std::string title;
    Clock::time_point chosen_at;
  } run{&p};
  guint steps = g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        if (!r->asked) {
          r->asked = true;
          leave::leave(r->p->app->application(), Leave::quit);
        } else if (!r->chosen) {
          if (GtkMessageDialog* alert = test::message_dialog()) {
            r->title = test::primary_text(alert);
            r->chosen = test::click(GTK_DIALOG(alert), "Quit");
            r->chosen_at = Clock::now();
          }
        } else {
          r->other_dialog = r->other_dialog || dialog_shown() || engine_dialog_shown(r->p->view());
        }
        return G_SOURCE_CONTINUE;
      },
      &run);
  guint watchdog = g_timeout_add_seconds(
      static_cast<guint>(std::chrono::duration_cast<std::chrono::seconds>(test::kHangLimit).count()),
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->timed_out = true;
        g_application_quit(G_APPLICATION(r->p->app->application()));
        return G_SOURCE_REMOVE;
      },
      &run);
  // Returns only when the application quits, either through the "Quit" choice or through the
  // watchdog.
  const int status = g_application_run(G_APPLICATION(p.app->application()), 0, nullptr);
  const auto ended = Clock::now();
  g_source_remove(steps);
  // A watchdog that fired has already removed itself by returning G_SOURCE_REMOVE, so it is
  // removed here only when it did not fire.
  if (!run.timed_out) g_source_remove(watchdog);

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.title, "Quit Kestrelune?");
  ASSERT_TRUE(run.chosen);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(run.other_dialog);
  // Quitting raised no WebKit script dialog at all, not even an answered one.
  EXPECT_EQ(engine.total(), 0u);
  RecordProperty("quit_after_choice_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - run.chosen_at).count()));
}

}  // namespace
}  // namespace ktl
