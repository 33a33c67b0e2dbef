// Standard input, output and error as a program may be started without them.
#pragma once

namespace ktl::standard_streams {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, in that
// order, so that no descriptor the program opens later becomes one of them:
// a log line meant for standard error then goes nowhere instead of into a
// socket or a file opened for something else. Call it before anything opens
// a descriptor (the program's first code runs it as the dynamic loader hands
// over). Uses only system calls; any thread; later calls find nothing to do.
void fill_closed();

}  // namespace ktl::standard_streams
