// Installing a downloaded update, as the restart path and the exit path ask
// for it, and the folder swap that does it.
//
// The application folder (the executable, its media tools, the desktop file
// and the icons, as the install script lays it out) is replaced whole: the
// package is unpacked into a fresh folder beside it, "<name>.update-new",
// which is then exchanged with the installed folder in one rename, so the
// installed folder is always either the old one or the new one, complete.
// What an interrupted install leaves beside it is removed at the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::update {

struct InstallOutcome {
  enum class Kind { nothing_pending, installed, failed };
  Kind kind = Kind::nothing_pending;
  std::string version;  // installed: the release's version text
  std::string error;    // failed: the installer's own text
};

// Takes the pending update (if any) and installs it in place of the running
// application folder. Main thread.
InstallOutcome install_pending();

// Sets the installer that install_pending runs (nullptr: nothing pending).
using Installer = std::function<InstallOutcome()>;
void set_installer(Installer installer);

// On quit: installs a pending update and logs "update {} installed on quit"
// or "the update could not be installed on quit: {}"; nothing pending, no
// line.
void install_on_quit();

// The folders an install makes beside the application folder.
std::filesystem::path fresh_folder(const std::filesystem::path& app_folder);
std::filesystem::path old_folder(const std::filesystem::path& app_folder);

// Unpacks the (already verified) package into a fresh folder beside the
// application folder, checks that it holds the program (`executable_name`)
// and the desktop file, points the desktop file at the folder, flushes it
// all to disk and swaps it in. On failure the installed folder is untouched.
// Failure texts are for the log.
Result<void> install_package(std::string_view package, const std::filesystem::path& app_folder,
                             std::string_view executable_name);

// Removes what an interrupted install left beside the application folder.
void remove_leftovers(const std::filesystem::path& app_folder);

// The desktop file's "Exec" value for the program at this path: the path
// quoted, then "%u"; nothing when the path cannot be written in a desktop
// file (a line break in it).
std::optional<std::string> desktop_exec(const std::filesystem::path& program);

}  // namespace ktl::update
