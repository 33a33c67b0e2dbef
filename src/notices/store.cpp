// "notices.json": its reader, its writer and pruning.
#include <glib.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "notices/notices.h"
#include "base/state_file.h"

namespace ktl::notices {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFileName = "notices.json";

// ---------------------------------------------------------------------------
// The file's rule for repeated keys: refused in the objects of records (the
// store, the clean-up memory, a notice, its action, a kind given as an
// object), last value kept anywhere else ("pending", an action's "data", and
// values of keys the reader skips). Records may be objects or arrays, so a
// field is found by key or by position.

bool in_record(json::Where where, std::string_view) {
  // Depth of the path picks the record. The number passed to is() is the field's position when a
  // record is written as an array, matching the key lists given to Fields::open below: cleanUp is
  // the store's second field, kind a notice's second and action its seventh. True means repeated
  // keys are refused.
  switch (where.size()) {
    case 0:
      return true;  // the store
    case 1:
      return where[0].is("cleanUp", 1);
    case 2:
      return where[0].is("notices", 0) && where[1].in_array;  // a notice
    case 3:
      return where[0].is("notices", 0) && where[1].in_array &&
             (where[2].is("kind", 1) || where[2].is("action", 6));
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Records from parsed JSON

Result<std::optional<std::uint64_t>> read_optional_u64(const json::Value* v) {
  // A missing key (null pointer) and an explicit JSON null both give an empty optional; any other
  // value must read as an unsigned 64-bit number or the failure is passed up.
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = json::read_u64(*v);
  if (!n) return n.failure();
  return std::optional<std::uint64_t>{*n};
}

// Fails when the key is absent or its value is not a string.
Result<std::string> read_required_string(const json::Fields& f, std::string_view key) {
  auto v = f.require(key);
  if (!v) return v.failure();
  return json::read_string(**v);
}

// Accepts a plain string such as "prepared", or an object with exactly one key whose value is
// null, such as {"prepared": null}, whose key is then the name. Names are matched through
// kind_text, so reader and writer share one spelling.
Result<NoticeKind> read_kind(const json::Value& v) {
  std::string given;
  if (v.is_string()) {
    given = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    given = v.begin().key();
  } else {
    return fail(json::invalid_type(v, "enum NoticeKind"));
  }
  for (auto kind : {NoticeKind::clean_up, NoticeKind::prepared, NoticeKind::pravel}) {
    if (given == kind_text(kind)) return kind;
  }
  return fail(json::unknown_variant(given, {"cleanUp", "prepared", "pravel"}));
}

Result<Action> read_action(const json::Value& v) {
  auto f = json::Fields::open(v, "struct Action", {"label", "name", "data"}, 2);
  if (!f) return f.failure();
  Action a;
  auto label = read_required_string(*f, "label");
  if (!label) return label.failure();
  a.label = std::move(*label);
  auto name = read_required_string(*f, "name");
  if (!name) return name.failure();
  a.name = std::move(*name);
  // data may be absent; when present it must read as a map of strings, and its entries are copied
  // into a.data one by one.
  if (const json::Value* data = f->find("data")) {
    auto map = json::read_string_map(*data);
    if (!map) return map.failure();
    for (auto& [key, value] : *map) a.data[key] = std::move(value);
  }
  return a;
}

Result<Notice> read_notice(const json::Value& v) {
  auto f = json::Fields::open(
      v, "struct Notice", {"id", "kind", "title", "body", "createdMs", "readMs", "action", "resolveKey"}, 5);
  if (!f) return f.failure();
  Notice n;
  auto id = read_required_string(*f, "id");
  if (!id) return id.failure();
  n.id = std::move(*id);
  auto kind_value = f->require("kind");
  if (!kind_value) return kind_value.failure();
  auto kind = read_kind(**kind_value);
  if (!kind) return kind.failure();
  n.kind = *kind;
  auto title = read_required_string(*f, "title");
  if (!title) return title.failure();
  n.title = std::move(*title);
  auto body = read_required_string(*f, "body");
  if (!body) return body.failure();
  n.body = std::move(*body);
  auto created_value = f->require("createdMs");
  if (!created_value) return created_value.failure();
  auto created = json::read_u64(**created_value);
  if (!created) return created.failure();
  n.created_ms = *created;
  // readMs may be missing or null, both leaving read_ms empty; action and resolveKey below
  // likewise treat null as absent through find_non_null.
  auto read_ms = read_optional_u64(f->find("readMs"));
  if (!read_ms) return read_ms.failure();
  n.read_ms = *read_ms;
  if (const json::Value* action = f->find_non_null("action")) {
    auto a = read_action(*action);
    if (!a) return a.failure();
    n.action = std::move(*a);
  }
  if (const json::Value* key = f->find_non_null("resolveKey")) {
    auto k = json::read_string(*key);
    if (!k) return k.failure();
    n.resolve_key = std::move(*k);
  }
  return n;
}

// Unlike readMs, each of the three keys must be present, though its value may be null, so an empty
// object fails while one with all three keys set to null reads as an empty memory.
Result<CleanUpMemory> read_clean_up(const json::Value& v) {
  auto f = json::Fields::open(v, "struct CleanUpMemory", {"lastRaisedMs", "snoozedUntilMs", "snoozedAtBytes"}, 3);
  if (!f) return f.failure();
  CleanUpMemory m;
  // Pairs each key with a pointer to its member so one loop reads all three the same way.
  for (auto [key, field] : {std::pair{"lastRaisedMs", &m.last_raised_ms},
                            std::pair{"snoozedUntilMs", &m.snoozed_until_ms},
                            std::pair{"snoozedAtBytes", &m.snoozed_at_bytes}}) {
    auto given = f->require(key);
    if (!given) return given.failure();
    auto n = read_optional_u64(*given);
    if (!n) return n.failure();
    *field = *n;
  }
  return m;
}

Result<Store> read_store(const json::Value& v) {
  // Every store field is optional: a missing notices, cleanUp or pending leaves that member as a
  // default-constructed Store has it.
  auto f = json::Fields::open(v, "struct Store", {"notices", "cleanUp", "pending"}, 0);
  if (!f) return f.failure();
  Store s;
  if (const json::Value* list = f->find("notices")) {
    // One notice that fails to read fails the whole store; it is not skipped.
    if (!list->is_array()) return fail(json::invalid_type(*list, "a sequence"));
    for (const auto& item : *list) {
      auto n = read_notice(item);
      if (!n) return n.failure();
      s.notices.push_back(std::move(*n));
    }
  }
  if (const json::Value* memory = f->find("cleanUp")) {
    auto m = read_clean_up(*memory);
    if (!m) return m.failure();
    s.clean_up = *m;
  }
  if (const json::Value* pending = f->find("pending")) {
    // pending must be an object whose values are lists of strings; each key becomes an entry of
    // s.pending.
    if (!pending->is_object()) return fail(json::invalid_type(*pending, "a map"));
    for (auto it = pending->begin(); it != pending->end(); ++it) {
      auto paths = json::read_string_list(it.value());
      if (!paths) return paths.failure();
      s.pending[it.key()] = std::move(*paths);
    }
  }
  return s;
}

// Empty values are written as null rather than left out, because read_clean_up requires all three
// keys to be present.
json::Value optional_number(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

bool valid_utf8(std::string_view s) {
  return g_utf8_validate_len(s.data(), static_cast<gsize>(s.size()), nullptr);
}

}  // namespace

std::string_view kind_text(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::clean_up:
      return "cleanUp";
    case NoticeKind::prepared:
      return "prepared";
    case NoticeKind::pravel:
      return "pravel";
  }
  invariant_failed("a notice kind is one of the three");
}

// Writes a notice as an object with keys, never in array form; readMs, action, resolveKey and an
// empty action data are left out, which the reader takes as empty.
json::Value notice_json(const Notice& n) {
  json::Value v = json::Value::object();
  v["id"] = n.id;
  v["kind"] = std::string(kind_text(n.kind));
  v["title"] = n.title;
  v["body"] = n.body;
  v["createdMs"] = n.created_ms;
  if (n.read_ms) v["readMs"] = *n.read_ms;
  if (n.action) {
    json::Value a = json::Value::object();
    a["label"] = n.action->label;
    a["name"] = n.action->name;
    if (!n.action->data.empty()) {
      json::Value data = json::Value::object();
      for (const auto& [key, value] : n.action->data) data[key] = value;
      a["data"] = std::move(data);
    }
    v["action"] = std::move(a);
  }
  if (n.resolve_key) v["resolveKey"] = *n.resolve_key;
  return v;
}

// Repeated keys are judged by in_record while parsing, before read_store sees the tree.
Result<Store> Store::parse(std::string_view text) {
  auto value = json::parse(text, in_record);
  if (!value) return value.failure();
  return read_store(*value);
}

std::string Store::to_json_text() const {
  json::Value root = json::Value::object();
  json::Value list = json::Value::array();
  for (const auto& n : notices) list.push_back(notice_json(n));
  root["notices"] = std::move(list);

  json::Value memory = json::Value::object();
  memory["lastRaisedMs"] = optional_number(clean_up.last_raised_ms);
  memory["snoozedUntilMs"] = optional_number(clean_up.snoozed_until_ms);
  memory["snoozedAtBytes"] = optional_number(clean_up.snoozed_at_bytes);
  root["cleanUp"] = std::move(memory);

  json::Value map = json::Value::object();
  for (const auto& [id, paths] : pending) {
    json::Value kept = json::Value::array();
    for (const auto& p : paths) {
      // Paths that are not valid UTF-8 cannot be JSON strings, so each one is logged and dropped
      // rather than written.
      if (valid_utf8(p)) {
        kept.push_back(p);
      } else {
        log::notice("A pending upload path is not valid UTF-8 and is left out of notices.json: " +
                    json::compact(json::Value(p)));
      }
    }
    // An id is kept when at least one path survives or it had none to begin with; an id that loses
    // every path is left out. E.g. an id with an empty list is written with [], but an id whose
    // only path is invalid has no entry.
    if (!kept.empty() || paths.empty()) map[id] = std::move(kept);
  }
  root["pending"] = std::move(map);
  return json::pretty(root);
}

// Returns true only when notices were removed; reordering them or dropping pending entries alone
// returns false.
bool Store::prune(std::uint64_t now_ms) {
  const std::size_t before = notices.size();
  std::erase_if(notices, [now_ms](const Notice& n) {
    // A notice dated after now_ms counts as age 0, so the unsigned subtraction cannot wrap into a
    // huge age that would prune it.
    const std::uint64_t age = n.created_ms > now_ms ? 0 : now_ms - n.created_ms;
    return age >= kMaxAgeMs;
  });
  // Newest first; the stable sort keeps the prior order among equal created_ms, and the truncation
  // below then keeps the kMaxNotices newest.
  std::stable_sort(notices.begin(), notices.end(),
                   [](const Notice& a, const Notice& b) { return a.created_ms > b.created_ms; });
  if (notices.size() > kMaxNotices) notices.resize(kMaxNotices);
  std::set<std::string_view> ids;
  for (const auto& n : notices) ids.insert(n.id);
  // Drops pending entries whose key is not the id of a kept notice, including those of notices
  // removed just above.
  std::erase_if(pending, [&ids](const auto& entry) { return !ids.contains(entry.first); });
  return notices.size() != before;
}

// A missing file and a file set aside both return a default Loaded; an unreadable file, or one
// that could not be set aside, gives an empty store with false; a parsed file gives its store with
// true.
Store::Loaded Store::read(const fs::path& folder) {
  const fs::path file = folder / kFileName;
  state_file::Read read = state_file::read(file);
  switch (read.status) {
    case state_file::Read::Status::missing:
      return {};
    case state_file::Read::Status::unreadable:
      log::notice("notices.json is left as it is and read as empty: " + read.problem);
      return {Store{}, false};
    case state_file::Read::Status::ok:
      break;
  }
  auto parsed = parse(read.bytes);
  if (parsed) return {std::move(*parsed), true};
  // A file that does not parse goes to state_file::set_aside, and the path it returns is logged.
  auto aside = state_file::set_aside(file);
  if (!aside) {
    log::notice("notices.json does not parse (" + parsed.error() + ") and could not be set aside: " +
                aside.error());
    return {Store{}, false};
  }
  log::notice("notices.json does not parse (" + parsed.error() + "); set aside as " + aside->string() +
              ", starting with no notices");
  return {};
}

Result<void> Store::write(const fs::path& folder, const Store& store) {
  return state_file::write(folder / kFileName, store.to_json_text());
}

}  // namespace ktl::notices
