/*
 * Checks the numbers behind decide's plans and estimates: summary labels, bitrate rows and
 * recommended rates per platform, size and frame-rate choice for an encode, and reported sizes and
 * times. video() builds 8-bit 4:2:0 facts with no bitrate, and target() builds a 1080p 60 fps plan
 * at the original size. encode_facts builds an HEVC file with AAC-LC sound, so each decide call
 * below takes the encode route.
 */
#include <gtest/gtest.h>

#include "prepare/media/decide.h"

namespace ktl::prepare::rules {
namespace {

using facts::Facts;
using facts::VideoFacts;
using types::FrameRateJson;
using types::Plan;
using types::Platform;
using types::Resolution;
using types::Target;

VideoFacts video(std::uint32_t width, std::uint32_t height, double fps, std::string codec = "h264") {
  VideoFacts v;
  v.codec = std::move(codec);
  v.width = width;
  v.height = height;
  v.fps = fps;
  v.bitDepth = 8;
  v.chroma = "4:2:0";
  return v;
}

Target target(Platform platform, Plan plan = {1920, 1080, 60}, Resolution resolution = Resolution::original) {
  Target t;
  t.platform = platform;
  t.plan = plan;
  t.resolution = resolution;
  return t;
}

TEST(Labels, RungsRatesFrameRatesAndSizes) {
  for (auto [n, text] : {std::pair{1080u, "Full HD"}, std::pair{2160u, "4K"}, std::pair{720u, "720p"},
                         std::pair{480u, "480p"}, std::pair{1440u, "1440p"}, std::pair{0u, "0p"}}) {
    // rung_label names only 1080 and 2160; any other value, even 0, is shown as the number
    // followed by p.
    EXPECT_EQ(rung_label(n), text);
  }
  for (auto [kbps, text] : {std::pair{8000u, "8 Mbps"}, std::pair{7500u, "7.5 Mbps"}, std::pair{4500u, "4.5 Mbps"},
                            std::pair{6000u, "6 Mbps"}, std::pair{12345u, "12.3 Mbps"}, std::pair{999u, "1 Mbps"},
                            std::pair{35000u, "35 Mbps"}, std::pair{0u, "0 Mbps"}}) {
    // Rates are shown in Mbps with one decimal, and a trailing .0 is dropped: 12345 → 12.3 and 999
    // → 1.
    EXPECT_EQ(rate_text(kbps), text) << kbps;
  }
  for (auto [fps, text] : {std::pair{30.0, "30"}, std::pair{29.97, "29.97"}, std::pair{23.976, "23.98"},
                           std::pair{59.94, "59.94"}, std::pair{29.9995, "30"}, std::pair{25.0, "25"}}) {
    // Frame rates are shown to two decimals with trailing zeros dropped: 23.976 → 23.98 and
    // 29.9995 → 30.
    EXPECT_EQ(fps_text(fps), text) << fps;
  }
  for (auto [bytes, text] :
       {std::pair<std::uint64_t, const char*>{46'879'200, "47 MB"}, {0, "1 KB"}, {499, "1 KB"}, {1499, "1 KB"},
        {1500, "2 KB"}, {999'999, "1000 KB"}, {1'000'000, "1 MB"}, {1'500'000, "2 MB"}, {999'999'999, "1000 MB"},
        {1'000'000'000, "1.0 GB"}, {2'345'678'901, "2.3 GB"}, {UINT64_MAX, "18446744073.7 GB"}}) {
    // Below one million bytes, sizes round to the nearest whole KB with a minimum of 1 KB; below
    // one billion they round to whole MB. From one billion on they are shown in GB with one
    // decimal, even when it is .0, and UINT64_MAX prints without overflow.
    EXPECT_EQ(size_text(bytes), text) << bytes;
  }
}

TEST(Rates, BitratesRow) {
  // Rows are found by exact short side: Kick has a 1080 row but none for 900, and Twitch has no
  // 2160 row.
  EXPECT_EQ(bitrates_row(1080, Platform::kick), (RateRow{6000, 8000}));
  EXPECT_FALSE(bitrates_row(900, Platform::kick));
  EXPECT_FALSE(bitrates_row(2160, Platform::twitch));
  EXPECT_EQ(bitrates_row(2160, Platform::youtube), (RateRow{30000, 35000}));
  // An unknown platform reads the same 2160 row as YouTube.
  EXPECT_EQ(bitrates_row(2160, Platform(Platform::unknown)), (RateRow{30000, 35000}));
  EXPECT_EQ(bitrates_row(720, Platform::mixcloud), (RateRow{3000, 3000}));
}

TEST(Rates, RecommendedKbps) {
  const Rules& r = load();
  auto of = [&](Platform p) -> const PlatformRules& { return platform_rules(r, p); };
  // Above 31 fps a row's second value is used: YouTube at 1080 gives 10000 at 29.97, 30 and 31,
  // but 12000 at 31.01. A short side between rows takes the next larger row, so 900 at 60 fps
  // gives the 1080 row's 12000. Small sides, even 0, get 1500 at 30 fps and 2500 at 60. Twitch
  // gives 6000 for 1080 and 2160 alike.
  const std::tuple<Platform, std::uint32_t, double, std::uint32_t> cases[] = {
      {Platform::youtube, 1080, 30, 10000}, {Platform::twitch, 1080, 30, 6000},
      {Platform::youtube, 900, 60, 12000},  {Platform::twitch, 2160, 30, 6000},
      {Platform::twitch, 2160, 60, 6000},   {Platform::youtube, 200, 30, 1500},
      {Platform::youtube, 200, 60, 2500},   {Platform::youtube, 1080, 31, 10000},
      {Platform::youtube, 1080, 31.01, 12000}, {Platform::youtube, 1080, 29.97, 10000},
      {Platform::facebook, 1080, 50, 9000}, {Platform::youtube, 4320, 60, 35000},
      {Platform::youtube, 0, 0, 1500},
  };
  for (const auto& [p, side, fps, want] : cases) {
    EXPECT_EQ(recommended_kbps(of(p), side, fps), want) << p.key() << " " << side << " " << fps;
  }
  // Keys that are not whole numbers are skipped; of equal keys above the
  // short side the last in text order wins; no usable row gives 6000.
  PlatformRules odd;
  odd.bitrates = {{"abc", {1, 2}}, {"+720", {3, 4}}, {"0720", {5, 6}}, {"-1", {7, 8}}, {"", {9, 9}}};
  // No key here is at or above 1080. The 5 comes from the "0720" row, and 60 fps takes that row's
  // second value, 6.
  EXPECT_EQ(recommended_kbps(odd, 1080, 30), 5u);
  EXPECT_EQ(recommended_kbps(odd, 1080, 60), 6u);
  PlatformRules none;
  none.bitrates = {{"abc", {1, 2}}, {"1e3", {3, 4}}};
  EXPECT_EQ(recommended_kbps(none, 1080, 30), 6000u);
  EXPECT_EQ(recommended_kbps(PlatformRules{}, 480, 60), 6000u);
}

TEST(OutputSize, Examples) {
  struct Case {
    const char* name;
    VideoFacts v;
    Target t;
    OutputPlan want;
  };
  // with copies a target, applies an edit and returns it, so table rows can change single fields
  // inline.
  auto with = [](Target t, auto edit) {
    edit(t);
    return t;
  };
  // all_of builds an all-platforms target, where an empty list means every platform.
  auto all_of = [](std::vector<Platform> list, Plan plan) {
    Target t = target(Platform::all, plan);
    t.platforms = std::move(list);
    return t;
  };
  // Frame rates above a limit are divided by a whole number, such as 120 / 4 = 30 for Instagram
  // and 50 / 2 = 25 for Mixcloud. If the result is not a standard rate, the plan's 50 is used
  // instead, since 120 / 3 = 40 is not one. Other rates snap to the nearest standard rate, with
  // ties going to the earlier one. Rates below the list round to a whole number, at least 1, and
  // an unknown 0 becomes 30. A fixed choice can lower the rate but never raise it.
  const Case cases[] = {
      {"4K 59.94 for Twitch", video(3840, 2160, 59.94), target(Platform::twitch), {std::nullopt, 59.94, 1920, 1080, 6000}},
      {"4K 59.94 for Kick", video(3840, 2160, 59.94), target(Platform::kick), {std::nullopt, 59.94, 1920, 1080, 7200}},
      {"120 fps for Instagram", video(1920, 1080, 120), target(Platform::instagram), {std::nullopt, 30, 1920, 1080, 6000}},
      {"50 fps for Mixcloud", video(1920, 1080, 50), target(Platform::mixcloud), {std::nullopt, 25, 1920, 1080, 4500}},
      {"portrait at 720p", video(1080, 1920, 30), target(Platform::youtube, {1920, 1080, 30}, Resolution::p720),
       {std::nullopt, 30, 720, 1280, 6500}},
      {"portrait within Full HD", video(1080, 1920, 30), target(Platform::twitch), {std::nullopt, 30, 1080, 1920, 6000}},
      {"29.97 stays", video(1920, 1080, 29.97), target(Platform::youtube), {std::nullopt, 29.97, 1920, 1080, 10000}},
      {"31 becomes 30", video(1920, 1080, 31), target(Platform::youtube), {std::nullopt, 30, 1920, 1080, 10000}},
      {"10 stays 10", video(1920, 1080, 10), target(Platform::youtube), {std::nullopt, 10, 1920, 1080, 10000}},
      {"22.5 is below the list and rounds", video(1920, 1080, 22.5), target(Platform::youtube), {std::nullopt, 23, 1920, 1080, 10000}},
      {"23.5 is nearest 23.976", video(1920, 1080, 23.5), target(Platform::youtube), {std::nullopt, 23.976, 1920, 1080, 10000}},
      {"27.5 is nearest 29.97", video(1920, 1080, 27.5), target(Platform::youtube), {std::nullopt, 29.97, 1920, 1080, 10000}},
      {"24.5 ties to the earlier 24", video(1920, 1080, 24.5), target(Platform::youtube), {std::nullopt, 24, 1920, 1080, 10000}},
      {"0.2 fps becomes 1", video(1920, 1080, 0.2), target(Platform::youtube), {std::nullopt, 1, 1920, 1080, 10000}},
      {"unknown rate is 30", video(1920, 1080, 0), target(Platform::youtube), {std::nullopt, 30, 1920, 1080, 10000}},
      {"fixed 30 halves 60", video(1920, 1080, 60),
       with(target(Platform::youtube), [](Target& t) { t.frame_rate = {FrameRateJson::Kind::fixed, 30}; }),
       {std::nullopt, 30, 1920, 1080, 10000}},
      {"fixed 60 keeps 30", video(1920, 1080, 30),
       with(target(Platform::youtube), [](Target& t) { t.frame_rate = {FrameRateJson::Kind::fixed, 60}; }),
       {std::nullopt, 30, 1920, 1080, 10000}},
      {"120 within a 50 plan: 40 is no standard rate", video(1920, 1080, 120), target(Platform::youtube, {1920, 1080, 50}),
       {std::nullopt, 50, 1920, 1080, 12000}},
      {"1000 fps: no fraction fits", video(1920, 1080, 1000), target(Platform::instagram),
       {std::nullopt, 30, 1920, 1080, 6000}},
      {"plan limits", video(3840, 2160, 30), target(Platform::youtube, {1920, 1080, 30}), {std::nullopt, 30, 1920, 1080, 10000}},
      {"portrait plan limits alike", video(3840, 2160, 30), target(Platform::youtube, {1080, 1920, 30}),
       {std::nullopt, 30, 1920, 1080, 10000}},
      {"keep above plan", video(3840, 2160, 60),
       with(target(Platform::youtube, {1920, 1080, 30}), [](Target& t) { t.keep_above_plan = true; }),
       {std::nullopt, 60, 3840, 2160, 35000}},
      {"a chosen size above the file's enlarges", video(1920, 1080, 30),
       target(Platform::youtube, {3840, 2160, 60}, Resolution::p2160), {std::nullopt, 30, 3840, 2160, 30000}},
      {"1366 × 768 at 720p", video(1366, 768, 30), target(Platform::youtube, {1920, 1080, 30}, Resolution::p720),
       {std::nullopt, 30, 1280, 720, 6500}},
      {"tiny picture", video(1, 0, 30), target(Platform::youtube), {std::nullopt, 30, 2, 2, 1500}},
      {"rate cap", video(1920, 1080, 30), with(target(Platform::youtube), [](Target& t) { t.max_video_kbps = 3000; }),
       {std::nullopt, 30, 1920, 1080, 3000}},
      {"all platforms", video(3840, 2160, 60), all_of({}, {3840, 2160, 60}), {std::nullopt, 30, 1920, 1080, 4500}},
      {"listed platforms", video(3840, 2160, 60), all_of({Platform::youtube, Platform::kick}, {3840, 2160, 60}),
       {std::nullopt, 60, 1920, 1080, 7200}},
      {"custom", video(3840, 2160, 60), target(Platform::custom, {3840, 2160, 60}), {std::nullopt, 60, 3840, 2160, 35000}},
  };
  // A landscape plan limits portrait files by their short side, and the reverse. 1366 × 768 at
  // 720p becomes 1366 × 720 / 768 ≈ 1280.6, giving 1280 × 720. A chosen size above the file's
  // enlarges it, and a 1 × 0 picture becomes 2 × 2. A max_video_kbps of 3000 caps YouTube's 10000.
  for (const Case& c : cases) {
    EXPECT_EQ(output_size(c.v, c.t), c.want) << c.name;
  }
  VideoFacts hdr = video(3840, 2160, 30, "hevc");
  hdr.hdr = true;
  hdr.transfer = "arib-std-b67";
  // For an HDR file the plan carries the source transfer; without the HDR flag it carries none,
  // even when a transfer is set.
  EXPECT_EQ(output_size(hdr, target(Platform::youtube, {3840, 2160, 60})).transfer, "arib-std-b67");
  hdr.hdr = false;
  EXPECT_FALSE(output_size(hdr, target(Platform::youtube)).transfer);
}

// HEVC video makes every decide call with this file an encode. The sound needs no change and its
// bitrate is left unset, yet the estimates count 128 kbps for it. Passing nullopt as ms tests an
// unknown duration.
Facts encode_facts(std::uint32_t width, std::uint32_t height, double fps, std::optional<std::uint64_t> ms = 60000) {
  Facts f;
  f.container = "mov,mp4";
  f.durationMs = ms;
  f.video = video(width, height, fps, "hevc");
  facts::AudioFacts a;
  a.codec = "aac";
  a.profile = "LC";
  a.sampleRate = 44100;
  a.channels = 2;
  f.audio = a;
  return f;
}

TEST(Estimates, EncodeSummariesSizesAndTimes) {
  struct Case {
    const char* name;
    Facts f;
    Target t;
    std::string summary;
    std::uint64_t bytes;
    std::uint64_t seconds;
  };
  Facts hdr = encode_facts(1920, 1080, 30);
  hdr.video->hdr = true;
  hdr.video->transfer = "smpte2084";
  // Encode estimates are (video kbps + 128) × 125 bytes per second × seconds × 1.02. For example,
  // 6000 kbps for 60 s gives 6128 × 7500 × 1.02 = 46,879,200. The summary says "Same size" when
  // the picture is unchanged, uses the rung name from 720 up, and gives width × height at 480. A
  // missing duration gives 0 bytes, shown as 1 KB.
  const Case cases[] = {
      {"same size at 6000", encode_facts(1920, 1080, 30), target(Platform::twitch),
       "Same size · 30 fps · 6 Mbps · keyframe every 2 s · ≈ 47 MB", 46'879'200, 14},
      {"640 × 480", encode_facts(1280, 960, 30), target(Platform::youtube, {1920, 1080, 60}, Resolution::p480),
       "640 × 480 · 30 fps · 2.5 Mbps · keyframe every 2 s · ≈ 20 MB", 20'104'200, 3},
      {"854 × 480", encode_facts(1708, 960, 30), target(Platform::youtube, {1920, 1080, 60}, Resolution::p480),
       "854 × 480 · 30 fps · 2.5 Mbps · keyframe every 2 s · ≈ 20 MB", 20'104'200, 4},
      {"720p", encode_facts(1920, 1080, 59.94), target(Platform::youtube, {1920, 1080, 60}, Resolution::p720),
       "720p · 59.94 fps · 9.5 Mbps · keyframe every 2 s · ≈ 74 MB", 73'654'200, 13},
      {"1440p", encode_facts(3840, 2160, 30), target(Platform::youtube, {3840, 2160, 60}, Resolution::p1440),
       "1440p · 30 fps · 15 Mbps · keyframe every 2 s · ≈ 116 MB", 115'729'200, 24},
      {"4K", encode_facts(7680, 4320, 30), target(Platform::youtube, {7680, 4320, 60}),
       "4K · 30 fps · 30 Mbps · keyframe every 2 s · ≈ 230 MB", 230'479'200, 51},
      {"1080p from 4K", encode_facts(3840, 2160, 25), target(Platform::twitch),
       "1080p · 25 fps · 6 Mbps · keyframe every 2 s · ≈ 47 MB", 46'879'200, 12},
      {"no duration", encode_facts(1920, 1080, 30, std::nullopt), target(Platform::twitch),
       "Same size · 30 fps · 6 Mbps · keyframe every 2 s · ≈ 1 KB", 0, 1},
      {"HDR tone mapped", hdr, target(Platform::youtube),
       "Same size · 30 fps · 10 Mbps · keyframe every 2 s · ≈ 77 MB", 77'479'200, 51},
      {"long", encode_facts(1920, 1080, 30, 36'000'000), target(Platform::twitch),
       "Same size · 30 fps · 6 Mbps · keyframe every 2 s · ≈ 28.1 GB", 28'127'520'000, 7466},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = decide(types::FileKind::video, "mp4", 1, c.f, c.t);
    ASSERT_EQ(d.route.kind, Route::Kind::encode);
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.estimated_bytes, c.bytes);
    EXPECT_EQ(d.estimated_seconds, c.seconds);
    // The Decision's picture values are copied from the encode plan.
    EXPECT_EQ(d.fps, d.route.plan->fps);
    EXPECT_EQ(d.width, d.route.plan->width);
    EXPECT_EQ(d.height, d.route.plan->height);
  }
  const Decision d = decide(types::FileKind::video, "mp4", 1, hdr, target(Platform::youtube));
  // decide passes the source transfer into the encode plan, as output_size does.
  EXPECT_EQ(d.route.plan->transfer, "smpte2084");
}

TEST(Estimates, CopyUsesTheFilesRateOrSize) {
  Facts f = encode_facts(1920, 1080, 30);
  f.video->codec = "h264";
  f.audio->sampleRate = 48000;
  f.video->kbps = 8000;
  // The 5,000,000,000-byte file size plays no part here, because the file's bitrate is known and
  // the estimate uses the rate.
  Decision d = decide(types::FileKind::video, "mp4", 5'000'000'000, f, target(Platform::youtube));
  ASSERT_EQ(d.route.kind, Route::Kind::copy);
  EXPECT_EQ(d.summary, "MP4 · same picture quality");
  EXPECT_EQ(d.estimated_bytes, 60'960'000u);  // (8000 + 128) × 125 × 60
  EXPECT_EQ(d.estimated_seconds, 2u);
  EXPECT_EQ(d.fps, 30.0);
  EXPECT_EQ(d.width, 1920u);
  EXPECT_EQ(d.height, 1080u);
  // Without a bitrate, the video part of the estimate is the file size: 1,000,000,000 + 128 × 125
  // × 60 = 1,000,960,000.
  f.video->kbps.reset();
  d = decide(types::FileKind::video, "mp4", 1'000'000'000, f, target(Platform::youtube));
  EXPECT_EQ(d.estimated_bytes, 1'000'960'000u);
  EXPECT_EQ(d.estimated_seconds, 7u);  // ceil(1 + 2 × 1,000,960,000 / 400,000,000)
}

}  // namespace
}  // namespace ktl::prepare::rules
