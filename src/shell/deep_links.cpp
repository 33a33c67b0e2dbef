#include "shell/deep_links.h"

#include <glib.h>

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

// The link's scheme and host alone: the rest (a sign-in's code) stays out
// of the log.
std::string shown(const char* uri) {
  std::string text = std::string(context::DEEP_LINK_SCHEME) + "://";
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
    if (const char* host = g_uri_get_host(parsed)) text += host;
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
