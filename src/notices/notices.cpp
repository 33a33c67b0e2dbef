// The notices store's operations and the page commands on it.
#include "base/numbers.h"
#include "notices/notices.h"

#include <algorithm>
#include <set>
#include <utility>

#include "host/events.h"
#include "base/ids.h"
#include "base/log.h"

namespace ktl::notices {
namespace fs = std::filesystem;
namespace {

// One character of a UTF-8 text and the bytes that spell it.
struct Char {
  // The code point decoded from `bytes`.
  char32_t code;
  // A view into the text given to `characters`, so that text must outlive the returned vector.
  std::string_view bytes;
};

// Splits valid UTF-8 into its characters (NUL included); nothing when the
// text is not valid UTF-8.
std::optional<std::vector<Char>> characters(std::string_view s) {
  // Each character takes at least one byte, so the byte count bounds the number of characters.
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t c;
    char32_t min;
    // The lead byte gives the length. `min` is the smallest code point that length may encode,
    // which refuses overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (b0 < 0x80) {
      len = 1, c = b0, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      // A continuation byte (10xxxxxx) or a byte 0xF8 or above cannot start a character.
      return std::nullopt;
    }
    // A sequence cut short by the end of the text is invalid.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    // Code points above U+10FFFF and UTF-16 surrogates (U+D800..U+DFFF) are not scalar values.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back({c, s.substr(i, len)});
    i += len;
  }
  return out;
}

// C0 controls, DEL and C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space, less the control characters (already spaces here).
bool is_white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::size_t> char_count(std::string_view s) {
  auto chars = characters(s);
  if (!chars) return std::nullopt;
  return chars->size();
}

// ASCII letters, digits, '_' and '-' only. Any byte of a multi-byte character fails.
bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_resolve_key_byte(char c) { return is_name_byte(c) || c == '.' || c == ':'; }

bool valid_action_name(std::string_view name) {
  return !name.empty() && name.size() <= kActionNameBytes && std::all_of(name.begin(), name.end(), is_name_byte);
}

bool valid_resolve_key(std::string_view key) {
  return !key.empty() && key.size() <= kResolveKeyBytes &&
         std::all_of(key.begin(), key.end(), is_resolve_key_byte);
}

// The checked and cleaned action, or nothing when a check fails.
std::optional<Action> checked_action(const Action& given) {
  // Names and data keys are limited in bytes and data values in characters. Keys must also be
  // valid UTF-8.
  if (!valid_action_name(given.name)) return std::nullopt;
  if (given.data.size() > kDataEntries) return std::nullopt;
  for (const auto& [key, value] : given.data) {
    if (key.empty() || key.size() > kDataKeyBytes || !characters(key)) return std::nullopt;
    auto chars = char_count(value);
    if (!chars || *chars > kDataValueChars) return std::nullopt;
  }
  // A label that is empty after cleaning fails the whole action.
  auto label = clean_text(given.label, kLabelChars);
  if (!label) return std::nullopt;
  // Only the label is rewritten. The name and data are stored as given.
  return Action{std::move(*label), given.name, given.data};
}

// A path as the list of its components: repeated and trailing separators and
// "." components do not count.
std::vector<std::string> components(std::string_view path) {
  // An absolute path keeps "/" as its own first component, so "/a" and "a" differ. Example:
  // "//a/./b/" gives ["/", "a", "b"]. ".." is kept as it is, so "a/../b" does not equal "b".
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  // `<=` lets the part after the last separator be taken. Then i becomes size + 1 and the loop
  // ends. An empty path gives an empty list.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = end + 1;
  }
  return out;
}

json::Value empty_reply() { return json::Value::object(); }

}  // namespace

// The text is cut to `limit` characters before trimming, so the result can be shorter than the
// limit. Example: "  ab\n" with limit 3 keeps "  a", which trims to "a".
std::optional<std::string> clean_text(std::string_view text, std::size_t limit) {
  auto chars = characters(text);
  if (!chars) return std::nullopt;
  if (chars->size() > limit) chars->resize(limit);
  for (auto& c : *chars) {
    // A replaced control becomes U+0020, so controls at either end are trimmed like spaces.
    // Controls in the middle stay as spaces.
    if (is_control(c.code)) c = {U' ', " "};
  }
  auto first = std::find_if(chars->begin(), chars->end(), [](const Char& c) { return !is_white_space(c.code); });
  auto last = std::find_if(chars->rbegin(), chars->rend(), [](const Char& c) { return !is_white_space(c.code); });
  // Text made only of white space, or empty text, gives nothing.
  if (first == chars->end()) return std::nullopt;
  std::string out;
  // `last.base()` points just past the last non-space character.
  for (auto it = first; it != last.base(); ++it) out.append(it->bytes);
  return out;
}

Notices::Notices(fs::path folder) : folder_(std::move(folder)) {}

// The lock is held across the read, the change and the write, so concurrent operations cannot lose
// each other's changes.
Result<void> Notices::update(const std::function<bool(Store&)>& change) {
  std::lock_guard guard(lock_);
  Store::Loaded loaded = Store::read(folder_);
  // When nothing needs writing, the call succeeds even if the file could not be read.
  if (!change(loaded.store)) return {};
  if (!loaded.replaceable) {
    log::notice("Notices were not saved: notices.json is there but cannot be read");
    return fail(std::string(kSaveFailure));
  }
  auto written = Store::write(folder_, loaded.store);
  if (!written) {
    log::notice("Notices were not saved: " + written.error());
    return fail(std::string(kSaveFailure));
  }
  return {};
}

std::vector<Notice> Notices::list(std::uint64_t now_ms) {
  std::lock_guard guard(lock_);
  Store::Loaded loaded = Store::read(folder_);
  // The tidy-up write happens only when pruning removed something and the file may be replaced.
  if (loaded.store.prune(now_ms) && loaded.replaceable) {
    auto written = Store::write(folder_, loaded.store);
    if (!written) log::notice("Old notices could not be tidied away: " + written.error());
  }
  return std::move(loaded.store.notices);
}

Result<std::string> Notices::add_pravel(std::string_view title, std::string_view body,
                                        const std::optional<Action>& action,
                                        const std::optional<std::string>& resolve_key, std::uint64_t now_ms) {
  // Every failed check gives the same text.
  const std::string failure(kNoticeFailure);
  Notice n;
  n.kind = NoticeKind::pravel;
  auto clean_title = clean_text(title, kTitleChars);
  if (!clean_title) return fail(failure);
  n.title = std::move(*clean_title);
  // The body must be valid UTF-8, but an empty or all-space body is allowed and stored as "".
  if (!characters(body)) return fail(failure);
  n.body = clean_text(body, kBodyChars).value_or("");
  if (action) {
    n.action = checked_action(*action);
    if (!n.action) return fail(failure);
  }
  if (resolve_key) {
    if (!valid_resolve_key(*resolve_key)) return fail(failure);
    n.resolve_key = *resolve_key;
  }
  // The id and checks are done before `update` takes the lock.
  n.id = ids::new_id();
  n.created_ms = now_ms;

  // The id is copied because `n` is moved into the store.
  std::string id = n.id;
  auto done = update([&](Store& s) {
    s.notices.insert(s.notices.begin(), std::move(n));
    s.prune(now_ms);
    return true;
  });
  if (!done) return done.failure();
  return id;
}

Result<void> Notices::add_prepared(Notice notice, std::vector<std::string> pending_paths, std::uint64_t now_ms) {
  return update([&](Store& s) {
    // A pending list is stored only when non-empty. It replaces any earlier list under the same
    // id.
    if (!pending_paths.empty()) s.pending[notice.id] = std::move(pending_paths);
    s.notices.insert(s.notices.begin(), std::move(notice));
    s.prune(now_ms);
    return true;
  });
}

Result<bool> Notices::mark_read(const std::vector<std::string>& ids, std::uint64_t now_ms) {
  // The views point into `ids`, which outlives the set. Repeated ids collapse.
  const std::set<std::string_view> wanted(ids.begin(), ids.end());
  bool changed = false;
  auto done = update([&](Store& s) {
    for (auto& n : s.notices) {
      // A notice already read keeps its first read time.
      if (!n.read_ms && wanted.contains(n.id)) {
        n.read_ms = now_ms;
        changed = true;
      }
    }
    return changed;
  });
  if (!done) return done.failure();
  return changed;
}

Result<bool> Notices::resolve(std::string_view resolve_key) {
  bool removed = false;
  auto done = update([&](Store& s) {
    // A notice without a resolve key never equals a key.
    removed = std::erase_if(s.notices, [&](const Notice& n) { return n.resolve_key == resolve_key; }) > 0;
    return removed;
  });
  if (!done) return done.failure();
  return removed;
}

Result<bool> Notices::dismiss(std::string_view id, std::optional<std::uint32_t> snooze_days,
                              std::uint64_t byte_total, std::uint64_t now_ms) {
  bool found = false;
  auto done = update([&](Store& s) {
    auto it = std::find_if(s.notices.begin(), s.notices.end(), [&](const Notice& n) { return n.id == id; });
    // Not found means no write, and the answer is false.
    if (it == s.notices.end()) return false;
    found = true;
    if (it->kind == NoticeKind::clean_up && snooze_days) {
      // The snooze days are clamped to 90. Example: 365 days becomes 90, so the snooze ends at now
      // + 7,776,000,000 ms. A non-reminder, or a dismissal without days, is only removed.
      const std::uint64_t days = std::min(*snooze_days, kMaxSnoozeDays);
      s.clean_up.snoozed_until_ms = add_saturating(now_ms, days * kDayMs);
      s.clean_up.snoozed_at_bytes = byte_total;
    }
    s.notices.erase(it);
    return true;
  });
  if (!done) return done.failure();
  return found;
}

Result<bool> Notices::uploaded(const fs::path& path) {
  // The wanted components are computed once, outside the lock.
  const auto wanted = components(path.native());
  bool notice_removed = false;
  auto done = update([&](Store& s) {
    bool path_removed = false;
    std::set<std::string> emptied;
    for (auto& [id, paths] : s.pending) {
      // Every matching copy of the path in every list is removed.
      path_removed |= std::erase_if(paths, [&](const std::string& p) { return components(p) == wanted; }) > 0;
      // A list that was already empty in the file also counts as emptied, so its notice goes too.
      if (paths.empty()) emptied.insert(id);
    }
    // Entries are erased after the loop, so the map is not changed while it is being iterated.
    for (const auto& id : emptied) s.pending.erase(id);
    notice_removed = std::erase_if(s.notices, [&](const Notice& n) { return emptied.contains(n.id); }) > 0;
    // Whether to write depends on a removed path, but the answer is whether a notice was removed.
    return path_removed;
  });
  if (!done) return done.failure();
  return notice_removed;
}

json::Value notices_list(Notices& notices) {
  json::Value list = json::Value::array();
  for (const auto& n : notices.list(clock::now_ms())) list.push_back(notice_json(n));
  json::Value reply = json::Value::object();
  reply["notices"] = std::move(list);
  return reply;
}

Result<json::Value> notices_add(Notices& notices, std::string_view title, std::string_view body,
                                const std::optional<Action>& action,
                                const std::optional<std::string>& resolve_key) {
  auto id = notices.add_pravel(title, body, action, resolve_key, clock::now_ms());
  if (!id) return id.failure();
  // The event is raised only after `add_pravel` has succeeded and released the lock.
  emit_changed();
  json::Value reply = json::Value::object();
  reply["id"] = *id;
  return reply;
}

Result<json::Value> notices_read(Notices& notices, const std::vector<std::string>& ids) {
  // Too many ids fail before the store is touched.
  if (ids.size() > kReadIdsAtOnce) return fail(std::string(kTooManyFailure));
  auto changed = notices.mark_read(ids, clock::now_ms());
  if (!changed) return changed.failure();
  if (*changed) emit_changed();
  return empty_reply();
}

Result<json::Value> notices_resolve(Notices& notices, std::string_view resolve_key) {
  auto removed = notices.resolve(resolve_key);
  if (!removed) return removed.failure();
  if (*removed) emit_changed();
  return empty_reply();
}

Result<json::Value> notices_dismiss(Notices& notices, std::string_view id,
                                    std::optional<std::uint32_t> snooze_days,
                                    const prepare::commands::StorageSummary& summary) {
  // With no desk, 0 is stored as the snoozed byte total.
  const std::uint64_t byte_total = summary.auto_clean == prepare::commands::AutoClean::no_desk
                                       ? 0
                                       : add_saturating(summary.user_bytes, summary.working_bytes);
  auto found = notices.dismiss(id, snooze_days, byte_total, clock::now_ms());
  if (!found) return found.failure();
  if (*found) emit_changed();
  return empty_reply();
}

void emit_changed() { events::raise("notices://changed", json::Value::object()); }

}  // namespace ktl::notices
