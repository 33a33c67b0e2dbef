// Converter runs: one run of ffmpeg for the current job of the desk.
//
// A run starts the converter, records it in the desk so that the job
// commands can stop, continue and kill it, turns its "-progress pipe:1"
// blocks into the job's percent, drains its error output, and watches it
// with a watchdog that ticks every second: a run that makes no progress for
// 120 s of unpaused time, or whose unpaused running time reaches the run's
// limit, is stopped. Time the job or the desk spends paused counts for
// neither. Every signal goes through the child's pidfd.
//
// Start runs from a thread that lives as long as the run (the worker): the
// converter is killed by the kernel when the thread that started it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "prepare/desk/progress.h"

namespace ktl::process {
class Child;
}

namespace ktl::prepare::jobs {

inline constexpr std::string_view canceled_text = "Canceled.";
inline constexpr std::string_view stalled_text =
    "Preparing this file stopped making progress, so the app stopped it. Try again, or upload it as it is.";
inline constexpr std::string_view over_time_text =
    "Preparing this file took far longer than it should, so the app stopped it. Try again, or upload it as it "
    "is.";
inline constexpr std::string_view run_failed_text = "Preparing this file failed. Try again, or upload it as it is.";

using namespace std::chrono_literals;

struct ConverterRun {
  std::vector<std::string> args;  // the last one is the path of the file the run writes
  bool report = false;            // report percent during the run
  std::uint64_t duration_ms = 0;  // the source's duration; 0 = unknown (no intermediate percent)
  double from = 0;                // the percent range of the run
  double to = 0;
  // Unpaused running time allowed (the worker gives 3 × the duration + 600 s,
  // or 600 s for stills; this default is its limit for an unknown duration).
  std::chrono::milliseconds limit = std::chrono::seconds(21'600);
  // The program run: the checked ffmpeg when absent (tests and benchmarks
  // give another).
  std::optional<std::string> program;
  // The watchdog: no progress for this long stops the run; it looks once
  // per tick. Tests shorten both.
  std::chrono::milliseconds stall_limit = 120s;
  std::chrono::milliseconds tick = 1s;
  // The path of the source the arguments name (facts::input_argument), or
  // empty: a picture is opened here and handed to the converter.
  std::string input;
};

// Runs the converter for the job of `progress` and blocks until it has ended
// and been reaped. Failures: "Canceled." (the job was canceled before the
// start, or the program is leaving), the media tools' check text, "The app’s
// media tools couldn’t start.", the stalled and over-time texts, the failed
// text (non-zero exit, or killed, a cancel included; also when waiting for
// the child failed, whose system words go to the log). On success the job's percent is set to
// `to`.
Result<void> run_ffmpeg(const RunProgress& progress, const ConverterRun& run);

// Records (child given) or clears (nullptr) the converter of the job under
// the desk mutex, when the job is current. A child recorded while the job or
// the desk is paused is stopped at once, and one recorded while the program
// is leaving is killed at once. Clearing wakes the desk's waiters.
void track_child(commands::DeskShared& shared, std::string_view job_id, std::shared_ptr<process::Child> child);

// The value of an "out_time_us=" line in microseconds; none for another
// line or a value that does not read as a number (such as "N/A").
std::optional<double> out_time_value(std::string_view line);

// What counts as progress: the largest output time seen, and the watched
// file's size and modification time. Equal only when every part is equal,
// including which parts are present.
struct ProgressMarker {
  std::uint64_t counter = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ns;
  bool operator==(const ProgressMarker&) const = default;
};
// An empty path watches no file.
ProgressMarker progress_marker(const std::filesystem::path& watched, const std::atomic<std::uint64_t>& counter);

enum class WatchOutcome : std::uint8_t { stalled = 0, over_time = 1, ended = 2 };

// Wakes the watchdog at once when the run closes it.
class RunChannel {
 public:
  void close();
  // Waits until `deadline` or the close; true when closed.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

struct WatchInputs {
  RunChannel* channel = nullptr;
  std::filesystem::path watched;  // the run's last argument, or empty
  std::string job_id;
  std::chrono::milliseconds limit{0};
  std::chrono::milliseconds stall_limit = 120s;
  std::chrono::milliseconds tick = 1s;
  const std::atomic<std::uint64_t>* counter = nullptr;
  commands::DeskShared* shared = nullptr;
  std::shared_ptr<process::Child> child;
};

// The watchdog's body: ticks until the channel closes (ended) or the child
// must be stopped (stalled or over time: continued and killed through its
// pidfd). Paused time, read from the job's paused clock under the desk
// mutex, counts neither as running nor as stalled time.
WatchOutcome watch_child(const WatchInputs& in);

// Reads the pipe to its end; text that is not valid UTF-8 gives "".
std::string drain_output(UniqueFd fd);

}  // namespace ktl::prepare::jobs
