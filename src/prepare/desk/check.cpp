/*
 * Judges files against an upload target: each file is stamped, probed and given the rules'
 * decision, and when it would pass the upload limit a reason and a way to fit are added.
 * check_files resolves all tokens, then runs check_thread in groups of up to four threads, each
 * recording facts and stamp and looking up a thumbnail; check_and_report turns the results into
 * JSON.
 */
#include "prepare/desk/check.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "prepare/desk/desk.h"
#include "prepare/media/probe.h"
#include "prepare/media/rules.h"
#include "prepare/desk/thumbnails.h"

namespace ktl::prepare::check {
namespace {

using rules::Route;
using types::Platform;
using types::Resolution;

// Heights tried, tallest first, when the whole file does not fit at the upload-fit settings.
constexpr std::uint32_t kFitRungs[] = {720, 480};

Resolution rung_of(std::uint32_t height) {
  switch (height) {
    case 480:
      return Resolution::p480;
    case 1080:
      return Resolution::p1080;
    case 1440:
      return Resolution::p1440;
    case 2160:
      return Resolution::p2160;
    default:
      return Resolution::p720;
  }
}

std::uint32_t clamp_u32(double value) {
  if (!(value > 0)) return 0;
  return value >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(value);
}

std::vector<Platform> judged_platforms(const types::Target& target) {
  if (target.platform == Platform::all) return rules::target_platforms(target.platforms);
  return {target.platform};
}

}  // namespace

std::string too_large_text(std::uint64_t limit_bytes) {
  return "Too large to upload — Kestrelune takes files up to " + std::to_string(limit_bytes / 1'000'000) +
         " MB for now.";
}

std::optional<UploadFit> upload_fit(const facts::Facts& facts, const types::Target& target, std::uint64_t limit) {
  // Needs a duration and video facts; without them, or with a duration that is not positive, there
  // is no suggestion.
  if (!facts.durationMs || !facts.video) return std::nullopt;
  const double d = static_cast<double>(*facts.durationMs) / 1000.0;
  if (!(d > 0)) return std::nullopt;
  const rules::Rules& rules = rules::load();
  // Sizes in bytes: kbps times 1000 times seconds, plus 2%, divided by 8, against 95% of the
  // limit. With a of 128, v of 2000 and 600 s that is about 162.8 MB, over the 95 MB budget of a
  // 100 MB limit.
  const double budget = static_cast<double>(limit) * 0.95;
  const double a = rules.output.audio.kbps;
  const double v = rules.upload_fit.video_kbps;

  // The whole file at the upload-fit settings.
  if (budget >= (a + v) * 1000 * d * 1.02 * 0.125) {
    return UploadFit{UploadFit::Kind::resolution, 0, rung_of(rules.upload_fit.height), rules.upload_fit.frame_rate,
                     rules.upload_fit.video_kbps};
  }
  // The picture rate that fits, on a smaller rung.
  const double available = std::floor((budget * 8 / 1.02 / 1000 / d - a) / 100) * 100;
  const std::vector<Platform> judged = judged_platforms(target);
  for (std::uint32_t h : kFitRungs) {
    if (judged.empty()) continue;
    std::optional<std::uint32_t> recommended;
    for (Platform p : judged) {
      // The recommended rate on a rung is the smallest first entry of bitrates_row over the judged
      // platforms; platforms without a row add nothing, and a rung with no row at all is passed
      // over.
      if (auto row = rules::bitrates_row(h, p)) recommended = std::min(recommended.value_or((*row)[0]), (*row)[0]);
    }
    if (!recommended) continue;
    if (h > target.plan.max_height) continue;
    const double need = std::min(v, static_cast<double>(*recommended));
    // A rung fits when the rate left reaches 60% of the lesser of v and the recommended rate, e.g.
    // a recommended 1500 needs 900, which 1100 passes; that rate becomes the video cap.
    if (available >= 0.6 * need) {
      return UploadFit{UploadFit::Kind::resolution, 0, rung_of(h), rules.upload_fit.frame_rate, clamp_u32(available)};
    }
  }
  // Parts that fit.
  const double minutes = std::floor(budget * 8 / 1.02 / 1000 / (a + v) / 60);
  UploadFit split;
  split.minutes = std::max<std::uint32_t>(1, clamp_u32(minutes));
  return split;
}

Checked check(const files::FileEntry& entry, const types::Target& target) {
  Checked out;
  // The stamp comes first: a file that changes during the probe is probed
  // again next time.
  out.stamp = files::stamp_of(entry.path);
  out.facts = facts::probe(entry.path, entry.kind);
  // The stamp's size, taken before the probe, is preferred; entry.size is used when no stamp could
  // be taken.
  const std::uint64_t size = out.stamp ? out.stamp->size : entry.size;
  const rules::Decision d = rules::decide(entry.kind, files::extension_of(entry.path), size, out.facts, target);

  CheckResult& r = out.result;
  r.token = entry.token;
  if (out.facts) r.facts = *out.facts;
  r.verdict = d.verdict;
  r.reasons = d.reasons;
  r.works_on = d.works_on;
  r.original_works_on = d.original_works_on;
  r.output = OutputFigures{d.fps, d.summary, d.width, d.height, d.estimated_bytes, d.estimated_seconds};

  // Only probed files with an upload limit and a supported route are compared: a kept file by its
  // real size, any other by the decision's estimated bytes.
  if (out.facts && target.upload_limit_bytes && d.route.kind != Route::Kind::unsupported) {
    const std::uint64_t limit = *target.upload_limit_bytes;
    const std::uint64_t compared = d.route.kind == Route::Kind::keep ? size : d.estimated_bytes;
    if (compared > limit) {
      r.reasons.push_back(too_large_text(limit));
      r.too_large = TooLarge{limit, upload_fit(*out.facts, target, limit)};
    }
  }
  return out;
}

CheckResult check_thread(const files::FileEntry& entry, const types::Target& target, commands::DeskShared& shared) {
  Checked checked = check(entry, target);
  shared.files.set_facts(entry.token, checked.facts, checked.stamp);
  // Facts and stamp are stored for every file; only the thumbnail lookup is skipped for
  // unsupported ones.
  if (checked.result.verdict != Verdict::unsupported) {
    auto thumbnail = jobs::thumbnail_of(shared.outputs, shared.files, entry.token);
    if (thumbnail && *thumbnail) checked.result.thumbnail_token = **thumbnail;
  }
  return std::move(checked.result);
}

json::Value to_json(const UploadFit& fit) {
  json::Value out = json::Value::object();
  if (fit.kind == UploadFit::Kind::split) {
    out["kind"] = "split";
    out["minutes"] = fit.minutes;
    return out;
  }
  out["kind"] = "resolution";
  out["resolution"] = std::string(types::resolution_text(fit.resolution));
  out["frameRate"] = fit.frame_rate ? json::Value(*fit.frame_rate) : json::Value("original");
  if (fit.max_video_kbps) out["maxVideoKbps"] = *fit.max_video_kbps;
  return out;
}

json::Value to_json(const CheckResult& r) {
  json::Value out = json::Value::object();
  out["token"] = r.token;
  out["facts"] = facts::to_json(r.facts);
  out["verdict"] = std::string(verdict_text(r.verdict));
  out["reasons"] = json::Value::array();
  for (const std::string& reason : r.reasons) out["reasons"].push_back(reason);
  out["worksOn"] = rules::works_on_json(r.works_on);
  out["originalWorksOn"] = rules::works_on_json(r.original_works_on);
  json::Value output = json::Value::object();
  output["summary"] = r.output.summary;
  output["estimatedBytes"] = r.output.estimated_bytes;
  output["estimatedSeconds"] = r.output.estimated_seconds;
  if (r.output.width) output["width"] = *r.output.width;
  if (r.output.height) output["height"] = *r.output.height;
  if (r.output.fps) output["fps"] = *r.output.fps;
  out["output"] = std::move(output);
  if (r.thumbnail_token) out["thumbnailToken"] = *r.thumbnail_token;
  if (r.too_large) {
    json::Value too_large = json::Value::object();
    too_large["limitBytes"] = r.too_large->limit_bytes;
    if (r.too_large->fit) too_large["fit"] = to_json(*r.too_large->fit);
    out["tooLarge"] = std::move(too_large);
  }
  return out;
}

}  // namespace ktl::prepare::check

namespace ktl::prepare::commands {

namespace {
// Each group's threads are joined before the next group starts, so at most this many checks run at
// once.
constexpr std::size_t kGroup = 4;
}  // namespace

Result<std::vector<check::CheckResult>> check_files(DeskShared& shared, const std::vector<std::string>& tokens,
                                                    const types::Target& target) {
  std::vector<files::FileEntry> entries;
  entries.reserve(tokens.size());
  // Every token is resolved before any thread starts; one unknown token fails the call with
  // nothing checked.
  for (const std::string& token : tokens) {
    auto entry = shared.files.get(token);
    if (!entry) return entry.failure();
    entries.push_back(std::move(*entry));
  }

  // Each thread writes only its own slot, and joining the group makes the writes visible here, so
  // no lock guards results.
  std::vector<std::optional<check::CheckResult>> results(entries.size());
  std::atomic<bool> failed{false};
  for (std::size_t start = 0; start < entries.size() && !failed; start += kGroup) {
    std::vector<std::thread> group;
    for (std::size_t i = start; i < std::min(start + kGroup, entries.size()); ++i) {
      try {
        group.emplace_back([&, i] {
          try {
            results[i] = check::check_thread(entries[i], target, shared);
          } catch (const std::exception& e) {
            log::notice(std::string("checking a file failed: ") + e.what());
            failed = true;
          } catch (...) {
            log::notice("checking a file failed");
            failed = true;
          }
        });
      } catch (const std::system_error& e) {
        log::notice(std::string("no thread could check a file: ") + e.what());
        failed = true;
        // Stops adding to this group; threads already in it are still joined below, as destroying
        // a joinable std::thread would terminate the process.
        break;
      }
    }
    for (std::thread& t : group) t.join();
  }
  if (failed) return fail(std::string(check_failed_text));
  std::vector<check::CheckResult> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

Result<json::Value> check_and_report(DeskShared& shared, const std::vector<std::string>& tokens,
                                     const types::Target& target) {
  // Catches exceptions that check_files throws outside its worker threads and reports them with
  // the same text as a failed check.
  Result<std::vector<check::CheckResult>> results = std::vector<check::CheckResult>();
  try {
    results = check_files(shared, tokens, target);
  } catch (const std::exception& e) {
    log::notice(std::string("checking files failed: ") + e.what());
    return fail(std::string(check_failed_text));
  }
  if (!results) return results.failure();
  json::Value reply = json::Value::object();
  reply["results"] = json::Value::array();
  for (const check::CheckResult& r : *results) reply["results"].push_back(check::to_json(r));
  return reply;
}

}  // namespace ktl::prepare::commands
