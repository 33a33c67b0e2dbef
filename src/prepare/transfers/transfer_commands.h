// The transfer commands of the page: "file_upload_part", "file_upload_abort",
// "download_original" and "download_abort", with their page events and
// replies.
//
// The transfers themselves are prepare::upload::upload_part and
// prepare::download::fetch_original / run; the desk holds the bookkeeping
// (the stop flags by request id, the count of uploads in flight, the
// upload-use table and the one download slot with its abort pair), which
// every command releases however it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "prepare/desk/desk.h"
#include "prepare/transfers/download.h"
#include "prepare/transfers/upload.h"

namespace ktl::prepare::commands {

// Raises "upload://progress" {"requestId", "loaded"} in window "main".
void emit_upload_progress(std::string_view request_id, std::uint64_t loaded);
// Raises "download://progress" {"requestId", "loaded", "total"} in window "main".
void emit_download_progress(std::string_view request_id, std::uint64_t loaded, std::uint64_t total);

// The reply of "file_upload_part": {"status": n, "etag": text or null}.
json::Value upload_reply(const upload::Reply& reply);

// The blocking part of "file_upload_part": the upload under a keep-awake
// hold, raising "upload://progress" under the request id when there is one
// (none without).
Result<upload::Reply> send_part(const std::filesystem::path& path, const upload::Request& request,
                                const std::atomic<bool>* stop, const std::optional<std::string>& request_id);

// The blocking part of "download_original" once the download slot is taken:
// download::fetch_original under a keep-awake hold, raising
// "download://progress" with the order's request id and size, with waits of
// 1, 2 and 4 s between attempts. `destination` is called once the file is
// known (the slot records it, so that clean-up leaves the file alone).
Result<json::Value> run_download(outputs::Outputs& outputs, files::Files& files, const download::Order& order,
                                 download::Abort& abort,
                                 std::function<void(const std::filesystem::path&)> destination);

// "Another download is running. Try again when it finishes."
const std::string& another_download_text();

// --- The commands ------------------------------------------------------------

// The arguments of "file_upload_part".
struct UploadPart {
  std::string token;
  upload::Request request;  // offset, length, url and the page's headers
  std::optional<std::string> request_id;
};

// Sends one part of a registered file. While it runs the upload is counted
// in flight, its file is marked in the upload-use table and its stop flag is
// reachable under its request id (when it has one); all three are released
// whatever the outcome. The program's ending stops it (upload::stopped_text())
// and waits for it to end. Answers upload_reply() or the failure text.
Result<json::Value> file_upload_part(Desk& desk, const UploadPart& part);

// Sets the stop flag of the part upload running under the request id; an
// unknown id does nothing. Answers {}.
json::Value file_upload_abort(Desk& desk, std::string_view request_id);

// The arguments of "download_original".
struct DownloadRequest {
  std::string request_id;
  std::string url;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::optional<std::string> pieces;
  bool keep = false;
};

// One download at a time: checks the request (download::check_order), takes
// the desk's download slot (another_download_text() while it is taken), runs
// the download and frees the slot whatever the outcome; then starts the
// desk's after-download hook on a thread of its own (counted as ending::Work;
// none once the program's ending has begun). The program's ending
// stops it as download_abort does and waits for it to end. Answers {"file":
// the registered file's page form} or the failure text.
Result<json::Value> download_original(Desk& desk, const DownloadRequest& request);

// Aborts the running download when it runs under exactly this request id;
// otherwise does nothing. Answers {}.
json::Value download_abort(Desk& desk, std::string_view request_id);

}  // namespace ktl::prepare::commands
