// Short runs of the media tools with a time limit, taking what they print.
//
// A run starts the tool with its standard input and error on the null
// device, reads its standard output while waiting for it, and gives the
// output as text or one sentence for the user. A run never outlives its
// limit: a tool still running then is killed and reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prepare/media/media_tools.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace ktl::prepare::facts {

inline constexpr std::string_view tools_start_text = "The app’s media tools couldn’t start.";
inline constexpr std::string_view unreadable_text = "This file couldn’t be read.";
inline constexpr std::string_view too_long_text = "Reading this file took too long.";

// The most output a run keeps. A tool that prints more is killed and the run
// fails as unreadable: no probe of a sound file comes near it.
inline constexpr std::size_t tool_output_cap = 64u << 20;

// Runs the checked tool with the arguments (each one argument, no shell)
// and waits at most `limit_seconds`. `input` is the path of the file the
// arguments name with input_argument (or empty): opened here and handed to
// the tool when read_by_descriptor; a file that can't be opened fails the
// run as unreadable. Success: the standard output as text, empty when it is
// not valid UTF-8. Failure: the tool check's text, or one of the texts
// above. Any thread; runs are independent.
Result<std::string> run_tool(jobs::MediaTool tool, const std::vector<std::string>& args,
                             std::uint64_t limit_seconds, std::string_view input = {});

// A path as one argument of a tool, naming the file as written. The tools
// take an argument that begins with "-" for an option, and one whose first
// part holds a ":" for an address of another protocol ("concat:",
// "pipe:"); an absolute path is neither and is given as it is, and a
// relative path that would be read so is given from "./".
std::string path_argument(std::string_view path);

// Whether the tools hand this argument to their image-sequence reader on its
// name alone. They do when its extension is one of that reader's picture
// types and the name holds a frame number ("%d", "%03d"), a "%" before a
// wildcard ("%*") or any of "*", "?" and "{"; the reader would then read the
// name as a pattern of names. Every such name is read_by_descriptor, so no
// run gives one to the tools; this says which names would bite.
bool read_as_image_sequence(std::string_view argument);

// Whether a run hands the tool the file at `path` by descriptor: a file whose
// extension is one of the image-sequence reader's picture types. The tools
// choose that reader by the name before they open the file: it reads a name
// with "%d", "*", "?" or "{" as a pattern, cuts a path at 1,023 bytes and
// takes the decoder from the extension alone. The name of a descriptor
// ("/proc/self/fd/3") has no extension, so the tools read such a file by its
// content, whatever it is called and however long its path. No video or
// sound type of the rules document is one of those picture types.
bool read_by_descriptor(std::string_view path);

// The descriptor a tool finds its input at, and its name for the tool.
inline constexpr int input_descriptor = 3;
inline constexpr std::string_view input_descriptor_name = "/proc/self/fd/3";

// The argument that names the input at `path`: input_descriptor_name when
// read_by_descriptor, else path_argument. A run given such an argument is
// given the same path as its input (run_tool, run_program, the converter's
// runs), and hands the tool the file it opened.
std::string input_argument(std::string_view path);

// The input of a run opened for the tool (read only, and without waiting for
// a writer should it be a FIFO) when read_by_descriptor; an empty descriptor
// for every other path or an empty one. The failure is the system's words,
// for the log.
Result<UniqueFd> open_input(std::string_view path);

// run_tool with the program given by path and a limit of any length.
Result<std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, std::size_t cap = tool_output_cap,
                                std::string_view input = {});

}  // namespace ktl::prepare::facts

namespace ktl::prepare::jobs {

// A still-picture command: the converter with a 60 s limit, reading `input`
// (as run_tool); true exactly when the run succeeded.
bool run_quick(const std::vector<std::string>& args, std::string_view input = {});

}  // namespace ktl::prepare::jobs
