/*
 * Runs the converter as a child process for one job and turns its end into a result. run_ffmpeg
 * checks for a cancel, opens the input, spawns the program with both output streams piped, and
 * registers the child in the desk's job table so that pause, cancel and exit can signal it. Three
 * activities then run at once: this thread reads progress lines and raises a shared counter and
 * the job's percent, a watchdog thread compares that counter and the output file's size and mtime
 * on each tick, and another thread drains standard error. Time the job spends paused counts toward
 * neither the time limit nor the stall limit.
 */
#include "prepare/desk/converter.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "base/process.h"
#include "prepare/media/decide.h"
#include "prepare/desk/desk.h"
#include "prepare/media/media_tools.h"
#include "prepare/media/tool_run.h"

namespace ktl::prepare::jobs {
namespace {

// The percent is updated at most once per 250 ms, however fast out_time lines arrive.
constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr std::size_t kReadBuffer = 8192;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool valid_utf8(std::string_view text) { return g_utf8_validate_len(text.data(), text.size(), nullptr); }

// Raises the counter to `value` unless it already holds more.
void raise_counter(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t seen = counter.load();
  // On failure, compare_exchange_weak reloads seen, so the loop ends once the counter holds value
  // or more, even if another thread raised it meanwhile; the counter never goes down.
  while (seen < value && !counter.compare_exchange_weak(seen, value)) {
  }
}

// Continues and kills the child: a stopped converter dies at once.
void stop_child(process::Child& child) {
  child.signal(SIGCONT);
  child.signal(SIGKILL);
}

// The converter's progress lines, read from its standard output.
class ProgressReader {
 public:
  // Reporting is off when the run asks for no report or has no duration, which also keeps total_
  // from being zero. total_ is in microseconds, the unit of out_time_us, so 90000 ms gives 9e7.
  // last_report_ starts a second back so the first line reports at once.
  ProgressReader(const RunProgress& progress, const ConverterRun& run, std::atomic<std::uint64_t>& counter)
      : progress_(progress),
        run_(run),
        counter_(counter),
        reporting_(run.report && run.duration_ms != 0),
        total_(static_cast<double>(run.duration_ms) * 1000.0),
        last_report_(clock::steady_now() - std::chrono::seconds(1)) {}

  // Reads until the end of the output, a read error, or a line that is not
  // UTF-8.
  void read_all(int fd) {
    std::string buffer(kReadBuffer, '\0');
    std::string pending;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Bytes wait in pending until a newline arrives, so a line split across two reads is
      // completed by the next one; the erase below drops only the finished lines.
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        if (!line(std::string_view(pending).substr(start, end - start))) return;
      }
      pending.erase(0, start);
    }
    // A last line without a newline is still handled when the output ends.
    if (!pending.empty()) line(pending);
  }

 private:
  // False when reading must stop.
  bool line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Returning false makes read_all stop at once; the run still goes on to wait for the child.
    if (!valid_utf8(text)) return false;
    std::optional<double> value = out_time_value(text);
    if (!value) return true;
    // The counter is raised on every positive out_time, whether percents are reported or not, so
    // the watchdog sees progress in every run.
    if (*value > 0) raise_counter(counter_, rules::saturate_u64(*value));
    if (!reporting_) return true;
    SteadyTime now = clock::steady_now();
    if (now - last_report_ < kReportEvery) return true;
    last_report_ = now;
    // Maps the share of the duration into the run's from–to band: with from 10, to 60 and half the
    // duration done, the percent is 35. NaN becomes 0 and overshoot is held at 1.
    double ratio = *value / total_;
    ratio = std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0);
    set_percent(progress_, run_.from + ratio * (run_.to - run_.from));
    return true;
  }

  const RunProgress& progress_;
  const ConverterRun& run_;
  std::atomic<std::uint64_t>& counter_;
  const bool reporting_;
  const double total_;
  SteadyTime last_report_;
};

}  // namespace

std::optional<double> out_time_value(std::string_view line) {
  constexpr std::string_view key = "out_time_us=";
  if (line.size() < key.size() || !line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);  // from_chars takes no plus sign
  if (rest.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The whole trimmed rest must be a number: "out_time_us= 1500000 " gives 1500000, while
  // "out_time_us=N/A" or trailing text gives none.
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

ProgressMarker progress_marker(const std::filesystem::path& watched, const std::atomic<std::uint64_t>& counter) {
  ProgressMarker marker;
  marker.counter = counter.load();
  struct stat st;
  // When the path is empty or stat fails, size and time keep ProgressMarker's defaults, so only
  // the counter can show progress.
  if (!watched.empty() && ::stat(watched.c_str(), &st) == 0) {
    marker.size = static_cast<std::uint64_t>(st.st_size);
    marker.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return marker;
}

void RunChannel::close() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  // Notifying happens after the lock is released; closed_ stays true, so a wait that starts later
  // returns at once.
  changed_.notify_all();
}

bool RunChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // True when the channel was closed by the deadline, false on timeout; the predicate absorbs
  // spurious wakeups.
  return changed_.wait_until(lock, deadline, [&] { return closed_; });
}

void track_child(commands::DeskShared& shared, std::string_view job_id, std::shared_ptr<process::Child> child) {
  bool cleared = false;
  {
    std::lock_guard guard(shared.lock);
    commands::JobTable& table = shared.table;
    // Only the job that is current in the table may set or clear the child; a call for any other
    // job changes nothing.
    if (table.current != job_id) return;
    if (!child) {
      table.child.reset();
      cleared = true;
    } else {
      table.child = child;
      auto found = table.jobs.find(std::string(job_id));
      bool canceled = found != table.jobs.end() && found->second.canceled;
      bool paused = table.pause_all || (found != table.jobs.end() && found->second.paused);
      if (table.closing || canceled) {
        stop_child(*child);  // a cancel or the exit came while it started
      } else if (paused) {
        child->signal(SIGSTOP);  // a pause that came before the child existed
      }
    }
  }
  // Waiters on wake are notified outside the lock, and only when a child was cleared.
  if (cleared) shared.wake.notify_all();
}

WatchOutcome watch_child(const WatchInputs& in) {
  using Duration = SteadyDuration;
  // The job's pause state and paused clock, read under the desk mutex.
  auto paused_now = [&](SteadyTime now, Duration& held) {
    std::lock_guard guard(in.shared->lock);
    const commands::JobTable& table = in.shared->table;
    auto found = table.jobs.find(in.job_id);
    held = found == table.jobs.end() ? Duration::zero() : found->second.held.at(now);
    return table.pause_all || (found != table.jobs.end() && found->second.paused);
  };

  ProgressMarker last = progress_marker(in.watched, *in.counter);
  SteadyTime prev = clock::steady_now();
  Duration held_prev{};
  // Reads the paused clock once before the loop, so the first tick subtracts a difference rather
  // than the whole paused total.
  paused_now(prev, held_prev);
  Duration active{};
  Duration stall{};
  WatchOutcome outcome;
  for (;;) {
    if (in.channel->wait_until(std::chrono::steady_clock::now() + in.tick)) return WatchOutcome::ended;
    SteadyTime now = clock::steady_now();
    ProgressMarker marker = progress_marker(in.watched, *in.counter);
    bool changed = marker != last;
    last = marker;
    Duration tick = now > prev ? now - prev : Duration::zero();
    prev = now;
    Duration held{};
    bool paused = paused_now(now, held);
    // The part of this tick the job spent paused is not counted.
    Duration held_tick = std::clamp(held - held_prev, Duration::zero(), tick);
    held_prev = held;
    // While paused, neither limit advances, and a stall already counted is not reset.
    if (paused) continue;
    Duration running = tick - held_tick;
    active += running;
    // The total limit is checked before progress, so a run that keeps progressing still ends at
    // the limit.
    if (active >= in.limit) {
      outcome = WatchOutcome::over_time;
      break;
    }
    if (changed) {
      stall = Duration::zero();
      continue;
    }
    stall += running;
    if (stall >= in.stall_limit) {
      outcome = WatchOutcome::stalled;
      break;
    }
  }
  // The child is stopped only on over_time or stalled; when the channel closed, the child had
  // already been waited for.
  stop_child(*in.child);
  return outcome;
}

std::string drain_output(UniqueFd fd) {
  std::string text;
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  fd.reset();
  // Text that is not valid UTF-8 is discarded whole, giving an empty string.
  if (!valid_utf8(text)) text.clear();
  return text;
}

Result<void> run_ffmpeg(const RunProgress& progress, const ConverterRun& run) {
  commands::DeskShared& shared = *progress.shared;
  {
    std::lock_guard guard(shared.lock);
    auto found = shared.table.jobs.find(progress.job_id);
    // A job canceled, or a desk closing, before the start ends here without spawning.
    if ((found != shared.table.jobs.end() && found->second.canceled) || shared.table.closing) {
      return fail(std::string(canceled_text));
    }
  }
  std::string program;
  if (run.program) {
    program = *run.program;
  } else {
    Result<std::string> path = media_tool_path(MediaTool::ffmpeg);
    if (!path) return path.failure();
    program = std::move(*path);
  }
  Result<UniqueFd> input = facts::open_input(run.input);
  if (!input) {
    log::notice(input.error());
    return fail(std::string(run_failed_text));
  }
  process::Launch launch{program, run.args, process::Stream::pipe, process::Stream::pipe};
  // A valid descriptor from open_input is handed to the child by inheritance; the parent's copy is
  // closed right after the spawn, whether it succeeded or not.
  if (input->valid()) launch.inherit.push_back(input->get());
  Result<process::Child> spawned = process::Child::spawn(launch);
  input->reset();
  if (!spawned) {
    log::notice(spawned.error());
    return fail(std::string(facts::tools_start_text));
  }
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  // The child enters the job table before any output is read, so a pause or cancel can reach it
  // from here on.
  track_child(shared, progress.job_id, child);

  std::atomic<std::uint64_t> counter{0};
  RunChannel channel;
  WatchInputs watch{&channel,
                    run.args.empty() ? std::filesystem::path() : std::filesystem::path(run.args.back()),
                    progress.job_id,
                    run.limit,
                    run.stall_limit,
                    run.tick,
                    &counter,
                    &shared,
                    child};
  WatchOutcome outcome = WatchOutcome::ended;
  // outcome is written by the watchdog and read only after the join.
  std::thread watchdog([&] { outcome = watch_child(watch); });
  std::string errors;
  // Standard error is drained on its own thread, so a full error pipe cannot block the converter
  // while standard output is read.
  std::thread drain([&errors, fd = std::move(err)]() mutable { errors = drain_output(std::move(fd)); });

  ProgressReader(progress, run, counter).read_all(out.get());
  out.reset();
  process::Wait wait = child->wait();
  // The channel closes only after the wait, so the watchdog keeps enforcing limits until the child
  // has ended.
  channel.close();
  watchdog.join();
  track_child(shared, progress.job_id, nullptr);
  if (wait.end != process::WaitEnd::exited) {
    child->kill_and_reap();  // its error output then ends
    drain.join();
    // The system's words go to the log; the page gets the run's own sentence.
    log::notice("the converter could not be waited for: " + wait.error);
    return fail(std::string(run_failed_text));
  }
  drain.join();  // the converter's messages are never shown

  // A stall or over-time outcome takes precedence over the exit status, which after the watchdog's
  // kill would only report failure.
  switch (outcome) {
    case WatchOutcome::stalled:
      return fail(std::string(stalled_text));
    case WatchOutcome::over_time:
      return fail(std::string(over_time_text));
    case WatchOutcome::ended:
      break;
  }
  if (!wait.exit.success()) return fail(std::string(run_failed_text));
  // On success the percent is set to the band's end, whatever the last progress line reported.
  set_percent(progress, run.to);
  return {};
}

}  // namespace ktl::prepare::jobs
