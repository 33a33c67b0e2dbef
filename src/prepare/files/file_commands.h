// Bodies of the page commands "file_sha256" and "file_read". The command
// table reads the arguments and runs these on its blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "prepare/files/files.h"
#include "base/result.h"

namespace ktl::prepare::commands {

// "file_sha256" {token}: replies {"sha256": <64 hex digits>, "pieces":
// <standard padded Base64 of the 32-byte piece digests>}. Texts: the
// unknown-token text, the gone-file text.
Result<json::Value> file_sha256(files::Files& files, std::string_view token);

// "file_read" {token, offset, length}: replies with the raw bytes (the
// string is a byte buffer, not JSON). Texts: the unknown-token text, the
// gone-file text, "A read must be between 1 byte and 8 MB.", "That read is
// past the end of the file.".
Result<std::string> file_read(files::Files& files, std::string_view token, std::uint64_t offset,
                              std::uint64_t length);

}  // namespace ktl::prepare::commands
