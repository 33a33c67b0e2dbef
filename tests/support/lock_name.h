// What a test puts at the name of a data folder's lock file, in place of
// the file the program makes there.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ktl::test {

enum class AtLockName : std::uint8_t {
  folder,
  link_to_a_users_file,
  hard_link_to_a_users_file,
  dangling_link,
  pipe,
  file_without_rights
};

// Puts `what` at `at`: a link to `users_file` (a symbolic one, or a second
// name of the same file, on the same file system), a link to `nowhere`
// (which is not made), or a folder, a named pipe or a file of mode 000.
// False where it could not be put there.
bool put_at_lock_name(AtLockName what, const std::filesystem::path& at, const std::filesystem::path& users_file,
                      const std::filesystem::path& nowhere);

}  // namespace ktl::test
