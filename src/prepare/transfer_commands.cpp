/*
 * Holds what the transfer commands share: the progress events raised to the page, the upload reply
 * object, the blocking upload and download calls run under a keep-awake hold, and the record of
 * which files part uploads are using. The upload-use table is pruned each time it is touched, so
 * idle entries disappear without a separate sweep.
 */
#include "prepare/transfer_commands.h"

#include "host/events.h"
#include "host/power.h"
#include "prepare/http.h"

namespace ktl::prepare::commands {
namespace {

// Truncates toward zero, so 599.9 s counts as 599 and an entry lingers until a full 600 s have
// passed.
std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void emit_upload_progress(std::string_view request_id, std::uint64_t loaded) {
  json::Value detail = json::Value::object();
  detail["requestId"] = std::string(request_id);
  detail["loaded"] = loaded;
  events::raise("upload://progress", detail);
}

void emit_download_progress(std::string_view request_id, std::uint64_t loaded, std::uint64_t total) {
  json::Value detail = json::Value::object();
  detail["requestId"] = std::string(request_id);
  detail["loaded"] = loaded;
  detail["total"] = total;
  events::raise("download://progress", detail);
}

json::Value upload_reply(const upload::Reply& reply) {
  json::Value out = json::Value::object();
  out["status"] = reply.status;
  out["etag"] = reply.etag ? json::Value(*reply.etag) : json::Value(nullptr);
  return out;
}

Result<upload::Reply> send_part(const std::filesystem::path& path, const upload::Request& request,
                                const std::atomic<bool>* stop, const std::optional<std::string>& request_id) {
  // The hold lives until the function returns, so it covers the whole upload.
  power::Hold hold = power::hold();
  upload::Progress progress;
  // The lambda refers to the caller's id, which outlives the upload because upload_part returns
  // before this function does. Without an id, the progress callback stays empty.
  if (request_id) progress = [&id = *request_id](std::uint64_t loaded) { emit_upload_progress(id, loaded); };
  return upload::upload_part(path, request, stop, progress);
}

Result<json::Value> run_download(outputs::Outputs& outputs, files::Files& files, const download::Order& order,
                                 download::Abort& abort,
                                 std::function<void(const std::filesystem::path&)> destination) {
  power::Hold hold = power::hold();
  download::Hooks hooks;
  hooks.destination = std::move(destination);
  // Each report carries the order's full size as its total.
  hooks.progress = [&order](std::uint64_t loaded) { emit_download_progress(order.request_id, loaded, order.fetch.size); };
  hooks.first_backoff = http::timing().first_backoff;
  return download::fetch_original(outputs, files, order, abort, hooks);
}

const std::string& another_download_text() {
  static const std::string text = "Another download is running. Try again when it finishes.";
  return text;
}

void upload_use(UploadUseTable& table, const std::filesystem::path& path, bool in_use,
                std::chrono::steady_clock::time_point now) {
  // Idle entries are dropped first: those with no running upload whose last change is 600 s old or
  // more.
  std::erase_if(table, [now](const auto& entry) {
    const UploadUse& use = entry.second;
    return use.count == 0 && whole_seconds(now - use.last) >= upload_use_linger.count();
  });
  // Creates the entry when the path is new. An end with no recorded start leaves the count at zero
  // instead of taking it below.
  UploadUse& use = table[path];
  if (in_use)
    ++use.count;
  else if (use.count > 0)
    --use.count;
  use.last = now;
}

bool upload_in_use(const UploadUse& use, std::chrono::steady_clock::time_point now) {
  return use.count > 0 || whole_seconds(now - use.last) < upload_use_linger.count();
}

}  // namespace ktl::prepare::commands
