#include "base/standard_streams.h"
#include "shell/app.h"
#include "shell/leave.h"
#include "update/availability.h"

namespace {

// Runs as soon as the dynamic loader hands over, before the initialisers of
// the libraries: standard input, output and error that the launcher closed
// are put on /dev/null before anything opens a descriptor; from then on a
// quit signal (SIGTERM, SIGINT, SIGHUP) is noted instead of ending the start
// by its default action; and the path the program was started by is kept
// before anything could change it.
void catch_signals_at_load(int, char**, char** envp) {
  ktl::standard_streams::fill_closed();
  ktl::leave::catch_signals_at_load(envp);
  ktl::update::record_launch_path();
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const at_load)(int, char**, char**) = catch_signals_at_load;

}  // namespace

int main(int argc, char** argv) { return ktl::app_main(argc, argv); }
