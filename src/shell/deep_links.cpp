#include "shell/deep_links.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "host/context.h"

namespace ktl::deep_links {
namespace {

Listener& listener() {
  static auto* slot = new Listener;
  return *slot;
}

bool has_our_scheme(const char* uri) {
  char* scheme = g_uri_parse_scheme(uri);
  if (!scheme) return false;
  bool ours = g_ascii_strcasecmp(scheme, std::string(context::DEEP_LINK_SCHEME).c_str()) == 0;
  g_free(scheme);
  return ours;
}

// The longest name a host can have (the limit of DNS): a link's host is
// cut to it in the log, with "…" where it was cut. Any page can hand the
// program a link, with a host as long as it likes.
constexpr size_t kLongestHost = 253;

// The link's scheme and host alone, as its parser decoded them: the rest (a
// sign-in's code, user information) stays out of the log. The log escapes
// whatever the decoded host holds.
std::string shown(const char* uri) {
  std::string text = std::string(context::DEEP_LINK_SCHEME) + "://";
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
    if (const char* host = g_uri_get_host(parsed)) {
      const std::string_view name(host);
      text += name.substr(0, kLongestHost);
      if (name.size() > kLongestHost) text += "…";
    }
    g_uri_unref(parsed);
  }
  return text;
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer) {
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri && has_our_scheme(uri)) {
      log::notice("a link came in: " + shown(uri));
      urls.emplace_back(uri);
    }
    g_free(uri);
  }
  if (!urls.empty() && listener()) listener()(urls);
}

}  // namespace

void set_listener(Listener l) { listener() = std::move(l); }

void attach(GtkApplication* app) { g_signal_connect(app, "open", G_CALLBACK(on_open), nullptr); }

}  // namespace ktl::deep_links
