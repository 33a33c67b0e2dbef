// The sanitizers' settings, linked into every program of a sanitized build:
// the tests, their helpers and the program itself, whoever starts them and
// with whatever environment.
//
// Leak checking is off: GLib, GTK and WebKit keep allocations for the life of
// the process (types, caches, the web context), as the program does by design
// (shared states are never destroyed), and their reports at exit would bury
// the rest. Memory errors and undefined behaviour end the process at once,
// with the stack that led there.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
