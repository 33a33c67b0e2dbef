// Named points in the program's file work (before and after each rename of a
// file it keeps, each write of a state file) where a test can stop the
// program, to see what a kill at that instant leaves behind. Unset, a point
// costs one atomic load.
#pragma once

namespace ktl::fault {

using Hook = void (*)(const char* point);

// Tests only: `hook` runs at every point reached from now on, on the thread
// that reaches it (nullptr removes it).
void set_hook_for_tests(Hook hook);

void point(const char* name);

}  // namespace ktl::fault
