#include "update/availability.h"

#include <limits.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "host/context.h"

namespace ktl::update {
namespace fs = std::filesystem;

namespace {

// The launch path, recorded as plain data so that it can be kept before the
// C++ library has been set up; empty until recorded.
char g_launch_path[PATH_MAX] = {};

// The file name handed to exec, made absolute against the working folder;
// false when it does not fit or cannot be read.
bool find_launch_path(char (&out)[PATH_MAX]) {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (name == nullptr || name[0] == '\0') return false;
  const std::size_t length = std::strlen(name);
  if (name[0] == '/') {
    if (length >= sizeof out) return false;
    std::memcpy(out, name, length + 1);
    return true;
  }
  if (::getcwd(out, sizeof out) == nullptr) return false;
  const std::size_t folder = std::strlen(out);
  if (folder + 1 + length >= sizeof out) return false;
  out[folder] = '/';
  std::memcpy(out + folder + 1, name, length + 1);
  return true;
}

// Whether the folder is an installed application folder: it holds the
// desktop file the install script puts there.
bool installed_folder(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / INSTALLED_MARKER, ec);
}

// The file behind the mapping of this process that holds `address`, as
// /proc/self/maps names it; nothing for an anonymous mapping or none.
std::optional<MappedFile> mapping_at(const void* address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::nullopt;
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::optional<MappedFile> found;
  char line[PATH_MAX + 128];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    unsigned long start = 0, end = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*x %x:%x %llu", &start, &end, &major, &minor, &inode) == 5 &&
        wanted >= start && wanted < end) {
      if (inode != 0) found = MappedFile{major, minor, inode};
      break;
    }
    // The rest of a line longer than the buffer is no line of its own.
    while (!whole && std::fgets(line, sizeof line, maps) != nullptr && std::strchr(line, '\n') == nullptr) {
    }
  }
  std::fclose(maps);
  return found;
}

}  // namespace

void record_launch_path() {
  if (g_launch_path[0] != '\0') return;
  if (!find_launch_path(g_launch_path)) g_launch_path[0] = '\0';
}

const char* launch_name() {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return name != nullptr && name[0] != '\0' ? name : nullptr;
}

std::optional<fs::path> launch_path() {
  record_launch_path();
  if (g_launch_path[0] == '\0') return std::nullopt;
  return fs::path(g_launch_path).lexically_normal();
}

std::optional<MappedFile> mapped_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  void* at = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    at = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (at == MAP_FAILED) return std::nullopt;
  auto found = mapping_at(at);
  ::munmap(at, 1);
  return found;
}

std::optional<MappedFile> program_file() { return mapping_at(reinterpret_cast<const void*>(&program_file)); }

std::optional<fs::path> replaced_by_installed() { return replaced_by_installed(launch_path(), program_file()); }

std::optional<fs::path> replaced_by_installed(const std::optional<fs::path>& launched,
                                              const std::optional<MappedFile>& program) {
  if (!launched || !program) return std::nullopt;
  std::error_code ec;
  // The launch path may be a link to the installed program: its folder is
  // the one the link leads to now.
  const fs::path installed = fs::canonical(*launched, ec);
  if (ec || !installed_folder(installed.parent_path())) return std::nullopt;
  const auto there = mapped_file(installed);
  if (!there || *there == *program) return std::nullopt;
  return launched;
}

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
  if (!installed_folder(folder)) return Availability::not_installed;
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
