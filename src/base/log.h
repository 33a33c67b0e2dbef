// The program's one logging routine.
#pragma once

#include <functional>
#include <string_view>

namespace ktl::log {

// Writes "Kestrelune: <message>\n" to standard error under one lock, then the
// message to the system log at notice level with the format "Kestrelune: %s".
// A message that contains a NUL goes to standard error only. Any thread.
void notice(std::string_view message);

// Tests only: replaces the system-log call (nullptr restores syslog).
using SystemLog = std::function<void(const char* message)>;
void set_system_log_for_tests(SystemLog sink);

}  // namespace ktl::log
