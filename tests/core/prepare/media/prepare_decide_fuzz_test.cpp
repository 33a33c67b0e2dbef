// Random facts and targets: decide never crashes and its verdict, route,
// reasons and works-on lists agree with the findings the public builders give.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "prepare/media/decide.h"

namespace ktl::prepare::rules {
namespace {

using check::Verdict;
using facts::AudioFacts;
using facts::Facts;
using facts::ImageFacts;
using facts::VideoFacts;
using types::FileKind;
using types::Platform;
using types::Target;

// Draws seeded random values from fixed candidate lists. Edge values such as 0, 1, odd sizes,
// UINT32_MAX and UINT64_MAX are mixed in so decide sees boundary input.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Uniform over [0, n - 1]. Callers pass n of at least 1, since for 0, n - 1 wraps to UINT32_MAX.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& list) { return list[below(static_cast<std::uint32_t>(list.size()))]; }

  // Odd sides such as 1, 3 and 1081 are included, along with UINT32_MAX.
  std::uint32_t side() { return pick<std::uint32_t>({0, 1, 2, 3, 480, 640, 720, 854, 1080, 1081, 1280, 1920, 2160, 2560, 3840, 4096, 7680, 65535, UINT32_MAX}); }
  // Includes 0, fractional broadcast rates, values just above common limits such as 31 and 60.6,
  // and 1e9.
  double fps() { return pick<double>({0, 0.5, 10, 23.976, 24, 25, 29.97, 30, 31, 48, 50, 59.94, 60, 60.6, 75, 120, 240, 1e9}); }
  std::optional<std::uint32_t> kbps() {
    // Half the time no rate is known, which exercises the absent case.
    if (coin()) return std::nullopt;
    return pick<std::uint32_t>({0, 100, 2500, 6000, 8000, 8001, 9001, 20000, 60000, UINT32_MAX});
  }

  // One in three facts gets the fixed near-ready picture. Half of all facts get a random picture,
  // and one in six get none. Audio is added three times in four and an image once in four, so some
  // facts have neither picture nor sound.
  Facts facts() {
    Facts f;
    f.container = pick<std::string>({"", "mov,mp4", "matroska", "mpegts", "wav", "mp4"});
    if (coin()) f.durationMs = pick<std::uint64_t>({0, 1, 999, 60000, 3'600'000, UINT64_MAX});
    // With the picture fixed at a common format, differences in the verdict come from sound,
    // container and target.
    const bool near_ready = below(3) == 0;
    if (near_ready) {
      // A picture every platform takes, so the sound and file type decide.
      VideoFacts v;
      v.codec = "h264";
      v.width = 1280;
      v.height = 720;
      v.fps = 30;
      v.chroma = "4:2:0";
      v.keyframeMaxSec = 2;
      v.kbps = 3000;
      f.video = v;
    } else if (below(4) != 0) {
      VideoFacts v;
      v.codec = pick<std::string>({"h264", "hevc", "vp9", "unknown", "prores", "zzz"});
      if (coin()) v.profile = pick<std::string>({"High", "Main", "Main 10"});
      v.width = side();
      v.height = side();
      v.fps = fps();
      v.variableFps = below(5) == 0;
      v.bitDepth = pick<std::uint32_t>({8, 8, 10, 12});
      v.chroma = pick<std::string>({"4:2:0", "4:2:0", "4:2:2", "4:4:4"});
      v.hdr = below(5) == 0;
      // A transfer is only set on HDR streams, and then only half the time.
      if (v.hdr && coin()) v.transfer = pick<std::string>({"smpte2084", "arib-std-b67"});
      if (coin()) v.keyframeMaxSec = pick<double>({0, 1, 2, 2.1, 2.11, 4, 4.1, 4.11, 10, 1e6});
      if (coin()) v.openGop = coin();
      v.kbps = kbps();
      v.kbpsPeak = kbps();
      if (below(5) == 0) v.rotation = pick<std::int32_t>({0, 90, -90, 180});
      v.interlaced = below(6) == 0;
      f.video = v;
    }
    if (below(4) != 0) {
      AudioFacts a;
      a.codec = pick<std::string>({"aac", "aac", "mp3", "opus", "pcm_s16le", "flac", "unknown"});
      a.sampleRate = pick<std::uint32_t>({0, 22050, 44100, 44100, 48000, 96000});
      a.channels = pick<std::uint32_t>({0, 1, 2, 2, 6});
      a.kbps = coin() ? std::optional<std::uint32_t>(pick<std::uint32_t>({64, 128, 256, 320})) : std::nullopt;
      if (coin()) a.profile = pick<std::string>({"LC", "HE-AAC"});
      f.audio = a;
    }
    if (below(4) == 0) f.image = ImageFacts{side(), side(), pick<std::string>({"jpeg", "png", "heic"}), coin()};
    // The duplicated 0 makes no extra tracks the most common case.
    f.extraTracks = pick<std::uint32_t>({0, 0, 1, 3});
    return f;
  }

  Target target() {
    Target t;
    // The single platform draws from nine ids, while list entries below draw from the first eight.
    t.platform = Platform(static_cast<Platform::Id>(below(9)));
    for (std::uint32_t n = below(5); n > 0; --n) t.platforms.push_back(Platform(static_cast<Platform::Id>(below(8))));
    // Half the time the plan is random, so it can have odd or zero sides and a frame rate of 0.
    t.plan = coin() ? types::Plan{1920, 1080, 60} : types::Plan{side(), side(), pick<std::uint32_t>({0, 1, 24, 30, 60, 120})};
    t.resolution = static_cast<types::Resolution>(below(6));
    if (coin()) t.frame_rate = {types::FrameRateJson::Kind::fixed, pick<std::uint32_t>({30, 60})};
    t.keep_above_plan = coin();
    t.file_choice = coin();
    if (coin()) t.max_video_kbps = pick<std::uint32_t>({0, 1000, 4000, 8000, UINT32_MAX});
    if (coin()) t.upload_limit_bytes = pick<std::uint64_t>({0, 1000, 2'000'000'000});
    return t;
  }

  // Includes an empty extension and "txt" alongside media extensions.
  std::string extension() {
    return pick<std::string>({"mp4", "m4v", "mov", "mkv", "webm", "wav", "mp3", "m4a", "aac", "jpg", "png", "heif",
                              "webp", "", "txt"});
  }
  // 52,428,800 and the next byte up form an adjacent pair, and 0 and UINT64_MAX are the extremes.
  std::uint64_t size() { return pick<std::uint64_t>({0, 1, 1000, 52'428'800, 52'428'801, 3'000'000'000, UINT64_MAX}); }

 private:
  std::mt19937 rng_;
};

// Keeps only the finding texts, in order, to compare with Decision::reasons.
std::vector<std::string> texts(const std::vector<Finding>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.text);
  return out;
}

std::vector<Platform> judged(const Target& t) {
  // When t.platform is Platform::all, the judged platforms come from t.platforms. Otherwise only
  // the chosen platform is judged.
  return t.platform == Platform::all ? target_platforms(t.platforms) : std::vector<Platform>{t.platform};
}

// The findings decide must have merged for a file with a picture or sound.
std::vector<Finding> expected_findings(const Facts& f, std::string_view ext, const Target& t) {
  std::vector<Finding> all;
  if (f.video) {
    // Example: ext "mkv" with probed container "mov,mp4" gives "mov". Ext "m4v" gives "mp4"
    // whatever was probed.
    std::string container = ext == "mp4" || ext == "m4v"                  ? "mp4"
                            : ext == "mov" || f.container == "mov,mp4" ? "mov"
                                                                          : f.container;
    for (Platform p : judged(t)) {
      auto found = picture_findings(p, f, container);
      all.insert(all.end(), found.begin(), found.end());
    }
    // Plan findings only apply when the target does not keep files that are above the plan.
    if (!t.keep_above_plan) {
      auto found = plan_findings(*f.video, t.plan);
      all.insert(all.end(), found.begin(), found.end());
    }
  } else {
    for (Platform p : judged(t)) {
      auto found = sound_findings(p, f.audio);
      all.insert(all.end(), found.begin(), found.end());
    }
    // Example: "wav" gains the container finding and "m4a" does not. A file with neither picture
    // nor sound also takes this branch.
    if (ext != "m4a" && ext != "mp4" && ext != "aac" && ext != "mp3") {
      all.push_back({"File type changed, same quality.", "container", 0, 0});
    }
  }
  // Merging is done once over all the findings from every platform, as decide is expected to do.
  return merge_findings(all);
}

void check_consistent(FileKind kind, std::string_view ext, std::uint64_t size, const std::optional<Facts>& facts,
                      const Target& t, const Decision& d) {
  ASSERT_FALSE(d.reasons.empty());
  // The works-on lists always cover target_platforms(t.platforms), even when one platform is
  // judged.
  const auto platforms = target_platforms(t.platforms);
  ASSERT_EQ(d.works_on.size(), platforms.size());
  ASSERT_EQ(d.original_works_on.size(), platforms.size());
  for (std::size_t i = 0; i < platforms.size(); ++i) {
    for (const auto* list : {&d.works_on, &d.original_works_on}) {
      EXPECT_EQ((*list)[i].platform, platforms[i]);
      // A platform works exactly when no reason is recorded for it.
      EXPECT_EQ((*list)[i].works, !(*list)[i].reason.has_value());
    }
  }
  // Only the encode route carries an output plan.
  EXPECT_EQ(d.route.plan.has_value(), d.route.kind == Route::Kind::encode);

  switch (d.route.kind) {
    // Returns before comparing findings, so facts may be absent here.
    case Route::Kind::unsupported:
      EXPECT_EQ(d.verdict, Verdict::unsupported);
      EXPECT_EQ(d.reasons.size(), 1u);
      // Every platform shares the single unsupported reason.
      for (const auto& w : d.works_on) EXPECT_EQ(w.reason, d.reasons[0]);
      EXPECT_EQ(d.estimated_bytes, 0u);
      return;
    case Route::Kind::image:
      // The image route only occurs for image input, and every platform works.
      ASSERT_EQ(kind, FileKind::image);
      EXPECT_TRUE(d.verdict == Verdict::ready || d.verdict == Verdict::quick);
      for (const auto& w : d.works_on) EXPECT_TRUE(w.works);
      return;
    case Route::Kind::keep:
      EXPECT_EQ(d.verdict, Verdict::ready);
      EXPECT_EQ(d.works_on, d.original_works_on);
      // A kept file is estimated at its own size, with no processing time.
      EXPECT_EQ(d.estimated_bytes, size);
      EXPECT_EQ(d.estimated_seconds, 0u);
      break;
    case Route::Kind::encode: {
      const OutputPlan& plan = *d.route.plan;
      // Even sides of at least 2, whatever odd or zero sides the facts or plan held.
      EXPECT_TRUE(plan.width >= 2 && plan.width % 2 == 0) << plan.width;
      EXPECT_TRUE(plan.height >= 2 && plan.height % 2 == 0) << plan.height;
      EXPECT_TRUE(std::isfinite(plan.fps) && plan.fps >= 0);
      // Relies on Verdict's ordering, with recommended and later values counting as stronger.
      EXPECT_GE(d.verdict, Verdict::recommended);
      EXPECT_EQ(d.width, plan.width);
      break;
    }
    case Route::Kind::copy:
    case Route::Kind::audio:
      EXPECT_TRUE(d.verdict == Verdict::quick || d.verdict == Verdict::required);
      break;
  }

  // Any route that passes the switch needs facts, so missing facts must lead to the unsupported or
  // image route.
  ASSERT_TRUE(facts.has_value());
  const std::vector<Finding> expected = expected_findings(*facts, ext, t);
  if (d.route.kind == Route::Kind::keep) {
    EXPECT_TRUE(expected.empty());
    EXPECT_EQ(d.reasons, std::vector<std::string>{facts->video ? "Streams as it is." : "Plays as it is."});
    return;
  }
  // An exact match means no choice finding was added, and the verdict must then follow from the
  // findings alone.
  if (d.reasons == texts(expected)) {
    EXPECT_EQ(d.verdict, verdict_of(expected));
    return;
  }
  // Otherwise the Target's own choice added one recommended finding.
  bool matched = false;
  // Each choice text is tried on its own, merged with the expected findings. A match also requires
  // the encode route.
  for (const char* choice : {"Made at the size you chose.", "Made at the frame rate you chose.",
                             "Made smaller to fit the upload limit."}) {
    auto with = expected;
    with.push_back({choice, "choice", 1, 1});
    with = merge_findings(with);
    if (d.reasons == texts(with)) {
      matched = true;
      EXPECT_EQ(d.verdict, verdict_of(with));
      EXPECT_EQ(d.route.kind, Route::Kind::encode);
    }
  }
  EXPECT_TRUE(matched);
}

TEST(DecideFuzz, RandomFactsAndTargetsGiveConsistentDecisions) {
  // The fixed seed makes every run draw the same 4000 cases, so a failure can be reproduced.
  Gen gen(20240917);
  // One counter per Route::Kind, matching the six kinds handled in check_consistent.
  int routes[6] = {};
  for (int i = 0; i < 4000; ++i) {
    const FileKind kind = static_cast<FileKind>(gen.below(4));
    const std::string ext = gen.extension();
    const std::uint64_t size = gen.size();
    // One case in ten has no facts, which covers files the prober could not read.
    const std::optional<Facts> facts = gen.below(10) == 0 ? std::nullopt : std::optional<Facts>(gen.facts());
    const Target t = gen.target();
    const Decision d = decide(kind, ext, size, facts, t);
    ++routes[static_cast<int>(d.route.kind)];
    SCOPED_TRACE("case " + std::to_string(i));
    check_consistent(kind, ext, size, facts, t, d);
    // Stops at the first failing case so one fault does not flood the output.
    if (HasFatalFailure() || HasNonfatalFailure()) break;
    if (facts && facts->video) {
      for (Platform p : judged(t)) {
        // rung_advice is only checked for not crashing on real findings. Its result is discarded.
        for (const Finding& f : picture_findings(p, *facts, "mp4")) (void)rung_advice(p, f, *facts);
      }
    }
  }
  // After 4000 cases, each of the six routes must have been taken at least once.
  for (int r = 0; r < 6; ++r) EXPECT_GT(routes[r], 0) << route_text(static_cast<Route::Kind>(r));  // every route was reached
}

}  // namespace
}  // namespace ktl::prepare::rules
