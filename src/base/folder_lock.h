// One process at a time in a folder: an exclusive lock (flock) on the folder
// itself, and on a file in it that carries the holder's mark, which the
// kernel lets go of when the process ends or execs another program, however
// it ends. The folder's own lock holds whatever lies at the file's name (a
// folder, a link, a pipe, a file this user cannot open, a file with another
// name too, which is someone else's); the file's lock keeps out a holder
// that locks the file alone (the builds before this one).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/unique_fd.h"

namespace ktl::folder_lock {

// The lock's file in the folder.
inline constexpr std::string_view FILE_NAME = ".instance.lock";

// The lock, held while the object lives (the program keeps its lock for the
// whole process). Its descriptors close on exec, so a program started in the
// process's place does not find the lock still held by its own process.
class Lock {
 public:
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() = default;

  // Empty when the mark is in the lock's file; otherwise why it is not (the
  // file could not be used, or written): the folder is held all the same,
  // and another process meets the lock without a mark.
  const std::string& unmarked_because() const { return unmarked_because_; }

 private:
  friend struct Access;
  Lock(UniqueFd folder, UniqueFd file, std::string unmarked_because)
      : folder_(std::move(folder)), file_(std::move(file)), unmarked_because_(std::move(unmarked_because)) {}
  UniqueFd folder_;
  UniqueFd file_;
  std::string unmarked_because_;
};

// Another process holds the lock: what it wrote in the lock's file (see
// try_take), which is empty where the file holds none (for a moment after
// the holder took the lock, or where the file cannot be used), and the
// holding process as the system lists its locks (0: not known, as where it
// runs in another process namespace).
struct Held {
  std::string mark;
  pid_t holder = 0;
};

// The lock could not be taken: why, as the system tells it, and whether the
// folder was reached. It was not where it cannot be made or opened (a link
// to where nothing is, as to a folder on a disk that is not attached; a file
// in the way; no rights); it was where its file system refuses locks.
struct Unavailable {
  std::string why;
  bool reached = false;
};

using Attempt = std::variant<Lock, Held, Unavailable>;

// Tries the lock of `folder` once, without waiting, making the folder (and
// those above it) first where it is missing; nothing is made through a link
// on the way. Taken: `mark` is written as the whole content of the lock's
// file where it can be, for a process that finds the lock held to read (one
// short line). Nothing is ever opened, made or written through a link at the
// file's name, nothing at that name but a plain file is opened at all, and a
// file there with other names too (another link to it) is never written.
// Any thread.
Attempt try_take(const std::filesystem::path& folder, std::string_view mark);

}  // namespace ktl::folder_lock
