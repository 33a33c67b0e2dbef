// The outputs index: its words, its file format, its reader and writer, and
// the carry-over of the older index.
#include "prepare/files/outputs.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "base/ending.h"
#include "base/fault_point.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/state_file.h"
#include "base/unique_fd.h"
#include "prepare/files/disks.h"

namespace ktl::prepare::outputs {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kind_words[] = {"prepared", "original", "helper", "unfinished"};

Result<Kind> read_kind(const json::Value& v) {
  auto s = json::read_string(v);
  if (!s) return s.failure();
  for (std::size_t i = 0; i < std::size(kind_words); ++i) {
    if (*s == kind_words[i]) return static_cast<Kind>(i);
  }
  return fail(json::unknown_variant(*s, {"prepared", "original", "helper", "unfinished"}));
}

Result<Place> read_place(const json::Value& v) {
  auto s = json::read_string(v);
  if (!s) return s.failure();
  if (*s == "user") return Place::user;
  if (*s == "working") return Place::working;
  return fail(json::unknown_variant(*s, {"user", "working"}));
}

bool valid_utf8(const std::string& s) { return g_utf8_validate_len(s.data(), s.size(), nullptr); }

// Reads one record; `where` names it in explanations.
Result<Record> read_record(const json::Value& v) {
  static const std::vector<std::string_view> keys = {
      "path",      "place", "kind",    "sourceSha256", "mediaId", "uploaded", "uploadedMs", "createdMs",
      "sizeBytes", "jobId", "becomes", "owner",        "released", "keep",    "mismatch", "movingTo", "movingSha256",
      "fileId",    "movingCopy", "movingClaim"};
  auto fields = json::Fields::open(v, "struct Record", keys, 8);
  if (!fields) return fields.failure();
  Record r;
#define KTL_TRY(var, expr)             \
  auto var = (expr);                   \
  if (!var) return var.failure();

  KTL_TRY(path_v, fields->require("path"));
  KTL_TRY(path, json::read_string(**path_v));
  r.path = *path;
  KTL_TRY(place_v, fields->require("place"));
  KTL_TRY(place, read_place(**place_v));
  r.place = *place;
  KTL_TRY(kind_v, fields->require("kind"));
  KTL_TRY(kind, read_kind(**kind_v));
  r.kind = *kind;
  if (const auto* x = fields->find("sourceSha256")) {
    KTL_TRY(s, json::read_string(*x));
    r.source_sha256 = *s;
  }
  if (const auto* x = fields->find_non_null("mediaId")) {
    KTL_TRY(s, json::read_string(*x));
    r.media_id = *s;
  }
  if (const auto* x = fields->find("uploaded")) {
    KTL_TRY(b, json::read_bool(*x));
    r.uploaded = *b;
  }
  if (const auto* x = fields->find_non_null("uploadedMs")) {
    KTL_TRY(n, json::read_u64(*x));
    r.uploaded_ms = *n;
  }
  KTL_TRY(created_v, fields->require("createdMs"));
  KTL_TRY(created, json::read_u64(**created_v));
  r.created_ms = *created;
  if (const auto* x = fields->find("sizeBytes")) {
    KTL_TRY(n, json::read_u64(*x));
    r.size_bytes = *n;
  }
  if (const auto* x = fields->find_non_null("jobId")) {
    KTL_TRY(s, json::read_string(*x));
    r.job_id = *s;
  }
  if (const auto* x = fields->find_non_null("becomes")) {
    KTL_TRY(k, read_kind(*x));
    r.becomes = *k;
  }
  if (const auto* x = fields->find_non_null("owner")) {
    KTL_TRY(s, json::read_string(*x));
    r.owner = fs::path(*s);
  }
  for (auto [key, field] : {std::pair{"released", &r.released}, {"keep", &r.keep}, {"mismatch", &r.mismatch}}) {
    if (const auto* x = fields->find(key)) {
      KTL_TRY(b, json::read_bool(*x));
      *field = *b;
    }
  }
  if (const auto* x = fields->find_non_null("movingTo")) {
    KTL_TRY(s, json::read_string(*x));
    r.moving_to = fs::path(*s);
  }
  if (const auto* x = fields->find_non_null("movingSha256")) {
    KTL_TRY(s, json::read_string(*x));
    r.moving_sha256 = *s;
  }
  if (const auto* x = fields->find_non_null("fileId")) {
    KTL_TRY(s, json::read_string(*x));
    r.file_id = *s;
  }
  if (const auto* x = fields->find_non_null("movingCopy")) {
    KTL_TRY(s, json::read_string(*x));
    r.moving_copy = fs::path(*s);
  }
  if (const auto* x = fields->find_non_null("movingClaim")) {
    KTL_TRY(n, json::read_u64(*x));
    r.moving_claim = *n;
  }
#undef KTL_TRY
  return r;
}

// Appends the text as a JSON string, escaped as the JSON library escapes
// (two-character escapes where JSON has them, \u00xx for other control
// characters, UTF-8 as it is). The text must be valid UTF-8.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// One record at the indent of the list's elements, keys in table order.
void append_record(std::string& out, const Record& r) {
  bool first = true;
  auto key = [&](std::string_view k) {
    out.append(first ? "\n      \"" : ",\n      \"").append(k).append("\": ");
    first = false;
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    append_string(out, v);
  };
  auto number = [&](std::string_view k, std::uint64_t v) {
    key(k);
    out.append(std::to_string(v));
  };
  auto flag = [&](std::string_view k, bool v) {
    key(k);
    out.append(v ? "true" : "false");
  };
  out.append("    {");
  text("path", r.path.native());
  text("place", word_of(r.place));
  text("kind", word_of(r.kind));
  text("sourceSha256", r.source_sha256);
  if (r.media_id) text("mediaId", *r.media_id);
  flag("uploaded", r.uploaded);
  if (r.uploaded_ms) number("uploadedMs", *r.uploaded_ms);
  number("createdMs", r.created_ms);
  number("sizeBytes", r.size_bytes);
  if (r.job_id) text("jobId", *r.job_id);
  if (r.becomes) text("becomes", word_of(*r.becomes));
  if (r.owner) text("owner", r.owner->native());
  if (r.released) flag("released", true);
  if (r.keep) flag("keep", true);
  if (r.mismatch) flag("mismatch", true);
  if (r.moving_to) text("movingTo", r.moving_to->native());
  if (r.moving_sha256) text("movingSha256", *r.moving_sha256);
  if (r.file_id) text("fileId", *r.file_id);
  if (r.moving_copy) text("movingCopy", r.moving_copy->native());
  if (r.moving_claim) number("movingClaim", *r.moving_claim);
  out.append("\n    }");
}

// Drops the oldest records of place user that are not unfinished until the
// list fits the cap or none of them is left.
void apply_cap(std::vector<Record>& records) {
  if (records.size() <= index_cap) return;
  std::size_t excess = records.size() - index_cap;
  std::vector<Record> kept;
  kept.reserve(records.size());
  for (auto& r : records) {
    if (excess > 0 && r.place == Place::user && r.kind != Kind::unfinished) {
      --excess;
      continue;
    }
    kept.push_back(std::move(r));
  }
  records = std::move(kept);
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

bool qualifying_job_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::string_view word_of(Place place) { return place == Place::user ? "user" : "working"; }
std::string_view word_of(Kind kind) { return kind_words[static_cast<std::size_t>(kind)]; }
std::string_view word_of(Group group) {
  switch (group) {
    case Group::working:
      return "working";
    case Group::prepared:
      return "prepared";
    case Group::originals:
      return "originals";
  }
  return "working";
}

std::optional<Group> group_of_word(std::string_view word) {
  for (Group g : {Group::working, Group::prepared, Group::originals}) {
    if (word == word_of(g)) return g;
  }
  return std::nullopt;
}

Kind effective_kind(const Record& record) {
  if (record.kind == Kind::unfinished && record.becomes) return *record.becomes;
  return record.kind;
}

Group group_of(const Record& record) {
  if (record.place == Place::working) return Group::working;
  return effective_kind(record) == Kind::original ? Group::originals : Group::prepared;
}

const std::string& unreadable_index_text() {
  static const std::string text = "Kestrelune couldn’t read its list of files, so nothing was changed.";
  return text;
}

const std::string& unsaved_index_text() {
  static const std::string text = "Kestrelune couldn’t save its list of files.";
  return text;
}

const std::string& invalid_name_text() {
  static const std::string text =
      "Kestrelune can’t keep track of this file because its name or the name of a folder above it isn’t "
      "valid UTF-8 text.";
  return text;
}

Result<std::string> serialize(const std::vector<Record>& records) {
  std::string out = "{\n  \"files\": [";
  if (records.empty()) return out + "]\n}";
  out.reserve(records.size() * 400);
  bool first = true;
  for (const auto& r : records) {
    bool valid = valid_utf8(r.path.native()) && valid_utf8(r.media_id.value_or("")) &&
                 valid_utf8(r.job_id.value_or("")) && valid_utf8(r.source_sha256) &&
                 (!r.owner || valid_utf8(r.owner->native())) &&
                 (!r.moving_to || valid_utf8(r.moving_to->native())) && valid_utf8(r.moving_sha256.value_or("")) &&
                 valid_utf8(r.file_id.value_or("")) && (!r.moving_copy || valid_utf8(r.moving_copy->native()));
    if (!valid) return fail(invalid_name_text());
    out.append(first ? "\n" : ",\n");
    first = false;
    append_record(out, r);
  }
  out.append("\n  ]\n}");
  return out;
}

Result<std::vector<Record>> parse(std::string_view text) {
  // "files" given twice is an error, as is any key given twice in a record;
  // other top-level keys are skipped whatever they hold.
  auto value = json::parse(text, [](json::Where where, std::string_view key) {
    if (where.empty()) return key == "files";
    return where.size() == 2 && where[0].is("files", 0) && where[1].in_array;
  });
  if (!value) return value.failure();
  const json::Value* list = nullptr;
  if (value->is_object()) {
    auto it = value->find("files");
    if (it == value->end()) return fail(json::missing_field("files"));
    list = &*it;
  } else if (value->is_array()) {
    if (value->size() != 1) {
      return fail("invalid length " + std::to_string(value->size()) + ", expected struct Index with 1 element");
    }
    list = &(*value)[0];
  } else {
    return fail(json::invalid_type(*value, "struct Index"));
  }
  if (!list->is_array()) return fail(json::invalid_type(*list, "a sequence"));
  std::vector<Record> records;
  records.reserve(list->size());
  for (const auto& item : *list) {
    auto r = read_record(item);
    if (!r) return r.failure();
    records.push_back(std::move(*r));
  }
  return records;
}

Outputs::Outputs(fs::path user_folder, fs::path data_root)
    : user_folder_(std::move(user_folder)), data_root_(std::move(data_root)) {}

Outputs::~Outputs() { wait_for_start(); }

void Outputs::wait_for_start() {
  if (settling_.load(std::memory_order_acquire)) wait_settled();
  std::unique_lock guard(settle_mutex_);
  background_ended_.wait(guard, [&] { return !background_; });
}

Outputs::Finishing::Finishing(Outputs& outputs, fs::path path) : outputs_(outputs), path_(std::move(path)) {
  std::lock_guard guard(outputs_.finishing_mutex_);
  outputs_.finishing_.insert(path_);
}

Outputs::Finishing::~Finishing() {
  std::lock_guard guard(outputs_.finishing_mutex_);
  outputs_.finishing_.erase(outputs_.finishing_.find(path_));
}

bool Outputs::finishing(const fs::path& path) const {
  std::lock_guard guard(finishing_mutex_);
  return finishing_.count(path) > 0;
}

std::unique_lock<std::mutex> Outputs::lock() {
  if (settling_.load(std::memory_order_acquire)) wait_settled();
  return std::unique_lock(mutex_);
}

void Outputs::wait_settled() {
  std::unique_lock guard(settle_mutex_);
  const auto ended = [&] {
    return !settling_.load(std::memory_order_acquire) || settler_ == std::this_thread::get_id();
  };
  if (ended()) return;
  ++waiters_;
  settled_.wait(guard, ended);
  --waiters_;
}

void Outputs::settle_first(std::function<void()> work, std::function<void()> then) {
  settling_.store(true, std::memory_order_release);
  {
    std::lock_guard guard(settle_mutex_);
    background_ = true;
  }
  std::thread([this, work = std::move(work), then = std::move(then)] {
    {
      std::lock_guard guard(settle_mutex_);
      settler_ = std::this_thread::get_id();
    }
    // The program's exit waits for the settling; one that has begun ending
    // leaves it to the next start, as a kill would.
    std::optional<ending::Work> counted = ending::Work::start();
    if (counted) work();
    {
      std::lock_guard guard(settle_mutex_);
      settling_.store(false, std::memory_order_release);
      settler_ = {};
      settled_.notify_all();  // under the mutex: a waiter may destroy *this once it has it
    }
    if (counted && then && !ending::begun()) then();
    counted.reset();
    std::lock_guard guard(settle_mutex_);
    background_ = false;
    background_ended_.notify_all();  // under the mutex, as above
  }).detach();
}

void settle_at_start(Outputs& outputs) {
  auto names = std::make_shared<std::function<void()>>();
  outputs.settle_first(
      [&outputs, names] {
        *names = settle_moves_but_names(outputs);
        carry_over_legacy(outputs, clock::now_ms());
      },
      [&outputs, names] {
        // Beside the index's other users: nothing here holds them up, nor
        // waits for a disk once the program begins to end.
        if (*names) (*names)();
        if (!ending::begun()) note_kept_folders(outputs);
        if (!ending::begun()) sweep_stray_copies(outputs);
      });
}

Result<void> Outputs::update(const std::function<Result<bool>(std::vector<Record>&)>& change) {
  auto held = lock();
  auto records = read_index(*this);
  if (!records) return records.failure();
  auto changed = change(*records);
  if (!changed) return changed.failure();
  if (!*changed) return {};
  return write_index(*this, std::move(*records));
}

Result<std::vector<Record>> index_now(Outputs& outputs) {
  auto held = outputs.lock();
  return read_index(outputs);
}

Result<std::vector<Record>> read_index(const Outputs& outputs) {
  fs::path file = outputs.index_file();
  state_file::Read read = state_file::read(file);
  switch (read.status) {
    case state_file::Read::Status::missing:
      return std::vector<Record>{};
    case state_file::Read::Status::unreadable:
      log::notice("the list of files could not be read: " + read.problem);
      return fail(unreadable_index_text());
    case state_file::Read::Status::ok:
      break;
  }
  auto records = parse(read.bytes);
  if (records) return records;
  auto aside = state_file::set_aside(file);
  if (!aside) {
    log::notice("the list of files does not parse (" + records.error() + ") and " + aside.error());
    return fail(unreadable_index_text());
  }
  log::notice("the list of files does not parse (" + records.error() + "); it was set aside as " +
              aside->string());
  return std::vector<Record>{};
}

Result<void> write_index(const Outputs& outputs, std::vector<Record> records) {
  apply_cap(records);
  auto text = serialize(records);
  if (!text) {
    log::notice("the list of files was not saved: it holds a path that is not UTF-8 text");
    return text.failure();
  }
  fault::point("index: before a write");
  auto written = state_file::write(outputs.index_file(), *text, /*create_folder=*/true);
  if (!written) {
    log::notice("the list of files was not saved: " + written.error());
    return fail(unsaved_index_text());
  }
  fault::point("index: after a write");
  return {};
}

Result<std::vector<LegacyJob>> parse_legacy_index(std::string_view text) {
  // "jobs" given twice is an error, as is any member given twice in a job;
  // other top-level members are skipped whatever they hold.
  auto value = json::parse(text, [](json::Where where, std::string_view key) {
    if (where.empty()) return key == "jobs";
    return where.size() == 2 && where[0].is("jobs", 0) && where[1].in_array;
  });
  if (!value) return value.failure();
  const json::Value* list = nullptr;
  if (value->is_object()) {
    auto it = value->find("jobs");
    if (it == value->end()) return std::vector<LegacyJob>{};
    list = &*it;
  } else if (value->is_array()) {
    if (value->empty()) return std::vector<LegacyJob>{};
    if (value->size() > 1) {
      return fail("invalid length " + std::to_string(value->size()) + ", expected struct LegacyIndex");
    }
    list = &(*value)[0];
  } else {
    return fail(json::invalid_type(*value, "struct LegacyIndex"));
  }
  if (!list->is_array()) return fail(json::invalid_type(*list, "a sequence"));
  std::vector<LegacyJob> jobs;
  for (const auto& item : *list) {
    auto fields = json::Fields::open(item, "struct LegacyJob", {"dir", "uploadedMs"}, 2);
    if (!fields) return fields.failure();
    auto dir_v = fields->require("dir");
    if (!dir_v) return dir_v.failure();
    auto dir = json::read_string(**dir_v);
    if (!dir) return dir.failure();
    LegacyJob job{*dir, std::nullopt};
    if (const auto* u = fields->find_non_null("uploadedMs")) {
      auto ms = json::read_u64(*u);
      if (!ms) return ms.failure();
      job.uploaded_ms = *ms;
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

void carry_over_legacy(Outputs& outputs, std::uint64_t now_ms) {
  const fs::path prepared = outputs.data_root() / "prepared";
  std::error_code ec;
  std::vector<fs::path> entries;
  {
    fs::directory_iterator it(prepared, ec);
    if (ec) return;  // no older folder (or not one that can be listed)
    // An entry that cannot be read ends the listing; those before it go on.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  }

  // The older index is used whole or not at all.
  std::vector<LegacyJob> jobs;
  state_file::Read old = state_file::read(prepared / "index.json");
  if (old.status == state_file::Read::Status::ok) {
    if (auto parsed = parse_legacy_index(old.bytes)) jobs = std::move(*parsed);
  }

  const fs::path working = outputs.working_folder();
  fs::create_directories(working, ec);

  auto held = outputs.lock();
  auto records = read_index(outputs);
  if (!records) {
    log::notice("older prepared files were not carried over: " + records.error());
    return;
  }
  // Every recorded path lies inside the working folder once made canonical.
  const fs::path working_root = fs::canonical(working, ec);
  if (ec) {
    log::notice("older prepared files were not carried over: the working folder cannot be used");
    return;
  }

  // The folders that can move, and the records of their files under the
  // names they will have in "working". The records are saved before any
  // folder moves, so that a folder is never in "working" without them; a run
  // stopped half way leaves records of files still in "prepared", which the
  // next start makes again.
  std::set<std::string> waiting;  // job folders still in "prepared"
  std::vector<std::string> movable;
  std::vector<Record> made;
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().native();
    if (!qualifying_job_name(name)) continue;
    // A real folder only: a link to a folder elsewhere is not carried over.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    waiting.insert(name);
    if (::stat((working / name).c_str(), &st) == 0) continue;  // the name is taken in "working"

    std::optional<std::uint64_t> uploaded_ms;
    for (const auto& job : jobs) {
      if (job.dir == name) {
        uploaded_ms = job.uploaded_ms;
        break;
      }
    }
    // A folder moves only with a record for each of its files: one that
    // cannot be listed whole, or holds a file whose path cannot be recorded,
    // stays where it is.
    std::vector<Record> folder_records;
    bool recordable = true;
    std::error_code e;
    fs::directory_iterator files(entry, e);
    for (; !e && files != fs::directory_iterator(); files.increment(e)) {
      const fs::path file = files->path();
      struct stat fst {};
      if (::lstat(file.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
      // The canonical path the file will have: the folder is a real folder
      // and the file a regular file, so nothing on the way is a link.
      const fs::path real = working_root / name / file.filename();
      if (!g_utf8_validate_len(real.c_str(), static_cast<gssize>(real.native().size()), nullptr)) {
        log::notice("an older prepared folder stays where it is: a file's path in it is not UTF-8 text");
        recordable = false;
        break;
      }
      const std::string file_name = file.filename().native();
      const auto dot = file_name.rfind('.');
      const bool partial = dot != std::string::npos && dot != 0 && file_name.substr(dot + 1) == "partial";
      Record r = new_record(real, partial ? Kind::unfinished : Kind::prepared, name);
      r.uploaded = uploaded_ms.has_value() && !partial;
      if (r.uploaded) r.uploaded_ms = uploaded_ms;
      r.created_ms = now_ms;
      r.size_bytes = static_cast<std::uint64_t>(fst.st_size);
      if (partial) r.becomes = Kind::prepared;
      folder_records.push_back(std::move(r));
    }
    if (e && recordable) {
      log::notice("an older prepared folder stays where it is: it cannot be listed");
      recordable = false;
    }
    if (!recordable) continue;
    movable.push_back(name);
    made.insert(made.end(), std::make_move_iterator(folder_records.begin()),
                std::make_move_iterator(folder_records.end()));
  }

  // Records of missing files inside "working/<name>" for a folder still in
  // "prepared" were made by a run stopped before the folder moved: the
  // folder is recorded again when it moves.
  const auto missing_inside = [&](const std::set<std::string>& names) {
    return [&](const Record& r) {
      const fs::path folder = r.path.parent_path();
      struct stat st {};
      return names.count(folder.filename().native()) > 0 && same_path(folder.parent_path(), working_root) &&
             ::lstat(r.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    };
  };
  std::erase_if(*records, missing_inside(waiting));
  records->insert(records->end(), made.begin(), made.end());
  if (auto written = write_index(outputs, *records); !written) {
    log::notice("older prepared files were not carried over: " + written.error());
    return;  // nothing moved; the older index stays for the next start
  }

  std::set<std::string> stayed;
  for (const std::string& name : movable) {
    fault::point("carry-over: before a folder moves");
    if (!state_file::rename_no_replace(prepared / name, working / name).ok) stayed.insert(name);
    fault::point("carry-over: after a folder moved");
  }
  if (!stayed.empty()) {
    std::erase_if(*records, missing_inside(stayed));
    if (auto written = write_index(outputs, std::move(*records)); !written) {
      // The records name files that stayed in "prepared"; the next start
      // makes them again when it moves the folder.
      log::notice("the records of older prepared files that did not move stay: " + written.error());
    }
  }
  // The moves reach the disk before the older index goes.
  sync_folder(working);
  sync_folder(prepared);

  // A job of the older index whose folder could not move yet keeps the index,
  // so that its upload time is there when the folder moves at a later start.
  const bool left_behind = std::any_of(jobs.begin(), jobs.end(), [&](const LegacyJob& job) {
    struct stat st {};
    return qualifying_job_name(job.dir) && ::lstat((prepared / job.dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (!left_behind) {
    fault::point("carry-over: before the older index goes");
    fs::remove(prepared / "index.json", ec);
    fs::remove(prepared / "index.json.partial", ec);
  }
  ::rmdir(prepared.c_str());  // only when empty, and never a link in its place
}

}  // namespace ktl::prepare::outputs
