/*
 * Makes and tracks the hidden pop-up windows that answer "main"'s requests for new windows, and
 * routes other new-window requests to "main" or the browser. on_new_window asks the navigation
 * rules which answer applies; only the popup answer calls make_popup, which builds a web view and
 * window, tags both with a label, and files the window in g_popups. Each pop-up's "destroy"
 * handler removes it from g_popups, and a timer closes it after its lifetime. close_window and
 * navigate_main post their work to the main thread, so other threads may call them.
 */
#include "shell/popups.h"

#include <atomic>
#include <cstdint>
#include <map>

#include "host/navigation_rules.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"

namespace ktl::window {
namespace {

constexpr std::string_view POPUP_PREFIX = "stand-in-";
constexpr std::chrono::milliseconds POPUP_LIFETIME = std::chrono::seconds(600);

std::atomic<std::uint64_t> g_counter{0};
// Read when each pop-up is made, so a changed lifetime applies only to pop-ups made after the
// change.
std::atomic<std::int64_t> g_lifetime_ms{POPUP_LIFETIME.count()};
// Live pop-up windows by label. Main thread.
std::map<std::string, GtkWidget*, std::less<>> g_popups;

// The label rides on both the window and its web view.
const std::string& label_of(gpointer object) {
  // Assumes set_label ran on this object first; both the view and the window get a label in
  // make_popup.
  return *static_cast<std::string*>(g_object_get_data(G_OBJECT(object), "ktl-label"));
}

void set_label(gpointer object, const std::string& label) {
  g_object_set_data_full(G_OBJECT(object), "ktl-label", new std::string(label),
                         [](gpointer p) { delete static_cast<std::string*>(p); });
}

void close_now(const std::string& label) {
  // A label no longer in the map, such as one already closed, is ignored.
  if (auto it = g_popups.find(label); it != g_popups.end()) gtk_widget_destroy(it->second);
}

// A pop-up window's page may stay blank; anything else closes the window,
// and an outside address goes to the default browser on the way out.
void decide_popup_navigation(WebKitPolicyDecision* decision, const std::string& label) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // An address that does not parse is treated as the close answer.
  auto url = navigation::parse_url(uri ? uri : "");
  auto answer = url ? navigation::on_popup_navigation(*url) : navigation::PopupAnswer::close;
  if (answer == navigation::PopupAnswer::allow) {
    webkit_policy_decision_use(decision);
    return;
  }
  // url is set here, since an unparsed address always gives the close answer.
  if (answer == navigation::PopupAnswer::open_in_browser_and_close) navigation::open_in_browser(url->text);
  // Posted, so the window is destroyed after this handler has ignored the decision.
  close_window(label);
  webkit_policy_decision_ignore(decision);
}

gboolean on_popup_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      decide_popup_navigation(decision, label_of(view));
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Returning FALSE leaves response decisions to WebKit's default handling.
      break;
  }
  return FALSE;
}

// The size and place the page asked for; the window itself stays hidden.
void on_popup_ready(WebKitWebView* view, gpointer) {
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  // A zero width or height keeps GTK's default size; an origin of (0, 0) leaves the position
  // alone.
  if (geometry.width > 0 && geometry.height > 0) gtk_window_set_default_size(window, geometry.width, geometry.height);
  if (geometry.x != 0 || geometry.y != 0) gtk_window_move(window, geometry.x, geometry.y);
}

GtkWidget* make_popup(WebKitWebView* opener) {
  // Any earlier pop-up is destroyed first, so at most one lives at a time. popup_labels returns a
  // copy, which matters because each destroy erases its entry from g_popups during this loop.
  for (auto& label : popup_labels()) close_now(label);
  // fetch_add returns the old value: the first pop-up gets suffix 0, the next 1, and so on.
  std::string label = std::string(POPUP_PREFIX) + std::to_string(g_counter.fetch_add(1));

  // A content manager of its own, though WebKit still runs the opener's
  // scripts in a related view; its settings tell the bridge's scripts that
  // this is not window "main".
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = bridge::popup_settings(opener);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  set_label(view, label);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_popup_policy), nullptr);
  // Returning nullptr refuses any window the pop-up itself asks for.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrelune");
  gtk_container_add(GTK_CONTAINER(window), view);
  // Only the view is shown; the window stays hidden.
  gtk_widget_show(view);
  set_label(window, label);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) { g_popups.erase(label_of(w)); }),
                   nullptr);
  g_popups.emplace(label, window);

  // The timer owns a heap copy of the label, freed when the source is removed. For example, 600000
  // ms closes the pop-up after ten minutes, unless it is already gone.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(g_lifetime_ms.load()),
      [](gpointer p) -> gboolean {
        close_now(*static_cast<std::string*>(p));
        return G_SOURCE_REMOVE;
      },
      new std::string(label), [](gpointer p) { delete static_cast<std::string*>(p); });
  return view;
}

}  // namespace

GtkWidget* on_new_window(WebKitWebView* opener, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // window.open() without an address asks for an empty window.
  auto url = navigation::parse_url(uri && *uri ? uri : "about:blank");
  if (!url) return nullptr;
  switch (navigation::on_new_window(*url)) {
    case navigation::NewWindowAnswer::popup:
      return make_popup(opener);
    case navigation::NewWindowAnswer::navigate_main:
      navigate_main(url->text);
      return nullptr;
    case navigation::NewWindowAnswer::open_in_browser:
      navigation::open_in_browser(url->text);
      return nullptr;
    case navigation::NewWindowAnswer::deny:
      break;
  }
  return nullptr;
}

void close_window(const std::string& label) {
  shell::on_main([label] { close_now(label); });
}

void navigate_main(const std::string& url) {
  // The address is copied into the task so the caller's string may go away.
  shell::on_main([url] {
    if (WebKitWebView* view = navigation::main_view()) webkit_web_view_load_uri(view, url.c_str());
  });
}

std::vector<std::string> popup_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, window] : g_popups) labels.push_back(label);
  return labels;
}

GtkWindow* find_popup(const std::string& label) {
  auto it = g_popups.find(label);
  return it == g_popups.end() ? nullptr : GTK_WINDOW(it->second);
}

void set_popup_lifetime_for_tests(std::chrono::milliseconds lifetime) { g_lifetime_ms.store(lifetime.count()); }

}  // namespace ktl::window
