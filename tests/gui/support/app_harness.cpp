/*
 * Helpers for GUI tests, built on running the GLib main context until WebKit's asynchronous calls
 * report back. One helper runs JavaScript in the page and returns its result as JSON. Others write
 * PNG snapshots of the view or of a whole window, and one adds or removes a default route through
 * `ip`. `App` points the XDG folders at the test's `home_` before anything reads them. It then
 * builds the program's context and registers its GApplication. Its accessors return the
 * process-wide main window and view.
 */
#include "gui/support/app_harness.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "host/context.h"
#include "base/paths.h"
#include "gui/support/dialogs.h"
#include "shell/app.h"
#include "shell/window.h"

// `environ` is passed to `posix_spawnp`, so `ip` runs with this process's environment.
extern char** environ;

namespace ktl::test {
namespace fs = std::filesystem;

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  return run_until(done, std::chrono::milliseconds(timeout_ms));
}

void pump_for(int ms) { run_for(std::chrono::milliseconds(ms)); }

// `args` is inserted as raw JavaScript and `command` inside single quotes: ("ping", "{}") gives
// "return await window.__KTL_IPC__.invoke('ping', {});".
std::string invoke_script(const std::string& command, const std::string& args) {
  return "return await window.__KTL_IPC__.invoke('" + command + "', " + args + ");";
}

json::Value eval(WebKitWebView* view, const std::string& function_body, int timeout_ms) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  std::string body = "try { return JSON.stringify(await (async () => {" + function_body +
                     "})()) ?? 'null'; } catch (e) { return JSON.stringify({ error: String(e) }); }";
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GError* error = nullptr;
        // The page always returns a string, so the `JSCValue` is read as text and parsed as JSON
        // afterwards.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* s = jsc_value_to_string(value);
          o->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          // A failed call uses the same `{error}` shape as an exception in the page, so callers
          // check a single key.
          o->text = json::compact(json::Value{{"error", error ? error->message : "no result"}});
          g_clear_error(&error);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }, timeout_ms)) return json::Value{{"error", "timed out"}};
  auto parsed = json::parse(out.text);
  // Text that does not parse is reported under "error", together with the raw text.
  return parsed ? *parsed : json::Value{{"error", "not JSON: " + out.text}};
}

fs::path snapshot(WebKitWebView* view, const std::string& name) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* o = static_cast<Out*>(p);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        o->done = true;
      },
      &out);
  // No timeout is passed, so `pump_until`'s default applies. If no surface arrives, the path is
  // still returned but no file is written.
  pump_until([&] { return out.done; });
  fs::path dir = binary_dir().parent_path() / "out";
  fs::create_directories(dir);
  fs::path file = dir / (name + ".png");
  if (out.surface) {
    cairo_surface_write_to_png(out.surface, file.c_str());
    cairo_surface_destroy(out.surface);
  }
  return file;
}

fs::path snapshot_window(GtkWidget* window, const std::string& name) {
  fs::path dir = binary_dir().parent_path() / "out";
  fs::create_directories(dir);
  fs::path file = dir / (name + ".png");
  // An unrealized window has no allocation to draw, so only the path is returned.
  if (!window || !gtk_widget_get_realized(window)) return file;
  // Drawn by GTK into an image of its own, so that nothing else on the shared
  // display can cover or tear it.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(window),
                                                        gtk_widget_get_allocated_height(window));
  cairo_t* cr = cairo_create(surface);
  // White is painted first, so transparent parts of the ARGB32 image come out white.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  return file;
}

bool test_build() {
  return context::pravel_origin_text() == "https://localhost" && !context::test_certificate_path().empty();
}

void set_default_route(bool on) {
  const char* argv[] = {"ip", "route", on ? "replace" : "del", "default", "dev", "lo", nullptr};
  pid_t pid;
  // Runs `ip route replace|del default dev lo`. An ASSERT failure here returns from this void
  // function early.
  ASSERT_EQ(posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  // Only adding the route is checked; a failed removal, such as of a route that is absent, is
  // ignored.
  if (on) {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ip route replace default dev lo failed";
  }
}

App::App(const std::function<void(const fs::path&)>& prepare) {
  // GLib reads the XDG folders once: set them before anything asks.
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  // The user folder goes under the test's home too: its videos folder.
  fs::create_directories(home_ / "config");
  // The videos folder is set through user-dirs.dirs, so `user_folder()` resolves to
  // Videos/Kestrelune under the test's home.
  write_file(home_ / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (home_ / "Videos").string() + "\"\n");
  fs::create_directories(home_ / "data" / "com.kestrelune.desktop");
  // `prepare` gets the data folder before the context is built, so it can seed files that the
  // build then reads.
  if (prepare) prepare(home_ / "data" / "com.kestrelune.desktop");
  // These checks confirm that the variables set above took effect before the context is built.
  EXPECT_EQ(*paths::data_root(context::IDENTIFIER), home_ / "data" / "com.kestrelune.desktop");
  EXPECT_EQ(*paths::user_folder(), user_folder());
  if (!app::build_context()) throw std::runtime_error("the context failed");
  app_ = app::create_application();
  GError* error = nullptr;
  // With no GError set, the message falls back to "?".
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string message = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("register: " + message);
  }
}

// Window "main" lives for the process, as in the program (each test runs in
// a process of its own).
App::~App() = default;

GtkWindow* App::window() const { return window::main_window(); }
WebKitWebView* App::view() const { return window::main_view(); }
fs::path App::data_root() const { return home_ / "data" / "com.kestrelune.desktop"; }
fs::path App::user_folder() const { return home_ / "Videos" / "Kestrelune"; }

bool App::wait_for_page(const std::string& prefix, int timeout_ms) {
  return pump_until(
      [&] {
        // The URI is null before the first load, which counts as not ready.
        const char* uri = webkit_web_view_get_uri(view());
        return uri && std::string(uri).starts_with(prefix) && !webkit_web_view_is_loading(view());
      },
      timeout_ms);
}

}  // namespace ktl::test
