#include "shell/webkit_tuning.h"

#include <libsoup/soup.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "host/navigation_rules.h"
#include "host/render_mode.h"
#include "base/result.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"

namespace ktl::webkit {
namespace {

// WebKit's switches that slow down or stop a page nobody can see.
constexpr std::array<std::string_view, 3> HIDDEN_PAGE_FEATURES = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageCSSAnimationSuspension",
    "PageVisibilityBasedProcessSuppression",
};

// Addresses of top-frame responses that were let through as downloads; the
// download that each one starts is the top frame's own. Main thread.
std::multiset<std::string> g_top_frame_downloads;

std::optional<navigation::Url> address_of(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return std::nullopt;
  return navigation::parse_url(uri);
}

// The disposition type of Content-Disposition, read as WebKit reads it: the
// first token, whatever parameters follow.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view text(value);
  text = text.substr(0, text.find(';'));
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  constexpr std::string_view attachment = "attachment";
  return text.size() == attachment.size() && g_ascii_strncasecmp(text.data(), attachment.data(), attachment.size()) == 0;
}

void open_and_cancel(WebKitPolicyDecision* decision, const std::optional<navigation::Url>& url) {
  if (url) navigation::open_in_browser(url->text);
  webkit_policy_decision_ignore(decision);
}

void decide_request(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  auto url = address_of(webkit_navigation_action_get_request(action));
  switch (navigation::on_main_request(url)) {
    case navigation::RequestAnswer::allow:
      webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
      return;
    case navigation::RequestAnswer::open_in_browser_and_cancel:
      open_and_cancel(WEBKIT_POLICY_DECISION(decision), url);
      return;
    case navigation::RequestAnswer::cancel:
      break;
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
}

void decide_response(WebKitResponsePolicyDecision* decision) {
  auto* policy = WEBKIT_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  auto url = address_of(request);
  bool top_frame = webkit_response_policy_decision_is_main_frame_main_resource(decision);
  bool attachment = is_attachment(webkit_response_policy_decision_get_response(decision));
  bool shown = webkit_response_policy_decision_is_mime_type_supported(decision);
  switch (navigation::on_main_response(url, top_frame, attachment || !shown)) {
    case navigation::ResponseAnswer::proceed:
      break;
    case navigation::ResponseAnswer::open_in_browser_and_cancel:
      open_and_cancel(policy, url);
      return;
    case navigation::ResponseAnswer::cancel:
      webkit_policy_decision_ignore(policy);
      return;
  }
  // What WebKit itself does with a response: save an attachment, show what
  // it can show, drop the rest.
  if (attachment) {
    g_top_frame_downloads.insert(webkit_uri_request_get_uri(request));
    webkit_policy_decision_download(policy);
  } else if (shown) {
    webkit_policy_decision_use(policy);
  } else {
    webkit_policy_decision_ignore(policy);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      decide_request(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // No frame: the request for a new window goes on to "create", where
      // the new-window rules judge it.
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      return TRUE;
  }
  return FALSE;
}

// A top-frame load of an outside address that fails before its response
// (an unreachable host, a certificate error) still goes to the browser, and
// no error page replaces the page in "main".
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* failing_uri, GError* error, gpointer) {
  if (error->domain == WEBKIT_POLICY_ERROR || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  auto url = navigation::parse_url(failing_uri ? failing_uri : "");
  if (!url || navigation::on_main_navigation(*url) != navigation::MainAnswer::open_in_browser) return FALSE;
  navigation::open_in_browser(url->text);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* main = navigation::main_view();
  if (!main || webkit_download_get_web_view(download) != main) return;
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::string uri = webkit_uri_request_get_uri(request);
  if (auto it = g_top_frame_downloads.find(uri); it != g_top_frame_downloads.end()) {
    g_top_frame_downloads.erase(it);
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (navigation::keep_download_without_response(uri, referer ? referer : "")) return;
  log::notice("a download started inside the page was cancelled");
  webkit_download_cancel(download);
}

}  // namespace

void tune_webview(WebKitWebView* view) {
  expect(shell::is_main_thread(), "the web view is tuned on the main thread");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  std::size_t switched_off = 0;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(feature);
    for (std::string_view wanted : HIDDEN_PAGE_FEATURES) {
      if (id != wanted) continue;
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      ++switched_off;
    }
  }
  webkit_feature_list_unref(features);
  // A machine without a GPU draws the page without compositing; one with a
  // GPU keeps WebKit's accelerated default (render_mode.h).
  const render_mode::Choice drawing = render_mode::choose();
  if (drawing.drawing == render_mode::Drawing::software_only) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  log::notice(render_mode::describe(drawing));
  if (switched_off == HIDDEN_PAGE_FEATURES.size()) {
    log::notice("Pravel keeps running while the screen is locked (WebKit hidden-page throttling off)");
  } else {
    log::notice("WebKit has no hidden-page throttling switches: uploads Pravel drives pause while the screen is locked");
  }
}

void attach_frame_rules(WebKitWebView* view) {
  expect(shell::is_main_thread(), "the frame rules are attached on the main thread");
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  // One guard per web context, however many views share it.
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (!g_object_get_data(G_OBJECT(context), "ktl-download-guard")) {
    g_object_set_data(G_OBJECT(context), "ktl-download-guard", GINT_TO_POINTER(1));
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  }
}

}  // namespace ktl::webkit
