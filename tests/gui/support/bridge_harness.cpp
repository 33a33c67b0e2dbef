/*
 * Builds a bridge-test window: GTK, the test certificate and the local scheme are set up once per
 * process, then each harness makes a window whose web view has the bridge installed on its content
 * manager. load() and run() start work on the view and pump the loop through wait() until a
 * handler sets a flag in a struct on their stack. The harness sets itself as g_harness and as the
 * event sink, and raise() posts its script through shell::on_main. The destructor clears both
 * before destroying any window.
 */
#include "gui/support/bridge_harness.h"

#include <gtest/gtest.h>

#include "gui/support/dialogs.h"
#include "host/context.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/popups.h"
#include "shell/test_trust.h"

namespace ktl::test {
namespace {

// Read by the callback raise() posts; cleared in the destructor, so a script that runs after the
// harness is gone finds null and is dropped.
BridgeHarness* g_harness = nullptr;

// Answers every request on the local scheme, whatever its path, with the HTML its view carries
// under "ktl-local-html", which points into the owning harness's local_html_.
void serve_local(WebKitURISchemeRequest* request, gpointer) {
  const std::string& html = *static_cast<const std::string*>(
      g_object_get_data(G_OBJECT(webkit_uri_scheme_request_get_web_view(request)), "ktl-local-html"));
  // g_strdup gives the stream its own copy, which g_free releases with the stream; length -1 reads
  // up to the terminating null.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(html.c_str()), -1, g_free);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

}  // namespace

BridgeHarness::BridgeHarness(std::string local_html) : local_html_(std::move(local_html)) {
  // The function-local static makes this run once per process, so the scheme is registered on the
  // shared default context only once, however many harnesses a test makes.
  static bool started = [] {
    gtk_init_check(nullptr, nullptr);
    WebKitWebContext* web = webkit_web_context_get_default();
    shell::trust_test_certificate(web);
    webkit_web_context_register_uri_scheme(web, kLocalScheme, serve_local, nullptr, nullptr);
    return true;
  }();
  (void)started;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  // The manager is still used by bridge::install below; only the view's reference keeps it alive
  // after this.
  g_object_unref(manager);
  // Stores a pointer to the member, so serve_local serves local_html_ as it is when the request
  // comes.
  g_object_set_data(G_OBJECT(view_), "ktl-local-html", &local_html_);
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
  bridge::install(manager, view_);
  // Pop-ups are made as the program makes them (hidden, with their own
  // navigation rules).
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
                     auto* self = static_cast<BridgeHarness*>(data);
                     GtkWidget* popup = window::on_new_window(view, action, nullptr);
                     if (popup) {
                       // The previous pop-up's weak pointer is dropped first; otherwise its
                       // finalization would null the field that now holds the new pop-up. Only the
                       // latest pop-up is tracked, and older ones are left open.
                       if (self->popup_) g_object_remove_weak_pointer(G_OBJECT(self->popup_), (gpointer*)&self->popup_);
                       self->popup_ = WEBKIT_WEB_VIEW(popup);
                       g_object_add_weak_pointer(G_OBJECT(popup), (gpointer*)&self->popup_);
                     }
                     return popup;
                   }),
                   this);
  // A TLS error fails the running test at once; returning FALSE lets the view's default handling
  // go on.
  g_signal_connect(view_, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags f, gpointer) {
                     ADD_FAILURE() << "TLS error " << f << " for " << uri;
                     return FALSE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  g_harness = this;
  events::set_sink(this);
}

BridgeHarness::~BridgeHarness() {
  // Unregistered before anything is destroyed, so no event script is posted for a view that is
  // going away.
  events::set_sink(nullptr);
  g_harness = nullptr;
  if (popup_) {
    // The weak pointer is removed before the destroy, so teardown does not write into popup_; the
    // pop-up's whole toplevel goes, not only its view.
    g_object_remove_weak_pointer(G_OBJECT(popup_), (gpointer*)&popup_);
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(popup_)));
  }
  gtk_widget_destroy(window_);
}

bool BridgeHarness::wait(const std::function<bool()>& pred, int ms) {
  return run_until(pred, std::chrono::milliseconds(ms));
}

// Both handlers write to `state` on this stack, so both are disconnected before returning. The
// wait ends only on WEBKIT_LOAD_FINISHED; a load-failed signal, which also adds a test failure,
// makes the result false.
bool BridgeHarness::load(WebKitWebView* view, const std::string& uri) {
  struct State {
    bool finished = false;
    bool failed = false;
  } state;
  gulong changed =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                         if (e == WEBKIT_LOAD_FINISHED) static_cast<State*>(p)->finished = true;
                       }),
                       &state);
  gulong failed = g_signal_connect(view, "load-failed",
                                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* u, GError* e, gpointer p) {
                                     ADD_FAILURE() << "load failed " << u << ": " << e->message;
                                     static_cast<State*>(p)->failed = true;
                                     return FALSE;
                                   }),
                                   &state);
  webkit_web_view_load_uri(view, uri.c_str());
  bool ok = wait([&] { return state.finished; });
  g_signal_handler_disconnect(view, changed);
  g_signal_handler_disconnect(view, failed);
  return ok && !state.failed;
}

json::Value BridgeHarness::run(WebKitWebView* view, const std::string& body, const char* world) {
  // The body runs inside an async arrow function within try, so a returned value and a thrown
  // error both come back as one JSON string. undefined becomes null because JSON.stringify would
  // drop an undefined ok key. For example, "return 1 + 1" answers {"ok":2} and "throw new
  // Error('x')" answers {"error":"Error: x"}.
  std::string wrapped = "try { const value = await (async () => { " + body +
                        " })(); return JSON.stringify({ ok: value === undefined ? null : value }); } "
                        "catch (error) { return JSON.stringify({ error: String(error) }); }";
  struct State {
    bool done = false;
    std::string text;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, world, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* s = static_cast<State*>(p);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Without a value the call itself failed, and the error text is built in the same
        // {"error": …} shape the script uses.
        if (value) {
          char* text = jsc_value_to_string(value);
          s->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          json::Value v = json::Value::object();
          v["error"] = std::string("evaluation failed: ") + (error ? error->message : "?");
          s->text = json::compact(v);
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  // A timeout and text that does not parse are both answered as {"error": …} too, the latter
  // carrying the raw text.
  if (!wait([&] { return state.done; })) return json::Value{{"error", "timed out"}};
  auto parsed = json::parse(state.text);
  if (!parsed) return json::Value{{"error", "not JSON: " + state.text}};
  return *parsed;
}

void BridgeHarness::raise(std::string name, std::string detail_json) {
  // The script is built on the calling thread and captured by value; evaluation runs on the main
  // thread and is skipped if g_harness has been cleared by then.
  std::string script = events::page_script(context::pravel_origin_text(), name, detail_json);
  shell::on_main([script] {
    if (!g_harness) return;
    webkit_web_view_evaluate_javascript(g_harness->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

}  // namespace ktl::test
