#include "shell/auth_sheet.h"

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"
#include "host/context.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/test_trust.h"
#include "shell/window.h"
#include "sign_in/web_auth.h"

namespace ktl::auth_sheet {
namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 720;

// The sheet on screen. Only the main thread touches it.
struct Sheet {
  Sheet(std::uint64_t r, web_auth::ResultSender s) : run(r), result(std::move(s)) {}
  std::uint64_t run;
  web_auth::ResultSender result;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkLabel* host = nullptr;
  GtkWidget* cancel = nullptr;
  bool ended = false;
};

std::unique_ptr<Sheet> g_sheet;

bool has_scheme(const char* uri, std::string_view wanted) {
  if (!uri) return false;
  char* scheme = g_uri_parse_scheme(uri);
  if (!scheme) return false;
  bool same = g_ascii_strcasecmp(scheme, std::string(wanted).c_str()) == 0;
  g_free(scheme);
  return same;
}

bool is_return(const char* uri) { return has_scheme(uri, context::DEEP_LINK_SCHEME); }

// Where a page inside the sheet may go: the web and what pages make of it.
bool may_load(const char* uri) {
  for (std::string_view scheme : {"https", "http", "about", "data", "blob"}) {
    if (has_scheme(uri, scheme)) return true;
  }
  return false;
}

// The sheet reports once; it disappears at once and is removed when its run
// clears it.
void end(Sheet* sheet, web_auth::SessionResult result) {
  if (sheet->ended) return;
  sheet->ended = true;
  sheet->result.send(std::move(result));
  if (sheet->view) webkit_web_view_stop_loading(sheet->view);
  if (sheet->window) gtk_widget_hide(sheet->window);
}

void returned(Sheet* sheet, const char* uri) {
  end(sheet, {web_auth::SessionResult::Kind::callback, uri});
}

void cancelled(Sheet* sheet) { end(sheet, {web_auth::SessionResult::Kind::cancelled, {}}); }

// The host of the page that shows now: read when a load commits, which is
// after every redirect and before its content replaces the old page's.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* sheet = static_cast<Sheet*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  gtk_label_set_text(sheet->host, web_auth::host_line(uri ? uri : "").c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* sheet = static_cast<Sheet*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_return(uri)) {
        webkit_policy_decision_ignore(decision);
        returned(sheet, uri);
      } else if (sheet->ended || !may_load(uri)) {
        webkit_policy_decision_ignore(decision);
      } else {
        // A new window goes on to "create".
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded from inside the sheet.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
  }
  return FALSE;
}

// New windows never open inside the sheet: one to the program's scheme ends
// it, a web address goes to the default browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* sheet = static_cast<Sheet*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_return(uri)) {
    returned(sheet, uri);
  } else if (!sheet->ended && (has_scheme(uri, "https") || has_scheme(uri, "http"))) {
    navigation::open_in_browser(uri);
  }
  return nullptr;
}

// A load that fails on the way to the program's scheme (a redirect the
// network layer refuses to follow) still ends the sheet on that address.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* failing_uri, GError*, gpointer data) {
  if (!is_return(failing_uri)) return FALSE;
  returned(static_cast<Sheet*>(data), failing_uri);
  return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  end(static_cast<Sheet*>(data), {web_auth::SessionResult::Kind::failed, {}});
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// The sheets' own web context: persistent website data under the data
// folder, apart from window "main"'s; made once and kept.
WebKitWebContext* sheet_context() {
  static WebKitWebContext* web_context = nullptr;
  if (web_context) return web_context;
  auto data_root = paths::data_root(context::IDENTIFIER);
  if (!data_root) return nullptr;
  std::filesystem::path data = *data_root / "sheet-webview";
  std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / context::IDENTIFIER / "sheet-webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  shell::trust_test_certificate(web_context);
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download), nullptr);
  return web_context;
}

// Removes the sheet's window and everything it holds.
void destroy(std::unique_ptr<Sheet> sheet) {
  if (!sheet) return;
  if (sheet->view) g_signal_handlers_disconnect_by_data(sheet->view, sheet.get());
  if (sheet->window) {
    g_signal_handlers_disconnect_by_data(sheet->window, sheet.get());
    gtk_widget_destroy(sheet->window);
  }
}

void build(Sheet& sheet, GtkWindow* parent, WebKitWebContext* web_context, const std::string& url) {
  Sheet* s = &sheet;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  sheet.window = window;
  gtk_window_set_title(GTK_WINDOW(window), std::string(context::PRODUCT_NAME).c_str());
  gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);

  // The header: Cancel, and the host of the page that shows.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), FALSE);
  GtkWidget* host = gtk_label_new(web_auth::host_line(url).c_str());
  gtk_label_set_ellipsize(GTK_LABEL(host), PANGO_ELLIPSIZE_START);
  gtk_style_context_add_class(gtk_widget_get_style_context(host), "title");
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), host);
  GtkWidget* cancel = gtk_button_new_with_mnemonic("_Cancel");
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), cancel);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);
  sheet.host = GTK_LABEL(host);
  sheet.cancel = cancel;

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
  sheet.view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Sign-in pages are forms: drawn without the GPU, each sheet's web process
  // sets up no GL context.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(view, "create", G_CALLBACK(on_create), s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), s);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), s);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), s);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) { cancelled(static_cast<Sheet*>(p)); }),
                   s);
  g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) { cancelled(static_cast<Sheet*>(p)); }),
                   s);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     cancelled(static_cast<Sheet*>(p));
                     return TRUE;
                   }),
                   s);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer p) -> gboolean {
                     if (key->keyval != GDK_KEY_Escape) return FALSE;
                     cancelled(static_cast<Sheet*>(p));
                     return TRUE;
                   }),
                   s);
  // Gone with its parent: counts as closed.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* sheet = static_cast<Sheet*>(p);
                     sheet->window = nullptr;
                     sheet->view = nullptr;
                     cancelled(sheet);
                   }),
                   s);

  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

class GtkSheets final : public web_auth::Sheets {
 public:
  bool post(std::function<void()> work) override {
    shell::on_main(std::move(work));
    return true;
  }

  bool begin(std::uint64_t run, const std::string& url, web_auth::ResultSender result) override {
    expect(shell::is_main_thread(), "the sheet starts on the main thread");
    GtkWindow* parent = window::main_window();
    if (!parent || !navigation::parse_url(url)) return false;
    WebKitWebContext* web_context = sheet_context();
    if (!web_context) return false;
    destroy(std::move(g_sheet));  // one left by a run that never cleared it
    g_sheet = std::make_unique<Sheet>(run, std::move(result));
    build(*g_sheet, parent, web_context, url);
    return true;
  }

  void cancel(std::uint64_t run) override {
    if (g_sheet && g_sheet->run == run) cancelled(g_sheet.get());
  }

  void clear(std::uint64_t run) override {
    if (g_sheet && g_sheet->run == run) destroy(std::move(g_sheet));
  }
};

}  // namespace

void install() {
  static auto* sheets = new GtkSheets;  // never destroyed: runs may still wait at exit
  web_auth::set_sheets(sheets);
}

GtkWindow* window() { return g_sheet && g_sheet->window && !g_sheet->ended ? GTK_WINDOW(g_sheet->window) : nullptr; }
WebKitWebView* view() { return window() ? g_sheet->view : nullptr; }
GtkButton* cancel_button() { return window() ? GTK_BUTTON(g_sheet->cancel) : nullptr; }
std::string host_line() { return window() ? gtk_label_get_text(g_sheet->host) : ""; }

}  // namespace ktl::auth_sheet
