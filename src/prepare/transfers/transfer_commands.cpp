/*
 * Serves the page's part-upload and original-download commands. Each command first starts counted
 * ending work, then records its bookkeeping on the desk: the upload stop flags by request id, the
 * count of uploads in flight, the upload use, and the single download slot. It runs the blocking
 * transfer under a power hold, and scoped guards release that bookkeeping whatever the result.
 * Progress reaches the page as events keyed by request id. The abort commands only touch the
 * desk's maps under their mutexes, so they can run while a transfer blocks.
 */
#include "prepare/transfers/transfer_commands.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/ending.h"
#include "base/ids.h"
#include "host/events.h"
#include "host/power.h"
#include "prepare/transfers/http.h"

namespace ktl::prepare::commands {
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
  // A missing etag is written as JSON null rather than left out, so the reply always carries both
  // keys.
  out["etag"] = reply.etag ? json::Value(*reply.etag) : json::Value(nullptr);
  return out;
}

Result<upload::Reply> send_part(const std::filesystem::path& path, const upload::Request& request,
                                const std::atomic<bool>* stop, const std::optional<std::string>& request_id) {
  // The hold lives until upload_part returns, so it covers every attempt and every backoff wait.
  power::Hold hold = power::hold();
  upload::Progress progress;
  // The lambda refers to the caller's string, which outlives this blocking call; without an id the
  // progress stays empty and no event is raised.
  if (request_id) progress = [&id = *request_id](std::uint64_t loaded) { emit_upload_progress(id, loaded); };
  return upload::upload_part(path, request, stop, progress);
}

Result<json::Value> run_download(outputs::Outputs& outputs, files::Files& files, const download::Order& order,
                                 download::Abort& abort,
                                 std::function<void(const std::filesystem::path&)> destination) {
  power::Hold hold = power::hold();
  download::Hooks hooks;
  hooks.destination = std::move(destination);
  // The total is the size the order declares, not anything the server reports; order is captured
  // by reference, which holds because fetch_original blocks until it is done.
  hooks.progress = [&order](std::uint64_t loaded) { emit_download_progress(order.request_id, loaded, order.fetch.size); };
  // The retry waits start from the same shared HTTP timing that upload_part uses.
  hooks.first_backoff = http::timing().first_backoff;
  return download::fetch_original(outputs, files, order, abort, hooks);
}

const std::string& another_download_text() {
  static const std::string text = "Another download is running. Try again when it finishes.";
  return text;
}

// --- Part uploads ------------------------------------------------------------

namespace {

// The bookkeeping of one running part upload, released when it goes out of
// scope: the stop flag under the request id, the file's upload use, the count
// of uploads in flight (in that order).
class UploadInFlight {
 public:
  UploadInFlight(Desk& desk, std::filesystem::path path, const std::optional<std::string>& request_id)
      : desk_(desk), path_(std::move(path)), request_id_(request_id) {
    // The constructor takes the count, the use and the stop entry in that order, and the
    // destructor gives them back in reverse.
    desk_.uploads_in_flight.fetch_add(1);
    note_use(true);
    if (request_id_) {
      std::lock_guard lock(desk_.upload_stops.mutex);
      // If two uploads share an id, file_upload_abort reaches only the newer one; the earlier
      // upload keeps its flag, but nothing in the map points to it any more.
      desk_.upload_stops.value[*request_id_] = stop_;  // a later upload under the id takes it over
    }
  }
  ~UploadInFlight() {
    if (request_id_) {
      std::lock_guard lock(desk_.upload_stops.mutex);
      desk_.upload_stops.value.erase(*request_id_);  // whichever flag it holds by now
    }
    note_use(false);
    desk_.uploads_in_flight.fetch_sub(1);
  }
  UploadInFlight(const UploadInFlight&) = delete;
  UploadInFlight& operator=(const UploadInFlight&) = delete;

  const std::atomic<bool>* stop() const { return stop_.get(); }

 private:
  void note_use(bool in_use) {
    std::lock_guard lock(desk_.upload_use.mutex);
    upload_use(desk_.upload_use.value, path_, in_use, clock::steady_now());
  }

  Desk& desk_;
  std::filesystem::path path_;
  std::optional<std::string> request_id_;
  // The flag is a shared pointer so that the map entry and this object hold the same flag; an
  // entry replaced by a later upload leaves this flag alive for the running upload.
  UploadStop stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

Result<json::Value> file_upload_part(Desk& desk, const UploadPart& part) {
  // Counted from here to the reply, so that the program's exit waits for it.
  auto work = ending::Work::start();
  // Once the ending has begun, Work::start gives nothing, and the command fails before it reads
  // the file table or touches the desk.
  if (!work) return fail(upload::stopped_text());
  auto entry = desk.shared->files.get(part.token);
  // An unknown token fails here, before any bookkeeping is taken.
  if (!entry) return entry.failure();
  // This is declared before the upload, so it is destroyed after the reply is built, on every
  // return path below.
  UploadInFlight in_flight(desk, entry->path, part.request_id);
  auto reply = send_part(entry->path, part.request, in_flight.stop(), part.request_id);
  if (!reply) return reply.failure();
  return upload_reply(*reply);
}

json::Value file_upload_abort(Desk& desk, std::string_view request_id) {
  std::lock_guard lock(desk.upload_stops.mutex);
  auto& stops = desk.upload_stops.value;
  // The upload sees the flag at its next body read or during a backoff wait; a flag set after the
  // whole part was sent does not cancel the exchange.
  if (auto it = stops.find(std::string(request_id)); it != stops.end()) it->second->store(true);
  return json::Value::object();
}

// --- The download ------------------------------------------------------------

namespace {

// Holds the desk's download slot from a successful take until it goes out of
// scope, whatever ends the download.
class SlotTaken {
 public:
  // This is built only after the slot was taken under the lock, so the destructor clears this
  // download's slot and no other's.
  explicit SlotTaken(Locked<DownloadSlot>& slot) : slot_(slot) {}
  ~SlotTaken() {
    std::lock_guard lock(slot_.mutex);
    // Resetting to the default clears request_id, which is what lets the next download_original
    // take the slot.
    slot_.value = DownloadSlot{};
  }
  SlotTaken(const SlotTaken&) = delete;
  SlotTaken& operator=(const SlotTaken&) = delete;

 private:
  Locked<DownloadSlot>& slot_;
};

}  // namespace

Result<json::Value> download_original(Desk& desk, const DownloadRequest& request) {
  std::optional<std::string_view> pieces;
  if (request.pieces) pieces = *request.pieces;
  auto order = download::check_order(request.request_id, request.url, request.name, request.size_bytes,
                                     request.sha256, pieces, request.keep);
  if (!order) return order.failure();
  // Counted from here to the reply, so that the program's exit waits for it.
  auto work = ending::Work::start();
  // This check follows validation, so a malformed request reports its own failure even while the
  // program is ending.
  if (!work) return fail(download::text_of(download::Outcome::Stopped));

  auto abort = std::make_shared<download::Abort>();
  Locked<DownloadSlot>& slot = desk.download;
  {
    std::lock_guard lock(slot.mutex);
    // A second download is refused at once rather than made to wait for the slot.
    if (slot.value.request_id) return fail(another_download_text());
    // The slot starts with no destination; it shares the abort with download_abort and also
    // records the expected sha256.
    slot.value = DownloadSlot{order->request_id, std::nullopt, abort, order->fetch.sha256};
  }
  // The clock starts after the slot is taken, so a rejected request or a busy slot never reaches
  // the hook.
  const auto started = clock::steady_now();
  // The lambda scopes the slot guard and the waker, so the slot is free and the waker gone before
  // the hook is started.
  Result<json::Value> file = [&] {
    SlotTaken taken(slot);
    // The program's ending stops the download as the page's abort does.
    ending::Waker stop_at_ending([&abort = *abort] { abort.abort(); });
    return run_download(desk.shared->outputs, desk.shared->files, *order, *abort,
                        [&slot](const std::filesystem::path& path) {
                          std::lock_guard lock(slot.mutex);
                          // The destination is recorded only while the slot still holds a
                          // download.
                          if (slot.value.request_id) slot.value.destination = path;
                        });
  }();

  if (desk.after_download) {
    // The duration is clamped at zero so the hook never gets a negative time.
    const auto took = std::max(clock::steady_now() - started, std::chrono::steady_clock::duration::zero());
    std::optional<std::string> name;
    // The name is given only for a successful reply whose "name" is a string; a failed download
    // gives the hook an empty name.
    if (file && file->contains("name") && (*file)["name"].is_string()) name = (*file)["name"].get<std::string>();
    // Counted as work the program's ending waits for; once the ending has
    // begun (a download it stopped), nothing more starts.
    if (auto hook_work = ending::Work::start()) {
      // The thread owns the moved Work, so the program's ending waits until the hook returns; the
      // hook is copied, so the thread does not depend on the desk's field.
      std::thread([hook = desk.after_download, name = std::move(name), took, w = std::move(*hook_work)]() mutable {
        hook(std::move(name), took);
      }).detach();
    }
  }
  // The hook was already started above, so it runs for failed downloads too.
  if (!file) return file.failure();
  json::Value reply = json::Value::object();
  reply["file"] = std::move(*file);
  return reply;
}

json::Value download_abort(Desk& desk, std::string_view request_id) {
  std::lock_guard lock(desk.download.mutex);
  if (desk.download.value.request_id == request_id) desk.download.value.abort->abort();
  return json::Value::object();
}

}  // namespace ktl::prepare::commands
