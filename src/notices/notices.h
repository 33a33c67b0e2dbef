// The notices the page shows, kept in "notices.json" in the data folder.
//
// The file is the only copy: every operation takes the store's lock, reads
// the file afresh, changes the copy in memory, writes the file back whole when
// it changed something (".partial", flush, rename) and releases the lock.
// Page events ("notices://changed") are raised by the callers after the
// operation has returned, so never while the lock is held; figures from other
// shared state (the storage summary) are computed before an operation starts.
//
// Reading: a missing file reads as the empty store. A file that does not
// parse is set aside as "notices.json.unreadable" (never replacing an earlier
// copy), logged, and reads as empty. A file that exists but cannot be read is
// left untouched: it reads as empty and every operation that would write
// fails instead of writing over it.
//
// Writing: a write that fails fails the operation with kSaveFailure (the
// change is not reported as made, so no event follows); the failure is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "prepare/files/storage_summary.h"
#include "base/result.h"

namespace ktl::notices {

// ---------------------------------------------------------------------------
// Records

enum class NoticeKind : std::uint8_t {
  clean_up = 0,  // "cleanUp": the storage clean-up reminder
  prepared = 1,  // "prepared": a finished preparation batch
  pravel = 2,    // "pravel": made by the page through "notices_add"
};
std::string_view kind_text(NoticeKind kind);

// Action parameters; std::map keeps the keys in ascending byte order, the
// order in which they are written.
using ActionData = std::map<std::string, std::string>;

struct Action {
  std::string label;  // button text
  std::string name;   // what the page does: "openCleanUp", "uploadPrepared", ...
  ActionData data;
  bool operator==(const Action&) const = default;
};

struct Notice {
  std::string id;  // 32 lower-case hex digits (ids::new_id)
  NoticeKind kind = NoticeKind::pravel;
  std::string title;
  std::string body;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> read_ms;  // unset while unread
  std::optional<Action> action;
  std::optional<std::string> resolve_key;
  bool operator==(const Notice&) const = default;
};

// Memory of the clean-up reminder.
struct CleanUpMemory {
  std::optional<std::uint64_t> last_raised_ms;
  std::optional<std::uint64_t> snoozed_until_ms;
  std::optional<std::uint64_t> snoozed_at_bytes;  // user + working bytes at the snooze
  bool operator==(const CleanUpMemory&) const = default;
};

// Notice id -> paths (bytes as the file registry holds them) of a prepared
// batch's outputs not yet uploaded. Keys in ascending byte order.
using Pending = std::map<std::string, std::vector<std::string>>;

inline constexpr std::uint64_t kMaxAgeMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kMaxNotices = 100;

// The whole content of "notices.json".
struct Store {
  std::vector<Notice> notices;  // newest first
  CleanUpMemory clean_up;
  Pending pending;

  bool operator==(const Store&) const = default;

  // The reader: one JSON value; every record (store, notice, action, clean-up
  // memory) as an object (unknown keys skipped, a key given twice refused) or
  // as an array of its values in key order. Inside "pending" and an action's
  // "data" a repeated key keeps its last value. Fails on anything wrong.
  static Result<Store> parse(std::string_view text);

  // The exact bytes written: two-space pretty JSON, no final newline,
  // "readMs"/"action"/"resolveKey" only when set, "data" only when not empty,
  // the clean-up fields always (null when unset). A pending path that is not
  // valid UTF-8 cannot be written as JSON text: it is left out and logged (an
  // entry left with no path is left out too).
  std::string to_json_text() const;

  // Drops notices 30 days old or older (age 0 when created in the future),
  // sorts newest first (stable), keeps the first 100 and drops pending entries
  // of notices that are gone. True when notices were removed.
  bool prune(std::uint64_t now_ms);

  struct Loaded;
  // Reads dir/"notices.json" (see the rules at the top of this file).
  static Loaded read(const std::filesystem::path& folder);
  // Writes dir/"notices.json", creating the folder. The failure is for the log.
  static Result<void> write(const std::filesystem::path& folder, const Store& store);
};

struct Store::Loaded {
  Store store;
  bool replaceable = true;  // false: a file is there that could not be read
};

// One notice as the file and the "notices_list" reply write it.
json::Value notice_json(const Notice& notice);

// ---------------------------------------------------------------------------
// Texts and limits

inline constexpr std::string_view kNoticeFailure = "This notice can’t be shown.";
inline constexpr std::string_view kTooManyFailure = "Too many notices at once.";
inline constexpr std::string_view kSaveFailure = "Kestrelune couldn’t save your notices.";

inline constexpr std::size_t kTitleChars = 120;
inline constexpr std::size_t kBodyChars = 500;
inline constexpr std::size_t kLabelChars = 40;
inline constexpr std::size_t kActionNameBytes = 40;
inline constexpr std::size_t kDataEntries = 8;
inline constexpr std::size_t kDataKeyBytes = 40;
inline constexpr std::size_t kDataValueChars = 200;
inline constexpr std::size_t kResolveKeyBytes = 100;
inline constexpr std::size_t kReadIdsAtOnce = 100;
inline constexpr std::uint32_t kMaxSnoozeDays = 90;
inline constexpr std::uint64_t kDayMs = 86'400'000;

// The first `limit` characters (Unicode scalar values) of `text`, control
// characters (U+0000..U+001F, U+007F..U+009F) replaced by spaces, white space
// trimmed from both ends. Nothing when the result is empty or `text` is not
// valid UTF-8.
std::optional<std::string> clean_text(std::string_view text, std::size_t limit);

// Short size text of the clean-up reminder: "1 KB", "3 MB", "20.0 GB".
std::string size_text(std::uint64_t bytes);

// ---------------------------------------------------------------------------
// The store object

// The shared notices store: the data folder and the lock that serialises
// every read-change-write of "notices.json". Lives for the whole process.
// Every operation may be called from any thread; the times are read by the
// caller before the call (clock::now_ms()).
class Notices {
 public:
  explicit Notices(std::filesystem::path folder);

  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The notices, pruned with `now_ms` (newest first, at most 100). The file is
  // written back only when pruning removed notices; a failure of that tidy-up
  // write is logged and the pruned list is still answered.
  std::vector<Notice> list(std::uint64_t now_ms);

  // Checks and stores a page-made notice (kind "pravel") at the front, prunes
  // and writes. Answers the new id. Failures: kNoticeFailure (a check failed;
  // nothing stored), kSaveFailure.
  Result<std::string> add_pravel(std::string_view title, std::string_view body,
                                 const std::optional<Action>& action,
                                 const std::optional<std::string>& resolve_key, std::uint64_t now_ms);

  // Stores a notice made by the program (the desk's prepared-batch notice) at
  // the front, with its pending output paths when there are any, prunes and
  // writes. Failure: kSaveFailure.
  Result<void> add_prepared(Notice notice, std::vector<std::string> pending_paths, std::uint64_t now_ms);

  // Marks every unread notice whose id is among `ids` read at `now_ms`; a
  // notice keeps its first read time. True when a notice changed (only then
  // is the file written). Failure: kSaveFailure.
  Result<bool> mark_read(const std::vector<std::string>& ids, std::uint64_t now_ms);

  // Removes every notice whose resolve key equals `resolve_key`. True when one
  // was removed (only then is the file written). Failure: kSaveFailure.
  Result<bool> resolve(std::string_view resolve_key);

  // Removes the first notice with this id. A clean-up reminder dismissed with
  // snooze days is snoozed until now + min(days, 90) days and until user plus
  // working bytes grow 5 GB past `byte_total`. True when the notice was found
  // (only then is the file written). Failure: kSaveFailure.
  Result<bool> dismiss(std::string_view id, std::optional<std::uint32_t> snooze_days,
                       std::uint64_t byte_total, std::uint64_t now_ms);

  // Raises, keeps or withdraws the clean-up reminder by the summary (computed
  // before this call). True when the notices changed. Failure: kSaveFailure.
  Result<bool> check_clean_up(const prepare::commands::StorageSummary& summary, std::uint64_t now_ms);

  // Removes every clean-up reminder after a confirmed clean-up; the reminder's
  // memory stays. True when one was removed. Failure: kSaveFailure.
  Result<bool> cleaned_up();

  // An output file was uploaded: its path leaves every pending list (paths
  // compared component by component, ignoring repeated and trailing
  // separators and "." components); a prepared notice whose list runs empty
  // is removed. Written when a path was removed. True when a notice was
  // removed. Failure: kSaveFailure.
  Result<bool> uploaded(const std::filesystem::path& path);

 private:
  // One read-change-write under the lock; `change` edits the store and says
  // whether it must be written.
  Result<void> update(const std::function<bool(Store&)>& change);

  std::filesystem::path folder_;
  std::mutex lock_;
};

// ---------------------------------------------------------------------------
// Page command bodies
//
// Called by the command table with the arguments it has read from the page's
// payload. They read the wall clock themselves (before any lock), raise
// "notices://changed" after the store's lock is released and only when the
// notices changed, and answer the reply as a JSON value or the failure text.

// "notices_list" (no page arguments) → {"notices": [notice, ...]}. Never
// raises the event.
json::Value notices_list(Notices& notices);

// "notices_add": "title" text, "body" text, "action" Action? (absent or null:
// none), "resolveKey" text? → {"id": "<new id>"}; kNoticeFailure or
// kSaveFailure.
Result<json::Value> notices_add(Notices& notices, std::string_view title, std::string_view body,
                                const std::optional<Action>& action,
                                const std::optional<std::string>& resolve_key);

// "notices_read": "ids" list of text → {}; kTooManyFailure (more than 100 ids,
// nothing marked) or kSaveFailure.
Result<json::Value> notices_read(Notices& notices, const std::vector<std::string>& ids);

// "notices_resolve": "resolveKey" text → {}; kSaveFailure.
Result<json::Value> notices_resolve(Notices& notices, std::string_view resolve_key);

// "notices_dismiss": "id" text, "snoozeDays" u32? → {}; kSaveFailure. The
// command table computes `summary` with prepare::commands::storage_summary
// before calling (auto_clean no_desk when there is no desk: byte total 0).
Result<json::Value> notices_dismiss(Notices& notices, std::string_view id,
                                    std::optional<std::uint32_t> snooze_days,
                                    const prepare::commands::StorageSummary& summary);

// Raises "notices://changed" with the detail {} through events::raise. Call
// it only after an operation that changed the notices has returned.
void emit_changed();

}  // namespace ktl::notices
