// Small JSON state files, written whole or not at all.
//
// A write goes to "<name>.partial" in the same folder, is flushed to disk,
// renamed over the file, and the folder is flushed too. Only regular files
// are read or replaced: anything else under the name (a folder, a named pipe,
// a device) counts as a file that cannot be read, is never waited on, and a
// write refuses to replace it. Only a missing file reads as "missing"; a file
// that exists but cannot be read is reported as such and must be left alone
// by its owner; a file that does not parse can be set aside as
// "<name>.unreadable" (an earlier one is never replaced).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::state_file {

// Writes the bytes in place of the file. Creates the folder (and its parents)
// when asked. A failure is described in English for the log; callers map it
// to their own user-facing sentence.
Result<void> write(const std::filesystem::path& file, std::string_view bytes,
                   bool create_folder = true);

struct Read {
  enum class Status { ok, missing, unreadable };
  Status status = Status::missing;
  std::string bytes;    // when ok
  std::string problem;  // when unreadable: what went wrong, for the log
};

Read read(const std::filesystem::path& file);

// Renames a file that does not parse to "<name>.unreadable"; when that name is
// taken, to "<name>.unreadable.2", ".3", ... so no earlier copy is replaced.
// Returns the new path.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file);

// Renames `from` to `to` unless `to` exists (renameat2 RENAME_NOREPLACE, with
// a link-and-unlink fallback where the file system lacks it). Failure text is
// for the log; `exists` tells whether the target was taken.
struct NoReplace {
  bool ok = false;
  bool exists = false;
  int error = 0;
};
NoReplace rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ktl::state_file
