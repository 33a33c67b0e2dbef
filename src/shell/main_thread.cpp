#include "shell/main_thread.h"

#include <glib.h>

#include <thread>

namespace ktl::shell {
namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void on_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// The process's first thread runs the static initialisers, and it is the one
// GTK runs on: the check holds before the main loop starts too (the
// application's "startup" runs while it registers, before the loop).
const std::thread::id g_main_thread = std::this_thread::get_id();

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

}  // namespace ktl::shell
