// The program's one logging routine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ktl::log {

// Writes "Kestrelune: <message>\n" to standard error under one lock, then the
// message to the system log at notice level with the format "Kestrelune: %s".
// The message is written as escaped() gives it, so that it is one line of
// text in both whatever it holds: a file name, a path, a link or a server's
// words can neither start a line of their own nor reach a terminal as a
// control sequence. Any thread.
void notice(std::string_view message);

// The last words of a launch that ends without running: "<line>\n" on
// standard error, escaped as notice() escapes a message and under the same
// lock, where the one who started it looks for them; and the same line, as
// it is, in the system log at error level, where they remain when nobody
// reads standard error (a launcher that closed it, a service). The system
// log comes first: a standard error that ends the process as it is written
// to (a pipe whose reader left) leaves it there all the same. Any thread.
void last_words(std::string_view line);

// The text as one line of plain text, the form the log writes:
// - a backslash is written "\\", so that every other escape below reads as
//   one;
// - a line feed, carriage return and tab are written "\n", "\r" and "\t";
//   every other control character below U+0020 (NUL too) and DEL are written
//   "\xNN", their byte in two upper-case hex digits;
// - the controls U+0080 to U+009F and the line and paragraph separators
//   U+2028 and U+2029 are written "\uNNNN", the character's number in four
//   upper-case hex digits: they are well-formed characters, shown as such;
// - each byte that is not part of well-formed UTF-8 (a stray continuation
//   byte, a sequence cut short, an overlong form, a surrogate, a number past
//   U+10FFFF) is written "\xNN": 80 to FF, so never read as a control above.
// Everything else, text in any script included, is unchanged.
std::string escaped(std::string_view text);

// Tests only: replaces the system-log call (nullptr restores syslog).
using SystemLog = std::function<void(const char* message)>;
void set_system_log_for_tests(SystemLog sink);

}  // namespace ktl::log
