// A display of the test's own: an Xvfb server started before GTK opens its
// display, for tests that move the one pointer of a display (drags) or type
// into the window holding its one keyboard focus, which would disturb other
// GUI tests sharing a display, or be disturbed by them.
#pragma once

#include <sys/types.h>

namespace ktl::test {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Starts Xvfb on a display number no other test holds and points DISPLAY
  // at it. Call before GTK is initialised. False when it cannot start.
  bool start();

 private:
  pid_t pid_ = -1;
  int lock_fd_ = -1;  // holds the display number
};

}  // namespace ktl::test
