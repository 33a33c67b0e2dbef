#include "update/availability.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

#include "host/context.h"

namespace ktl::update {
namespace fs = std::filesystem;

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

Availability availability(std::string_view update_key, const std::optional<fs::path>& executable) {
  if (update_key.empty()) return Availability::no_key;
  if (!executable) return Availability::not_installed;
  const fs::path folder = executable->parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(folder / INSTALLED_MARKER, ec)) return Availability::not_installed;
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0 || (st.f_flag & ST_RDONLY) != 0) return Availability::folder_read_only;
  // An update is unpacked beside the folder and swapped in by a rename in
  // its parent: both must be writable.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0) {
    return Availability::folder_read_only;
  }
  return Availability::available;
}

Availability availability() { return availability(context::update_pubkey_text(), running_executable()); }

}  // namespace ktl::update
