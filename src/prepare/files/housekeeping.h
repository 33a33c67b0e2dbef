// Keeping the working area in bounds: what no clean-up may touch now, the
// automatic tidy of the working area, the storage figures the notices store
// judges, one housekeeping pass, and the page's "files_clean_up" and
// "files_release".
//
// There is no timer. A housekeeping pass runs on a short thread of its own at
// start and after each download, on the one thread of housekeep_later after
// "files_release" released a record and after each upload marking, and on
// the desk's after-final thread after each ended job. One pass runs at a
// time: a request made while one runs waits, and every request made during
// the same pass is served by one more pass.
//
// Locks: the in-use set takes, one after another and never nested, the
// outputs lock, the desk mutex, the download slot's mutex and the upload-use
// mutex; it is computed before a tidy or clean-up takes the outputs lock.
// The storage figures take the settings store's lock and the outputs lock
// one after the other, before the notices store's lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "prepare/desk/desk.h"
#include "prepare/files/in_use.h"
#include "prepare/files/outputs.h"
#include "prepare/files/storage_summary.h"
#include "settings/settings.h"

namespace ktl::notices {
class Notices;
}

namespace ktl::prepare::commands {

// The shared state a housekeeping pass and the finished-work threads use;
// each may be absent, which skips only the steps that need it.
struct Services {
  Desk* desk = nullptr;
  settings::Store* settings = nullptr;
  notices::Notices* notices = nullptr;
};
// The states setup registered (looked up at each call).
Services registered_services();

// The settings, or the defaults without a settings store.
settings::Settings settings_of(settings::Store* store);

inline constexpr std::uint64_t tidy_budget = 500;        // files one tidy may remove
inline constexpr std::uint64_t tidy_age_ms = 604'800'000;  // 7 days

// Whether a record of the working area is offered to removal by a tidy at
// `now_ms` (the removal's own checks still apply). `recorded` holds the paths
// of every record of the index: a helper file goes unless its owner is
// recorded and still a regular file; a helper of nobody (no owner, no job)
// also goes a week after it was made.
bool tidy_candidate(const outputs::Record& record, std::uint64_t now_ms,
                    const std::set<std::filesystem::path, PathLess>& recorded);

// One automatic tidy of the working area (nothing at all with autoClean
// off): released and aged files, unfinished outputs of settled jobs and
// orphaned helper files go, then, while the working files weigh more than
// the limit, uploaded prepared files oldest first; at most 500 files. Files
// recorded after the in-use set was taken wait for the next pass. Writes
// "files.json" and removes the emptied folders of settled jobs.
outputs::CleanUpCounts tidy_files(Desk& desk, const settings::Settings& settings, std::uint64_t now_ms);

// Tests only: runs between the in-use set and the tidy's (or the
// clean-up's) own look at the index (nullptr removes it).
void set_tidy_hook_for_tests(std::function<void()> hook);

// Tests only: whether a housekeeping pass has ended in this process (the
// start's, for a test to wait for; with automatic clean-up off a pass writes
// nothing, so no file tells it).
bool a_pass_ended_for_tests();

// The storage figures; none without a desk.
std::optional<StorageSummary> storage_summary(Desk* desk, settings::Store* settings);

// One housekeeping pass: tidy (with a desk), then fresh storage figures, then
// the storage-notice check, raising "notices://changed" when the notices
// changed. Reports nothing. Returns once a pass with these services that
// started after the call has ended: it waits while another pass runs, and
// the requests that wait together are served by one pass, run by one of
// them.
void housekeep(const Services& services);
// The same with the registered states.
void housekeep();

// Asks for a pass with `services` without waiting for it, after `first`
// (when given) has run. Requests wait in one queue, in order, served by one
// short thread (background::detach) while any wait: it runs the first step
// of every request waiting, then one pass for them all. Any thread.
void housekeep_later(const Services& services, std::function<void()> first = {});

inline constexpr std::string_view confirm_clean_up_text = "Clean up needs your OK first.";

// "files_clean_up": the user's clean-up of one group. Without `confirm`
// nothing happens and it fails with confirm_clean_up_text. Afterwards the
// storage notices go ("notices://changed" when one went). Answers
// {"removedBytes", "removedCount", "skipped"}.
Result<json::Value> files_clean_up(Desk& desk, notices::Notices* notices, outputs::Group group, bool confirm);

// The "group" argument: "working", "prepared" or "originals".
Result<outputs::Group> read_group(const json::Value& value);

// "files_release": the page gives up a working file. An unknown token fails
// with the registry's text; a released record asks for a housekeeping pass
// with `services` (housekeep_later). Answers {}.
Result<json::Value> files_release(Desk& desk, std::string_view token, const Services& services);

}  // namespace ktl::prepare::commands
