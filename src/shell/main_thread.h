// Running work on the main thread, where GTK and WebKit live.
#pragma once

#include <functional>

namespace ktl::shell {

// Queues the function to run on the main loop (the default main context).
// Callable from any thread; calls from one thread run in the order posted.
// On the main thread itself it still queues (never runs re-entrantly).
void on_main(std::function<void()> fn);

// True on the main thread (the process's first thread, where GTK runs).
bool is_main_thread();

}  // namespace ktl::shell
