// Checking files before they are prepared: for one registered file and a
// Target, the facts, the rules' verdict and reasons, where the file works as
// it is and after preparing, what the output would be, and whether it is too
// large for the user's upload limit, with a way to make it fit; and
// "prepare_check", which checks a batch of files four at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "prepare/media/decide.h"
#include "prepare/media/facts.h"
#include "prepare/files/files.h"
#include "prepare/media/types.h"

namespace ktl::prepare::commands {
struct DeskShared;
}

namespace ktl::prepare::check {

// How a file too large for the upload limit could be made to fit: parts of
// some minutes, or a smaller picture (size, frame rate, rate cap in the
// form of the Target's fields).
struct UploadFit {
  enum class Kind : std::uint8_t { split, resolution };
  Kind kind = Kind::split;
  std::uint32_t minutes = 0;                              // split
  types::Resolution resolution = types::Resolution::p720;  // resolution
  std::optional<std::uint32_t> frame_rate;                // none: the file's own
  std::optional<std::uint32_t> max_video_kbps;
  bool operator==(const UploadFit&) const = default;
};

struct TooLarge {
  std::uint64_t limit_bytes = 0;
  std::optional<UploadFit> fit;
  bool operator==(const TooLarge&) const = default;
};

// What the output would be (the decision's figures).
struct OutputFigures {
  std::optional<double> fps;
  std::string summary;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t estimated_seconds = 0;
  bool operator==(const OutputFigures&) const = default;
};

// One file's answer.
struct CheckResult {
  std::string token;
  facts::Facts facts;  // empty (no container) when the file gave none
  Verdict verdict = Verdict::unsupported;
  std::vector<std::string> reasons;
  std::vector<WorksOn> works_on;
  std::vector<WorksOn> original_works_on;
  OutputFigures output;
  std::optional<std::string> thumbnail_token;
  std::optional<TooLarge> too_large;
  bool operator==(const CheckResult&) const = default;
};

// The check and the facts it probed (for the registry), with the file's
// stamp taken before the probe.
struct Checked {
  std::optional<facts::Facts> facts;
  std::optional<files::FileStamp> stamp;
  CheckResult result;
};

// "Too large to upload — Kestrelune takes files up to {} MB for now."
std::string too_large_text(std::uint64_t limit_bytes);

// The way to fit a too-large file under the limit, from its facts and the
// Target; none without a duration or a picture.
std::optional<UploadFit> upload_fit(const facts::Facts& facts, const types::Target& target, std::uint64_t limit);

// Checks one file: probes it (always afresh), judges it and checks its size
// against the Target's upload limit. Never fails.
Checked check(const files::FileEntry& entry, const types::Target& target);

// The body of one checking thread: the check, the probed facts kept on the
// registry entry, and a thumbnail unless the file is unsupported.
CheckResult check_thread(const files::FileEntry& entry, const types::Target& target, commands::DeskShared& shared);

// The reply form of one result, keys in the page's order, absent values
// left out.
json::Value to_json(const CheckResult& result);
json::Value to_json(const UploadFit& fit);

}  // namespace ktl::prepare::check

namespace ktl::prepare::commands {

inline constexpr std::string_view check_failed_text = "Checking a file failed.";

// Looks every token up first (the first unknown one fails the command with
// the registry's text), then checks the files in groups of four on threads
// of their own, a group only after the previous one has ended; the results
// in token order. "Checking a file failed." when a check ended with an
// unexpected error.
Result<std::vector<check::CheckResult>> check_files(DeskShared& shared, const std::vector<std::string>& tokens,
                                                    const types::Target& target);

// "prepare_check" {tokens, target}: {"results": [...]}. Run off the main
// thread.
Result<json::Value> check_and_report(DeskShared& shared, const std::vector<std::string>& tokens,
                                     const types::Target& target);

}  // namespace ktl::prepare::commands
