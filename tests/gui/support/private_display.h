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

  // Starts Xvfb on a free display number and points DISPLAY at it. Call
  // before GTK is initialised. False when it cannot start.
  bool start();

 private:
  pid_t pid_ = -1;
};

}  // namespace ktl::test
