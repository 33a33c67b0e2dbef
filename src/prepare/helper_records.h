// Records of the files the desk makes beside an output (looping clips,
// thumbnails) while they are made.
//
// Such a file is recorded in "files.json" before anything is written to it,
// under the name it is written to (its ".partial" name while the converter
// writes it); the record follows the file when it is moved to its own name,
// and goes with the file when nothing came of it. So a job that fails, is
// canceled or is killed leaves no file in its working folder that the index
// does not know, and clean-up can empty and remove the folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "prepare/outputs.h"

namespace ktl::prepare::outputs {

// Who a made file belongs to.
struct Maker {
  // The job's id, or the id of the thumbnail's own folder (a thumbnail made
  // on request).
  std::string folder_id;
  // A job's file is unfinished, becoming a helper of the job's output when
  // the job ends done; a thumbnail made on request is a helper at once.
  bool job = true;
};

// Records the path (canonical folder, its name) unless a record has it:
// unfinished becoming helper with the job id, or a helper carrying its
// folder's id. Nothing is written to the file.
Result<void> record_made(Outputs& outputs, const Maker& maker, const std::filesystem::path& path);

// The record of `from` now names `to` (its canonical form), with the size
// of the file there.
Result<void> follow_move(Outputs& outputs, const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file and drops its records; failures are ignored (a record
// whose file is gone is dropped by the next clean-up).
void forget_made(Outputs& outputs, const std::filesystem::path& path);

}  // namespace ktl::prepare::outputs
