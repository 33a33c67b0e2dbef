// "updates.json": whether update checks run by themselves after launch.
//
// The file is one compact JSON object, {"checkAutomatically":false}, written
// by the menu's check item. Reading never fails: anything but a readable
// object whose "checkAutomatically" is a boolean counts as on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::update {

struct Settings {
  bool check_automatically = true;
};

// The setting as written: {"checkAutomatically":<bool>}, no spaces, no line
// break.
std::string settings_text(const Settings& settings);

// Reads the setting from a file's text: on unless the text is one JSON object
// (white space around it allowed) with a boolean "checkAutomatically".
Settings parse_settings(std::string_view text);

// The path of "updates.json" in the application data folder; nothing when
// that folder cannot be resolved.
std::optional<std::filesystem::path> settings_path();

// Whether updates are checked automatically, read afresh from the file on
// every call (a missing or unreadable file counts as on).
bool checks_automatically();
bool checks_automatically(const std::filesystem::path& file);

// Saves the setting: the file is replaced whole (".partial", then a rename),
// its folder made when missing. The failure text is for the log.
Result<void> save_settings(const Settings& settings);
Result<void> save_settings(const std::filesystem::path& file, const Settings& settings);

}  // namespace ktl::update
