/*
 * Runs update checks and installs their packages. start_check lets one check run at a time through
 * the checking flag's exchange. It counts an ending::Work, then runs run_check on a detached
 * thread. run_check calls check_and_download, which fetches the manifest, compares versions,
 * downloads and verifies the package. It then logs the outcome, shows messages only for a menu
 * request, stores the package as pending, and asks about a restart at once or after waiting while
 * the hooks report busy. install_pending takes the pending package, checks its signature again and
 * installs it. The pending package is shared between threads under pending_lock.
 */
#include "update/updates.h"

#include <thread>
#include <utility>

#include "base/ending.h"
#include "base/log.h"
#include "base/paths.h"
#include "host/context.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace ktl::update {
namespace fs = std::filesystem;

std::optional<std::string> Updates::pending_version() {
  std::lock_guard lock(pending_lock);
  if (!pending) return std::nullopt;
  return pending->version;
}

std::optional<Package> Updates::take_pending() {
  std::lock_guard lock(pending_lock);
  // A moved-from optional still holds a value, so the reset is what leaves nothing pending; a
  // second call answers nothing.
  std::optional<Package> taken = std::move(pending);
  pending.reset();
  return taken;
}

// A newer download replaces any package still pending.
void Updates::store(Package package) {
  std::lock_guard lock(pending_lock);
  pending = std::move(package);
}

Config build_config() {
  Config c;
  c.endpoint = std::string(context::update_endpoint_text());
  c.key = std::string(context::update_pubkey_text());
  c.running_version = std::string(context::version_text());
  // data_root may be absent; then no download record is read or written.
  c.data_root = paths::data_root(context::IDENTIFIER);
  c.ca_file = std::string(context::update_test_ca_path());
  return c;
}

std::string up_to_date_title(std::string_view version) {
  return std::string(context::PRODUCT_NAME) + " is up to date (version " + std::string(version) + ").";
}

CheckOutcome check_and_download(const Config& config, bool automatic) {
  auto failed = [](std::string text) {
    CheckOutcome o;
    o.kind = CheckOutcome::Kind::error;
    o.error = std::move(text);
    return o;
  };
  // The key is parsed before any network traffic, so a bad key setting fails without fetching.
  auto key = minisign::parse_key_setting(config.key);
  if (!key) return failed(key.error());

  FetchOptions options;
  options.user_agent = std::string(context::PRODUCT_NAME) + "/" + config.running_version;
  options.ca_file = config.ca_file;
  options.timeout = config.manifest_timeout;
  options.max_bytes = MAX_MANIFEST_BYTES;
  auto manifest = fetch(config.endpoint, options);
  if (!manifest) return failed("the release manifest could not be fetched: " + manifest.error());
  auto release = parse_manifest(*manifest);
  if (!release) return failed(release.error());

  CheckOutcome outcome;
  // An equal or older version, or one that is not a semantic version, ends the check without
  // downloading.
  if (!is_newer(release->version, config.running_version)) {
    outcome.kind = CheckOutcome::Kind::no_update;
    return outcome;
  }
  outcome.version = release->version;

  std::optional<Downloaded> record;
  if (config.data_root) record = read_downloaded(*config.data_root);
  // Only automatic checks honour the recent-download record; a check from the menu downloads
  // again.
  if (automatic && downloaded_recently(record, release->version, config.now_ms())) {
    outcome.kind = CheckOutcome::Kind::skipped;
    return outcome;
  }

  options.timeout = config.download_timeout;
  // The manifest's size is already limited to 1 byte to MAX_PACKAGE_BYTES; exact asks fetch for
  // exactly that many bytes.
  options.max_bytes = release->size;
  options.exact = true;
  auto data = fetch(release->url, options);
  if (!data) return failed("the update package could not be downloaded: " + data.error());
  // The manifest's version is passed in, so the signed trusted comment must name the very version
  // offered.
  if (auto verified = minisign::verify_release(*key, *data, release->signature, release->version); !verified) {
    return failed("the update package was refused: " + verified.error());
  }
  if (config.data_root) {
    // A record that cannot be written only means the next automatic check
    // downloads this version again.
    (void)write_downloaded(*config.data_root, Downloaded{release->version, config.now_ms()});
  }
  outcome.kind = CheckOutcome::Kind::downloaded;
  // The signature travels with the data so that install_pending can verify the package again.
  outcome.package = Package{release->version, release->signature, std::move(*data)};
  return outcome;
}

namespace {

// Sleeps as the hooks say, or until the program's ending begins; true when it
// has begun.
bool sleep_unless_ending(const Hooks& hooks, std::chrono::seconds wait) {
  if (hooks.sleep) {
    hooks.sleep(wait);
  } else {
    ending::sleep_unless_ending(wait);
  }
  // ending::begun() is asked after either kind of sleep, so a sleep hook still sees the ending.
  return ending::begun();
}

}  // namespace

void run_check(Updates& updates, const Config& config, bool manual, const Hooks& hooks) {
  CheckOutcome outcome = check_and_download(config, !manual);
  // checking is cleared before the outcome is handled, so a new check can start while this one
  // waits on busy. The menu flag is read and cleared in one exchange.
  updates.checking = false;
  const bool asked_from_menu = updates.manual.exchange(false);
  // A failure once the ending has begun is logged as a stop, with no message shown.
  if (outcome.kind == CheckOutcome::Kind::error && ending::begun()) {
    log::notice("update check stopped: " + std::string(context::PRODUCT_NAME) + " is quitting");
    return;
  }
  switch (outcome.kind) {
    case CheckOutcome::Kind::error:
      log::notice("update check failed: " + outcome.error);
      if (asked_from_menu && hooks.show_message) hooks.show_message(std::string(FAILED_TITLE), std::string(FAILED_TEXT));
      return;
    case CheckOutcome::Kind::no_update:
      log::notice("no update: " + config.running_version + " is the latest");
      if (asked_from_menu && hooks.show_message) hooks.show_message(up_to_date_title(config.running_version), "");
      return;
    case CheckOutcome::Kind::skipped:
      log::notice("update " + outcome.version + " was downloaded less than a day ago; not again until then");
      return;
    case CheckOutcome::Kind::downloaded:
      break;
  }
  const std::string version = outcome.version;
  log::notice("update " + version + " downloaded and verified");
  updates.store(std::move(outcome.package));
  // asked is cleared for the new package; if it is set again while this thread waits below, no
  // restart question is asked from here.
  updates.asked = false;
  // Quitting now installs it; there is nobody left to ask.
  if (ending::begun()) return;
  if (!asked_from_menu) {
    std::chrono::seconds waited{0};
    while (hooks.busy && hooks.busy()) {
      // The wait grows by BUSY_STEP each round until it reaches BUSY_LIMIT; the package stays
      // pending either way.
      if (waited >= BUSY_LIMIT) {
        log::notice("update " + version + " not asked about: still busy after 4 hours; it installs when " +
                    std::string(context::PRODUCT_NAME) + " quits");
        return;
      }
      if (sleep_unless_ending(hooks, BUSY_STEP)) return;
      waited += BUSY_STEP;
    }
    if (updates.asked) return;
  }
  if (hooks.ask_to_restart) hooks.ask_to_restart(version);
}

void start_check(Updates& updates, Config config, bool manual, Hooks hooks) {
  // The menu flag is set before the checking test, so a menu request during a running check is
  // picked up by that check's exchange.
  if (manual) updates.manual = true;
  // exchange answers the earlier value: true means a check is already running.
  if (updates.checking.exchange(true)) return;
  // Counted before the thread exists, so that an ending that begins meanwhile
  // waits for it; once the ending has begun, no check starts.
  auto work = ending::Work::start();
  if (!work) {
    updates.checking = false;
    return;
  }
  // The Work is moved into the thread and lives until the thread ends. updates is captured by
  // reference, so it must outlive the thread.
  std::thread([&updates, config = std::move(config), manual, hooks = std::move(hooks), work = std::move(*work)] {
    run_check(updates, config, manual, hooks);
  }).detach();
}

void check_after_launch(Updates& updates, Config config, Hooks hooks) {
  if (sleep_unless_ending(hooks, LAUNCH_DELAY)) return;
  start_check(updates, std::move(config), false, std::move(hooks));
}

InstallOutcome install_pending(Updates& updates, const Config& config, const std::optional<fs::path>& executable) {
  std::optional<Package> package = updates.take_pending();
  // With nothing pending, the default InstallOutcome is answered.
  if (!package) return {};
  auto failed = [](std::string text) {
    return InstallOutcome{InstallOutcome::Kind::failed, "", std::move(text)};
  };
  auto key = minisign::parse_key_setting(config.key);
  if (!key) return failed(key.error());
  // The package has already been taken, so this failure and any later one leave nothing pending.
  if (auto verified = minisign::verify_release(*key, package->data, package->signature, package->version); !verified) {
    return failed("the update package was refused: " + verified.error());
  }
  if (!executable) return failed("the running program's path is unknown");
  // The package is installed into the running program's folder, under its file name.
  if (auto installed = install_package(package->data, executable->parent_path(), executable->filename().string());
      !installed) {
    return failed(installed.error());
  }
  return InstallOutcome{InstallOutcome::Kind::installed, package->version, ""};
}

}  // namespace ktl::update
