/*
 * Keeps a record of the last verified download in a state file in the data folder.
 * parse_downloaded and downloaded_text convert between the record and its JSON text, and
 * read_downloaded and write_downloaded move it through state_file. downloaded_recently uses the
 * record and wall_clock_ms to decide whether an automatic check skips an offered version.
 */
#include "update/downloaded.h"

#include "base/json.h"
#include "base/state_file.h"

namespace ktl::update {

std::optional<Downloaded> parse_downloaded(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto fields = json::Fields::open(*parsed, "struct Downloaded", {"version", "atMs"}, 2);
  if (!fields) return std::nullopt;
  auto version = fields->require("version");
  auto at = fields->require("atMs");
  if (!version || !at) return std::nullopt;
  auto v = json::read_string(**version);
  auto ms = json::read_u64(**at);
  if (!v || !ms) return std::nullopt;
  return Downloaded{*v, *ms};
}

std::string downloaded_text(const Downloaded& record) {
  json::Value v = json::Value::object();
  v["version"] = record.version;
  v["atMs"] = record.at_ms;
  return json::compact(v);
}

std::optional<Downloaded> read_downloaded(const std::filesystem::path& data_root) {
  auto read = state_file::read(data_root / DOWNLOADED_FILE);
  if (read.status != state_file::Read::Status::ok) return std::nullopt;
  return parse_downloaded(read.bytes);
}

Result<void> write_downloaded(const std::filesystem::path& data_root, const Downloaded& record) {
  return state_file::write(data_root / DOWNLOADED_FILE, downloaded_text(record));
}

bool downloaded_recently(const std::optional<Downloaded>& record, std::string_view offered, std::uint64_t now_ms) {
  // The now_ms >= at_ms test keeps the unsigned subtraction from wrapping. With at_ms 1000, a now
  // of 86'400'999 is within the day (difference 86'399'999), and 86'401'000 is not.
  return record && record->version == offered && now_ms >= record->at_ms && now_ms - record->at_ms < ONE_DAY_MS;
}

std::uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is read as 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace ktl::update
