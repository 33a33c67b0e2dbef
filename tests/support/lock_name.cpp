/*
 * Puts something other than a plain writable file at a given name so tests can see how the lock
 * file's handling copes with it.
 */
#include "support/lock_name.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace ktl::test {
namespace fs = std::filesystem;

bool put_at_lock_name(AtLockName what, const fs::path& at, const fs::path& users_file, const fs::path& nowhere) {
  std::error_code ec;
  switch (what) {
    case AtLockName::folder:
      // create_directory gives false when the name already exists, so a name already taken counts
      // as failure.
      return fs::create_directory(at, ec) && !ec;
    case AtLockName::link_to_a_users_file:
      fs::create_symlink(users_file, at, ec);
      return !ec;
    case AtLockName::hard_link_to_a_users_file:
      fs::create_hard_link(users_file, at, ec);
      return !ec;
    case AtLockName::dangling_link:
      fs::create_symlink(nowhere, at, ec);
      return !ec;
    case AtLockName::pipe:
      return ::mkfifo(at.c_str(), 0600) == 0;
    case AtLockName::file_without_rights: {
      // Creates an empty file, then removes every permission bit; the last check confirms that a
      // regular file is what stands there.
      std::ofstream(at).close();
      fs::permissions(at, fs::perms::none, ec);
      return !ec && fs::is_regular_file(at);
    }
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace ktl::test
