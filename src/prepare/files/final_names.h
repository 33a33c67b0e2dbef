// Giving a finished file its final name without replacing anything, and the
// pieces that Outputs::finish, place_file and a start's completion of
// stopped moves (settle_moves) share: identities of files, files that have
// no name until they are whole, free names, and where a finished file goes.
// Used by the outputs index alone; the callers hold the outputs lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "prepare/files/outputs.h"

namespace ktl::prepare::outputs {

const std::string& no_room_text();    // "The app couldn’t make room for this file."
const std::string& too_many_text();   // "The Kestrelune folder has too many files with this name."
const std::string& not_saved_text();  // "The file couldn’t be saved."

inline constexpr unsigned max_candidates = 999;

bool valid_utf8(const std::filesystem::path& p);
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p);
// The path with every symbolic link in it followed as far as its parts
// exist (a link whose target is away is followed to where it points), the
// rest as written: where the path is, or would be, whether or not its disk
// is there now. The canonical path where the whole path resolves; a relative
// path as written.
std::filesystem::path resolved(const std::filesystem::path& p);
// The canonical folder of a path joined with its name: the file itself may
// be gone. None when the folder does not resolve.
std::optional<std::filesystem::path> canonical_name(const std::filesystem::path& path);
// The name a file written under its ".partial" name is given when it is
// complete: the same path without ".partial".
std::optional<std::filesystem::path> without_partial(const std::filesystem::path& path);
void flush_folder(const std::filesystem::path& folder);
std::uint64_t regular_size(const std::filesystem::path& p);
bool ascii_iequal(std::string_view a, std::string_view b);

// --- Identities --------------------------------------------------------------

// See file_id_of; of an open file.
std::optional<std::string> identity_of(int fd);
// Whether an identity tells its file from one made later at a freed inode
// number: one with a birth time or a generation number. An inode number
// alone does not, and where the file system numbers its files anew at each
// mount (exFAT and FAT through FUSE) it does not even survive a remount: the
// file is then known by the size and digest recorded with it.
bool telling(std::string_view id);
// Whether a file with this identity is known by its digest (see telling).
inline bool known_by_digest(const std::optional<std::string>& id) { return !(id && telling(*id)); }
// Whether the file whose identity is `now` is the one recorded as `recorded`,
// for telling identities; an inode number alone is matched by its number,
// which tells nothing by itself.
bool same_identity(const std::string& recorded, const std::optional<std::string>& now);

// --- Files without a name ------------------------------------------------------

// Temporary names a copy across file systems is made at where the file
// system has no unnamed files: ".kestrelune-copy-" and 32 hex digits.
bool copy_name_shape(const std::string& name);

// A new file in a folder that has no name of its own yet: an unnamed file of
// the file system, or, where it has none, a file at a temporary name of the
// program's own (`temp`) that its maker recorded before it made it. `id` is
// its identity (file_id_of), which it keeps once it has its name; `sha256`
// its digest where it is known by its digest (see known_by_digest).
struct Nameless {
  UniqueFd fd;
  std::optional<std::filesystem::path> temp;
  std::string id;
  std::optional<std::string> sha256;
};

// An unnamed file in the folder; none where the file system has no unnamed
// files (or it could not be made).
std::optional<Nameless> make_unnamed(const std::filesystem::path& folder);

// What giving a name came to: the file has it; another file has it; the
// disk would not make a file of that name (it may refuse the name itself);
// it failed otherwise; or the name lies on another file system.
enum class Named : std::uint8_t { named, exists, refused, failed, across };

// Records the modification time of the empty file that holds a name until a
// file takes it, before that file is made (see Record::moving_claim).
using RecordClaim = std::function<Result<void>(std::uint64_t stamp)>;

// Gives the file `from` the free name `to` without replacing anything: a
// rename that refuses a taken name (or a second link and the old name's
// removal). Where the file system can do neither (exFAT and FAT through
// FUSE), the name is claimed first: an empty file made there exclusively,
// stamped with a modification time recorded before (`claim`), which the
// rename then replaces. `across`: `to` lies on another file system.
// `error`, where given, is set to the error of a failure.
Named name_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                             const RecordClaim& claim, int* error = nullptr);
// Whether the file at `to` is the program's own claim of the name: empty,
// and stamped as recorded. A FAT disk keeps the local time of the zone its
// driver runs in: a stamp moved by whole quarter hours, up to 14 hours
// either way, is still the one recorded.
bool own_claim(const std::filesystem::path& to, std::uint64_t stamp);

// Tries whether the disk makes a file at the free name `to`, before a whole
// file is copied there: an empty file made there exclusively, stamped as
// the claim of the name (`claim`), and removed again. Named where it could be
// made.
Named try_name(const std::filesystem::path& to, const RecordClaim& claim, int* error);

// Gives a nameless file the free name `to`, never replacing a file; its
// folder is flushed. A temporary name is claimed first where it must be.
Named give(const Nameless& file, const std::filesystem::path& to, const RecordClaim& claim, int* error = nullptr);
// Takes away a nameless file's temporary name, if it has one.
void drop_temp(const Nameless& file);

// A new empty nameless file in `folder` for a copy: an unnamed file, or
// where the file system has none, a file at a temporary name that
// `record_temp` records before it is made.
Result<Nameless> make_nameless(const std::filesystem::path& folder,
                               const std::function<Result<void>(const std::filesystem::path&)>& record_temp);
// Copies `from` into the nameless file, whole and flushed to disk, and
// reads its identity; its digest is read as it is written where its
// identity asks for it. Stops when the program begins to end. Failures:
// the texts of text_of_error (a full disk, say) or "The file couldn’t be
// saved.".
Result<void> fill_copy(Nameless& copy, const std::filesystem::path& from);

// Removes the regular file at `name` in the canonical folder `folder`,
// only while it is still the file `seen` describes.
bool remove_seen(const std::filesystem::path& folder, const std::filesystem::path& name, const struct stat& seen);

// Whether the file `copy` holds the first bytes of `file` (or all of them);
// none when either cannot be read.
std::optional<bool> starts_of(const std::filesystem::path& copy, const std::filesystem::path& file);

// --- Names in the index ----------------------------------------------------------

// Whether a record is finished and not moving: one that is stale when its
// file is gone.
bool settled_record(const Record& r);

// Drops the stale records of a name that a new file has just taken; `at` (a
// record's position, when given) follows the records that stay.
void drop_stale(std::vector<Record>& records, const std::filesystem::path& path,
                std::optional<std::size_t>* at = nullptr);

// The first free name from the n-th candidate on: nothing on disk has it and
// no record holds it for work under way (an unfinished record, or a move at
// either end). A finished record whose file is gone holds nothing: it is
// stale, and `stale` says so.
// Names are made in the `form` the disk takes (see name_form).
struct FreeName {
  enum class Result { found, none, failed } result = Result::none;
  unsigned n = 0;
  std::filesystem::path path;
  bool stale = false;
  unsigned form = 0;
};
FreeName free_name(const std::vector<Record>& records, const std::filesystem::path& folder,
                   std::optional<std::string_view> word, std::string_view stem, std::string_view extension,
                   unsigned from, unsigned form = 0);

// The forms of a name, for disks that refuse some names Linux takes: 0, the
// name as it is; 1, with each of ? * " < > | (and any : \ or control
// character) replaced by "_", which exFAT, FAT and NTFS as Windows writes it
// refuse; 2, with each character beyond ASCII replaced as well, for a disk
// that takes none (FAT through fusefat). One rule for every name.
inline constexpr unsigned last_form = 2;
std::string name_form(std::string_view name, unsigned form);

// A record whose file is no longer moving.
void end_move(Record& r);
// What a record becomes once its file has its final name.
void complete_move(Record& r, const std::filesystem::path& new_path);

// --- Where a finished file goes --------------------------------------------------

// The folder a finish gives the record's file its name in, as written: the
// user folder's "Originals" (a kept original) or "Prepared" (any other kept
// file), else the folder of the working file. The finish, and a start that
// finishes a stopped move, resolve it alike (see resolved): through any
// symbolic link, wherever it points.
std::filesystem::path final_folder(const Outputs& outputs, const Record* record,
                                   const std::filesystem::path& working_file);

// Where a file is given its final name: the first free name from the
// `from`-th candidate on in the canonical folder `folder`, made of `word`,
// `stem` and `extension` as unique_name makes names. `kept`: the kept folder
// it is, as the program names it ("Prepared" or "Originals" of the user
// folder), which is readied first (see ready_kept_folder).
struct Target {
  std::filesystem::path folder;
  std::optional<std::string> word;
  std::string stem;
  std::string extension;
  unsigned from = 1;
  std::optional<std::filesystem::path> kept;
};

// Gives the working file `from` its final name (see Outputs::finish). The
// caller holds the outputs lock (`held`) and has just read `records`. The
// record at `at` (none: a file without a record, which just moves) names
// each name before the file takes it (movingTo), with the size of the file
// and the identity of the file that takes the name: the working file itself
// for a rename, its copy across file systems once the copy is whole; and its
// digest where it is known by its digest (`from_digest`: the working file's,
// read before the outputs lock was taken; where it is missing, read here
// with the lock let go). A copy has no name (or a temporary name of the
// program's own, recorded first) until it is whole and flushed, and it takes
// the name without replacing anything. Once the file has its name, the stale records of the
// name go and the move is recorded.
//
// Before anything is copied across file systems, what can be checked is:
// room on the disk (see room_for), and where the disk may refuse names, the
// name itself. A name the disk refuses is given in the next form it may take
// (see name_form), counted from the same candidate.
//
// The lock is let go while a file is hashed or copied, and taken again
// after, when `records` is read afresh and `at` found again (none where
// the index could not be read: nothing is then to be written); meanwhile
// the file is one Outputs::finishing names.
//
// A disk that went while the file was on its way (its driver gone, the
// disk taken away, lazily or not, or the folder no longer the one the file
// was on its way to) fails it with disk_away_text().
//
// On failure `marked` says whether the saved index holds a move of the
// record, which a start settles: the file still at its working name, or a
// move that reached the name but could not be recorded.
Result<std::filesystem::path> give_name(Outputs& outputs, std::unique_lock<std::mutex>& held,
                                        std::vector<Record>& records, std::optional<std::size_t>& at,
                                        const std::filesystem::path& from, const Target& target,
                                        std::optional<std::string> from_digest, bool& marked);

}  // namespace ktl::prepare::outputs
