// What the shell asks of the preparation desk when the program is about to
// leave: is work in progress that leaving would lose, and stop the running
// converter at exit; and what the update flow asks before it offers a
// restart: is media work running. Setup installs the desk's answers
// (prepare::commands::install_desk_hooks); before that nothing is busy and
// nothing is stopped.
#pragma once

#include <functional>

namespace ktl::prepare::desk_hooks {

// True while an upload or a download is in flight, or a job is queued,
// preparing or paused. Any thread; the provider takes its own locks.
bool busy();
void set_busy(std::function<bool()> provider);

// True while an upload or a download is in flight, or a job is queued or
// preparing; paused jobs do not count. The update flow waits for this before
// it asks to restart. Any thread; the provider takes its own locks, each only
// for a short look.
bool working();
void set_working(std::function<bool()> provider);

// Stops the running converter for good (a paused one is continued and
// killed, every child reaped). Called when the program quits or restarts;
// may be called more than once.
void stop_at_exit();
void set_stop_at_exit(std::function<void()> stop);

}  // namespace ktl::prepare::desk_hooks
