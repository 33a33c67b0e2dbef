/*
 * Tracks window "main"'s web view and opens addresses outside the program. attach_main records the
 * view behind a weak pointer, tunes it, applies the frame rules and routes its new-window
 * requests. open_in_browser hands an address to the test opener when one is set; otherwise it
 * queues a launch of the system's default handler on the main loop.
 */
#include "shell/navigation.h"

#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "shell/main_thread.h"
#include "shell/popups.h"
#include "shell/webkit_tuning.h"

namespace ktl::navigation {
namespace {

WebKitWebView* g_main_view = nullptr;

std::mutex g_opener_lock;
std::shared_ptr<const Opener> g_opener;

void report_failure() { std::fputs("Kestrelune: the default browser could not be opened\n", stderr); }

void launched(GObject*, GAsyncResult* result, gpointer) {
  if (!g_app_info_launch_default_for_uri_finish(result, nullptr)) report_failure();
}

// The system's default handler for the address, launched from the main loop
// so that no caller waits for it.
void open_with_default_handler(const std::string& url) {
  shell::on_main([url] { g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, launched, nullptr); });
}

}  // namespace

void attach_main(WebKitWebView* view) {
  expect(shell::is_main_thread(), "window \"main\" is attached on the main thread");
  g_main_view = view;
  // The weak pointer resets g_main_view to nullptr when the view is finalized, so main_view() then
  // reports none.
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&g_main_view));
  webkit::tune_webview(view);
  webkit::attach_frame_rules(view);
  g_signal_connect(view, "create", G_CALLBACK(window::on_new_window), nullptr);
}

WebKitWebView* main_view() { return g_main_view; }

void open_in_browser(const std::string& url) {
  std::shared_ptr<const Opener> opener;
  {
    std::lock_guard lock(g_opener_lock);
    // The opener is copied under the lock and called outside it, so a test that swaps it meanwhile
    // leaves this call's copy alive.
    opener = g_opener;
  }
  if (opener) {
    (*opener)(url);
  } else {
    open_with_default_handler(url);
  }
}

void set_opener_for_tests(Opener opener) {
  std::lock_guard lock(g_opener_lock);
  g_opener = opener ? std::make_shared<const Opener>(std::move(opener)) : nullptr;
}

}  // namespace ktl::navigation
