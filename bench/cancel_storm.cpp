// Cancelling a large batch through the command table, the way a page's
// "cancel all" does: 4,000 paused jobs on one file, each cancelled by its own
// "prepare_cancel" call in its own dispatch of a real GLib main loop, with the
// finished-work step and housekeeping of the program's setup, a settings and
// a notices store, and a "files.json" of 1,000 working files. Page events go
// to the main loop through one queue, as the shell's sink sends them.
//
// Measured: the longest main-loop stall while the cancels are answered (a
// 1 ms high-priority timer that came late), the peak thread count of the
// process (this benchmark's sampling thread included), how long one
// "files_list" sent right after the last cancel waits for its answer, and
// the housekeeping passes the storm started.
//
// No display needed. Last line: stall, peak threads and the files_list wait.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/shared_state.h"
#include "host/commands.h"
#include "host/events.h"
#include "notices/notices.h"
#include "prepare/desk/background.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/job_body.h"
#include "prepare/files/finished_work.h"
#include "prepare/files/housekeeping.h"
#include "prepare/files/outputs.h"
#include "settings/settings.h"
#include "shell/main_thread.h"

namespace fs = std::filesystem;
using namespace ktl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kJobs = 4'000;
constexpr std::size_t kRecords = 1'000;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void spin_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The shell's page-event sink without a view: one queue, drained on the main
// thread.
class MainLoopSink final : public events::Sink {
 public:
  void raise(std::string name, std::string detail_json) override {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(name) + std::move(detail_json));
    }
    shell::on_main([this] { drain(); });
  }
  std::size_t delivered = 0;  // main thread only

 private:
  void drain() {
    for (;;) {
      std::lock_guard guard(lock_);
      if (queue_.empty()) return;
      queue_.pop_front();
      ++delivered;
    }
  }
  std::mutex lock_;
  std::deque<std::string> queue_;
};

// The longest time a 1 ms high-priority timer of the main loop came late.
class StallMeter {
 public:
  StallMeter() {
    last_ = Clock::now();
    id_ = g_timeout_add_full(
        G_PRIORITY_HIGH, 1,
        +[](gpointer p) -> gboolean {
          auto* s = static_cast<StallMeter*>(p);
          auto now = Clock::now();
          s->worst_ms_ = std::max(s->worst_ms_, ms_between(s->last_, now) - 1.0);
          s->last_ = now;
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }
  ~StallMeter() { g_source_remove(id_); }
  double worst_ms() const { return worst_ms_; }

 private:
  guint id_ = 0;
  Clock::time_point last_;
  double worst_ms_ = 0;
};

// The process's thread count, sampled every millisecond on a thread of its own.
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this] { run(); }) {}
  ~ThreadPeak() {
    stop_ = true;
    sampler_.join();
  }
  int peak() const { return peak_.load(); }

 private:
  static int threads_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
  }
  void run() {
    while (!stop_) {
      int now = threads_now();
      int seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

// Calls a command through the table; `answered` is set (and the main loop
// woken) when its completion runs, on whichever thread.
void call(std::string_view name, json::Value args, std::atomic<bool>& answered, std::atomic<bool>& ok) {
  bool handled = commands::invoke_handler(name, commands::Payload::json(std::move(args)), {},
                                          [&answered, &ok](Result<commands::Reply> reply) {
                                            ok = reply.ok();
                                            answered = true;
                                            g_main_context_wakeup(nullptr);
                                          });
  if (!handled) {
    ok = false;
    answered = true;
  }
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("ktl-bench-cancel-storm-" + ids::new_id());
  const fs::path data = root / "data";
  fs::create_directories(data);
  auto& store = shared_state::put(std::make_unique<settings::Store>(data));
  auto& notices = shared_state::put(std::make_unique<notices::Notices>(data));
  auto& desk = shared_state::put(prepare::commands::make_desk(
      root / "Videos" / "Kestrelune", data, "0.2.0", prepare::jobs::prepare_job,
      [](std::optional<prepare::jobs::EndedBatch> batch) {
        prepare::jobs::notify_prepared(prepare::commands::registered_services(), std::move(batch));
      }));
  commands::set_context({.store = &store, .notices = &notices, .files = &desk.shared->files, .desk = &desk});
  MainLoopSink sink;
  events::set_sink(&sink);

  std::atomic<int> passes{0};
  prepare::commands::set_tidy_hook_for_tests([&passes] { ++passes; });

  // "files.json": prepared files uploaded lately, in ten job folders of the
  // working area; none is old enough to be tidied, so every pass keeps and
  // rewrites them all.
  prepare::commands::DeskShared& shared = *desk.shared;
  {
    std::vector<prepare::outputs::Record> records(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      fs::path folder = shared.outputs.working_folder() / ("job" + std::to_string(i % 10));
      fs::create_directories(folder);
      prepare::outputs::Record& r = records[i];
      r.path = folder / ("Holiday clip " + std::to_string(i) + " (prepared).mp4");
      std::ofstream(r.path) << "x";
      r.place = prepare::outputs::Place::working;
      r.kind = prepare::outputs::Kind::prepared;
      r.source_sha256 = std::string(64, 'a');
      r.uploaded = true;
      r.uploaded_ms = clock::now_ms();
      r.created_ms = clock::now_ms();
      r.size_bytes = 1;
      r.job_id = "0123456789abcdef0123456789abcdef";
    }
    auto lock = shared.outputs.lock();
    if (!prepare::outputs::write_index(shared.outputs, records).ok()) {
      std::fprintf(stderr, "files.json could not be written\n");
      return 1;
    }
  }

  // One source file; everything paused, then 4,000 jobs on it.
  fs::create_directories(root / "mine");
  const fs::path source = root / "mine" / "take.mov";
  std::ofstream(source) << "not looked at: every job stays paused";
  auto added = shared.files.add(source, prepare::files::FileOrigin::Picked);
  if (!added) {
    std::fprintf(stderr, "the source could not be registered\n");
    return 1;
  }
  const std::string token = (*added)["token"].get<std::string>();
  std::vector<std::string> ids;
  {
    std::atomic<bool> answered{false}, ok{false};
    call("prepare_pause_all", json::Value::object(), answered, ok);
    spin_until([&] { return answered.load(); });
    json::Value jobs = json::Value::array();
    for (std::size_t i = 0; i < kJobs; ++i) {
      json::Value job = json::Value::object();
      job["token"] = token;
      job["target"] = *json::parse(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");
      jobs.push_back(std::move(job));
    }
    json::Value args = json::Value::object();
    args["jobs"] = std::move(jobs);
    answered = false;
    std::string failure;
    bool handled = commands::invoke_handler("prepare_start", commands::Payload::json(std::move(args)), {},
                                            [&](Result<commands::Reply> reply) {
                                              if (reply) {
                                                auto parsed = json::parse(reply->data);
                                                if (parsed) {
                                                  for (const json::Value& id : (*parsed)["jobIds"]) {
                                                    ids.push_back(id.get<std::string>());
                                                  }
                                                }
                                              } else {
                                                failure = reply.error();
                                              }
                                              answered = true;
                                            });
    spin_until([&] { return !handled || answered.load(); });
    if (ids.size() != kJobs) {
      std::fprintf(stderr, "the jobs were not started: %s\n", failure.c_str());
      return 1;
    }
  }
  // Let the start's events reach the main loop before measuring.
  spin_until([&] { return g_main_context_pending(nullptr) == FALSE; });
  const int passes_before = passes.load();

  double stall_ms = 0;
  double cancels_ms = 0;
  double files_list_ms = 0;
  int peak = 0;
  int passes_by_list = 0;
  bool all_ok = true;
  {
    ThreadPeak threads;
    StallMeter stall;
    // The cancels one after another as fast as the loop takes them, each in
    // a dispatch of its own (as the bridge hands over the page's calls), so
    // that the timer can run between any two.
    std::size_t answered = 0;
    std::function<void(std::size_t)> cancel = [&](std::size_t i) {
      json::Value args = json::Value::object();
      args["jobId"] = ids[i];
      bool handled = commands::invoke_handler("prepare_cancel", commands::Payload::json(std::move(args)), {},
                                              [&](Result<commands::Reply> reply) {
                                                all_ok = all_ok && reply.ok();
                                                ++answered;
                                              });
      all_ok = all_ok && handled;
      if (i + 1 < ids.size()) shell::on_main([&cancel, i] { cancel(i + 1); });
    };
    const auto start = Clock::now();
    shell::on_main([&cancel] { cancel(0); });
    spin_until([&] { return answered == ids.size(); });
    const auto cancelled = Clock::now();
    cancels_ms = ms_between(start, cancelled);

    std::atomic<bool> listed{false}, list_ok{false};
    const auto asked = Clock::now();
    call("files_list", json::Value::object(), listed, list_ok);
    spin_until([&] { return listed.load(); });
    files_list_ms = ms_between(asked, Clock::now());
    passes_by_list = passes.load() - passes_before;
    all_ok = all_ok && list_ok;
    stall_ms = stall.worst_ms();
    peak = threads.peak();
  }
  const bool settled = prepare::background::wait_idle(std::chrono::minutes(10));
  const int storm_passes = passes.load() - passes_before;

  prepare::commands::set_tidy_hook_for_tests(nullptr);
  events::set_sink(nullptr);
  fs::remove_all(root);
  if (!all_ok || !settled) {
    std::fprintf(stderr, "a command failed or the background work did not end\n");
    return 1;
  }
  std::printf("%zu cancels answered in %.0f ms; %zu page events delivered\n", kJobs, cancels_ms, sink.delivered);
  std::printf("housekeeping passes: %d by the time files_list answered, %d in all\n", passes_by_list, storm_passes);
  std::printf("longest main-loop stall %.1f ms; peak %d threads; files_list waited %.1f ms\n", stall_ms, peak,
              files_list_ms);
  return 0;
}
