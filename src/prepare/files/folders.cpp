/*
 * Serves the page commands that list, size and show the program's own files. The listing reads the
 * outputs index, keeps the records that are not helpers, orders them newest first, checks at most
 * listed_max files on disk with the index lock released, and registers each file to get a token.
 * Showing a folder or a file goes through a process-wide Opener snapshot that set_opener can
 * replace from any thread; each call copies it under a mutex and runs it without the lock. The
 * space commands report the free bytes of the user folder's volume and the per-group usage.
 * split_name turns a download's name into a safe stem and a lower-case extension.
 */
#include "prepare/files/folders.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "prepare/desk/desk.h"
#include "prepare/files/disks.h"
#include "prepare/files/in_use.h"

namespace ktl::prepare::commands {
namespace fs = std::filesystem;
namespace {

std::mutex g_opener_lock;
// Held through shared_ptr so a caller can keep using the copy it took after set_opener swaps in a
// new one.
std::shared_ptr<const Opener> g_opener;  // guarded

// Returns a copy of the pointer taken under the lock; callers run the opener with the lock
// released.
std::shared_ptr<const Opener> opener() {
  std::lock_guard lock(g_opener_lock);
  return g_opener;
}

bool open_with_file_manager(const fs::path& folder) {
  auto o = opener();
  // False when there is no opener, when it has no open_folder function, or when that function
  // fails.
  return o && o->open_folder && o->open_folder(folder);
}

bool reveal_in_file_manager(const fs::path& file) {
  auto o = opener();
  return o && o->reveal && o->reveal(file);
}

// Text with bytes that are not UTF-8 replaced by U+FFFD (valid text is kept
// as it is).
std::string lossy(const std::string& bytes) {
  // GLib allocates the returned copy, so it is freed with g_free once it has been copied into the
  // std::string.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  // Returns nullopt when the path does not exist or cannot be resolved.
  if (ec) return std::nullopt;
  return real;
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as regular here.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Records of helper files (thumbnails, clips) and of files becoming one are
// never listed.
bool listable_kind(const outputs::Record& r) {
  return r.kind != outputs::Kind::helper && r.becomes != outputs::Kind::helper;
}

bool is_regular_not_link(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is rejected even when it points to a regular
  // file.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

files::FileOrigin origin_of(const outputs::Record& r) {
  const bool original = r.kind == outputs::Kind::original ||
                        (r.kind == outputs::Kind::unfinished && r.becomes == outputs::Kind::original);
  // An unfinished record becoming an original counts as Downloaded; one becoming prepared counts
  // as Made, like every other kind.
  return original ? files::FileOrigin::Downloaded : files::FileOrigin::Made;
}

const std::string& only_made_text() {
  static const std::string text = "Only copies Kestrelune Desktop made can be shown in the folder.";
  return text;
}
const std::string& only_kept_text() {
  static const std::string text = "Only copies you keep are in the Kestrelune folder.";
  return text;
}
const std::string& reveal_failed_text() {
  static const std::string text = "The folder couldn’t be opened.";
  return text;
}
const std::string& only_prepared_text() {
  static const std::string text = "Only prepared files can be shown in the file manager.";
  return text;
}
const std::string& not_shown_text() {
  static const std::string text = "The file manager couldn’t show the file.";
  return text;
}

// Unicode white space (the White_Space property).
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// True when the text is empty or only white space (invalid UTF-8 is not).
bool blank(std::string_view s) {
  // Decodes UTF-8 by hand; an empty text makes no pass through the loop and counts as blank.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xe0) == 0xc0) {
      c = b & 0x1f;
      len = 2;
    } else if ((b & 0xf0) == 0xe0) {
      c = b & 0x0f;
      len = 3;
    } else if ((b & 0xf8) == 0xf0) {
      c = b & 0x07;
      len = 4;
    } else {
      // A stray continuation byte or a lead byte above 0xf7 ends the check as "not blank".
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return false;
      // For "\xC2\xA0": the lead gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break space,
      // which is white.
      c = (c << 6) | (cb & 0x3f);
    }
    if (!is_white(c)) return false;
    i += len;
  }
  return true;
}

// Only ASCII A to Z change; every other byte, including bytes of multi-byte UTF-8, is left as it
// is.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void set_opener(Opener o) {
  // The new opener is allocated before the lock is taken, so the lock covers only the pointer
  // swap.
  auto next = std::make_shared<const Opener>(std::move(o));
  std::lock_guard lock(g_opener_lock);
  g_opener = std::move(next);
}

// --- The listing -------------------------------------------------------------

Result<std::vector<ListedFile>> files_list(DeskShared& shared) {
  Result<std::vector<outputs::Record>> records = outputs::index_now(shared.outputs);
  // An index that is there but can't be read lists nothing (the reader
  // logged why); the file itself is left alone for the writers to refuse.
  if (!records) return std::vector<ListedFile>{};
  // Newest first, equal times in file order. Sorting positions first and
  // looking at the files in that order stops at the 1,000th file that is
  // there, instead of examining every record of a large index. The files
  // are looked at with the outputs lock let go: a disk that does not answer
  // holds up no other user of the index.
  std::vector<std::uint32_t> order;
  // Positions are stored as uint32_t to keep the sort light.
  order.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (listable_kind((*records)[i])) order.push_back(static_cast<std::uint32_t>(i));
  }
  // stable_sort keeps the file order of records with equal created_ms, and ">" puts the largest
  // time first.
  std::stable_sort(order.begin(), order.end(), [&r = *records](std::uint32_t a, std::uint32_t b) {
    return r[a].created_ms > r[b].created_ms;
  });
  std::vector<outputs::Record> shown;
  shown.reserve(std::min(order.size(), listed_max));
  for (std::uint32_t i : order) {
    // Stops once listed_max files have been found on disk, so older records are never stat'ed.
    if (shown.size() == listed_max) break;
    // The record is moved out of the index copy; that copy is not read again afterwards.
    if (is_regular_not_link((*records)[i].path)) shown.push_back(std::move((*records)[i]));
  }
  // Registered outside the outputs lock too: the registry has its own.
  std::vector<ListedFile> out;
  out.reserve(shown.size());
  for (auto& r : shown) {
    // A failed registration skips the record, so the reply can hold fewer than listed_max files
    // even when more exist.
    auto form = shared.files.add(r.path, origin_of(r));
    if (!form) continue;
    ListedFile f;
    f.token = (*form)["token"].get<std::string>();
    f.name = (*form)["name"].get<std::string>();
    f.size_bytes = (*form)["size"].get<std::uint64_t>();
    f.place = r.place;
    f.kind = r.kind;
    f.uploaded = r.uploaded;
    f.created_ms = r.created_ms;
    f.media_id = std::move(r.media_id);
    out.push_back(std::move(f));
  }
  return out;
}

json::Value files_list_reply(const std::vector<ListedFile>& files) {
  json::Value list = json::Value::array();
  for (const auto& f : files) {
    json::Value o = json::Value::object();
    o["token"] = f.token;
    o["name"] = f.name;
    o["place"] = std::string(outputs::word_of(f.place));
    o["kind"] = std::string(outputs::word_of(f.kind));
    o["uploaded"] = f.uploaded;
    o["sizeBytes"] = f.size_bytes;
    o["createdMs"] = f.created_ms;
    // "mediaId" is left out of the object when there is none, rather than sent as null.
    if (f.media_id) o["mediaId"] = *f.media_id;
    list.push_back(std::move(o));
  }
  json::Value reply = json::Value::object();
  reply["files"] = std::move(list);
  return reply;
}

Result<json::Value> invoke_files_list(DeskShared& shared) {
  auto files = files_list(shared);
  if (!files) return files.failure();
  return files_list_reply(*files);
}

// --- Folders -------------------------------------------------------------------

json::Value files_folder(const outputs::Outputs& outputs) {
  json::Value reply = json::Value::object();
  // Both values go through `lossy` so that the JSON always carries valid UTF-8.
  reply["path"] = lossy(outputs.user_folder().native());
  reply["display"] = lossy(paths::user_folder_display(outputs.user_folder()));
  return reply;
}

const std::string& folder_not_opened_text() {
  static const std::string text = "The Kestrelune folder couldn’t be opened.";
  return text;
}

Result<void> open_folder(outputs::Outputs& outputs, const fs::path& folder) {
  // The index is read under its lock; the disk is looked at without it, so
  // that no user of the index waits for a disk that does not answer.
  Result<std::vector<outputs::Record>> records = outputs::index_now(outputs);
  // Every failure answers with the same text; the specific cause appears only in the log.
  if (!records) {
    log::notice("a Kestrelune folder was not opened: " + records.error());
    return fail(folder_not_opened_text());
  }
  // The folder is made ready before the opener is asked, so the file manager does not get a path
  // that is missing.
  if (auto ready = outputs::ready_kept_folder(outputs, folder, *records); !ready) {
    log::notice("a Kestrelune folder was not opened: " + ready.error());
    return fail(folder_not_opened_text());
  }
  if (!open_with_file_manager(folder)) return fail(folder_not_opened_text());
  return {};
}

Result<FolderGroup> read_folder_group(const json::Value& value) {
  auto word = json::read_string(value);
  if (!word) return word.failure();
  if (*word == "prepared") return FolderGroup::prepared;
  if (*word == "originals") return FolderGroup::originals;
  // The error names the unknown word and lists the two accepted ones.
  return fail(json::unknown_variant(*word, {"prepared", "originals"}));
}

Result<json::Value> invoke_files_open_folder(DeskShared& shared, std::optional<FolderGroup> group) {
  outputs::Outputs& o = shared.outputs;
  // With no group given, the user folder itself is opened.
  fs::path folder = !group                               ? o.user_folder()
                    : *group == FolderGroup::prepared ? o.prepared_folder()
                                                      : o.originals_folder();
  if (auto opened = open_folder(o, folder); !opened) return opened.failure();
  return json::Value::object();
}

Result<json::Value> invoke_files_reveal(DeskShared& shared, std::string_view token) {
  auto entry = shared.files.get(token);
  if (!entry) return entry.failure();
  if (entry->origin == files::FileOrigin::Picked) return fail(only_made_text());
  auto user_root = real_path(shared.outputs.user_folder());
  // The user root is canonical, while the entry's path is tested as the registry stores it.
  if (!user_root || !path_within(entry->path, *user_root)) return fail(only_kept_text());
  if (is_regular(entry->path)) {
    auto real = real_path(entry->path);
    // The canonical path of the file is what the file manager receives.
    if (!real || !reveal_in_file_manager(*real)) return fail(reveal_failed_text());
    return json::Value::object();
  }
  // Gone: its folder instead.
  outputs::Outputs& o = shared.outputs;
  auto opened =
      open_folder(o, entry->origin == files::FileOrigin::Downloaded ? o.originals_folder() : o.prepared_folder());
  if (!opened) return opened.failure();
  return json::Value::object();
}

Result<json::Value> prepare_reveal(DeskShared& shared, std::string_view token) {
  auto entry = shared.files.get(token);
  if (!entry) return entry.failure();
  // Unlike invoke_files_reveal there is no user-folder check, so files in the working area can be
  // shown too.
  if (entry->origin == files::FileOrigin::Picked) return fail(only_prepared_text());
  auto real = real_path(entry->path);
  // The file is resolved first, so a file that is gone fails with the same text as a refusal from
  // the file manager.
  if (!real || !is_regular(*real) || !reveal_in_file_manager(*real)) return fail(not_shown_text());
  return json::Value::object();
}

// --- Space ---------------------------------------------------------------------

std::uint64_t free_bytes(const outputs::Outputs& outputs) {
  // A free space that cannot be read reports 0 rather than failing the command.
  return paths::free_bytes(outputs.disk(outputs::Place::user)).value_or(0);
}

json::Value prepare_disk(DeskShared& shared) {
  json::Value reply = json::Value::object();
  reply["freeBytes"] = free_bytes(shared.outputs);
  return reply;
}

Result<json::Value> invoke_files_usage(DeskShared& shared) {
  auto usage = shared.outputs.usage();
  if (!usage) {
    // As for the listing: an index that can't be read counts nothing.
    usage = std::array<outputs::GroupUsage, 3>{outputs::GroupUsage{outputs::Group::working, 0, 0},
                                              outputs::GroupUsage{outputs::Group::prepared, 0, 0},
                                              outputs::GroupUsage{outputs::Group::originals, 0, 0}};
  }
  json::Value groups = json::Value::array();
  for (const auto& g : *usage) {
    json::Value o = json::Value::object();
    o["group"] = std::string(outputs::word_of(g.group));
    o["bytes"] = g.bytes;
    o["count"] = g.count;
    groups.push_back(std::move(o));
  }
  json::Value reply = json::Value::object();
  reply["groups"] = std::move(groups);
  reply["freeBytes"] = free_bytes(shared.outputs);
  return reply;
}

// --- Names ---------------------------------------------------------------------

std::pair<std::string, std::string> split_name(std::string_view name) {
  // For "a/b\\Clip.MP4", the part is "Clip.MP4", which gives ("Clip", "mp4"); "x.tar.gz" gives
  // ("x.tar", "gz").
  const auto cut = name.find_last_of("/\\");
  const std::string_view part = cut == std::string_view::npos ? name : name.substr(cut + 1);
  const auto dot = part.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view before = part.substr(0, dot);
    const std::string_view after = part.substr(dot + 1);
    const bool alnum = std::all_of(after.begin(), after.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    // ".bashrc" has a blank stem and "notes. " has a non-alphanumeric tail, so in both cases the
    // whole part becomes the stem with no extension.
    if (!blank(before) && !after.empty() && after.size() <= 10 && alnum) {
      std::string extension(after);
      std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
      return {outputs::safe_name(before, "Original"), std::move(extension)};
    }
  }
  return {outputs::safe_name(part, "Original"), std::string()};
}

}  // namespace ktl::prepare::commands
