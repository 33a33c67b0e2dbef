// The outputs index: every file the program makes or fetches, kept in
// "files.json" in the data folder, and the operations on single records and
// the files behind them (creating, finishing and placing, marks, sizes,
// removal).
//
// Every operation that touches "files.json" holds the outputs lock from
// before its read until after its write, reads the file afresh and takes no
// other lock meanwhile. Code that edits the list itself does the same:
//
//   auto lock = outputs.lock();
//   auto records = read_index(outputs);   // fails: report and stop
//   ...change *records...
//   write_index(outputs, *records);       // fails: report
//
// or uses Outputs::update, which does exactly that.
//
// Only a missing "files.json" reads as empty. One that exists but cannot be
// read is left untouched and the operation fails with unreadable_index_text();
// one that does not parse is set aside as "files.json.unreadable" (an earlier
// one is never replaced) and reads as empty. A failed write fails the
// operation with unsaved_index_text(). Commands pass these texts to the page;
// background passes log them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "prepare/files/in_use.h"
#include "base/result.h"

namespace ktl::prepare::outputs {

enum class Place : std::uint8_t { user = 0, working = 1 };
enum class Kind : std::uint8_t { prepared = 0, original = 1, helper = 2, unfinished = 3 };
enum class Group : std::uint8_t { working = 0, prepared = 1, originals = 2 };

// The words used in "files.json" and by the page.
std::string_view word_of(Place place);
std::string_view word_of(Kind kind);
std::string_view word_of(Group group);
std::optional<Group> group_of_word(std::string_view word);

// One file of the index. Keys of "files.json" in brackets.
struct Record {
  std::filesystem::path path;                // [path]
  Place place = Place::working;              // [place]
  Kind kind = Kind::unfinished;              // [kind]
  std::string source_sha256;                 // [sourceSha256], may be empty
  std::optional<std::string> media_id;       // [mediaId]
  bool uploaded = false;                     // [uploaded]
  std::optional<std::uint64_t> uploaded_ms;  // [uploadedMs]
  std::uint64_t created_ms = 0;              // [createdMs]
  std::uint64_t size_bytes = 0;              // [sizeBytes]
  std::optional<std::string> job_id;         // [jobId]
  std::optional<Kind> becomes;               // [becomes], for unfinished records
  std::optional<std::filesystem::path> owner;  // [owner], for helper files
  bool released = false;                     // [released]
  bool keep = false;                         // [keep]
  bool mismatch = false;                     // [mismatch]
  // [movingTo]: the name the file is being given by Outputs::finish. It is
  // written before the file moves and goes when the move is recorded, so
  // the file is known at both places while it moves. Seen later, the run
  // that wrote it was stopped: settle_moves completes or undoes the move.
  std::optional<std::filesystem::path> moving_to;
  // [movingSha256]: the SHA-256 of the file that takes movingTo, written
  // with fileId where the file system gives that file's identity no more
  // than an inode number (see file_id_of). Earlier versions wrote it where a
  // stale record of the new name gave its file the same size.
  std::optional<std::string> moving_sha256;
  // [fileId]: the identity of the file the program is giving a name (see
  // file_id_of), written before that file has the name: a new file's, or the
  // file that takes movingTo (the working file itself, or its copy once the
  // copy is whole). A start knows the program's own file at that name by it,
  // never by its bytes or size.
  std::optional<std::string> file_id;
  // [movingCopy]: where a file system has no unnamed files, the temporary
  // name of the program's own that a copy across file systems is made at,
  // written before the copy is made.
  std::optional<std::filesystem::path> moving_copy;
  // [movingClaim]: where the file system can give a name only by replacing
  // a file (exFAT and FAT, say), the modification time (Unix seconds) of the
  // empty file that holds the new name until the file takes it, written
  // before that empty file is made. A start knows the program's own empty
  // file by it, also after the disk comes back.
  std::optional<std::uint64_t> moving_claim;

  bool operator==(const Record&) const = default;
};

// The kind, or for an unfinished record with `becomes` the kind it becomes.
Kind effective_kind(const Record& record);
// The clean-up group: place working -> working; place user -> originals when
// the effective kind is original, else prepared.
Group group_of(const Record& record);

// The index holds at most this many records after a write, as far as records
// of place user that are not unfinished can be dropped (oldest first).
inline constexpr std::size_t index_cap = 50'000;

// Texts of the index's own failures.
const std::string& unreadable_index_text();  // exists but cannot be read
const std::string& unsaved_index_text();     // the write failed
const std::string& invalid_name_text();      // a path that is not UTF-8 text

// The index's text form, byte for byte as written to "files.json". Fails
// (nothing is written) when a path or owner is not valid UTF-8.
Result<std::string> serialize(const std::vector<Record>& records);
// Parses the text of "files.json": an object with "files", or a one-element
// array holding the list; records as objects or as arrays in key order. The
// failure is the parser's explanation (for the log).
Result<std::vector<Record>> parse(std::string_view text);

// One entry of the usage figures.
struct GroupUsage {
  Group group = Group::working;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  bool operator==(const GroupUsage&) const = default;
};

// What a removal pass did.
struct CleanUpCounts {
  std::uint64_t removed_bytes = 0;  // [removedBytes]
  std::uint64_t removed_count = 0;  // [removedCount]
  std::uint64_t skipped = 0;        // [skipped]
  bool operator==(const CleanUpCounts&) const = default;
};

class Outputs {
 public:
  Outputs(std::filesystem::path user_folder, std::filesystem::path data_root);
  // Waits for the start's settling (see settle_first) to end.
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  const std::filesystem::path& user_folder() const { return user_folder_; }
  const std::filesystem::path& data_root() const { return data_root_; }
  std::filesystem::path index_file() const { return data_root_ / "files.json"; }
  std::filesystem::path working_folder() const { return data_root_ / "working"; }
  std::filesystem::path downloads_folder() const { return working_folder() / "originals"; }
  std::filesystem::path prepared_folder() const { return user_folder_ / "Prepared"; }
  std::filesystem::path originals_folder() const { return user_folder_ / "Originals"; }

  // The outputs lock, for code that edits the list itself (see above). While
  // the start's settling runs, it waits for that to end first (on any thread
  // but the settling one).
  [[nodiscard]] std::unique_lock<std::mutex> lock();

  // Runs `work` on a thread of its own as the index's first user: every
  // lock() elsewhere waits until it has ended. For the start's settling, so
  // that nothing reads the index before it while the window comes up; call
  // it once, before anything else can use the index. `then` runs after it on
  // the same thread, beside the index's other users (the copies a start
  // makes); the destructor waits for both.
  void settle_first(std::function<void()> work, std::function<void()> then = {});
  // Waits until the start's settling, and what runs after it, have ended
  // (as the destructor does): for tests and tools that stand for a start.
  void wait_for_start();
  // Tests: how many lock() calls wait for the settling now.
  int waiting_for_settling() const { return waiters_.load(); }

  // Lock, read, change, write when `change` returns true, unlock. A failure
  // of `change` is returned and nothing is written.
  Result<void> update(const std::function<Result<bool>(std::vector<Record>&)>& change);

  // A new empty file in "working/originals" named "<stem> (downloading).<ext>"
  // (or "... (downloading n)..."), recorded as unfinished, becoming an
  // original, with the original's SHA-256 and the keep mark.
  Result<std::filesystem::path> start_download(bool keep, std::string_view stem, std::string_view extension,
                                               std::string_view sha256);

  // While one lives, a finish is hashing or copying the working file `path`
  // with the outputs lock let go: no clean-up touches the file. Made while
  // the lock is held.
  class Finishing {
   public:
    Finishing(Outputs& outputs, std::filesystem::path path);
    ~Finishing();
    Finishing(const Finishing&) = delete;
    Finishing& operator=(const Finishing&) = delete;

   private:
    Outputs& outputs_;
    std::filesystem::path path_;
  };
  bool finishing(const std::filesystem::path& path) const;

  // Gives a complete file its final name: kept files move to "Prepared" or
  // "Originals" of the user folder (place user), others stay in their own
  // folder (place working); the folder as it resolves, through any symbolic
  // link, wherever it points. Prepared outputs are named "<stem> (prepared)",
  // originals "<stem>", each with " n" / " (prepared n)" when taken: by a
  // file on disk, or by a record of work under way (see place_file). The
  // record names the new name (movingTo) before the file moves, with the
  // file's size and the identity of the file that takes the name (fileId;
  // with its digest where that identity is an inode number alone, read
  // before the lock is taken), and the move once it is done; a file without
  // a record just moves. Across file systems the file is copied into a file
  // without a name (or, where the file system has none, at a temporary name
  // recorded first, movingCopy), with the outputs lock let go, and that copy,
  // whole and flushed, takes the name without replacing anything, its
  // identity recorded before; then the working file goes. A kept file's
  // folder is made only on the disk it was last seen on (ready_kept_folder),
  // and what can be checked is checked before a copy: room on the disk and,
  // where the disk may refuse it, the name, which is then given in a form
  // the disk takes (name_form). Where the file system can give a name only by
  // replacing a file (exFAT and FAT), an empty file claims the name first,
  // stamped as the record says (movingClaim), and the file takes its place.
  // The record of a finished file that is gone goes in the write that
  // records the move, once the file has its name: a file of that record that
  // comes back first keeps the name and its record, and the file moves to
  // the next name. Texts: "The file couldn’t be saved.", "The Kestrelune
  // folder has too many files with this name.", those of a disk away, full,
  // read-only, too small for the file or refusing its name (disks.h), and
  // the index texts. On
  // failure the file stays where it was, the finished file it is: its record
  // keeps a move for a start to complete (housekeeping leaves it alone).
  Result<std::filesystem::path> finish(const std::filesystem::path& path, std::string_view stem,
                                       std::string_view extension);

  // Marks. mark_uploaded and release answer whether a record was changed;
  // a path without a record changes nothing and writes nothing.
  Result<bool> mark_uploaded(const std::filesystem::path& path, std::optional<std::string> media_id,
                             std::uint64_t now_ms);
  Result<void> set_keep(const std::filesystem::path& path, bool value);
  Result<void> set_mismatch(const std::filesystem::path& path, bool value);
  Result<bool> release(const std::filesystem::path& path);  // place working only

  // The newest record whose effective kind is original, whose sourceSha256
  // matches (ASCII case ignored) and whose file is a regular file (not a link).
  Result<std::optional<Record>> original(std::string_view sha256);

  // Bytes and count of existing regular files per group: working, prepared,
  // originals, in that order.
  Result<std::array<GroupUsage, 3>> usage();
  // Bytes of the regular files of prepared records marked uploaded.
  Result<std::uint64_t> uploaded_bytes();

  // The nearest existing folder at or above the place's folder ("working" of
  // the data root, or the user folder), for free-space figures. No lock.
  std::filesystem::path disk(Place place) const;

  // The user's clean-up of one group: removes what the removal checks allow,
  // then the helper files of removed outputs, and drops the records of
  // removed and vanished files. The counts leave the helper files out.
  // With `known`, a file whose record is not among those paths (recorded
  // after the in-use set was taken) stays and counts as skipped.
  Result<CleanUpCounts> clean_up(Group group, const commands::InUse& in_use,
                                 const std::set<std::filesystem::path, PathLess>* known = nullptr);

 private:
  void wait_settled();
  friend class Finishing;

  std::filesystem::path user_folder_;
  std::filesystem::path data_root_;
  std::mutex mutex_;
  std::atomic<bool> settling_{false};  // the start's settling runs
  std::mutex settle_mutex_;             // guards settler_, and the wait
  std::condition_variable settled_;
  std::thread::id settler_;  // the settling thread, once it runs
  std::atomic<int> waiters_{0};
  bool background_ = false;  // the settling's thread runs (under settle_mutex_)
  std::condition_variable background_ended_;
  mutable std::mutex finishing_mutex_;
  std::multiset<std::filesystem::path, PathLess> finishing_;
};

// Reading and writing "files.json"; the caller holds the outputs lock.
// read_index: a missing file is empty; see the header comment for the rest.
// write_index: applies the cap, creates the data root, writes through
// "files.json.partial" and a rename.
Result<std::vector<Record>> read_index(const Outputs& outputs);
Result<void> write_index(const Outputs& outputs, std::vector<Record> records);
// The index as saved now, read under the outputs lock, which is let go
// before it returns: for a caller that then looks at files or disks.
Result<std::vector<Record>> index_now(Outputs& outputs);

// --- Names -----------------------------------------------------------------

// A file name from a display name: control characters, "/", ":" and "\"
// dropped, at most 200 characters and 200 bytes (cut at a character
// boundary), trimmed, leading dots dropped; the fallback when nothing is
// left. Bytes that are not UTF-8 become U+FFFD.
std::string safe_name(std::string_view display_name, std::string_view fallback);

// The n-th candidate name (n from 1 to 999): "stem (word)", "stem (word n)",
// "stem", "stem n", then ".extension" when the extension is not empty.
std::string unique_name(std::string_view stem, std::optional<std::string_view> word, unsigned n,
                        std::string_view extension);

// data root / "working" / job id, created with its parents. The id must be 1
// to 64 ASCII letters and digits and not "originals"; otherwise, or when the
// folder cannot be made: "The app couldn’t make room for this file.".
Result<std::filesystem::path> job_path(const Outputs& outputs, std::string_view job_id);

// --- Records ---------------------------------------------------------------

// A working record for the path: createdMs now, sizeBytes from lstat of a
// regular file (else 0), everything else empty. Nothing is written.
Record new_record(const std::filesystem::path& path, Kind kind, std::optional<std::string> job_id);

// The first record whose path is the given path or its canonical form (only
// the given path when it no longer resolves). Paths compare by components.
const Record* find_record(const std::vector<Record>& records, const std::filesystem::path& path);
Record* find_record(std::vector<Record>& records, const std::filesystem::path& path);

struct UnfinishedInfo {
  std::optional<std::string> job_id;
  std::string source_sha256;
  Kind becomes = Kind::prepared;
  bool keep = false;
};

// Creates a new empty file "folder / unique_name(stem, word, n, extension)"
// exclusively and records it as unfinished. The name is the first that no
// file has and no record holds for work under way: an unfinished record (a
// file recorded before it is made, or a running job's), or a move (movingTo,
// either end). A finished record whose file is gone (the user moved it away)
// holds nothing, and goes once the new file is made under its name; should
// its file come back first, it keeps the name and the record, and the new
// file takes the next name. The record is saved first, then the file is
// made, so the file is never without it; where the file system has unnamed
// files, the file is made without a name before and the record holds its
// identity (fileId). Texts: "The app couldn’t make room for this file.",
// "The Kestrelune folder has too many files with this name.",
// invalid_name_text() and the index texts (nothing is made when the record
// cannot be saved, nor kept when the stale records cannot be dropped).
Result<std::filesystem::path> place_file(Outputs& outputs, const std::filesystem::path& folder,
                                         std::optional<std::string_view> word, std::string_view stem,
                                         std::string_view extension, const UnfinishedInfo& info);

// Settles, at start, the moves of Outputs::finish (and helpers' renames)
// that a stopped run left half done (records with movingTo). movingTo is
// trusted only as a name the program's own move could have given: the
// record's file lies in a folder inside "working"; movingTo is another name,
// in the folder that move targets (where a finish gives the file its name
// today, see Outputs::finish; a helper's written name without ".partial"),
// named as finish names files, and held by no other record. A kept file's
// name may also lie in a "Prepared" or "Originals" folder that a finish no
// longer uses (the user folder moved): the file is then finished into
// today's folder. Only such a move waits for a later start where movingTo's
// folder cannot be reached (a disk away), unless that folder is one a finish
// no longer uses and the working file is still there: it is then finished
// into today's folder. Any other move ends at once, and
// is logged; its working file, a finished output, is finished again where a
// finish puts it today (or waits where that folder cannot be reached).
//
// A file at the new name is the program's only when it is the file the
// record names (fileId): the working file itself, or its copy (then also
// whole by its bytes where the working file is there to compare). An
// identity of no more than an inode number tells nothing (a disk may number
// its files anew at each mount): the size and digest recorded with it decide;
// a record of the version before, which holds no digest, is decided by the
// number and the size, unless a stale record of the name describes a file of
// that very size (then only an original's own digest takes the file). A
// record of an earlier version, which names no file, goes by what those
// versions left: the working file or a whole copy of it where both are
// there, else the size recorded with the move (0: not known) and the digest
// where the record has one. Only the digests that decide this are read, and
// before the outputs lock is taken; a copy beside its working file, which
// goes whatever it holds, is never read. They stop as the program begins to
// end, and the start then settles nothing: the next start does, as after a
// kill. The program's file at the name completes the move: the working
// name goes, and the finished records of the new name, stale when the move
// began, go too. The empty file that claimed the name (movingClaim) is the
// program's and goes. Any other file there keeps its bytes and records, save
// one that an earlier version copied there and stopped part way (the
// working file's first bytes), which keeps its bytes but not the records of
// a file of another size. Where the working file is still there otherwise,
// the move is finished again, as finish does, from its recorded name (the
// next free one where that is taken); a recorded temporary copy goes first.
// Where the working file went, a whole copy at its recorded temporary name is
// given the name instead, and one that is not whole goes; with neither, a
// name whose folder is not there (a disk away leaves an empty folder where it
// was mounted) waits. A move that cannot be settled now (its folder away, a
// full disk, a file it cannot read) keeps a movingTo for the next start, and
// housekeeping leaves its file alone.
//
// Also settles a placing stopped before the stale records of its name went
// (see place_file): the file there is the new one when it has the telling
// identity the new record names (without one: when it is empty and no stale
// record gave its file no bytes), and the stale records go; any other file
// is theirs, and the new record goes. Never fails; problems are logged.
void settle_moves(Outputs& outputs);
// The same, but the moves to be given a name again (copies across file
// systems, it may be) are left to the work returned (none where there are
// none), which the start runs beside the index's other users; their records
// keep their moves meanwhile.
std::function<void()> settle_moves_but_names(Outputs& outputs);

// The identity of the file at a path (not followed through a link): its
// inode number, with its birth time where the file system keeps one, else
// with its generation number where the file system keeps one (ext2, ext3,
// ext4 with small inodes); else the inode number alone, which a file made
// after this one is removed may get (FUSE folders, say). A file keeps it
// through renames and new links; none when there is no file.
std::optional<std::string> file_id_of(const std::filesystem::path& path);

// Tests only: false makes new files at their name, and copies at a
// temporary name, as on a file system without unnamed files.
void use_unnamed_files_for_tests(bool use);

// Removes, from today's "Prepared" and "Originals", the files of the
// program's own copy-name form (see copy_name_shape) that no record names:
// copies a stopped run left whose move has since ended (the folder moved,
// or the user's clean-up took its file while the disk was away). Looks at
// the folders on a thread of its own (see ending::apart), never under the
// outputs lock. Never fails; problems are logged.
void sweep_stray_copies(Outputs& outputs);

// What every start does with the index before anything else uses it, off the
// calling thread (Outputs::settle_first): settle_moves_but_names, then the
// carry-over of the older folder; then, beside the index's other users,
// the names given again, where the kept folders lie (note_kept_folders) and
// the sweep of stray copies (sweep_stray_copies). Returns at once.
void settle_at_start(Outputs& outputs);

// Records a helper file (thumbnail, still-image clip) unless it has a record:
// with a job id as unfinished becoming helper, without as a helper.
Result<void> add_helper(Outputs& outputs, std::optional<std::string> job_id, const std::filesystem::path& path);

// --- Removal ---------------------------------------------------------------

struct Roots {
  std::optional<std::filesystem::path> user_root;     // canonical user folder
  std::optional<std::filesystem::path> working_root;  // canonical data root / "working"
};
Roots resolve_roots(const Outputs& outputs);

// The state of one removal pass (the user's clean-up, or tidying).
struct RemovalPass {
  std::optional<std::filesystem::path> user_root;
  std::optional<std::filesystem::path> working_root;
  commands::InUse in_use;
  std::set<std::filesystem::path, PathLess> removed;  // removed, or found gone
  std::uint64_t budget = UINT64_MAX;                  // files it may still remove
  std::uint64_t removed_bytes = 0;
  std::uint64_t removed_count = 0;
  std::uint64_t skipped = 0;
  bool moves_too = false;
  const Outputs* outputs = nullptr;
};

// Removes one record's file when every check allows: a regular file (not a
// link) whose real parent folder lies inside its place's root, whose job is
// settled, which is not in use and whose move was not stopped (movingTo). A
// file already gone joins `removed` uncounted, unless its job is not settled
// (its file may not be made yet) or its move was stopped. A job folder (or
// "originals") left empty goes with it. With `moves_too` (the user's own
// clean-up), a finished file whose move waits goes as well, with its copy
// at a temporary name and the empty file that claimed its name, unless a
// finish is at work on it now (`outputs`, see Outputs::finishing).
void remove_record_file(RemovalPass& pass, const Record& record);

// Removes the helper files owned by removed paths; those that stay are not
// counted as skipped.
void remove_owned(RemovalPass& pass, const std::vector<Record>& records);

// --- The older index ---------------------------------------------------------

// One job of the older "prepared/index.json".
struct LegacyJob {
  std::string dir;
  std::optional<std::uint64_t> uploaded_ms;
  bool operator==(const LegacyJob&) const = default;
};
// Parses the older index: {"jobs": [...]} ("jobs" may be missing) or an array
// of at most one element, the jobs list; a job as {"dir", "uploadedMs"} or as
// [dir, uploadedMs]. Any fault fails the whole text.
Result<std::vector<LegacyJob>> parse_legacy_index(std::string_view text);

// Carries the older "prepared" folder of the data root over, once per start,
// before anything else uses the index: each job folder named with 1 to 64
// ASCII letters and digits (a real folder, not a link) whose name is free in
// "working" moves there, and each regular file directly inside it is recorded
// as a prepared working file (".partial" files as unfinished, becoming
// prepared), created at `now_ms`, with the job's upload time from the older
// "index.json" (used whole or not at all), under its canonical path in
// "working". The records are saved before any folder moves, so a folder
// never lies in "working" without them; a run stopped part way is taken up
// by the next start, which records the folders still in "prepared" again
// (in place of the records of missing files made for them before) and moves
// them. The older
// index goes once the moves are on disk and no job it lists is left behind
// in "prepared"; an empty "prepared" goes too. Does nothing when "prepared"
// cannot be listed, and moves nothing when "files.json" cannot be read or
// written. Never fails; problems are logged.
void carry_over_legacy(Outputs& outputs, std::uint64_t now_ms);

}  // namespace ktl::prepare::outputs
