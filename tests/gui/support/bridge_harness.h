// A small window "main" for bridge tests: a GtkWindow with a web view on its
// own content manager, the bridge installed on it, the test certificate
// trusted, pop-ups made as the program makes them, a local page on a scheme
// of its own (like the loader's), and page events evaluated in the view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "host/events.h"
#include "base/json.h"
#include "support.h"

namespace ktl::test {

class BridgeHarness : public events::Sink {
 public:
  // The scheme of the local page; "<kLocalScheme>://app/" serves `local_html`.
  static constexpr const char* kLocalScheme = "ktl-test-local";

  explicit BridgeHarness(std::string local_html = "<title>local</title>");
  ~BridgeHarness() override;
  BridgeHarness(const BridgeHarness&) = delete;
  BridgeHarness& operator=(const BridgeHarness&) = delete;

  WebKitWebView* view() const { return view_; }
  // The last pop-up the page opened, once it is there, while it lives.
  WebKitWebView* popup() const { return popup_; }

  // Loads the address in the view and waits until it has finished (false on
  // failure or when it hangs).
  bool load(WebKitWebView* view, const std::string& uri);
  bool load(const std::string& uri) { return load(view_, uri); }

  // Runs the body of an async function in the page's world (or the named
  // script world) of the view's main frame and answers {"ok": <its result>}
  // or {"error": "<text>"}.
  json::Value run(WebKitWebView* view, const std::string& body, const char* world = nullptr);
  json::Value run(const std::string& body) { return run(view_, body); }

  // Runs the main loop until the predicate holds (false after `ms`).
  static bool wait(const std::function<bool()>& pred, int ms = static_cast<int>(kHangLimit.count()));

  // events::Sink: evaluates the page event script in the view.
  void raise(std::string name, std::string detail_json) override;

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebView* popup_ = nullptr;
  std::string local_html_;
};

}  // namespace ktl::test
