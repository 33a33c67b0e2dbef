#include "base/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ktl::standard_streams {

void fill_closed() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, since those below it are open.
    // Without /dev/null (a bare chroot), a descriptor of the root folder that
    // can neither be read nor written holds the place just as well.
    int held = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (held < 0) held = ::open("/", O_PATH);
    if (held < 0) return;
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace ktl::standard_streams
