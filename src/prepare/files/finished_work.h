// When work finishes: the page's "prepare_mark_uploaded", the notice of a
// finished preparation batch with its list of files still to upload, the
// system notifications of long batches and downloads, and the housekeeping
// pass each of them ends with.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "prepare/files/housekeeping.h"
#include "prepare/desk/progress.h"

namespace ktl::prepare::commands {

inline constexpr std::string_view say_which_file_text = "Say which file was uploaded.";

// "prepare_mark_uploaded": the file named by `token` (else `output_token`)
// reached the media library. Its recent uploads no longer hold it back from
// clean-up (an upload of it still running does); a file the program made or
// fetched is marked uploaded in "files.json" (with the media id when it is 1
// to 100 bytes); then it leaves the notices' pending lists
// (leave_pending_lists) and a housekeeping pass follows, both on the one
// thread of housekeep_later, without the call waiting for them. Failures:
// say_which_file_text, the registry's unknown-token text. Answers {}.
Result<json::Value> prepare_mark_uploaded(Desk& desk, const std::optional<std::string>& token,
                                          const std::optional<std::string>& output_token,
                                          const std::optional<std::string>& media_id, const Services& services);

// The uploaded file leaves every pending list of the notices ("notices://
// changed" when a prepared notice went with it).
void leave_pending_lists(const Services& services, const std::filesystem::path& path);

// After each download: a system notification "{name} downloaded." when it
// finished (`name` given) and took at least a minute while window "main" was
// out of sight, then one housekeeping pass.
void after_download(const Services& services, const std::optional<std::string>& name,
                    std::chrono::steady_clock::duration took);

}  // namespace ktl::prepare::commands

namespace ktl::prepare::jobs {

inline constexpr std::string_view saved_in_prepared_text = "Saved in Kestrelune › Prepared.";
inline constexpr std::string_view ready_to_upload_text = "Ready to upload.";

// The registry paths of the tokens it still knows, in order.
std::vector<std::filesystem::path> first_entry(const std::vector<std::string>& tokens, commands::Desk& desk);

// After each final-state event. When the event closed a batch with done jobs:
// one notice of kind "prepared" ("1 file prepared" / "{n} files prepared",
// with the action "uploadPrepared" and the done job ids), the batch's output
// paths as its pending list, "notices://changed", and a system notification
// when the batch took a minute or more while window "main" was out of sight.
// The body says the files are in Kestrelune › Prepared only when every output
// of the batch was kept there. Then, always, one housekeeping pass.
void notify_prepared(const commands::Services& services, std::optional<EndedBatch> batch);

}  // namespace ktl::prepare::jobs
