#include "shell/main_view.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/paths.h"
#include "host/context.h"
#include "host/loader.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/leave.h"
#include "shell/loader_scheme.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/test_trust.h"
#include "shell/user_scripts.h"

namespace ktl::main_view {
namespace {

WebKitWebView* g_started = nullptr;  // a reference, until taken
bool g_taken = false;

// Set once the first load has ended. Never destroyed: detached threads wait
// on it.
struct FirstPicture {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
};
FirstPicture& g_first_picture = *new FirstPicture;

void on_first_load_ended(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_ended), nullptr);
  {
    std::lock_guard held(g_first_picture.lock);
    g_first_picture.done = true;
  }
  g_first_picture.ended.notify_all();
}

WebKitWebContext* make_web_context(const std::filesystem::path& data_root) {
  std::string data = (data_root / "webview").string();
  std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / context::IDENTIFIER / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  loader::register_scheme(web_context, app::context());
  return web_context;
}

Result<WebKitWebView*> make() {
  auto data_root = paths::data_root(context::IDENTIFIER);
  if (!data_root) return fail("the application data folder cannot be resolved");

  WebKitWebContext* web_context = make_web_context(*data_root);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", manager, nullptr));
  g_object_ref_sink(view);
  g_object_unref(manager);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), FALSE);

  // Page scripts, in this order: the bridge (with the page global), the two
  // fixes.
  bridge::install(manager, view);
  page_scripts::install_fixes(manager);
  navigation::attach_main(view);
  // Leaving is asked about by the program's own alert only.
  leave::answer_engine_leave_question(view);

  // A failed load of the Pravel leaves the loader on screen (it shows its
  // offline view), never WebKit's own error page.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);

  // The load starts WebKit's web process; the test certificate (test builds
  // only) is needed first by the Pravel, long after.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_ended), nullptr);
  webkit_web_view_load_uri(view, std::string(loader::START_URL).c_str());
  shell::trust_test_certificate(web_context);
  g_object_unref(web_context);
  return view;
}

}  // namespace

void start() {
  expect(shell::is_main_thread(), "window \"main\"'s view is made on the main thread");
  if (g_started || g_taken) return;
  if (auto made = make()) g_started = *made;
}

Result<WebKitWebView*> take() {
  expect(shell::is_main_thread(), "window \"main\"'s view is taken on the main thread");
  expect(!g_taken, "window \"main\"'s view is taken once");
  g_taken = true;
  if (WebKitWebView* view = g_started) {
    g_started = nullptr;
    return view;
  }
  return make();
}

void wait_for_first_picture(std::chrono::milliseconds limit) {
  expect(!shell::is_main_thread(), "the main thread never waits for the first picture");
  std::unique_lock held(g_first_picture.lock);
  g_first_picture.ended.wait_for(held, limit, [] { return g_first_picture.done; });
}

}  // namespace ktl::main_view
