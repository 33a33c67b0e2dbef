#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace ktl::folder_lock {

struct Access {
  static Lock make(UniqueFd folder, UniqueFd file, std::string unmarked_because) {
    return Lock(std::move(folder), std::move(file), std::move(unmarked_because));
  }
};

namespace {

const std::string kFileName(FILE_NAME);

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

// Takes the lock of `fd` without waiting; else the error, as errno gives it.
int lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The process that holds the exclusive flock of `fd`'s file, as the system
// lists the locks it knows of (0: none listed, or the holder is in another
// process namespace). The list names a file by its file system's device
// (major:minor in hex) and its inode number.
pid_t holder_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; a waiter's line has
    // "->" after the number, and no process here ever waits for a flock.
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; w.size() < 6 && words >> word;) w.push_back(word);
    if (w.size() < 6 || w[1] != "FLOCK" || w[3] != "WRITE" || w[5] != id) continue;
    try {
      const long pid = std::stol(w[4]);
      return pid > 0 ? static_cast<pid_t>(pid) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// Whether what `st` describes can be the lock's file: a plain file of one
// name. A file with other names too (a second link to a file of the user's)
// is someone else's, and is left as it is. Else why not.
bool lock_file_kind(const struct stat& st, std::string* why) {
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a plain file";
    return false;
  }
  if (st.st_nlink > 1) {
    *why = "it is a file with other names too";
    return false;
  }
  return true;
}

// The same for the file open as `fd`, as it is now.
bool lock_file_kind(int fd, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return lock_file_kind(st, why);
}

// The lock's file in the folder open as `folder`, where it is a plain file
// of one name (made where nothing is at its name, with `writable`): nothing
// else at that name is opened, never through a link, never a file of other
// names for writing, and never in a way that waits (a pipe put there between
// the look and the open is opened without waiting, and let go). Else
// nothing, with why.
UniqueFd open_file(int folder, bool writable, std::string* why) {
  struct stat st {};
  if (::fstatat(folder, kFileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!lock_file_kind(st, why)) return {};
  } else if (errno != ENOENT) {
    *why = std::strerror(errno);
    return {};
  }
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd;
  if (writable) {
    fd.reset(::openat(folder, kFileName.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    // A folder this user can only read: the lock still keeps out the
    // processes that could write there.
    if (!fd.valid() && (errno == EACCES || errno == EROFS)) fd.reset(::openat(folder, kFileName.c_str(), O_RDONLY | kFlags));
  } else {
    fd.reset(::openat(folder, kFileName.c_str(), O_RDONLY | kFlags));
  }
  if (!fd.valid()) {
    *why = std::strerror(errno);
    return {};
  }
  // What was put at the name between the look and the open.
  if (!lock_file_kind(fd.get(), why)) return {};
  return fd;
}

// Makes `folder` and those above it where missing, as mkdir makes one:
// never through a link, so that nothing is made where a link that leads
// nowhere points (a folder on a disk that is not attached). 0, or the error
// as errno gives it (ENOENT for such a link).
int make_folders(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (::lstat(folder.c_str(), &st) == 0) return ENOENT;  // a link to where nothing is
  const std::filesystem::path above = folder.parent_path();
  if (!above.empty() && above != folder) {
    if (const int error = make_folders(above); error != 0) return error;
  }
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Something came to the name meanwhile.
  if (::stat(folder.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The holder's mark as the lock's file in `folder` holds it ("" where there
// is no such file).
std::string mark_in(int folder) {
  std::string why;
  UniqueFd fd = open_file(folder, false, &why);
  return fd.valid() ? content_of(fd.get()) : "";
}

}  // namespace

Attempt try_take(const std::filesystem::path& folder, std::string_view mark) {
  if (const int error = make_folders(folder); error != 0) return Unavailable{std::strerror(error), false};
  // The folder as it is reached (a folder the user put elsewhere behind a
  // link is that folder: the stores reach it the same way).
  UniqueFd own(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!own.valid()) return Unavailable{std::strerror(errno), false};
  const int folder_error = lock_now(own.get());
  if (folder_error == EWOULDBLOCK) return Held{mark_in(own.get()), holder_of(own.get())};

  std::string unmarked_because;
  UniqueFd file = open_file(own.get(), true, &unmarked_because);
  if (file.valid()) {
    const int file_error = lock_now(file.get());
    // Held by a process that locks the file alone.
    if (file_error == EWOULDBLOCK) return Held{content_of(file.get()), holder_of(file.get())};
    if (file_error != 0) {
      unmarked_because = std::string("the lock's file cannot be locked: ") + std::strerror(file_error);
      file.reset();
    }
  } else {
    unmarked_because = "the lock's file cannot be used: " + unmarked_because;
  }
  if (folder_error != 0) {
    if (!file.valid()) return Unavailable{std::strerror(folder_error), true};
    own.reset();  // the file's lock alone holds the folder
  }
  // A second name given to the file since it was opened makes it someone
  // else's too: it is not written.
  if (file.valid() && !lock_file_kind(file.get(), &unmarked_because)) {
    unmarked_because = "the lock's file cannot be used: " + unmarked_because;
  } else if (file.valid()) {
    // Written over the old content in one write and cut to its length, so
    // that a reader meets the whole mark, or for a moment a mix that reads as
    // none. A mark that cannot be written leaves none: an earlier holder's
    // would mislead.
    const ssize_t written = ::pwrite(file.get(), mark.data(), mark.size(), 0);
    if (written == static_cast<ssize_t>(mark.size())) {
      (void)::ftruncate(file.get(), static_cast<off_t>(mark.size()));
    } else {
      unmarked_because = std::string("the mark cannot be written: ") + std::strerror(written < 0 ? errno : ENOSPC);
      (void)::ftruncate(file.get(), 0);
    }
  }
  return Access::make(std::move(own), std::move(file), std::move(unmarked_because));
}

}  // namespace ktl::folder_lock
