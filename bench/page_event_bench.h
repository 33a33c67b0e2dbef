// Shared by the benchmarks of page events' main-thread cost: a real web view
// on the Pravel origin, the shell's page-event sink with the main thread's
// CPU time of every drain added up, and a meter of the longest main-loop
// stall. Needs a display.
#pragma once

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "host/context.h"
#include "host/events.h"
#include "shell/main_thread.h"

namespace ktl::bench {

inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline void spin_until(const std::function<bool()>& pred) {
  while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

// The shell's page-event sink (one queue, drained on the main thread, each
// script handed to the view without waiting), evaluating in this view.
class TimedSink final : public events::Sink {
 public:
  explicit TimedSink(WebKitWebView* view) : view_(view) {}

  void raise(std::string name, std::string detail_json) override {
    std::string script = events::page_script(context::pravel_origin_text(), name, detail_json);
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(script));
    }
    shell::on_main([this] { drain(); });
  }

  // Main thread only.
  double busy_ms = 0;
  int scripts = 0;

 private:
  void drain() {
    double start = thread_cpu_ms();
    for (;;) {
      std::string script;
      {
        std::lock_guard guard(lock_);
        if (queue_.empty()) break;
        script = std::move(queue_.front());
        queue_.pop_front();
      }
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      ++scripts;
    }
    busy_ms += thread_cpu_ms() - start;
  }

  WebKitWebView* view_;
  std::mutex lock_;
  std::deque<std::string> queue_;
};

// A window with a web view showing `html` as a page of the Pravel origin,
// loaded when the constructor returns.
class PageView {
 public:
  explicit PageView(const std::string& html) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool loaded = false;
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
      if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
    };
    gulong handler = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), &loaded);
    webkit_web_view_load_html(view_, html.c_str(), (std::string(context::pravel_origin_text()) + "/").c_str());
    spin_until([&] { return loaded; });
    g_signal_handler_disconnect(view_, handler);
  }
  ~PageView() { gtk_widget_destroy(window_); }
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  WebKitWebView* view() const { return view_; }

  // The page's value of a whole-number expression (-1 when it fails).
  int number(const char* expression) const {
    int count = -1;
    bool done = false;
    struct Answer {
      int* count;
      bool* done;
    } answer{&count, &done};
    webkit_web_view_evaluate_javascript(
        view_, expression, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          auto* a = static_cast<Answer*>(p);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) {
            *a->count = jsc_value_to_int32(value);
            g_object_unref(value);
          }
          *a->done = true;
        },
        &answer);
    spin_until([&] { return done; });
    return count;
  }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
};

// The longest time the main loop went without running a 1 ms timer, while
// alive.
class StallMeter {
 public:
  using Clock = std::chrono::steady_clock;
  StallMeter() {
    ticker_ = g_timeout_add_full(
        G_PRIORITY_HIGH, 1,
        +[](gpointer p) -> gboolean {
          auto* s = static_cast<StallMeter*>(p);
          auto now = Clock::now();
          s->worst_ms_ =
              std::max(s->worst_ms_, std::chrono::duration<double, std::milli>(now - s->last_).count() - 1.0);
          s->last_ = now;
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }
  ~StallMeter() { g_source_remove(ticker_); }
  StallMeter(const StallMeter&) = delete;
  StallMeter& operator=(const StallMeter&) = delete;

  double worst_ms() const { return worst_ms_; }

 private:
  Clock::time_point last_ = Clock::now();
  double worst_ms_ = 0;
  guint ticker_ = 0;
};

}  // namespace ktl::bench
