/*
 * Resolves the program's data folder and user folder from glib's XDG lookups, formats the user
 * folder for display, and reports free space. Each path lookup gives nothing when glib returns no
 * base path or an empty one.
 */
#include "base/paths.h"

#include <glib.h>
#include <sys/statvfs.h>

namespace ktl::paths {
namespace fs = std::filesystem;

std::optional<fs::path> data_root(std::string_view identifier) {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::nullopt;
  return fs::path(base) / identifier;
}

std::optional<fs::path> user_folder() {
  const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
  if (videos && *videos) return fs::path(videos) / "Kestrelune";
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / "Videos" / "Kestrelune";
}

std::string user_folder_display(const fs::path& folder) {
  std::string parent = folder.parent_path().filename().string();
  std::string name = folder.filename().string();
  if (parent.empty()) return name;
  // For "/home/u/Videos/Kestrelune" this gives "Videos › Kestrelune"; a bare "Kestrelune" has no
  // parent name and gives just "Kestrelune".
  return parent + " \u203a " + name;
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged user may use; both fields are widened to u64 before
  // multiplying.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace ktl::paths
