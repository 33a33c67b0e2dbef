#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ktl::folder_lock {

struct Access {
  static Lock make(UniqueFd fd) { return Lock(std::move(fd)); }
};

namespace {

// The lock file's content: all of it, as one read finds it.
std::string content_of(int fd) {
  std::string text;
  char buffer[512];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace

Attempt try_take(const std::filesystem::path& folder, std::string_view mark) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Unavailable{ec.message()};
  const std::filesystem::path file = folder / FILE_NAME;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  // A folder this user can only read: the lock still keeps out the processes
  // that could write there.
  if (!fd.valid() && (errno == EACCES || errno == EROFS)) fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Unavailable{std::strerror(errno)};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Held{content_of(fd.get())};
    return Unavailable{std::strerror(errno)};
  }
  // Written over the old content in one write and cut to its length, so that
  // a reader meets the whole mark, or for a moment a mix that reads as none.
  if (::pwrite(fd.get(), mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size())) {
    (void)::ftruncate(fd.get(), static_cast<off_t>(mark.size()));
  }
  return Access::make(std::move(fd));
}

}  // namespace ktl::folder_lock
