/*
 * Keeps the user's settings as a JSON file in the store's folder, reloading it on every get and
 * set rather than caching. A missing file, or a broken one that was set aside, gives the defaults.
 * A file that can't be read, or a broken one that couldn't be set aside, gives the defaults marked
 * not replaceable, and settings_set then refuses to write over it. A stored working limit out of
 * range falls back to the default, while one the page sends out of range is refused.
 */
#include "settings/settings.h"

#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/state_file.h"

namespace ktl::settings {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFileName = "settings.json";

bool limit_in_range(std::uint32_t gb) { return gb >= kMinWorkingLimitGb && gb <= kMaxWorkingLimitGb; }

// Only a known key given twice is an error; other keys are skipped whatever
// they hold, repeats inside them included.
bool known_key_at_top(json::Where where, std::string_view key) {
  // An empty where means the key sits in the top-level object.
  return where.empty() && (key == "notifyWhenHidden" || key == "autoClean" || key == "workingLimitGb");
}

}  // namespace

Result<Settings> parse(std::string_view text) {
  auto value = json::parse(text, known_key_at_top);
  if (!value) return value.failure();
  auto fields = json::Fields::open(*value, "struct Settings", {"notifyWhenHidden", "autoClean", "workingLimitGb"}, 0);
  if (!fields) return fields.failure();

  Settings s;
  if (const json::Value* v = fields->find("notifyWhenHidden")) {
    auto b = json::read_bool(*v);
    if (!b) return b.failure();
    s.notify_when_hidden = *b;
  }
  if (const json::Value* v = fields->find("autoClean")) {
    auto b = json::read_bool(*v);
    if (!b) return b.failure();
    s.auto_clean = *b;
  }
  if (const json::Value* v = fields->find("workingLimitGb")) {
    auto gb = json::read_u32(*v);
    if (!gb) return gb.failure();
    // An out-of-range stored limit takes the default instead of failing the file, so the other
    // fields still load.
    s.working_limit_gb = limit_in_range(*gb) ? *gb : Settings{}.working_limit_gb;
  }
  return s;
}

json::Value reply_settings(const Settings& settings) {
  json::Value v = json::Value::object();
  v["notifyWhenHidden"] = settings.notify_when_hidden;
  v["autoClean"] = settings.auto_clean;
  v["workingLimitGb"] = settings.working_limit_gb;
  return v;
}

std::string to_json_text(const Settings& settings) { return json::pretty(reply_settings(settings)); }

Store::Store(fs::path folder) : folder_(std::move(folder)) {}

Store::Loaded Store::load() {
  const fs::path file = folder_ / kFileName;
  state_file::Read read = state_file::read(file);
  switch (read.status) {
    case state_file::Read::Status::missing:
      // Unlike the unreadable case just below, these defaults carry no refusal to be replaced.
      return {};
    case state_file::Read::Status::unreadable:
      log::notice("Settings are left as they are on disk and read as the defaults: " + read.problem);
      return {Settings{}, false};
    case state_file::Read::Status::ok:
      break;
  }
  auto parsed = parse(read.bytes);
  if (parsed) return {*parsed, true};
  // Setting the broken file aside keeps its text and leaves the name free for the next save.
  auto aside = state_file::set_aside(file);
  if (!aside) {
    log::notice("settings.json does not parse (" + parsed.error() + ") and could not be set aside: " +
                aside.error());
    return {Settings{}, false};
  }
  log::notice("settings.json does not parse (" + parsed.error() + "); set aside as " + aside->string() +
              ", using the default settings");
  return {};
}

Settings Store::get() {
  std::lock_guard guard(lock_);
  return load().settings;
}

Result<Settings> settings_set(Store& store, std::optional<bool> notify_when_hidden,
                              std::optional<bool> auto_clean, std::optional<double> working_limit_gb) {
  Store::Loaded current;
  {
    std::lock_guard guard(store.lock_);
    current = store.load();
  }
  Settings next = current.settings;
  if (working_limit_gb) {
    const double gb = *working_limit_gb;
    // A fraction or a value out of range fails; 12.5 is refused and 12.0 becomes 12. NaN fails
    // both comparisons, and the range is checked before the cast so the cast never overflows.
    const bool whole = gb >= kMinWorkingLimitGb && gb <= kMaxWorkingLimitGb && gb - std::trunc(gb) == 0.0;
    if (!whole) return fail(std::string(kLimitFailure));
    next.working_limit_gb = static_cast<std::uint32_t>(gb);
  }
  if (notify_when_hidden) next.notify_when_hidden = *notify_when_hidden;
  if (auto_clean) next.auto_clean = *auto_clean;

  // The limit is validated before this check, so a bad limit reports kLimitFailure even when the
  // file couldn't be saved anyway.
  if (!current.replaceable) return fail(std::string(kSaveFailure));
  std::lock_guard guard(store.lock_);
  // The whole merged settings are written, not just the fields that were given.
  auto written = state_file::write(store.folder_ / kFileName, to_json_text(next));
  if (!written) {
    log::notice("Settings were not saved: " + written.error());
    return fail(std::string(kSaveFailure));
  }
  return next;
}

json::Value invoke_settings_get(Store& store) { return reply_settings(store.get()); }

Result<json::Value> invoke_settings_set(Store& store, std::optional<bool> notify_when_hidden,
                                        std::optional<bool> auto_clean,
                                        std::optional<double> working_limit_gb) {
  auto s = settings_set(store, notify_when_hidden, auto_clean, working_limit_gb);
  if (!s) return s.failure();
  return reply_settings(*s);
}

}  // namespace ktl::settings
