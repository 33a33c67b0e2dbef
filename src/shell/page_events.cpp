#include "shell/page_events.h"

#include <deque>
#include <mutex>
#include <string>

#include "host/context.h"
#include "host/events.h"
#include "shell/main_thread.h"
#include "shell/window.h"

namespace ktl::page_events {
namespace {

// Scripts wait in one queue: a raise appends under the lock and asks the main
// thread to drain, so the order of the raises is the order of evaluation,
// whichever thread raised them.
class Sink final : public events::Sink {
 public:
  void raise(std::string name, std::string detail_json) override {
    std::string script = events::page_script(context::pravel_origin_text(), name, detail_json);
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(script));
    }
    shell::on_main([this] { drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::string script;
      {
        std::lock_guard guard(lock_);
        if (queue_.empty()) return;
        script = std::move(queue_.front());
        queue_.pop_front();
      }
      if (WebKitWebView* view = window::main_view()) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    }
  }

  std::mutex lock_;
  std::deque<std::string> queue_;
};

}  // namespace

void install() {
  static auto* sink = new Sink;  // never destroyed: threads may still raise at exit
  events::set_sink(sink);
}

}  // namespace ktl::page_events
