// Runs the real application in the test process: a fresh data folder, the
// context, the GtkApplication registered (so setup runs and window "main"
// opens on the loader), and helpers that pump the main loop with a bound.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "support.h"

namespace ktl::test {

constexpr int kHangLimitMs = static_cast<int>(kHangLimit.count());

// Pumps the default main loop until `done` holds or `timeout_ms` passes.
// Returns whether `done` held.
bool pump_until(const std::function<bool()>& done, int timeout_ms = kHangLimitMs);
// Pumps the main loop for a while: only to see that something does not
// happen.
void pump_for(int ms);

// Evaluates the body of an async function in the web view's page world and
// answers its result turned into JSON (JSON.stringify), parsed. A thrown
// error answers {"error": "<message>"}.
json::Value eval(WebKitWebView* view, const std::string& function_body, int timeout_ms = kHangLimitMs);

// The body for eval() that calls a command through the page's bridge and
// answers its reply; `args` is the arguments' object as script text.
std::string invoke_script(const std::string& command, const std::string& args = "{}");

// Saves what the web view shows as a PNG under build/tests/out/ and returns
// its path.
std::filesystem::path snapshot(WebKitWebView* view, const std::string& name);

// Saves a window as GTK draws it (its own title bar included) as a PNG under
// build/tests/out/ and returns its path.
std::filesystem::path snapshot_window(GtkWidget* window, const std::string& name);

// With `on`, gives the private network a default route through the loopback
// device, so that the system (and the web view's navigator.onLine) counts as
// online; without it, only loopback exists and the system is offline.
void set_default_route(bool on);

// True in a test build, whose Pravel origin is https://localhost with the
// test certificate trusted (scripts/test); tests of the Pravel stand-in skip
// otherwise.
bool test_build();

class App {
 public:
  // `prepare` runs with the fresh data folder before the application starts
  // (to place state files).
  explicit App(const std::function<void(const std::filesystem::path& data_root)>& prepare = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  GtkApplication* application() const { return app_; }
  GtkWindow* window() const;
  WebKitWebView* view() const;
  std::filesystem::path data_root() const;
  // The user folder: "Videos/Kestrelune" in the test's own home.
  std::filesystem::path user_folder() const;

  // Pumps until the main view shows an address that starts with `prefix` and
  // has finished loading.
  bool wait_for_page(const std::string& prefix, int timeout_ms = kHangLimitMs);

 private:
  TempDir home_;
  GtkApplication* app_ = nullptr;
};

}  // namespace ktl::test
