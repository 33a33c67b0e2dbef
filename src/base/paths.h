// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ktl::paths {

// The application data folder: the XDG data folder + "/" + the application's
// identifier (context::IDENTIFIER, "com.kestrelune.desktop").
// Holds settings.json, notices.json, files.json, working/, updates.json,
// update-downloaded.json and .window-state.json. Empty when it cannot be
// resolved (no home folder).
std::optional<std::filesystem::path> data_root(std::string_view identifier);

// The user folder: the XDG videos folder (else ~/Videos) + "/Kestrelune".
std::optional<std::filesystem::path> user_folder();

// How the user folder is shown: "Videos › Kestrelune", from the real names.
std::string user_folder_display(const std::filesystem::path& user_folder);

// Free bytes for an unprivileged user on the file system holding `path`
// (statvfs: f_bavail * f_frsize); nothing when it cannot be examined.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

}  // namespace ktl::paths
