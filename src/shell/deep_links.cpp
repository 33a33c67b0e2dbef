#include "shell/deep_links.h"

#include <glib.h>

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

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer) {
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri && has_our_scheme(uri)) urls.emplace_back(uri);
    g_free(uri);
  }
  if (!urls.empty() && listener()) listener()(urls);
}

}  // namespace

void set_listener(Listener l) { listener() = std::move(l); }

void attach(GtkApplication* app) { g_signal_connect(app, "open", G_CALLBACK(on_open), nullptr); }

}  // namespace ktl::deep_links
