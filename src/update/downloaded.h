// "update-downloaded.json": the version and time of the last verified update
// download, {"version":"0.2.1","atMs":1700000000000}. Automatic checks skip a
// release downloaded less than a day ago, so a user who chose Later is not
// downloaded to every launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::update {

struct Downloaded {
  std::string version;
  std::uint64_t at_ms = 0;
};

inline constexpr std::string_view DOWNLOADED_FILE = "update-downloaded.json";
inline constexpr std::uint64_t ONE_DAY_MS = 86'400'000;

// Reads a record from its text: an object with both keys (other keys
// ignored), or the array [version, atMs]. Anything else is no record.
std::optional<Downloaded> parse_downloaded(std::string_view text);
// The record as written: compact JSON, "version" then "atMs".
std::string downloaded_text(const Downloaded& record);

// The record in the data folder; a missing or unreadable file is no record.
std::optional<Downloaded> read_downloaded(const std::filesystem::path& data_root);
// Writes the record whole or not at all (".partial", flush, rename).
Result<void> write_downloaded(const std::filesystem::path& data_root, const Downloaded& record);

// Whether an automatic check skips the offered version: the record names it
// byte for byte and was written less than a day before now (a record dated
// after now does not count).
bool downloaded_recently(const std::optional<Downloaded>& record, std::string_view offered, std::uint64_t now_ms);

// The wall clock in milliseconds since 1970 (0 before).
std::uint64_t wall_clock_ms();

}  // namespace ktl::update
