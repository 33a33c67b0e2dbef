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

namespace ktl::prepare::facts {

inline constexpr std::string_view tools_start_text = "The app’s media tools couldn’t start.";
inline constexpr std::string_view unreadable_text = "This file couldn’t be read.";
inline constexpr std::string_view too_long_text = "Reading this file took too long.";

// The most output a run keeps. A tool that prints more is killed and the run
// fails as unreadable: no probe of a sound file comes near it.
inline constexpr std::size_t tool_output_cap = 64u << 20;

// Runs the checked tool with the arguments (each one argument, no shell)
// and waits at most `limit_seconds`. Success: the standard output as text,
// empty when it is not valid UTF-8. Failure: the tool check's text, or one
// of the texts above. Any thread; runs are independent.
Result<std::string> run_tool(jobs::MediaTool tool, const std::vector<std::string>& args,
                             std::uint64_t limit_seconds);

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
// name as a pattern of names.
bool read_as_image_sequence(std::string_view argument);

// The options that keep an input's name literal: "-pattern_type", "none"
// when read_as_image_sequence, else none. They go before the input (before
// the converter's "-i", or before the prober's path). The converter refuses
// the option for any other reader, so it is given only there.
std::vector<std::string> literal_input_options(std::string_view argument);

// run_tool with the program given by path and a limit of any length.
Result<std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, std::size_t cap = tool_output_cap);

}  // namespace ktl::prepare::facts

namespace ktl::prepare::jobs {

// A still-picture command: the converter with a 60 s limit; true exactly
// when the run succeeded.
bool run_quick(const std::vector<std::string>& args);

}  // namespace ktl::prepare::jobs
