// What the transfer commands ("file_upload_part", "file_upload_abort",
// "download_original", "download_abort") share besides the desk: their page
// events, their replies and texts, and the upload-use table that keeps a
// file out of clean-up while part uploads use it.
//
// The transfers themselves are prepare::upload::upload_part and
// prepare::download::fetch_original / run; the desk holds the bookkeeping
// (the stop flags by request id, the count of uploads in flight, the upload
// use table and the one download slot with its abort pair).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "prepare/download.h"
#include "prepare/in_use.h"
#include "prepare/upload.h"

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

// How part uploads use one file: uploads running now, and the last start or
// end of one.
struct UploadUse {
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point last{};
};
using UploadUseTable = std::map<std::filesystem::path, UploadUse, PathLess>;

// A file stays in use this long after its last upload ended.
inline constexpr std::chrono::seconds upload_use_linger{600};

// Notes an upload of `path` starting (in_use) or ending, after dropping the
// entries idle for 600 s or more. The caller holds the table's lock.
void upload_use(UploadUseTable& table, const std::filesystem::path& path, bool in_use,
                std::chrono::steady_clock::time_point now);

// True while uploads use the file or one ended less than 600 s ago.
bool upload_in_use(const UploadUse& use, std::chrono::steady_clock::time_point now);

}  // namespace ktl::prepare::commands
