// The program's entry: builds the context, the application and runs the loop.
#pragma once

namespace ktl {

// Runs the program; returns the exit status of the event loop.
int app_main(int argc, char** argv);

}  // namespace ktl
