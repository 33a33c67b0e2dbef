// Checking for, downloading and verifying updates, and asking to restart.
//
// One check runs at a time, on a thread of its own: it fetches the release
// manifest, offers only a version strictly newer than the running one, skips
// (automatic checks only) a version downloaded less than a day ago, downloads
// the package (capped at the manifest's size), checks its signature, keeps
// it in memory as the pending update and records the download in
// "update-downloaded.json". Then it asks to restart: at once for a check
// from the menu, and for an automatic check once no media work runs.
//
// Everything that shows something goes through Hooks, so this runs without a
// display; the shell posts those calls to the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "update/downloaded.h"
#include "update/install.h"

namespace ktl::update {

// A verified download: the release's version, its signature and the package.
struct Package {
  std::string version;
  std::string signature;
  std::string data;
};

// The update state, one record for the process (shared state).
struct Updates {
  std::mutex pending_lock;
  std::optional<Package> pending;  // the last verified download
  std::atomic<bool> checking{false};  // a check thread runs
  std::atomic<bool> manual{false};    // a check was asked for from the menu
  std::atomic<bool> asked{false};     // the restart question was shown for the pending download

  std::optional<std::string> pending_version();
  std::optional<Package> take_pending();
  void store(Package package);
};

using namespace std::chrono_literals;

// Where to look and what to trust: the build's settings.
struct Config {
  std::string endpoint;         // the manifest's address
  std::string key;              // the update key setting (Base64 of the public-key text)
  std::string running_version;  // this program's version
  std::optional<std::filesystem::path> data_root;  // for "update-downloaded.json"
  std::string ca_file;          // tests only
  std::chrono::milliseconds manifest_timeout = 30s;
  std::chrono::milliseconds download_timeout = 1800s;
  std::function<std::uint64_t()> now_ms = wall_clock_ms;
};

// The configuration of this build.
Config build_config();

struct CheckOutcome {
  enum class Kind { error, no_update, skipped, downloaded };
  Kind kind = Kind::error;
  std::string error;    // error: for the log
  std::string version;  // skipped, downloaded: the offered version
  Package package;      // downloaded
};

// One check, to the end: manifest, version rule, once-a-day rule (automatic
// only), download, signature, record.
CheckOutcome check_and_download(const Config& config, bool automatic);

// What the check thread asks of the rest of the program.
struct Hooks {
  // Shows an information dialog; returns at once (posted to the main thread).
  std::function<void(const std::string& title, const std::string& body)> show_message;
  // Asks whether to restart into the version; returns at once (posted).
  std::function<void(const std::string& version)> ask_to_restart;
  // Media work that the question must wait for: an upload or a download in
  // flight, or a preparation queued or running. Absent: never busy.
  std::function<bool()> busy;
  // Sleeps the whole time given. Absent: sleeps until the time has passed or
  // the program's ending has begun.
  std::function<void(std::chrono::seconds)> sleep;
};

inline constexpr std::chrono::seconds LAUNCH_DELAY{10};
inline constexpr std::chrono::seconds BUSY_STEP{60};
inline constexpr std::chrono::seconds BUSY_LIMIT{14'400};

// Dialog texts of the check.
inline constexpr std::string_view FAILED_TITLE = "Couldn't check for updates";
inline constexpr std::string_view FAILED_TEXT = "Check your internet connection and try again.";
std::string up_to_date_title(std::string_view version);

// The body of a check thread: checks, clears `checking`, takes `manual`, logs
// and acts on the outcome. Once the program's ending has begun, a check that
// it stopped logs only that, and a finished download is kept for the exit to
// install without asking; the busy wait ends when the ending begins.
void run_check(Updates& updates, const Config& config, bool manual, const Hooks& hooks);

// Marks a menu check as manual, and starts a check thread unless one runs or
// the program's ending has begun. The thread counts as work the ending waits
// for (ending::Work).
void start_check(Updates& updates, Config config, bool manual, Hooks hooks);

// The launch check: waits LAUNCH_DELAY, then starts an automatic check;
// nothing when the program's ending begins meanwhile. Its thread should count
// as ending::Work.
void check_after_launch(Updates& updates, Config config, Hooks hooks);

// Takes the pending update, checks its signature again and installs it in
// place of the folder of `executable` (the running program).
InstallOutcome install_pending(Updates& updates, const Config& config,
                               const std::optional<std::filesystem::path>& executable);

}  // namespace ktl::update
