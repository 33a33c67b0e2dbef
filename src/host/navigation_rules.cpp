/*
 * Parses addresses with GLib's GUri into lower-cased Url values, and decides with pure functions
 * what each navigation, new window, frame load, response and download may do. The top-frame rule
 * on_main_navigation is the base. The request and response checks reuse it, adding the looser
 * frame rule where WebKitGTK has not yet said which frame asks. Pravel checks parse the origin
 * afresh on each call.
 */
#include "host/navigation_rules.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "base/result.h"

namespace ktl::navigation {
namespace {

struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

std::string ascii_lower(const char* s) {
  std::string out(s ? s : "");
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return out;
}

// Only http and https have defaults. Any other scheme keeps -1, so two addresses of such a scheme
// written without a port still compare equal.
int default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

int effective_port(const Url& url) { return url.port == -1 ? default_port(url.scheme) : url.port; }

bool same_origin(const Url& a, const Url& b) {
  // A missing host on either side fails the check, so host-less addresses such as mailto: are
  // never same-origin.
  return a.scheme == b.scheme && a.host && b.host && *a.host == *b.host && effective_port(a) == effective_port(b);
}

Url parsed_origin(std::string_view origin) {
  auto url = parse_url(origin);
  expect(url.has_value() && url->host.has_value(), "the Pravel origin is a valid URL");
  return *url;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  std::string owned(text);
  // Encoded: parts keep their percent escapes, so nothing decodes into a
  // different user name or host than the text shows.
  std::unique_ptr<GUri, UriUnref> uri(
      g_uri_parse(owned.c_str(), GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED), nullptr));
  if (!uri) return std::nullopt;
  Url url;
  url.text = std::move(owned);
  url.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
  if (const char* user = g_uri_get_user(uri.get())) url.user = user;
  if (const char* password = g_uri_get_password(uri.get())) url.password = password;
  // An empty host is stored as absent, which keeps the Url rule that a present host is never
  // empty.
  if (const char* host = g_uri_get_host(uri.get()); host && *host) url.host = ascii_lower(host);
  url.port = g_uri_get_port(uri.get());
  url.path = g_uri_get_path(uri.get());
  if (const char* query = g_uri_get_query(uri.get())) url.query = query;
  if (const char* fragment = g_uri_get_fragment(uri.get())) url.fragment = fragment;
  return url;
}

bool has_credentials(const Url& url) { return !url.user.empty() || (url.password && !url.password->empty()); }

bool is_openable(const Url& url) {
  if (url.scheme == "mailto") return true;
  return (url.scheme == "http" || url.scheme == "https") && url.host && !has_credentials(url);
}

// GUri puts what follows "about:" up to any query or fragment in the path, so "about:blank#x"
// still matches.
bool is_blank(const Url& url) { return url.scheme == "about" && (url.path == "blank" || url.path == "srcdoc"); }

bool is_pravel(const Url& url, std::string_view origin) {
  Url pravel = parsed_origin(origin);
  return url.scheme == pravel.scheme && same_origin(url, pravel) && !has_credentials(url);
}

// Comparing the optional host with a string_view is false when the host is absent.
bool is_loader(const Url& url) { return url.scheme == loader::SCHEME && url.host == loader::LOCAL_HOST; }

MainAnswer on_main_navigation(const Url& url, std::string_view origin) {
  if (is_pravel(url, origin) || is_loader(url) || is_blank(url)) return MainAnswer::allow;
  if (is_openable(url)) return MainAnswer::open_in_browser;
  return MainAnswer::deny;
}

NewWindowAnswer on_new_window(const Url& url, std::string_view origin) {
  if (is_blank(url)) return NewWindowAnswer::popup;
  if (is_pravel(url, origin)) return NewWindowAnswer::navigate_main;
  if (is_openable(url)) return NewWindowAnswer::open_in_browser;
  return NewWindowAnswer::deny;
}

PopupAnswer on_popup_navigation(const Url& url) {
  if (is_blank(url)) return PopupAnswer::allow;
  if (is_openable(url)) return PopupAnswer::open_in_browser_and_close;
  return PopupAnswer::close;
}

bool frame_may_load(const std::optional<Url>& url, bool download) {
  if (download || !url) return false;
  static constexpr std::string_view allowed[] = {"http", "https", "data", "about", "blob"};
  bool scheme_ok = std::find(std::begin(allowed), std::end(allowed), url->scheme) != std::end(allowed);
  return scheme_ok && !has_credentials(*url);
}

RequestAnswer on_main_request(const std::optional<Url>& url, std::string_view origin) {
  if (!url) return RequestAnswer::cancel;
  MainAnswer top = on_main_navigation(*url, origin);
  // With download false, frame_may_load accepts any http(s) address, even one off the Pravel
  // origin. The request goes ahead, and the response check cancels it if it turns out to be the
  // top frame.
  if (top == MainAnswer::allow || frame_may_load(url, false)) return RequestAnswer::allow;
  // Only mailto reaches here as openable: frames may load every other one.
  if (top == MainAnswer::open_in_browser) return RequestAnswer::open_in_browser_and_cancel;
  return RequestAnswer::cancel;
}

ResponseAnswer on_main_response(const std::optional<Url>& url, bool top_frame, bool download, std::string_view origin) {
  // Frames skip the top-frame rules entirely, and only here does the download flag reach
  // frame_may_load.
  if (!top_frame) return frame_may_load(url, download) ? ResponseAnswer::proceed : ResponseAnswer::cancel;
  if (!url) return ResponseAnswer::cancel;
  switch (on_main_navigation(*url, origin)) {
    case MainAnswer::allow:
      return ResponseAnswer::proceed;
    case MainAnswer::open_in_browser:
      return ResponseAnswer::open_in_browser_and_cancel;
    case MainAnswer::deny:
      break;
  }
  return ResponseAnswer::cancel;
}

bool keep_download_without_response(std::string_view address, std::string_view referer, std::string_view origin) {
  if (auto url = parse_url(address); url && url->scheme == "blob") {
    auto inner = parse_url(url->path);
    return inner && is_pravel(*inner, origin);
  }
  // An empty Referer shows nothing about who started the download, so the download is dropped.
  if (referer.empty()) return false;
  auto from = parse_url(referer);
  return from && is_pravel(*from, origin);
}

}  // namespace ktl::navigation
