// Whether this copy of the program can update itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ktl::update {

enum class Availability : std::uint8_t {
  no_key = 0,             // the build has no update key
  not_installed = 1,      // not running from an installed application folder
  folder_read_only = 2,   // the application folder cannot be written
  available = 3,          // this copy can update itself
};

// The desktop file the install script puts in the application folder beside
// the executable; it marks an installed folder.
inline constexpr std::string_view INSTALLED_MARKER = "com.kestrelune.desktop.desktop";

// Tested in order: the build's update key, the running executable's folder
// (it must hold the marker), then whether this user can write that folder and
// the folder it sits in (where an update is unpacked and swapped in) on a
// file system mounted read-write. No side effects.
Availability availability();
Availability availability(std::string_view update_key, const std::optional<std::filesystem::path>& executable);

// The running executable's path; nothing when it cannot be read.
std::optional<std::filesystem::path> running_executable();

}  // namespace ktl::update
