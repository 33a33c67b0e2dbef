/*
 * Handles what follows finished work: a page's report that a file reached the media library, the
 * end of a preparation batch, and the end of a download. Each path updates shared state under its
 * own lock or registry (the upload-use table, the outputs index, the notices), may raise a system
 * notification while the main window is hidden, and ends in a housekeeping pass.
 * prepare_mark_uploaded does not wait for its follow-up work: removing the file from pending lists
 * runs later through housekeep_later. first_entry turns registry tokens back into paths for the
 * batch notice and for the check that every output was kept.
 */
#include "prepare/files/finished_work.h"

#include <cstdlib>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "notices/notices.h"
#include "notices/system.h"

namespace ktl::prepare::commands {
namespace fs = std::filesystem;

Result<json::Value> prepare_mark_uploaded(Desk& desk, const std::optional<std::string>& token,
                                          const std::optional<std::string>& output_token,
                                          const std::optional<std::string>& media_id, const Services& services) {
  // `token` wins when both are given; only when both are absent does the call fail before touching
  // the registry.
  const std::optional<std::string>& named = token ? token : output_token;
  if (!named) return fail(std::string(say_which_file_text));
  auto entry = desk.shared->files.get(*named);
  if (!entry) return entry.failure();

  // Its finished uploads stop holding it back; one still sending keeps it in
  // use until it ends (and for the usual while after).
  {
    std::lock_guard guard(desk.upload_use.mutex);
    auto& table = desk.upload_use.value;
    // A file with no entry in the table is simply not held, so nothing changes for it.
    if (auto found = table.find(entry->path); found != table.end()) {
      if (found->second.count == 0) {
        table.erase(found);
      } else {
        // Moving `last` back by the linger means the hold left by earlier uploads has already run
        // out; the nonzero count alone keeps the file in use.
        found->second.last = clock::steady_now() - upload_use_linger;
      }
    }
  }

  // Files the user picked are not in the outputs index, so only files the program made or fetched
  // are marked there.
  if (entry->origin != files::FileOrigin::Picked) {
    std::optional<std::string> media;
    // An id that is empty or longer than 100 bytes is dropped, but the file is still marked
    // uploaded without one.
    if (media_id && !media_id->empty() && media_id->size() <= 100) media = *media_id;
    auto marked = desk.shared->outputs.mark_uploaded(entry->path, std::move(media), clock::now_ms());
    // A failed record is only logged; the call still answers {} and the later steps still run.
    if (!marked) log::notice("an upload was not recorded: " + marked.error());
  }

  // `services` and a copy of the path are captured by value because the task runs after this call
  // has returned.
  housekeep_later(services, [services, path = entry->path] { leave_pending_lists(services, path); });
  return json::Value::object();
}

void leave_pending_lists(const Services& services, const fs::path& path) {
  if (!services.notices) return;
  auto removed = services.notices->uploaded(path);
  // "Changed" is sent only when the notices report that something was actually removed; an empty
  // optional or false sends nothing.
  if (removed && *removed) notices::emit_changed();
}

void after_download(const Services& services, const std::optional<std::string>& name,
                    std::chrono::steady_clock::duration took) {
  if (name) {
    // The duration is truncated to whole seconds, so 90.7 s becomes 90, and a negative count is
    // clamped to 0 before the unsigned cast.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    notices::notify_when_hidden(services.settings, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                                *name + " downloaded.", "Ready to prepare.");
  }
  housekeep(services);
}

}  // namespace ktl::prepare::commands

namespace ktl::prepare::jobs {
namespace fs = std::filesystem;

std::vector<fs::path> first_entry(const std::vector<std::string>& tokens, commands::Desk& desk) {
  std::vector<fs::path> paths;
  for (const std::string& token : tokens) {
    // Tokens the registry no longer knows are skipped, so the result can be shorter than `tokens`.
    if (auto entry = desk.shared->files.get(token)) paths.push_back(entry->path);
  }
  return paths;
}

namespace {

// True when every output of the batch is known and lies in the user folder's
// "Prepared".
bool all_kept(const commands::Desk& desk, const std::vector<std::string>& tokens, const std::vector<fs::path>& paths) {
  // The size check catches tokens that first_entry dropped: one lost token makes the batch count
  // as not kept.
  if (tokens.empty() || paths.size() != tokens.size()) return false;
  std::error_code error;
  const fs::path prepared = fs::canonical(desk.shared->outputs.prepared_folder(), error);
  // A Prepared folder that cannot be resolved, for example because it does not exist, also counts
  // as not kept.
  if (error) return false;
  for (const fs::path& path : paths) {
    // Only the direct parent is compared, so a file in a subfolder of Prepared does not count as
    // kept.
    if (!same_path(path.parent_path(), prepared)) return false;
  }
  return true;
}

// For {"a", "b"} and "," this gives "a,b"; an empty list gives "".
std::string join(const std::vector<std::string>& ids, std::string_view separator) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out.append(separator);
    out.append(id);
  }
  return out;
}

}  // namespace

void notify_prepared(const commands::Services& services, std::optional<EndedBatch> batch) {
  if (batch && !batch->job_ids.empty() && services.notices) {
    std::vector<fs::path> paths;
    // Without a desk there are no paths, so the pending list is empty and the body is "Ready to
    // upload.".
    if (services.desk) paths = first_entry(batch->output_tokens, *services.desk);
    const bool kept = services.desk && all_kept(*services.desk, batch->output_tokens, paths);
    const std::size_t n = batch->job_ids.size();
    // For example, 3 jobs give "3 files prepared".
    const std::string count = n == 1 ? std::string("1 file prepared") : std::to_string(n) + " files prepared";
    const std::string body(kept ? saved_in_prepared_text : ready_to_upload_text);

    const std::uint64_t now = clock::now_ms();
    notices::Notice notice;
    notice.id = ids::new_id();
    notice.kind = notices::NoticeKind::prepared;
    notice.title = count;
    notice.body = body;
    notice.created_ms = now;
    notice.action = notices::Action{"Upload to Media library", "uploadPrepared", {{"jobIds", join(batch->job_ids, ",")}}};
    std::vector<std::string> pending;
    pending.reserve(paths.size());
    for (const fs::path& path : paths) pending.push_back(path.native());

    // "Changed" is emitted only when add_prepared reports that it added something.
    if (auto added = services.notices->add_prepared(std::move(notice), std::move(pending), now)) {
      notices::emit_changed();
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(batch->elapsed).count();
    notices::notify_when_hidden(services.settings, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                                count + ".", body);
  }
  // Housekeeping runs even when there is no batch, no done job, or no notices service.
  commands::housekeep(services);
}

}  // namespace ktl::prepare::jobs
