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

// The running executable's path; nothing when it cannot be read. Once an
// update has replaced the folder under it, this names where the old file went
// (or ends in " (deleted)").
std::optional<std::filesystem::path> running_executable();

// The path the program was started by: the file name handed to exec, made
// absolute against the folder the program started in. An update swaps the
// application folder at that path, so it names the installed program before
// and after the swap, wherever the running file went.
//
// record_launch_path keeps it as the program's own code first runs (before
// any library's initialisers, before anything could change the working
// folder); it uses nothing that needs to have been set up. launch_path works
// it out then if that did not happen (a program that runs app_main from its
// own entry). Nothing when the name is not known.
void record_launch_path();
std::optional<std::filesystem::path> launch_path();

// The file name handed to exec as it was given (relative ones against the
// working folder, which nothing in the process changes), for an exec of the
// launch path that carries no more than the launch's own did; nullptr when
// it is not known.
const char* launch_name();

// A file as this process's mappings name it: the device and inode that
// /proc/self/maps gives. Two files are compared this way rather than by
// stat, which on a stacked file system (overlayfs) names another device and
// inode than the mapping of the same file.
struct MappedFile {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
  bool operator==(const MappedFile&) const = default;
};

// The file at `file` (links followed), by mapping its first byte for a
// moment; nothing when it is not a regular file that can be mapped.
std::optional<MappedFile> mapped_file(const std::filesystem::path& file);

// The file this program's own code was loaded from: not the process's
// executable, which is the runner's under a program that loads this one
// itself (valgrind, an emulator, the dynamic loader run as a command).
// Nothing when it cannot be read.
std::optional<MappedFile> program_file();

// The installed program to start in this one's place: the launch path, when
// it names a program in an installed application folder that is not the file
// this program runs from (an update replaced or deleted it since this process
// loaded it). Nothing otherwise, also when either cannot be examined.
std::optional<std::filesystem::path> replaced_by_installed();
// The same for a launch path and the file the program runs from.
std::optional<std::filesystem::path> replaced_by_installed(const std::optional<std::filesystem::path>& launched,
                                                           const std::optional<MappedFile>& program);

}  // namespace ktl::update
