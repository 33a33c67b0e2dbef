// The check of a prepared sound-only or video file before it is moved into
// place: one H.264 picture stream (video) or none (sound only), exactly one
// AAC LC sound stream in the form of the rules document's output.audio, and
// no other stream.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "prepare/media/facts.h"
#include "prepare/files/file_kind.h"

namespace ktl::prepare::jobs {

inline constexpr std::string_view check_failed = "The prepared file didn’t check out. Try again.";
inline constexpr std::string_view unusable_name_text = "This file’s name can’t be used.";

// "The prepared file didn’t check out. Try again."
std::string check_failed_text();

// True when the prober's JSON shows the output meant for the mode: video, or
// audio for the sound-only output.
bool output_streams_pass(const json::Value& probed, types::FileKind mode);

// Probes the output (60 s per prober run) and answers its facts when it
// passes. Texts: the name text for a path that is not UTF-8, the tool run's
// texts, and the check-failed text. In video mode a failed packet listing
// only leaves the facts without its figures.
Result<facts::Facts> verify_output(const std::filesystem::path& path, types::FileKind mode);

}  // namespace ktl::prepare::jobs
