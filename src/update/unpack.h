// Unpacking an update package: a gzip-compressed tar of the application
// folder's contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace ktl::update {

// Nothing larger is unpacked, nor more entries.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 4ULL * 1024 * 1024 * 1024;
inline constexpr std::uint64_t MAX_ENTRIES = 100'000;

// Unpacks the package into `folder`, which must exist and be empty, and
// flushes what it wrote to disk. Only folders, regular files, hard links to
// files unpacked before and symbolic links that stay inside the folder are
// accepted; an absolute path, a ".." component, a link that leaves the
// folder, a special file, or a file with more data than its header says
// refuses the whole package. On failure `folder` may hold part of the
// package: the caller removes it. Failure texts are for the log.
Result<void> unpack(std::string_view tar_gz, const std::filesystem::path& folder);

}  // namespace ktl::update
