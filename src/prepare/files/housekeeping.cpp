#include "prepare/files/housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/shared_state.h"
#include "notices/notices.h"
#include "prepare/desk/background.h"
#include "prepare/files/helper_records.h"

namespace ktl::prepare::commands {
namespace fs = std::filesystem;
using outputs::Kind;
using outputs::Place;
using outputs::Record;

namespace {

using PathSet = std::set<fs::path, PathLess>;


std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The size of the regular file at the path (links not followed); none for
// anything else or a path that cannot be examined.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool settled_folder_name(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The in-use set and, when asked, the paths recorded in "files.json" when it
// was taken. Each lock is taken alone, for one short look.
InUse take_in_use(Desk& desk, PathSet* recorded) {
  DeskShared& shared = *desk.shared;
  InUse in_use;

  // 1. The job ids that records name, and the recorded originals by digest.
  std::set<std::string> job_ids;
  std::vector<std::pair<std::string, fs::path>> originals;
  {
    auto lock = shared.outputs.lock();
    auto records = outputs::read_index(shared.outputs);
    if (!records) {
      log::notice("the in-use files were taken without the index: " + records.error());
    } else {
      for (const Record& r : *records) {
        if (r.job_id) job_ids.insert(*r.job_id);
        if (outputs::effective_kind(r) == Kind::original) originals.emplace_back(ascii_lower(r.source_sha256), r.path);
        if (recorded) recorded->insert(r.path);
      }
    }
  }

  // 2. Settled: unknown to the job table, or done, failed or canceled.
  for (const std::string& id : job_ids) {
    std::lock_guard guard(shared.lock);
    auto found = shared.table.jobs.find(id);
    if (found == shared.table.jobs.end() || jobs::is_final(found->second.state)) in_use.settled.insert(id);
  }

  // 3. The source files of active jobs, each once. A batch may hold a
  // hundred thousand jobs, so the table is walked in the order the jobs were
  // made a slice at a time, and the desk mutex (which the page's job commands
  // take on the main thread) is never held for long: a job made meanwhile is
  // walked too, and one that ended meanwhile may still count (its file then
  // waits one pass more).
  std::unordered_set<std::string> tokens;
  constexpr std::size_t kSlice = 256;
  for (std::size_t next = 0;;) {
    std::lock_guard guard(shared.lock);
    const std::vector<std::string>& order = shared.table.order;
    if (next >= order.size()) break;
    for (const std::size_t end = std::min(order.size(), next + kSlice); next < end; ++next) {
      auto found = shared.table.jobs.find(order[next]);
      if (found != shared.table.jobs.end() && !jobs::is_final(found->second.state)) {
        tokens.insert(found->second.token);
      }
    }
  }
  for (const std::string& token : tokens) {
    if (auto entry = shared.files.get(token)) in_use.paths.insert(entry->path);
  }

  // 4. The running download: its destination, and every recorded copy of its
  // original, which it may reuse, resume or have just renamed.
  std::string downloading;
  {
    std::lock_guard guard(desk.download.mutex);
    if (desk.download.value.request_id) {
      if (desk.download.value.destination) in_use.paths.insert(*desk.download.value.destination);
      downloading = ascii_lower(desk.download.value.sha256);
    }
  }
  if (!downloading.empty()) {
    for (const auto& [sha256, path] : originals) {
      if (sha256 == downloading) in_use.paths.insert(path);
    }
  }

  // 5. Files part uploads use now or used within the last 600 s.
  UploadUseTable uses;
  {
    std::lock_guard guard(desk.upload_use.mutex);
    uses = desk.upload_use.value;
  }
  const auto now = clock::steady_now();
  for (const auto& [path, use] : uses) {
    if (upload_in_use(use, now)) in_use.paths.insert(path);
  }
  return in_use;
}

// The housekeeping passes: one runs at a time, and the requests that come
// while one runs are served together by one more pass.
struct Passes {
  struct Count {
    std::uint64_t started = 0;  // passes started for these services
    std::uint64_t ended = 0;    // the latest of them that ended
  };
  struct Less {
    bool operator()(const Services& a, const Services& b) const {
      std::less<const void*> less;
      if (a.desk != b.desk) return less(a.desk, b.desk);
      if (a.settings != b.settings) return less(a.settings, b.settings);
      return less(a.notices, b.notices);
    }
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;                    // a pass runs now
  std::map<Services, Count, Less> counts;  // by the services passes run with
};

Passes& passes() {
  static auto* p = new Passes;  // never destroyed: a pass may run at exit
  return *p;
}

void one_pass(const Services& services) {
  if (services.desk) {
    const settings::Settings settings = settings_of(services.settings);
    (void)tidy_files(*services.desk, settings, clock::now_ms());
  }
  if (!services.notices) return;
  const auto summary = storage_summary(services.desk, services.settings);
  if (!summary) return;
  auto changed = services.notices->check_clean_up(*summary, clock::now_ms());
  if (changed && *changed) notices::emit_changed();
}

std::mutex g_hook_lock;
std::function<void()> g_tidy_hook;  // guarded by g_hook_lock

void run_tidy_hook() {
  std::function<void()> hook;
  {
    std::lock_guard guard(g_hook_lock);
    hook = g_tidy_hook;
  }
  if (hook) hook();
}

}  // namespace

void set_tidy_hook_for_tests(std::function<void()> hook) {
  std::lock_guard guard(g_hook_lock);
  g_tidy_hook = std::move(hook);
}

InUse Desk::in_use() { return take_in_use(*this, nullptr); }

Services registered_services() {
  return Services{shared_state::find<Desk>(), shared_state::find<settings::Store>(),
                  shared_state::find<notices::Notices>()};
}

settings::Settings settings_of(settings::Store* store) { return store ? store->get() : settings::Settings{}; }

bool tidy_candidate(const Record& record, std::uint64_t now_ms, const PathSet& recorded) {
  const auto prepared_rule = [&] {
    return record.released ||
           (record.uploaded && record.uploaded_ms && now_ms >= add_saturating(*record.uploaded_ms, tidy_age_ms));
  };
  const auto original_rule = [&] { return record.released || now_ms >= add_saturating(record.created_ms, tidy_age_ms); };
  switch (record.kind) {
    case Kind::prepared:
      return prepared_rule();
    case Kind::original:
      return original_rule();
    case Kind::helper:
      // A thumbnail made on request belongs to nobody: it also goes by age.
      if (!record.owner) return prepared_rule() || outputs::tidied_by_age(record, now_ms);
      return recorded.empty() || recorded.count(*record.owner) == 0 || !regular_size(*record.owner);
    case Kind::unfinished:
      if (record.becomes == Kind::original) return original_rule();
      return record.job_id.has_value();
  }
  return false;
}

outputs::CleanUpCounts tidy_files(Desk& desk, const settings::Settings& settings, std::uint64_t now_ms) {
  if (!settings.auto_clean) return {};
  outputs::Outputs& index = desk.shared->outputs;

  // Records made after this look are left for the next pass: whoever made
  // them may be using them, and the in-use set may not know it yet.
  PathSet known;
  const InUse in_use = take_in_use(desk, &known);
  run_tidy_hook();

  auto lock = index.lock();
  auto records = outputs::read_index(index);
  if (!records) {
    log::notice("the working files were not tidied: " + records.error());
    return {};
  }
  const outputs::Roots roots = outputs::resolve_roots(index);
  outputs::RemovalPass pass{roots.user_root, roots.working_root, in_use, {}, tidy_budget, 0, 0, 0, false, &index};

  std::vector<Record> working;
  PathSet recorded;
  for (const Record& r : *records) {
    recorded.insert(r.path);
    if (r.place == Place::working && known.count(r.path) > 0) working.push_back(r);
  }

  for (const Record& r : working) {
    if (tidy_candidate(r, now_ms, recorded)) outputs::remove_record_file(pass, r);
  }
  outputs::remove_owned(pass, *records);

  // Over the limit: uploaded prepared files go, oldest first.
  if (!working.empty()) {
    std::uint64_t total = 0;
    std::vector<const Record*> uploaded;
    for (const Record& r : working) {
      if (pass.removed.count(r.path) > 0) continue;
      total = add_saturating(total, regular_size(r.path).value_or(0));
      if (r.kind == Kind::prepared && r.uploaded) uploaded.push_back(&r);
    }
    std::stable_sort(uploaded.begin(), uploaded.end(),
                     [](const Record* a, const Record* b) { return a->created_ms < b->created_ms; });
    const std::uint64_t limit = static_cast<std::uint64_t>(settings.working_limit_gb) * 1'000'000'000ull;
    for (auto it = uploaded.begin(); total > limit && it != uploaded.end(); ++it) {
      const std::uint64_t before = pass.removed_bytes;
      outputs::remove_record_file(pass, **it);
      outputs::remove_owned(pass, *records);
      total -= std::min(total, pass.removed_bytes - before);
    }
  }

  const outputs::CleanUpCounts counts{pass.removed_bytes, pass.removed_count, pass.skipped};
  // Written on every pass, also when nothing was removed: the write replaces
  // the list whole, so a reader meets the old one or the new one.
  std::erase_if(*records, [&](const Record& r) { return pass.removed.count(r.path) > 0; });
  if (auto written = outputs::write_index(index, std::move(*records)); !written) {
    log::notice("the tidied index was not saved: " + written.error());
  }
  for (const std::string& id : in_use.settled) {
    if (settled_folder_name(id)) (void)::rmdir((index.working_folder() / id).c_str());
  }
  return counts;
}

std::optional<StorageSummary> storage_summary(Desk* desk, settings::Store* store) {
  if (!desk) return std::nullopt;
  outputs::Outputs& index = desk->shared->outputs;
  StorageSummary summary;
  if (auto usage = index.usage()) {
    for (const outputs::GroupUsage& g : *usage) {
      if (g.group == outputs::Group::working) {
        summary.working_bytes = add_saturating(summary.working_bytes, g.bytes);
      } else {
        summary.user_bytes = add_saturating(summary.user_bytes, g.bytes);
      }
    }
  } else {
    log::notice("the storage figures were taken without the index: " + usage.error());
  }
  const settings::Settings settings = settings_of(store);
  if (auto uploaded = index.uploaded_bytes()) summary.uploaded_bytes = *uploaded;
  summary.free_bytes = paths::free_bytes(index.disk(Place::user)).value_or(0);
  summary.limit_bytes = static_cast<std::uint64_t>(settings.working_limit_gb) * 1'000'000'000ull;
  summary.auto_clean = settings.auto_clean ? AutoClean::on : AutoClean::off;
  return summary;
}

void housekeep(const Services& services) {
  Passes& p = passes();
  std::unique_lock lock(p.mutex);
  Passes::Count& count = p.counts[services];
  // The first pass to start from now on serves this request.
  const std::uint64_t serving = count.started + 1;
  while (count.ended < serving) {
    if (p.running) {
      p.changed.wait(lock);
      continue;
    }
    p.running = true;
    const std::uint64_t mine = ++count.started;
    lock.unlock();
    // Whatever happens in the pass, the next one may start after it.
    struct Finish {
      Passes& p;
      std::unique_lock<std::mutex>& lock;
      ~Finish() {
        if (!lock.owns_lock()) lock.lock();
        p.running = false;
        p.changed.notify_all();
      }
    } finish{p, lock};
    one_pass(services);
    lock.lock();
    count.ended = mine;
  }
}

void housekeep() { housekeep(registered_services()); }

bool a_pass_ended_for_tests() {
  Passes& p = passes();
  std::lock_guard lock(p.mutex);
  return std::any_of(p.counts.begin(), p.counts.end(), [](const auto& c) { return c.second.ended > 0; });
}

namespace {

// Requests for a pass that nobody waits for, in the order they came, served
// by one short thread at a time (started when the first arrives, ended when
// none is left), so that a storm of them holds one thread and not one each.
struct LaterPasses {
  std::mutex mutex;
  std::vector<std::pair<Services, std::function<void()>>> waiting;  // guarded by `mutex`
  bool served = false;                                               // a thread serves them now
};

LaterPasses& later_passes() {
  static auto* l = new LaterPasses;  // never destroyed: its thread may run at exit
  return *l;
}

bool same_services(const Services& a, const Services& b) {
  return a.desk == b.desk && a.settings == b.settings && a.notices == b.notices;
}

// Everything waiting is taken at once: each request's first step in order,
// then one pass for each set of services among them, which starts after
// every one of those requests.
void serve_later_passes() {
  LaterPasses& l = later_passes();
  for (;;) {
    std::vector<std::pair<Services, std::function<void()>>> taken;
    {
      std::lock_guard guard(l.mutex);
      if (l.waiting.empty()) {
        l.served = false;
        return;
      }
      taken.swap(l.waiting);
    }
    std::vector<Services> passes_for;
    for (auto& [services, first] : taken) {
      if (first) first();
      if (std::none_of(passes_for.begin(), passes_for.end(),
                       [&](const Services& s) { return same_services(s, services); })) {
        passes_for.push_back(services);
      }
    }
    for (const Services& services : passes_for) housekeep(services);
  }
}

}  // namespace

void housekeep_later(const Services& services, std::function<void()> first) {
  LaterPasses& l = later_passes();
  std::lock_guard guard(l.mutex);
  l.waiting.emplace_back(services, std::move(first));
  if (l.served) return;
  l.served = true;
  background::detach(serve_later_passes);
}

Result<json::Value> files_clean_up(Desk& desk, notices::Notices* notices, outputs::Group group, bool confirm) {
  if (!confirm) return fail(std::string(confirm_clean_up_text));
  // As for a tidy, files recorded after the in-use set was taken stay.
  PathSet known;
  const InUse in_use = take_in_use(desk, &known);
  run_tidy_hook();
  auto counts = desk.shared->outputs.clean_up(group, in_use, &known);
  if (!counts) return counts.failure();
  if (notices) {
    auto removed = notices->cleaned_up();
    if (removed && *removed) notices::emit_changed();
  }
  json::Value reply = json::Value::object();
  reply["removedBytes"] = counts->removed_bytes;
  reply["removedCount"] = counts->removed_count;
  reply["skipped"] = counts->skipped;
  return reply;
}

Result<outputs::Group> read_group(const json::Value& value) {
  auto word = json::read_string(value);
  if (!word) return word.failure();
  if (auto group = outputs::group_of_word(*word)) return *group;
  return fail(json::unknown_variant(*word, {"working", "prepared", "originals"}));
}

Result<json::Value> files_release(Desk& desk, std::string_view token, const Services& services) {
  auto entry = desk.shared->files.get(token);
  if (!entry) return entry.failure();
  auto released = desk.shared->outputs.release(entry->path);
  if (!released) return released.failure();
  if (*released) housekeep_later(services);
  return json::Value::object();
}

}  // namespace ktl::prepare::commands
