// The user's settings, kept in "settings.json" in the data folder.
//
// The store keeps no copy in memory: every get reads the file, every set
// writes it whole (".partial", flush, rename). A missing file reads as the
// defaults. A file that does not parse, or holds a known key of the wrong
// type, reads as all three defaults and is set aside as
// "settings.json.unreadable" (an earlier copy is never replaced). A file that
// exists but cannot be read is left alone: it reads as the defaults and a set
// refuses to write over it.
//
// Thread-safety: any thread. The store's lock is held only around one read or
// one write of the file, never while another lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace ktl::settings {

inline constexpr std::uint32_t kMinWorkingLimitGb = 5;
inline constexpr std::uint32_t kMaxWorkingLimitGb = 500;

inline constexpr std::string_view kLimitFailure = "Choose a whole number of GB from 5 to 500.";
inline constexpr std::string_view kSaveFailure = "Kestrelune couldn’t save your settings.";

struct Settings {
  bool notify_when_hidden = true;  // "notifyWhenHidden"
  bool auto_clean = true;          // "autoClean"
  std::uint32_t working_limit_gb = 50;  // "workingLimitGb", 5 to 500

  bool operator==(const Settings&) const = default;
};

// Reads the text of "settings.json": an object (unknown keys skipped) or an
// array of up to three values in key order; missing keys take their defaults;
// a limit outside 5..500 becomes 50. Fails on anything else (syntax, a known
// key twice, a wrong type or null, a limit that is not a u32 written without
// fraction or exponent, more than three array items).
Result<Settings> parse(std::string_view text);

// The exact bytes written: two-space pretty JSON, keys in the order above, no
// final newline.
std::string to_json_text(const Settings& settings);

// {"notifyWhenHidden":..,"autoClean":..,"workingLimitGb":..} as a JSON value
// (the reply of "settings_get" and "settings_set").
json::Value reply_settings(const Settings& settings);

class Store {
 public:
  // `folder` is the folder that holds "settings.json" (paths::data_root() in
  // the program, a temporary folder in tests).
  explicit Store(std::filesystem::path folder);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The settings now on disk (defaults when missing or unreadable). Never
  // fails; never rewrites the file.
  Settings get();

  friend Result<Settings> settings_set(Store&, std::optional<bool>, std::optional<bool>,
                                      std::optional<double>);

 private:
  struct Loaded {
    Settings settings;
    bool replaceable = true;  // false: the file exists but could not be read
  };
  Loaded load();  // the lock is held by the caller

  std::filesystem::path folder_;
  std::mutex lock_;
};

// Changes the given fields (nullopt: unchanged) and writes the file; answers
// the settings after the change. Failures: kLimitFailure when
// `working_limit_gb` is not a whole number from 5 to 500 (NaN included;
// nothing written); kSaveFailure when the file cannot be written or the
// existing file cannot be read (its bytes stay as they were).
Result<Settings> settings_set(Store& store, std::optional<bool> notify_when_hidden,
                              std::optional<bool> auto_clean, std::optional<double> working_limit_gb);

// Command bodies, called by the command table with arguments already read.

// "settings_get" (no page arguments) → {"notifyWhenHidden","autoClean","workingLimitGb"}.
json::Value invoke_settings_get(Store& store);

// "settings_set" with "notifyWhenHidden" bool?, "autoClean" bool?,
// "workingLimitGb" number? (absent or null: unchanged; any JSON number as a
// double, so 12, 12.0 and 1.2e1 all ask for 12) → the same reply as
// "settings_get" with the new values, or the failure text.
Result<json::Value> invoke_settings_set(Store& store, std::optional<bool> notify_when_hidden,
                                        std::optional<bool> auto_clean,
                                        std::optional<double> working_limit_gb);

}  // namespace ktl::settings
