// One process at a time in a folder: an exclusive lock on a file in it
// (flock), which the kernel lets go of when the process ends or execs
// another program, however it ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/unique_fd.h"

namespace ktl::folder_lock {

// The lock's file in the folder.
inline constexpr std::string_view FILE_NAME = ".instance.lock";

// The lock, held while the object lives (the program keeps its lock for the
// whole process). Its descriptor closes on exec, so a program started in the
// process's place does not find the lock still held by its own process.
class Lock {
 public:
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() = default;

 private:
  friend struct Access;
  explicit Lock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Another process holds the lock: what it wrote in the lock's file (see
// try_take), which may be empty for a moment after it took the lock.
struct Held {
  std::string mark;
};

// The lock could not be tried (the folder cannot be made, the file cannot be
// opened or locked): why, as the system tells it.
struct Unavailable {
  std::string why;
};

using Attempt = std::variant<Lock, Held, Unavailable>;

// Tries the lock of `folder` once, without waiting, making the folder (and
// those above it) first where it is missing. Taken: `mark` is written as the
// whole content of the lock's file, for a process that finds the lock held to
// read (one short line). Any thread.
Attempt try_take(const std::filesystem::path& folder, std::string_view mark);

}  // namespace ktl::folder_lock
