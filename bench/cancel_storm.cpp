// Cancelling a large batch through the command table, the way a page's
// "cancel all" does: N paused jobs on one file (4,000 unless the first
// argument says), each cancelled by its own "prepare_cancel" call in its own
// dispatch of a real GLib main loop, with the finished-work step and
// housekeeping of the program's setup, a settings and a notices store, and a
// "files.json" of 1,000 working files. Page events go to the main loop
// through one queue, as the shell's sink sends them. Then the page's "mark
// all uploaded": 4,000 "prepare_mark_uploaded" calls (the second argument
// changes the number) on those 1,000 files, each in its own dispatch.
//
// Measured: the main thread's time inside the cancels (per cancel, which
// must not grow with N), the longest main-loop stall while the cancels are
// answered (a 1 ms high-priority timer that came late), the peak thread
// count of the process (this benchmark's sampling thread included) during
// the cancels and during the marks, how long one "files_list" sent right
// after the last cancel waits for its answer, and the housekeeping passes
// each storm started.
//
// No display needed. Last line: the main thread's time per cancel, the
// stall, and the peak threads of the cancels and of the marks.
#include <glib.h>
#include <time.h>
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

constexpr std::size_t kRecords = 1'000;

// The calling thread's processor time in milliseconds: what it spent
// working, without the time it waited or another thread ran in its place.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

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

int main(int argc, char** argv) {
  const std::size_t kJobs = argc > 1 ? std::stoul(argv[1]) : 4'000;
  const std::size_t kMarks = argc > 2 ? std::stoul(argv[2]) : 4'000;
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
  double main_ms = 0;      // the main thread's time inside the cancel calls
  double main_cpu_ms = 0;  // of which it worked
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
      const auto called = Clock::now();
      const double cpu_before = thread_cpu_ms();
      bool handled = commands::invoke_handler("prepare_cancel", commands::Payload::json(std::move(args)), {},
                                              [&](Result<commands::Reply> reply) {
                                                all_ok = all_ok && reply.ok();
                                                ++answered;
                                              });
      main_cpu_ms += thread_cpu_ms() - cpu_before;
      main_ms += ms_between(called, Clock::now());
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

  // The marks: the working files registered as made, each marked uploaded
  // by kMarks calls in all, one dispatch each, as fast as the loop takes them.
  std::vector<std::string> made_tokens;
  if (kMarks > 0) {
    auto lock = shared.outputs.lock();
    auto records = prepare::outputs::read_index(shared.outputs);
    if (records) {
      for (const prepare::outputs::Record& r : *records) {
        if (auto made = shared.files.add(r.path, prepare::files::FileOrigin::Made)) {
          made_tokens.push_back((*made)["token"].get<std::string>());
        }
      }
    }
  }
  double marks_ms = 0;
  int marks_peak = 0;
  const int passes_before_marks = passes.load();
  if (kMarks > 0 && made_tokens.empty()) all_ok = false;
  if (kMarks > 0 && !made_tokens.empty()) {
    ThreadPeak threads;
    std::atomic<std::size_t> marked{0};
    std::atomic<bool> mark_failed{false};
    std::function<void(std::size_t)> mark = [&](std::size_t i) {
      json::Value args = json::Value::object();
      args["token"] = made_tokens[i % made_tokens.size()];
      args["mediaId"] = "m" + std::to_string(i);
      bool handled = commands::invoke_handler("prepare_mark_uploaded", commands::Payload::json(std::move(args)), {},
                                              [&](Result<commands::Reply> reply) {
                                                if (!reply.ok()) mark_failed = true;
                                                ++marked;
                                                g_main_context_wakeup(nullptr);
                                              });
      all_ok = all_ok && handled;
      if (i + 1 < kMarks) shell::on_main([&mark, i] { mark(i + 1); });
    };
    const auto start = Clock::now();
    shell::on_main([&mark] { mark(0); });
    spin_until([&] { return marked.load() == kMarks; });
    marks_ms = ms_between(start, Clock::now());
    marks_peak = threads.peak();
    all_ok = all_ok && !mark_failed;
  }
  const bool marks_settled = prepare::background::wait_idle(std::chrono::minutes(10));
  const int marks_passes = passes.load() - passes_before_marks;

  prepare::commands::set_tidy_hook_for_tests(nullptr);
  events::set_sink(nullptr);
  fs::remove_all(root);
  if (!all_ok || !settled || !marks_settled) {
    std::fprintf(stderr, "a command failed or the background work did not end\n");
    return 1;
  }
  std::printf("%zu cancels answered in %.0f ms (%.0f ms of it inside the cancels); %zu page events delivered\n",
              kJobs, cancels_ms, main_ms, sink.delivered);
  std::printf("housekeeping passes: %d by the time files_list answered, %d in all\n", passes_by_list, storm_passes);
  std::printf("files_list waited %.1f ms\n", files_list_ms);
  std::printf("%zu marks answered in %.0f ms; %d housekeeping passes\n", kMarks, marks_ms, marks_passes);
  std::printf("%zu jobs: main thread per cancel %.2f us (%.2f us working); longest stall %.1f ms; peak threads %d "
              "(cancels), %d (marks)\n",
              kJobs, 1000.0 * main_ms / static_cast<double>(kJobs), 1000.0 * main_cpu_ms / static_cast<double>(kJobs),
              stall_ms, peak, marks_peak);
  return 0;
}
