#include "gui/support/main_harness.h"

#include <gtest/gtest.h>

#include <thread>

#include "gui/support/dialogs.h"
#include "host/context.h"
#include "host/loader.h"
#include "host/navigation_rules.h"
#include "shell/navigation.h"
#include "shell/test_trust.h"
#include "shell/window_events.h"

namespace ktl::test {
namespace {

// For GET /a with params x=1 and y=2 this gives "/a?x=1&y=2", with the params in the order
// `req.params` holds them.
std::string hit_text(const httplib::Request& req) {
  std::string s = req.path;
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  return query.empty() ? s : s + "?" + query;
}

// The loader stand-in on the loader scheme: a page that reports its load to
// its parent frame, if any, and can be sent on to the Pravel.
void serve_loader_scheme() {
  // The default web context outlives each harness, so the scheme is registered once per process,
  // by the first harness that starts.
  static bool registered = false;
  if (registered) return;
  registered = true;
  webkit_web_context_register_uri_scheme(
      webkit_web_context_get_default(), std::string(loader::SCHEME).c_str(),
      [](WebKitURISchemeRequest* request, gpointer) {
        static const char html[] =
            "<title>loader</title><script>if (parent !== window) parent.postMessage('loaded:loader', '*');</script>";
        // `sizeof html - 1` leaves out the terminating NUL; the data is static, so no free
        // function is given.
        GInputStream* stream = g_memory_input_stream_new_from_data(html, sizeof html - 1, nullptr);
        webkit_uri_scheme_request_finish(request, stream, sizeof html - 1, "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
}

}  // namespace

bool local_pravel_build() {
  return context::pravel_origin_text() == "https://localhost" && !context::test_certificate_path().empty();
}

MainHarness::MainHarness() : pravel_(443), other_(8443) {}

MainHarness::~MainHarness() {
  // The hooks come down first, so nothing calls into this harness while the window is destroyed.
  events::set_sink(nullptr);
  navigation::set_opener_for_tests(nullptr);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  // Lets the destroy and any queued callbacks run while the context is still held.
  settle(std::chrono::milliseconds(20));
  if (owns_loop_) g_main_context_release(nullptr);
}

bool MainHarness::start() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The test's thread is the main loop's thread for the whole test.
  owns_loop_ = g_main_context_acquire(nullptr);
  pravel_.server().set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(lock_);
    pravel_hits_.push_back(hit_text(req));
  });
  other_.server().set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(lock_);
    other_hits_.push_back(hit_text(req));
  });
  // The loggers are set before listening starts, so even the first request is recorded.
  if (!pravel_.start() || !other_.start()) return false;
  shell::trust_test_certificate(webkit_web_context_get_default());
  serve_loader_scheme();
  navigation::set_opener_for_tests([this](const std::string& url) {
    std::lock_guard lock(lock_);
    opened_.push_back(url);
  });
  events::set_sink(this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "Kestrelune");
  gtk_window_set_default_size(window_, 800, 600);
  // At x 400 the window does not overlap a 200 x 200 DragSource at (0, 0).
  gtk_window_move(window_, 400, 0);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(webkit_user_content_manager_new()));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Sees every navigation request before the policy does.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(d));
                       auto* self = static_cast<MainHarness*>(p);
                       std::lock_guard lock(self->lock_);
                       self->requests_.emplace_back(
                           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                     }
                     // FALSE passes the signal on to later handlers, which make the actual
                     // decision.
                     return FALSE;
                   }),
                   this);
  navigation::attach_main(view_);
  window::attach_events(window_, view_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  return true;
}

bool MainHarness::load(const std::string& uri) {
  return wait_for_load([&] { webkit_web_view_load_uri(view_, uri.c_str()); });
}

bool MainHarness::load_html(const std::string& html) {
  return wait_for_load([&] { webkit_web_view_load_html(view_, html.c_str(), nullptr); });
}

bool MainHarness::wait_for_load(const std::function<void()>& start) {
  // A load still under way would end as cancelled under the new one.
  if (!wait_until([&] { return !webkit_web_view_is_loading(view_); })) {
    ADD_FAILURE() << "the load before never ended";
    return false;
  }
  // `State` lives on this stack; both handlers are disconnected before the return.
  struct State {
    bool finished = false;
    std::string error;
  } state;
  gulong done = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                   if (e == WEBKIT_LOAD_FINISHED) static_cast<State*>(p)->finished = true;
                                 }),
                                 &state);
  gulong fail = g_signal_connect(
      view_, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer p) -> gboolean {
        // A failed load still emits load-changed with FINISHED afterwards, so the wait ends and
        // the error is reported below.
        static_cast<State*>(p)->error = std::string(uri) + ": " + (error ? error->message : "unknown error");
        return FALSE;
      }),
      &state);
  start();
  wait_until([&] { return state.finished; });
  g_signal_handler_disconnect(view_, done);
  g_signal_handler_disconnect(view_, fail);
  if (!state.finished) ADD_FAILURE() << "the load never ended";
  if (!state.error.empty()) ADD_FAILURE() << "the load failed: " << state.error;
  return state.finished && state.error.empty();
}

std::optional<std::string> MainHarness::eval(const std::string& script, WebKitWebView* view) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view ? view : view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* o = static_cast<Outcome*>(p);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A thrown exception leaves `json` empty, and a value with no JSON form becomes "null";
        // for example "1+1" gives "2".
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          o->json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        g_clear_error(&error);
        o->done = true;
      },
      &outcome);
  wait_until([&] { return outcome.done; });
  return outcome.json;
}

bool MainHarness::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return run_until(done, timeout);
}

void MainHarness::settle(std::chrono::milliseconds time) { run_for(time); }

std::vector<std::string> MainHarness::opened() {
  std::lock_guard lock(lock_);
  return opened_;
}

std::vector<std::string> MainHarness::pravel_hits() {
  std::lock_guard lock(lock_);
  return pravel_hits_;
}

std::vector<std::string> MainHarness::other_hits() {
  std::lock_guard lock(lock_);
  return other_hits_;
}

std::vector<std::string> MainHarness::requests() {
  std::lock_guard lock(lock_);
  return requests_;
}

std::vector<std::pair<std::string, std::string>> MainHarness::page_events() {
  std::lock_guard lock(lock_);
  return events_;
}

// Called through the sink set in `start`; events are kept in arrival order under `lock_`.
void MainHarness::raise(std::string name, std::string detail_json) {
  std::lock_guard lock(lock_);
  events_.emplace_back(std::move(name), std::move(detail_json));
}

}  // namespace ktl::test
