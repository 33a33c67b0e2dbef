// Records of the files the desk makes beside an output (looping clips,
// thumbnails) while they are made.
//
// Such a file is recorded in "files.json" before anything is written to it,
// under the name it is written to (its ".partial" name while the converter
// writes it), with the name it will be given (movingTo: the same without
// ".partial"); the record follows the file when it is moved to its own name,
// and goes with the file when nothing came of it. So a job that fails, is
// canceled or is killed at any instant leaves no file in its working folder
// that the index does not know (a rename stopped half way is settled at the
// next start, outputs::settle_moves), and clean-up can empty and remove the
// folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "prepare/files/outputs.h"

namespace ktl::prepare::outputs {

// Who a made file belongs to: a job (its clip and thumbnail), or nobody (a
// thumbnail made for a check or on request, in a folder of its own).
struct Maker {
  std::optional<std::string> job_id;
};

// Records the path (canonical folder, its name) unless a record has it: for
// a job, unfinished becoming helper with the job id (the worker makes it a
// helper of the job's output when the job ends done); for nobody, a helper
// with neither job id nor owner. A ".partial" path's record names the
// complete name as movingTo. Nothing is written to the file.
Result<void> record_made(Outputs& outputs, const Maker& maker, const std::filesystem::path& path);

// The record of `from` now names `to` (its canonical form), with the size
// of the file there, and no movingTo. When `to` has a record of its own (a
// file made again in place of an earlier one), that one stays, with the size
// and the creation time of the new file, and the record of `from` goes.
Result<void> follow_move(Outputs& outputs, const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file and drops its records; failures are ignored (a record
// whose file is gone is dropped by the next clean-up).
void forget_made(Outputs& outputs, const std::filesystem::path& path);

// How long tidying leaves a helper that belongs to nobody: 7 days.
inline constexpr std::uint64_t loose_helper_age_ms = 604'800'000;

// Whether tidying takes the record by age: a helper with neither owner nor
// job id (a thumbnail made for a check or on request, which no output and no
// release ever names) once `now_ms` is at least its createdMs + 7 days (the
// sum saturates), as a downloaded original goes. A thumbnail taken away is
// drawn again the next time it is asked for. Helpers of a job keep their own
// rules (their owner's fate, or the prepared rule without one).
bool tidied_by_age(const Record& record, std::uint64_t now_ms);

}  // namespace ktl::prepare::outputs
