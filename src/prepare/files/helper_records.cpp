/*
 * Keeps the index in step with the helper files a job or a request makes. Each function changes
 * the records only inside outputs.update, whose callback answers true when it changed the list.
 * record_made runs before the file is written, follow_move runs after the file is renamed, and
 * forget_made runs when nothing came of the file. Paths are matched in both their canonical and
 * their given spelling. tidied_by_age decides when a helper that belongs to nobody has aged out.
 */
#include "prepare/files/helper_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "prepare/files/final_names.h"

namespace ktl::prepare::outputs {
namespace fs = std::filesystem;
Result<void> record_made(Outputs& outputs, const Maker& maker, const fs::path& path) {
  // If the name cannot be made canonical, the path as given is recorded.
  fs::path real = canonical_name(path).value_or(path);
  const std::optional<fs::path> complete = without_partial(real);
  return outputs.update([&](std::vector<Record>& records) -> Result<bool> {
    if (Record* found = find_record(records, real)) {
      // An existing record is left alone when the path has no ".partial" suffix to strip, or when
      // it already names a target.
      if (!complete || found->moving_to) return false;
      found->moving_to = complete;
      return true;
    }
    if (maker.job_id) {
      Record r = new_record(real, Kind::unfinished, maker.job_id);
      r.becomes = Kind::helper;
      r.moving_to = complete;
      records.push_back(std::move(r));
    } else {
      Record r = new_record(real, Kind::helper, std::nullopt);
      r.moving_to = complete;
      records.push_back(std::move(r));
    }
    return true;
  });
}

Result<void> follow_move(Outputs& outputs, const fs::path& from, const fs::path& to) {
  fs::path real_from = canonical_name(from).value_or(from);
  fs::path real_to = canonical_name(to).value_or(to);
  return outputs.update([&](std::vector<Record>& records) -> Result<bool> {
    const auto naming = [&](const fs::path& a, const fs::path& b) {
      return std::find_if(records.begin(), records.end(),
                          [&](const Record& r) { return same_path(r.path, a) || same_path(r.path, b); });
    };
    // Both spellings are tried, because the canonical form of `from` may fall back to the raw path
    // once that file has been moved away.
    auto moved = naming(real_from, from);
    auto there = naming(real_to, to);
    // When `there` and `moved` are the same record, the code falls through to the plain rename
    // below.
    if (there != records.end() && there != moved) {
      // The name had a record of its own (a file made again in place of an
      // earlier one): that record stays, for the new file.
      there->size_bytes = regular_size(real_to);
      if (moved != records.end()) {
        // The surviving record takes the created time of the moved record; `moved` is read before
        // it is erased, so `there` is not used after the erase.
        there->created_ms = moved->created_ms;
        records.erase(moved);
      }
      return true;
    }
    // A move of a path the index does not know changes nothing.
    if (moved == records.end()) return false;
    moved->path = real_to;
    moved->moving_to.reset();
    moved->size_bytes = regular_size(real_to);
    return true;
  });
}

void forget_made(Outputs& outputs, const fs::path& path) {
  ::unlink(path.c_str());
  fs::path real = canonical_name(path).value_or(path);
  auto dropped = outputs.update([&](std::vector<Record>& records) -> Result<bool> {
    auto before = records.size();
    // Drops every record that matches either spelling, not only the first one.
    std::erase_if(records, [&](const Record& r) { return same_path(r.path, real) || same_path(r.path, path); });
    return records.size() != before;
  });
  if (!dropped) log::notice("the record of a file that was not made stays: " + dropped.error());
}

bool tidied_by_age(const Record& record, std::uint64_t now_ms) {
  // Helpers with an owner or a job id are never tidied by age.
  if (record.kind != Kind::helper || record.owner || record.job_id) return false;
  // For example, a helper created at 1,000 ms becomes due at 604,801,000 ms.
  std::uint64_t due =
      record.created_ms > UINT64_MAX - loose_helper_age_ms ? UINT64_MAX : record.created_ms + loose_helper_age_ms;
  return now_ms >= due;
}

}  // namespace ktl::prepare::outputs
