// A stand-in of window "main" for GUI tests: a window and its web view with
// the navigation policy, the frame rules and the window events attached, the
// local Pravel on https://localhost and a second origin on
// https://localhost:8443, a recording browser opener and page-event sink.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/events.h"
#include "gui/support/https_server.h"
#include "support.h"

namespace ktl::test {

class MainHarness : public events::Sink {
 public:
  // Servers are configured through pravel() and other(), then start().
  MainHarness();
  ~MainHarness() override;

  HttpsServer& pravel() { return pravel_; }
  HttpsServer& other() { return other_; }
  // Starts both servers, builds the window (shown) and attaches the shell's
  // handlers. False when a port cannot be bound.
  bool start();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Loads the address and waits until the load finished (false, and a test
  // failure naming the error, when it failed or hung).
  bool load(const std::string& uri);
  // Loads the page text as about:blank and waits the same way.
  bool load_html(const std::string& html);
  // Runs a script in the view's top frame (the user gesture of a test) and
  // returns its value as JSON text, or nothing when it threw.
  std::optional<std::string> eval(const std::string& script, WebKitWebView* view = nullptr);
  // Turns the main loop until the condition holds or the time is up.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kHangLimit);
  // Turns the main loop for a while: only to see that something does not
  // happen.
  void settle(std::chrono::milliseconds time);

  // What went to the default browser, in order.
  std::vector<std::string> opened();
  // Paths the servers were asked for ("/x?y"), pravel and other.
  std::vector<std::string> pravel_hits();
  std::vector<std::string> other_hits();
  // Navigation requests of "main"'s page, as WebKit asked about them.
  std::vector<std::string> requests();
  // Page events raised: name and compact detail.
  std::vector<std::pair<std::string, std::string>> page_events();

  void raise(std::string name, std::string detail_json) override;

 private:
  bool wait_for_load(const std::function<void()>& start);

  std::mutex lock_;
  bool owns_loop_ = false;
  HttpsServer pravel_;
  HttpsServer other_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::string> opened_;
  std::vector<std::string> pravel_hits_;
  std::vector<std::string> other_hits_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// True in a build whose Pravel is the local stand-in and that trusts the
// test certificate; the GUI tests of the navigation rules need it.
bool local_pravel_build();

}  // namespace ktl::test
