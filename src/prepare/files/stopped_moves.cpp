// A start's completion of the work a stopped run left half done in the
// outputs index: moves of finished files (movingTo), and new files whose
// placing stopped before the stale records of their name went.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/ending.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "prepare/files/digests.h"
#include "prepare/files/disks.h"
#include "prepare/files/final_names.h"
#include "prepare/files/outputs.h"

namespace ktl::prepare::outputs {
namespace fs = std::filesystem;
namespace {

// --- Names a finish could have given -------------------------------------------

// Whether `p` names the file `to` (a canonical path), as written or through
// its canonical folder.
bool names(const fs::path& p, const fs::path& to) {
  if (p.filename().native() != to.filename().native()) return false;
  if (same_path(p, to)) return true;
  auto c = canonical_name(p);
  return c && same_path(*c, to);
}

// The finished records other than the i-th that name `to`: stale when a
// move to that name began.
std::vector<std::size_t> stale_at(const std::vector<Record>& records, std::size_t i, const fs::path& to) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < records.size(); ++j) {
    if (j != i && settled_record(records[j]) && names(records[j].path, to)) out.push_back(j);
  }
  return out;
}

// A candidate number as unique_name writes it: 2 to 999.
std::optional<unsigned> candidate_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned n = static_cast<unsigned>(std::stoul(std::string(digits)));
  return n >= 2 ? std::optional<unsigned>(n) : std::nullopt;
}

// A final name that the working file named `from` was being given, split as
// unique_name joins it: "<stem> (<word>).<ext>" or "<stem> (<word> n).<ext>"
// with a word, "<stem>.<ext>" or "<stem> n.<ext>" without. The extension is
// the working name's (the text after its word's closing parenthesis: empty,
// or a dot and the rest) where the name ends with it, else the name's own
// after its last dot. `shaped`: the name is one finish could have given, with
// the working name's extension, the word where there is one, and a stem.
// A name that is not shaped keeps its text before the extension as its stem.
struct NameParts {
  std::string stem;
  std::string extension;
  unsigned n = 1;
  bool shaped = false;
};
NameParts split_name(const std::string& name, const std::string& from, std::optional<std::string_view> word) {
  const auto close = from.rfind(')');
  std::string suffix = close == std::string::npos ? std::string() : from.substr(close + 1);
  const bool own = (suffix.empty() || suffix.front() == '.') && name.size() > suffix.size() && name.ends_with(suffix);
  if (!own) {
    const auto dot = name.rfind('.');
    suffix = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  }
  std::string_view head(name.data(), name.size() - suffix.size());
  NameParts parts{std::string(head), suffix.empty() ? std::string() : suffix.substr(1), 1, false};
  // The candidate number after the last space, with what stands before it.
  const auto numbered = [](std::string_view text) -> std::optional<std::pair<std::string_view, unsigned>> {
    const auto space = text.rfind(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    const auto n = candidate_number(text.substr(space + 1));
    if (!n) return std::nullopt;
    return std::pair{text.substr(0, space), *n};
  };
  if (!word) {
    if (const auto found = numbered(head)) {
      parts.stem = std::string(found->first);
      parts.n = found->second;
    }
    parts.shaped = own;
    return parts;
  }
  const std::string open = " (" + std::string(*word);
  if (!head.ends_with(")")) return parts;
  head.remove_suffix(1);
  unsigned n = 1;
  if (!head.ends_with(open)) {
    const auto found = numbered(head);
    if (!found || !found->first.ends_with(open)) return parts;
    head = found->first;
    n = found->second;
  }
  head.remove_suffix(open.size());
  if (head.empty()) return parts;
  parts.stem = std::string(head);
  parts.n = n;
  parts.shaped = own;
  return parts;
}

// The word of a final name of this kind, and of its working name.
std::optional<std::string> final_word(Kind final_kind) {
  return final_kind == Kind::prepared ? std::optional<std::string>("prepared") : std::nullopt;
}
std::string_view working_word(Kind final_kind) { return final_kind == Kind::original ? "downloading" : "unfinished"; }

bool flush_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Whether a finish can give a name in a folder now: it is there; it can be
// made (its parent folder is there: the user removed "Prepared", say); or it
// is away (its disk, or a folder above it, is not there). A folder of
// today's kept folders is judged by the disk it was last seen on (see
// kept_reach; `kept` names it as the program does), once for one settling
// however many moves wait for it.
class Reaches {
 public:
  Reaches(const Outputs& outputs, const std::vector<Record>& records) : outputs_(outputs), records_(records) {}

  Reach of(const fs::path& folder, const std::optional<fs::path>& kept = std::nullopt) {
    if (kept) {
      auto it = kept_.find(*kept);
      if (it == kept_.end()) it = kept_.emplace(*kept, kept_reach(outputs_, *kept, records_)).first;
      return it->second == Reach::blocked ? Reach::away : it->second;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Reach::there : Reach::away;
    if (errno != ENOENT || ::lstat(folder.c_str(), &st) == 0) return Reach::away;  // a link to nowhere
    return ::stat(folder.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? Reach::makeable : Reach::away;
  }

 private:
  const Outputs& outputs_;
  const std::vector<Record>& records_;  // the index as saved
  std::map<fs::path, Reach, PathLess> kept_;
};

// --- Digests, read outside the outputs lock -------------------------------------

// The digests of files, read while the outputs lock is not held, and each
// given only while its file is the one read. The reads stop as the program
// begins to end: the start is then left to the next, as a kill would leave it.
class DigestsRead {
 public:
  void read(const std::set<fs::path, PathLess>& paths) {
    for (const fs::path& p : paths) {
      if (ending::begun()) return;
      struct stat before {}, after {};
      if (::lstat(p.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) continue;
      auto digests = upload::digests_until_ending(p);
      if (!digests || ::lstat(p.c_str(), &after) != 0 || !same_state(before, after)) continue;
      seen_[p] = Seen{after, digests->sha256};
    }
  }
  // The digest of the regular file at `path`; none when it was not read, or
  // the file is no longer the one read.
  std::optional<std::string> of(const fs::path& path) const {
    auto it = seen_.find(path);
    struct stat now {};
    if (it == seen_.end() || ::lstat(path.c_str(), &now) != 0 || !same_state(it->second.st, now)) return std::nullopt;
    return it->second.sha256;
  }

 private:
  static bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }
  struct Seen {
    struct stat st;
    std::string sha256;
  };
  std::map<fs::path, Seen, PathLess> seen_;
};

// Whether telling the file of `size` bytes at `file` as the one the record
// names as taking the name asks for its digest (see is_recorded_file): a
// superset where the record is one of the version before digests were
// recorded, which also asks for a stale record of that size.
bool recorded_asks_digest(const Record& r, const fs::path& file, std::uint64_t size) {
  if (!r.file_id || size != r.size_bytes || telling(*r.file_id)) return false;
  if (r.moving_sha256) return true;
  return effective_kind(r) == Kind::original && !r.source_sha256.empty() &&
         same_identity(*r.file_id, file_id_of(file));
}

// The same for a record of an earlier version that names no file (see
// is_moving_file).
bool moving_asks_digest(const Record& r, std::uint64_t size) {
  if (r.size_bytes != 0 && size != r.size_bytes) return false;
  return r.moving_sha256 || (effective_kind(r) == Kind::original && !r.source_sha256.empty());
}

// The files whose digests decide what a start does with a stopped move, read
// before the index is open to others, as settle_trusted asks for them: the
// file at the new name where its identity and size leave open whether it is
// the program's (with the working file beside it where the two are compared),
// and a whole copy at its recorded temporary name where the working file went.
// A copy beside its working file is never read: it goes, whatever it holds.
// The digest a name given again records is read as it is given, beside the
// index's other users.
std::set<fs::path, PathLess> digests_wanted(const std::vector<Record>& records) {
  std::set<fs::path, PathLess> wanted;
  for (const Record& r : records) {
    if (!r.moving_to) continue;
    struct stat from {}, to {}, temp {};
    const bool from_there = ::lstat(r.path.c_str(), &from) == 0;
    if (from_there && !S_ISREG(from.st_mode)) continue;  // left alone
    const fs::path at = canonical_name(*r.moving_to).value_or(*r.moving_to);
    const bool to_file = ::lstat(at.c_str(), &to) == 0 && S_ISREG(to.st_mode);
    if (to_file && !(from_there && from.st_ino == to.st_ino && from.st_dev == to.st_dev)) {
      const auto size = static_cast<std::uint64_t>(to.st_size);
      if (!from_there) {
        if (r.file_id ? recorded_asks_digest(r, at, size) : moving_asks_digest(r, size)) wanted.insert(at);
      } else if (r.file_id && known_by_digest(r.file_id) && r.moving_sha256) {
        if (recorded_asks_digest(r, at, size)) wanted.insert(at);
      } else if ((!r.file_id || same_identity(*r.file_id, file_id_of(at))) && to.st_size == from.st_size) {
        wanted.insert(at);
        wanted.insert(r.path);
      }
    }
    if (from_there || !r.moving_copy) continue;
    const fs::path copy = canonical_name(*r.moving_copy).value_or(*r.moving_copy);
    if (::lstat(copy.c_str(), &temp) == 0 && S_ISREG(temp.st_mode) &&
        recorded_asks_digest(r, copy, static_cast<std::uint64_t>(temp.st_size))) {
      wanted.insert(copy);
    }
  }
  return wanted;
}

// --- Judging a stopped move ---------------------------------------------------------

// A stopped move that this program's own finish (or a helper's rename) could
// have begun: the record is a working file inside "working"; movingTo is
// another name, in the folder that move targets, shaped as the move names
// files, and no other record holds it. `to` is its canonical form (where
// its folder is, or would be made), `from` the record's file (canonical, or
// as written where its folder went), and `target` where a finish gives the
// file a name from movingTo on.
//
// A kept file's movingTo may lie in a "Prepared" or "Originals" folder that
// a finish no longer uses (the user folder moved since): that name is
// `former`, and a name given again goes to today's folder, from its first
// name on (`target_found` false: that folder cannot be reached now).
// `reach`: how the folder of the new name can be reached now.
struct TrustedMove {
  fs::path from;
  fs::path to;
  bool helper = false;
  Target target;
  bool former = false;
  bool target_found = true;
  Reach reach = Reach::there;
};

// What a start makes of a stopped move: one it takes up (trusted); one it
// leaves for a later start, as its folders cannot be reached now (waits);
// or one no finish of this program could have begun (ended), whose working
// file, where it has one, is finished again as a finish would today.
struct Judgement {
  enum class Verdict { trusted, waits, ended } verdict = Verdict::ended;
  std::string why;
  TrustedMove move;
  std::optional<fs::path> from;  // ended: the record's file, when it lies inside "working"
};

// The record's working file: its canonical path, or where its folder went
// with it (housekeeping takes a job's folder once it is empty), the path as
// written inside "working". None when it lies elsewhere.
std::optional<fs::path> working_file(const Outputs& outputs, const Roots& roots, const Record& r) {
  if (r.place != Place::working) return std::nullopt;
  auto from = canonical_name(r.path);
  if (!from) {
    for (const fs::path& root : {*roots.working_root, outputs.working_folder()}) {
      const fs::path inside = r.path.lexically_normal().lexically_relative(root.lexically_normal());
      if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != "." && !inside.has_root_path()) {
        from = *roots.working_root / inside;
        break;
      }
    }
  }
  if (!from || !path_within(from->parent_path(), *roots.working_root) ||
      same_path(from->parent_path(), *roots.working_root)) {
    return std::nullopt;
  }
  return from;
}

Judgement judge_move(const Outputs& outputs, Reaches& reaches, const Roots& roots, const std::vector<Record>& records,
                     std::size_t i) {
  using Verdict = Judgement::Verdict;
  const Record& r = records[i];
  Judgement j;
  const auto ended = [&](std::string why) {
    j.verdict = Verdict::ended;
    j.why = std::move(why);
    return j;
  };
  const auto waits = [&](std::string why) {
    j.verdict = Verdict::waits;
    j.why = std::move(why);
    return j;
  };
  if (!roots.working_root) return waits("the working folder cannot be found");
  const std::optional<fs::path> from = working_file(outputs, roots, r);
  if (!from) return ended("its file is not in the working folder");
  j.from = from;
  const fs::path name = r.moving_to->filename();
  if (name.empty() || name == "." || name == "..") return ended("the new name is not a file's name");
  // Where the new name is, or would be: its folder through any link, as a
  // finish resolves the folder it names files in.
  const fs::path to_folder = resolved(r.moving_to->parent_path());
  const fs::path to = to_folder / name;
  if (same_path(to, *from)) return ended("the new name is its own");
  const bool helper = effective_kind(r) == Kind::helper;
  const Kind final_kind = r.becomes.value_or(Kind::prepared);
  fs::path today;  // where a finish gives the file its name today
  std::optional<fs::path> kept;  // today's kept folder, as the program names it
  bool former = false;
  if (helper) {
    auto complete = without_partial(*from);
    if (!complete || !same_path(*complete, to)) return ended("the new name is not its written name without \".partial\"");
  } else {
    if (r.kind != Kind::unfinished) return ended("it is not a file being finished");
    const fs::path folder = final_folder(outputs, &r, *from);
    today = resolved(folder);
    if (r.keep) kept = folder;
    former = r.keep && !same_path(to_folder, today) && to_folder.filename() == folder.filename();
    if (!former && !same_path(to_folder, today)) return ended("the new name is not in the folder its move targets");
    if (final_kind == Kind::prepared && !split_name(name.native(), from->filename().native(), "prepared").shaped) {
      return ended("the new name is not a prepared file's name");
    }
  }
  // The program never gives a name that another record holds for work under
  // way (save a helper made again in place of an earlier one, whose record
  // stays). A finished record of the name was stale when the move began.
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (k == i) continue;
    const Record& o = records[k];
    if ((o.moving_to && names(*o.moving_to, to)) || (!helper && !settled_record(o) && names(o.path, to))) {
      return ended("another record holds the new name");
    }
  }
  // A name a finish could have given; only now may its folder's absence
  // (a disk away) hold the move for a later start: the file may have its
  // name there.
  const Reach reach = helper ? Reach::there : reaches.of(to_folder, former ? std::nullopt : kept);
  if (reach == Reach::away) {
    // A folder the user no longer uses, on a disk that is away, holds the
    // file only where the file left its working name; one still there is
    // given a name where the user has the folder today.
    struct stat st {};
    if (!former || ::lstat(from->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return waits("the new name's folder cannot be found");
    }
  }
  j.verdict = Verdict::trusted;
  j.move = TrustedMove{*from, to, helper, {}, former, true, reach};
  if (!helper) {
    NameParts parts = split_name(name.native(), from->filename().native(), final_word(final_kind));
    if (former) {
      j.move.target_found = reaches.of(today, kept) != Reach::away;
      j.move.target = Target{today, final_word(final_kind), std::move(parts.stem), std::move(parts.extension), 1, kept};
    } else {
      j.move.target = Target{to_folder, final_word(final_kind), std::move(parts.stem), std::move(parts.extension),
                             parts.n, kept};
    }
  }
  return j;
}

// Where an ended move's working file is finished today, as a finish would:
// today's folder, from its first name on, named after the working name.
Target target_today(const Outputs& outputs, const Record& r, const fs::path& from) {
  const Kind final_kind = r.becomes.value_or(Kind::prepared);
  const std::string name = from.filename().native();
  NameParts parts = split_name(name, name, working_word(final_kind));
  const fs::path folder = final_folder(outputs, &r, from);
  return Target{resolved(folder), final_word(final_kind), std::move(parts.stem), std::move(parts.extension), 1,
                r.keep ? std::optional<fs::path>(folder) : std::nullopt};
}

// --- The file at the new name ---------------------------------------------------------

// A stopped copy at its recorded temporary name, as seen.
using SeenCopy = std::pair<fs::path, struct stat>;

// A stopped move's recorded temporary copy name (see make_nameless): where
// its move would have made it, in the program's own shape, and a regular
// file there. None when there is no such file.
std::optional<SeenCopy> own_temp(const Record& saved, const TrustedMove& move) {
  if (!saved.moving_copy) return std::nullopt;
  auto temp = canonical_name(*saved.moving_copy);
  struct stat st {};
  if (!temp || !same_path(temp->parent_path(), move.to.parent_path()) ||
      !copy_name_shape(temp->filename().native()) || ::lstat(temp->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return std::pair{*temp, st};
}

// What a start knows of one stopped move it takes up, to tell whose file is
// at the new name.
struct MoveFiles {
  const Record& saved;                  // the record as saved, with its move
  const std::vector<std::size_t>& stale;  // finished records of the new name
  const std::vector<Record>& records;
  const DigestsRead& digests;
};

// Whether `file` (of `size` bytes) is the file the record names as the one
// taking the name, told without the working file. A telling identity
// decides with the size. An identity of no more than an inode number, which
// a file made later may get and which a disk numbering its files at each
// mount changes, decides nothing: the recorded size and digest do. A record
// of the version before digests were recorded with such identities is
// decided as that version did, by the number and the size, save where a
// stale record of the name describes a file of that very size: then only an
// original's own digest can tell the file as the moving one. Unknown where
// the file could not be read.
std::optional<bool> is_recorded_file(const MoveFiles& m, const fs::path& file, std::uint64_t size) {
  const Record& saved = m.saved;
  if (!saved.file_id || size != saved.size_bytes) return false;
  if (telling(*saved.file_id)) return same_identity(*saved.file_id, file_id_of(file));
  const auto digest_is = [&](const std::string& want) -> std::optional<bool> {
    auto digest = m.digests.of(file);
    if (!digest) return std::nullopt;
    return !want.empty() && ascii_iequal(*digest, want);
  };
  if (saved.moving_sha256) return digest_is(*saved.moving_sha256);
  if (!same_identity(*saved.file_id, file_id_of(file))) return false;
  const bool as_large = std::any_of(m.stale.begin(), m.stale.end(),
                                    [&](std::size_t k) { return m.records[k].size_bytes == size; });
  if (!as_large) return true;
  if (effective_kind(saved) == Kind::original && !saved.source_sha256.empty()) return digest_is(saved.source_sha256);
  return false;
}

// The same for a record of an earlier version that names no file: the size it
// had where the record knows it (0 is not known), and the digest where the
// record has one (an original's is the digest it was downloaded with).
// Without either, the file at the name is the moved one, as those versions
// took it.
std::optional<bool> is_moving_file(const MoveFiles& m, const fs::path& to, std::uint64_t size) {
  const Record& r = m.saved;
  if (r.size_bytes != 0 && size != r.size_bytes) return false;
  const bool original = effective_kind(r) == Kind::original;
  if (!r.moving_sha256 && !(original && !r.source_sha256.empty())) return true;
  const std::string& want = r.moving_sha256 ? *r.moving_sha256 : r.source_sha256;
  auto digest = m.digests.of(to);
  if (!digest) return std::nullopt;
  return !want.empty() && ascii_iequal(*digest, want);
}

// Whether the file at the new name is the program's: the working file itself
// (a second link), or the file the record names as the one taking the name;
// for a record of an earlier version that names none, a whole copy of the
// working file or, where that went, the file its size and digest describe.
// Where the working file is there, a copy is also whole by its bytes, so that
// a file whose identity is the copy's by chance is not taken for it.
// Unknown where the files could not be compared.
std::optional<bool> is_program_file(const MoveFiles& m, const fs::path& from, const struct stat* from_st,
                                    const fs::path& to, const struct stat& to_st) {
  if (!S_ISREG(to_st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(to_st.st_size);
  if (from_st && to_st.st_dev == from_st->st_dev && to_st.st_ino == from_st->st_ino) return true;
  const std::optional<std::string>& id = m.saved.file_id;
  if (!from_st) return id ? is_recorded_file(m, to, size) : is_moving_file(m, to, size);
  if (id && known_by_digest(id) && m.saved.moving_sha256) return is_recorded_file(m, to, size);
  if (id && !same_identity(*id, file_id_of(to))) return false;
  if (to_st.st_size != from_st->st_size) return false;
  const auto a = m.digests.of(to);
  const auto b = m.digests.of(from);
  if (!a || !b) return std::nullopt;
  return *a == *b;
}

// --- New files beside stale records of their name -------------------------------

// A name that a new file's record (unfinished, not moving) shares with
// finished records: what place_file leaves when it is stopped after the
// record was saved and before the stale records of the name went.
struct Placing {
  std::vector<std::size_t> placed;  // the unfinished records
  std::vector<std::size_t> stale;   // the finished ones
};
std::vector<Placing> placings(const std::vector<Record>& records) {
  // By file name first: the index may hold tens of thousands of records.
  std::unordered_map<std::string, std::vector<std::size_t>> new_ones;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.kind == Kind::unfinished && !r.moving_to) new_ones[r.path.filename().native()].push_back(i);
  }
  if (new_ones.empty()) return {};
  std::map<std::size_t, Placing> found;  // by its first unfinished record
  for (std::size_t j = 0; j < records.size(); ++j) {
    if (!settled_record(records[j])) continue;
    auto it = new_ones.find(records[j].path.filename().native());
    if (it == new_ones.end()) continue;
    for (std::size_t u : it->second) {
      if (!same_path(records[u].path, records[j].path)) continue;
      Placing& p = found[u];
      if (p.placed.empty()) {
        for (std::size_t v : it->second) {
          if (same_path(records[v].path, records[u].path)) p.placed.push_back(v);
        }
      }
      p.stale.push_back(j);
      break;
    }
  }
  std::vector<Placing> out;
  for (auto& [u, p] : found) out.push_back(std::move(p));
  return out;
}

// A new file's record beside stale records of its name: the placing was
// stopped before they went. The record names the identity of the file it
// made where the file system has unnamed files: a file there with a telling
// identity that is the recorded one is the new one, and the stale records
// go; any other is theirs, come back before the new one was made, and the
// new record, of a file never made, goes. Without a telling identity the new
// file, if made, is still empty: an empty file is the new one, unless a stale
// record gave its file no bytes either, when the two are alike to the byte
// and the stale records keep the name. With no file there, each keeps the
// name: the new record until clean-up, the stale ones until it is given.
void settle_placing(const std::vector<Record>& records, const Placing& p, std::set<std::size_t>& dropped) {
  const Record& placing = records[p.placed.front()];
  const fs::path& path = placing.path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const bool stale_empty =
      std::any_of(p.stale.begin(), p.stale.end(), [&](std::size_t j) { return records[j].size_bytes == 0; });
  bool made = st.st_size == 0 && !stale_empty;
  if (placing.file_id && telling(*placing.file_id)) made = same_identity(*placing.file_id, file_id_of(path));
  const std::vector<std::size_t>& goes = made ? p.stale : p.placed;
  dropped.insert(goes.begin(), goes.end());
  log::notice(std::string(made ? "a new file's stale records went: " : "a file that came back keeps its records: ") +
              path.string());
}

// --- Settling ------------------------------------------------------------------------

// A move given a name again once the index is saved: the record's working
// path, the file given the name (the working file, or a whole copy at its
// temporary name), where, and the copy at its temporary name that goes first
// (see settle_trusted).
struct Again {
  std::size_t at;
  fs::path source;
  Target target;
  std::optional<SeenCopy> leftover = std::nullopt;
};

// What settling one stopped move leaves: the record (changed in place), the
// records that go, the moves given a name again.
struct Settling {
  std::vector<Record>& records;
  std::set<std::size_t>& dropped;
  std::vector<Again>& again;
  const DigestsRead& digests;
  Reaches& reaches;
};

// A move that no finish of this program could have begun: the move ends; a
// finished working file in "working" is finished again where a finish puts
// it today, or waits where that folder cannot be reached.
void settle_ended(const Outputs& outputs, Settling& s, std::size_t i, const Judgement& j) {
  Record& r = s.records[i];
  const Record saved = r;
  log::notice("a stopped move was ended (" + j.why + "): " + r.path.string() + " -> " + r.moving_to->string());
  end_move(r);
  struct stat st {};
  if (!j.from || r.kind != Kind::unfinished || effective_kind(r) == Kind::helper ||
      ::lstat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  const Target today = target_today(outputs, r, *j.from);
  r = saved;  // its move stays until a new one is saved
  if (s.reaches.of(today.folder, today.kept) == Reach::away) {
    log::notice("a finished file waits for the next start (the folder it is finished into cannot be found): " +
                r.path.string());
    return;
  }
  s.again.push_back({i, r.path, today});
}

// A move this program's own finish began: completed where the program's file
// has the name, given a name again where the file is still at its working
// name or whole at its temporary one, kept for a later start where it
// cannot be settled now, else ended.
void settle_trusted(Settling& s, std::size_t i, const TrustedMove& move, const std::vector<std::size_t>& stale) {
  Record& r = s.records[i];
  const Record saved = r;  // with its move
  end_move(r);
  const fs::path& to = move.to;
  const auto keep_move = [&] {
    r.moving_to = saved.moving_to;
    r.moving_sha256 = saved.moving_sha256;
    r.file_id = saved.file_id;
    r.moving_copy = saved.moving_copy;
    r.moving_claim = saved.moving_claim;
  };
  const auto waits = [&](const std::string& why) {
    log::notice("a stopped move waits for the next start (" + why + "): " + to.string());
    keep_move();
  };
  // The empty file that claimed the name for the move is the program's own.
  struct stat claim_st {};
  if (saved.moving_claim && own_claim(to, *saved.moving_claim) && ::lstat(to.c_str(), &claim_st) == 0 &&
      !remove_seen(to.parent_path(), to.filename(), claim_st)) {
    waits("the empty file that held the new name could not go");
    return;
  }
  struct stat from_st {}, to_st {};
  const bool from_there = ::lstat(r.path.c_str(), &from_st) == 0;
  const bool to_there = ::lstat(to.c_str(), &to_st) == 0;
  if (move.helper) {
    // A helper's rename is a plain rename: a file at both names means the
    // one at the new name is an earlier one, left alone.
    if (!to_there || from_there || !S_ISREG(to_st.st_mode)) return;
    r.path = to;
    r.size_bytes = regular_size(to);
    // A helper made again in place of an earlier one: the name keeps the
    // record it had.
    for (std::size_t k = 0; k < s.records.size(); ++k) {
      if (k != i && same_path(s.records[k].path, to)) {
        s.dropped.insert(i);
        break;
      }
    }
    return;
  }
  if (from_there && !S_ISREG(from_st.st_mode)) {
    log::notice("a stopped move was left alone (not a regular file): " + r.path.string());
    return;
  }
  const MoveFiles files{saved, stale, s.records, s.digests};
  const std::optional<bool> ours =
      to_there ? is_program_file(files, r.path, from_there ? &from_st : nullptr, to, to_st) : std::optional(false);
  if (!ours) {
    waits("the files could not be compared");
    return;
  }
  const auto temp = own_temp(saved, move);

  // The program's file has the name: the move is complete. The working name
  // goes, and the finished records of the new name, stale when the move
  // began, go too.
  if (*ours) {
    const bool same_file = from_there && to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino;
    if (from_there && !((same_file || flush_file(to)) && remove_seen(move.from.parent_path(), r.path.filename(), from_st))) {
      waits("a finished copy could not take the place of its working file");
      return;
    }
    // A temporary name of the copy's that is left is its second name.
    if (temp && !remove_seen(temp->first.parent_path(), temp->first.filename(), temp->second)) {
      log::notice("a copy's temporary name stays: " + temp->first.string());
    }
    complete_move(r, to);
    s.dropped.insert(stale.begin(), stale.end());
    return;
  }

  // The working file went, and no file at the name is the one it became. A
  // whole copy at its recorded temporary name is the output: it is given a
  // name, as a finish would have. A copy that is not whole goes. Without
  // either, a name whose folder is not there (a disk away, leaving an empty
  // folder where it is mounted) may be on its way: the move waits.
  if (!from_there) {
    if (temp) {
      const std::optional<bool> whole =
          is_recorded_file(files, temp->first, static_cast<std::uint64_t>(temp->second.st_size));
      if (!whole) {
        waits("a copy at its temporary name could not be read");
      } else if (*whole && move.target_found) {
        if (to_there) log::notice("another file has the new name of a stopped move: " + to.string());
        keep_move();
        s.again.push_back({i, temp->first, move.target});
      } else if (*whole) {
        waits("the folder it is finished into cannot be found");
      } else if (!remove_seen(temp->first.parent_path(), temp->first.filename(), temp->second)) {
        waits("a copy stopped part way could not go");
      }
      return;
    }
    if (!to_there && move.reach != Reach::there) {
      waits("the new name's folder is not there");
      return;
    }
    if (to_there) {
      log::notice("a stopped move was left alone (the file at the new name is not the moving file): " + to.string());
    }
    return;
  }

  // The file is still at its working name, whole: it was when its name was
  // chosen. A copy that never took the name goes, whatever it holds (so its
  // digest is never read); the file at the name, if any, is not the
  // program's and keeps its bytes and records, and the move is given a name
  // again, from the name it had (the next where that is taken; today's
  // folder where the name's folder is no longer the one a finish uses). The
  // copy goes as the name is given, beside the index's other users: a whole
  // copy takes a while to go from a slow disk. It stays recorded until then.
  if (!move.target_found) {
    waits("the folder it is finished into cannot be found");
    return;
  }
  if (to_there && S_ISREG(to_st.st_mode) && !saved.file_id && to_st.st_size < from_st.st_size &&
      starts_of(to, r.path) == std::optional(true)) {
    // An earlier version copied straight to the name: a file there of the
    // working file's first bytes is its copy stopped part way, unless it is
    // as large as the file a stale record of the name describes. It keeps
    // its bytes (nothing shows it is not the user's), and the records of
    // another file go from it.
    for (std::size_t k : stale) {
      if (s.records[k].size_bytes != static_cast<std::uint64_t>(to_st.st_size)) s.dropped.insert(k);
    }
    log::notice("a copy an earlier version stopped part way stays, unrecorded: " + to.string());
  } else if (to_there) {
    log::notice("another file has the new name of a stopped move: " + to.string());
  }
  keep_move();
  if (!temp) r.moving_copy.reset();
  s.again.push_back({i, r.path, move.target, temp});
}

// A move to be given a name again once the index is saved: its working
// path, the file given the name (the working file, or a whole copy at its
// temporary name), where, the file's digest where one was read, and the
// stopped copy that goes first.
struct Giving {
  fs::path working;
  fs::path source;
  Target target;
  std::optional<std::string> digest;
  std::optional<SeenCopy> leftover;
};

// Gives the moves that need one a name, as a finish does, one after another
// and each with the lock taken afresh: the lock is let go while a file is
// copied. A move that cannot be given one now keeps a move for the next
// start.
void give_names_again(Outputs& outputs, const std::vector<Giving>& to_give) {
  for (const Giving& g : to_give) {
    if (ending::begun()) return;  // the next start takes them up
    // The copy stopped part way goes first, while it is still the one seen
    // (the user's clean-up may have taken it with its move meanwhile); its
    // record goes with the move given.
    if (g.leftover) {
      const auto& [copy, seen] = *g.leftover;
      struct stat st {};
      if (!remove_seen(copy.parent_path(), copy.filename(), seen) && ::lstat(copy.c_str(), &st) == 0) {
        log::notice("a stopped move waits for the next start (a copy stopped part way could not go): " +
                    g.working.string());
        continue;
      }
    }
    auto held = outputs.lock();
    auto records = read_index(outputs);
    if (!records) {
      log::notice("files whose move was stopped were not settled: " + records.error());
      return;
    }
    auto it = std::find_if(records->begin(), records->end(),
                           [&](const Record& r) { return r.moving_to && same_path(r.path, g.working); });
    if (it == records->end()) continue;
    std::optional<std::size_t> at = static_cast<std::size_t>(it - records->begin());
    end_move((*records)[*at]);
    // A copy given its name from its temporary one keeps that name recorded
    // until it has the new one.
    if (g.source != g.working) (*records)[*at].moving_copy = g.source;
    bool marked = false;
    auto given = give_name(outputs, held, *records, at, g.source, g.target, g.digest, marked);
    if (given) {
      log::notice("a stopped move was finished: " + given->string());
    } else {
      // The saved index keeps a move for the next start.
      log::notice("a stopped move waits for the next start (" + given.error() + "): " + g.working.string());
    }
  }
}

}  // namespace

namespace {

// Settles the moves and placings; the moves to be given a name again are
// returned, not given.
std::vector<Giving> settle_index(Outputs& outputs) {
  // What the stopped work left, and the digests that decide what becomes of
  // its files, read outside the lock; the index is judged afresh under it.
  DigestsRead digests;
  {
    auto held = outputs.lock();
    auto records = read_index(outputs);
    if (!records) {
      log::notice("files whose move was stopped were not settled: " + records.error());
      return {};
    }
    if (std::none_of(records->begin(), records->end(), [](const Record& r) { return r.moving_to.has_value(); }) &&
        placings(*records).empty()) {
      return {};
    }
    const std::set<fs::path, PathLess> wanted = digests_wanted(*records);
    held.unlock();
    digests.read(wanted);
  }
  // A start the program's ending cut short settles nothing more.
  if (ending::begun()) return {};

  auto held = outputs.lock();
  auto records = read_index(outputs);
  if (!records) {
    log::notice("files whose move was stopped were not settled: " + records.error());
    return {};
  }
  const std::vector<Record> saved = *records;
  const Roots roots = resolve_roots(outputs);
  Reaches reaches(outputs, saved);

  // Judged against the index as it was saved, then settled one by one.
  std::vector<std::optional<Judgement>> judged(records->size());
  std::vector<std::vector<std::size_t>> stale(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (!(*records)[i].moving_to) continue;
    judged[i] = judge_move(outputs, reaches, roots, *records, i);
    if (judged[i]->verdict == Judgement::Verdict::trusted && !judged[i]->move.helper) {
      stale[i] = stale_at(*records, i, judged[i]->move.to);
    }
  }
  std::set<std::size_t> dropped;
  std::vector<Again> again;
  Settling s{*records, dropped, again, digests, reaches};
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (!judged[i]) continue;
    const Judgement& j = *judged[i];
    switch (j.verdict) {
      case Judgement::Verdict::waits:
        log::notice("a stopped move waits for the next start (" + j.why + "): " + (*records)[i].path.string() +
                    " -> " + (*records)[i].moving_to->string());
        break;
      case Judgement::Verdict::ended:
        settle_ended(outputs, s, i, j);
        break;
      case Judgement::Verdict::trusted:
        settle_trusted(s, i, j.move, stale[i]);
        break;
    }
  }
  for (const Placing& p : placings(saved)) settle_placing(saved, p, dropped);

  // Records that go, then the saved index, then the names given again.
  std::vector<Record> kept;
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (dropped.count(i) == 0) kept.push_back(std::move((*records)[i]));
  }
  *records = std::move(kept);
  if (auto written = write_index(outputs, *records); !written) {
    log::notice("files whose move was stopped were not settled: " + written.error());
    return {};
  }
  std::vector<Giving> to_give;
  for (const Again& a : again) {
    if (dropped.count(a.at) == 0) {
      to_give.push_back({saved[a.at].path, a.source, a.target, digests.of(a.source), a.leftover});
    }
  }
  return to_give;
}

}  // namespace

void settle_moves(Outputs& outputs) { give_names_again(outputs, settle_index(outputs)); }

namespace {

// A file of the program's copy-name form in a kept folder.
struct Stray {
  fs::path folder;  // canonical
  fs::path name;
  struct stat st;
};

// The regular files of the copy-name form directly in each folder (through
// its links), by system calls alone (see ending::apart).
std::vector<Stray> copies_in(const std::vector<fs::path>& folders) {
  std::vector<Stray> found;
  for (const fs::path& folder : folders) {
    auto real = real_path(folder);
    if (!real) continue;
    UniqueFd dir(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;
    each_entry(dir.get(), [&](std::string_view entry) {
      const std::string name(entry);
      struct stat st {};
      if (copy_name_shape(name) && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        found.push_back({*real, name, st});
      }
      return true;
    });
  }
  return found;
}

}  // namespace

void sweep_stray_copies(Outputs& outputs) {
  const std::vector<fs::path> folders = {outputs.prepared_folder(), outputs.originals_folder()};
  std::optional<std::vector<Stray>> found =
      ending::apart<std::vector<Stray>>([folders] { return copies_in(folders); });
  if (!found || found->empty()) return;
  // A copy a record names is a move's, stopped or under way (a finish
  // records the name before it makes the file); it is known by its name,
  // whose random part no other file has, wherever its folder now lies.
  std::set<std::string> named;
  {
    auto held = outputs.lock();
    auto records = read_index(outputs);
    if (!records) {
      log::notice("copies stopped part way were not looked for: " + records.error());
      return;
    }
    for (const Record& r : *records) {
      if (r.moving_copy) named.insert(r.moving_copy->filename().native());
    }
  }
  std::vector<Stray> strays;
  for (Stray& s : *found) {
    if (named.count(s.name.native()) == 0) strays.push_back(std::move(s));
  }
  if (strays.empty()) return;
  std::optional<std::vector<bool>> removed = ending::apart<std::vector<bool>>([strays] {
    std::vector<bool> out;
    for (const Stray& s : strays) out.push_back(remove_seen(s.folder, s.name, s.st));
    return out;
  });
  if (!removed) return;
  for (std::size_t i = 0; i < strays.size(); ++i) {
    const fs::path at = strays[i].folder / strays[i].name;
    log::notice(std::string((*removed)[i] ? "a copy stopped part way went: " : "a copy stopped part way stays: ") +
                at.string());
  }
}

std::function<void()> settle_moves_but_names(Outputs& outputs) {
  std::vector<Giving> to_give = settle_index(outputs);
  if (to_give.empty()) return {};
  return [&outputs, to_give = std::move(to_give)] { give_names_again(outputs, to_give); };
}

}  // namespace ktl::prepare::outputs
