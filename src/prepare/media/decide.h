// The rules engine: what the program decides for one file and a Target.
//
// decide() turns a file's kind, extension, size and probed facts into the
// reasons the user reads, one verdict, the platforms the file works on as it
// is and after preparing, the route of work and the output's size, frame
// rate, summary and estimates. Everything comes from the rules document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "prepare/media/facts.h"
#include "prepare/media/rules.h"
#include "prepare/media/types.h"

namespace ktl::prepare::check {

// One per file; the page sees "ready", "quick", "recommended", "required"
// and "unsupported".
enum class Verdict : std::uint8_t { ready = 0, quick = 1, recommended = 2, required = 3, unsupported = 4 };

std::string_view verdict_text(Verdict verdict);

// One platform's entry in a works-on list.
struct WorksOn {
  types::Platform platform;
  bool works = false;
  std::optional<std::string> reason;  // why it does not work
  bool operator==(const WorksOn&) const = default;
};

}  // namespace ktl::prepare::check

namespace ktl::prepare::rules {

// One thing the rules noticed about a file. Findings with the same key are
// one finding after merging.
struct Finding {
  std::string text;
  std::string key;
  std::uint8_t fix = 0;       // 0: new file type or sound, picture kept; 1: new picture
  std::uint8_t severity = 0;  // 0 quick, 1 recommended, 2 required
  bool operator==(const Finding&) const = default;
};

// The new picture of an encode.
struct OutputPlan {
  std::optional<std::string> transfer;  // HDR transfer to tone-map from
  double fps = 0;
  std::uint32_t width = 0;   // even, at least 2
  std::uint32_t height = 0;  // even, at least 2
  std::uint32_t video_kbps = 0;
  bool operator==(const OutputPlan&) const = default;
};

// How the output is made. An encode carries its plan.
struct Route {
  enum class Kind : std::uint8_t { keep, encode, copy, audio, image, unsupported };
  Kind kind = Kind::unsupported;
  std::optional<OutputPlan> plan;  // present exactly for encode
  bool operator==(const Route&) const = default;
};

std::string_view route_text(Route::Kind kind);

struct Decision {
  std::optional<double> fps;
  std::string summary;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t estimated_seconds = 0;
  std::vector<std::string> reasons;  // most severe first
  std::vector<check::WorksOn> works_on;           // after preparing
  std::vector<check::WorksOn> original_works_on;  // as it is
  Route route;
  check::Verdict verdict = check::Verdict::unsupported;
};

// The whole judgement of one file. Never fails: an unusable file gets an
// unsupported decision. `extension` is lower case, without its dot.
Decision decide(types::FileKind kind, std::string_view extension, std::uint64_t size,
                const std::optional<facts::Facts>& facts, const types::Target& target);

// The first required finding of the file for that platform (sound findings
// alone without a picture; else picture and plan findings), or none.
std::optional<Finding> findings(types::Platform platform, const facts::Facts& facts, std::string_view container,
                                const types::Plan& plan);

// Finding builders, in the order they are produced.
std::vector<Finding> picture_findings(types::Platform platform, const facts::Facts& facts,
                                      std::string_view container);
std::vector<Finding> sound_findings(types::Platform platform, const std::optional<facts::AudioFacts>& audio);
std::vector<Finding> plan_findings(const facts::VideoFacts& video, const types::Plan& plan);

// Same keys become one finding (a later one replaces it in place only when
// strictly more severe), then a stable sort, most severe first.
std::vector<Finding> merge_findings(const std::vector<Finding>& list);

// ready without findings, else 1 + the highest severity.
check::Verdict verdict_of(const std::vector<Finding>& merged);

// What the worker shows when its output still breaks a platform's rule.
std::string rung_advice(types::Platform platform, const Finding& finding, const facts::Facts& facts);

// Display names joined with " or " ("AAC or MP3"); a name the map lacks is
// shown in capital letters.
std::string join_or(const std::vector<std::string>& codecs, const std::map<std::string, std::string>& names);

// Every platform of the Target's list works, without reason.
std::vector<check::WorksOn> all_work(const std::vector<types::Platform>& list);

// The unsupported decision: every platform fails with the reason.
Decision unsupported(const std::string& reason, const std::vector<types::Platform>& list);

// [{"platform":"youtube","works":true},{"platform":"kick","works":false,"reason":"..."}]
json::Value works_on_json(const std::vector<check::WorksOn>& list);
std::string write_works_on(const std::vector<check::WorksOn>& list);

// The new picture of an encode: size, frame rate, rate and tone mapping.
OutputPlan output_size(const facts::VideoFacts& video, const types::Target& target);

// A double as u64: negative and NaN give 0, too large gives the largest.
std::uint64_t saturate_u64(double value);

}  // namespace ktl::prepare::rules
