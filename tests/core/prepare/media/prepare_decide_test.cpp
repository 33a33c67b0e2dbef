/*
 * Checks decide(), which takes a file kind, extension, byte size, probed facts and an upload
 * target and returns a Decision. The Decision holds a verdict, a route, the reasons shown to the
 * user, a summary, size and time estimates, and the output picture values. It also holds two
 * works-on lists: one for the file as uploaded and one for what is uploaded after preparation. The
 * helpers it builds on are checked too, from collecting and merging findings to writing JSON. Most
 * tables start from a file that needs nothing, ready_video with a matching YouTube target, and
 * change one fact or setting per row, so each row isolates one rule.
 */
#include "prepare/media/decide.h"

#include <gtest/gtest.h>

namespace ktl::prepare::rules {
namespace {

using check::Verdict;
using check::WorksOn;
using facts::AudioFacts;
using facts::Facts;
using facts::ImageFacts;
using facts::VideoFacts;
using types::FileKind;
using types::Plan;
using types::Platform;
using types::Target;

// A 1080p H.264 MP4 that streams as it is: 8-bit 4:2:0, steady 30 fps,
// closed keyframe groups 2 s apart, 8000 kbps, AAC-LC 44.1 kHz stereo.
Facts ready_video(std::uint32_t width = 1920, std::uint32_t height = 1080) {
  Facts f;
  f.container = "mov,mp4";
  f.durationMs = 60000;
  VideoFacts v;
  v.codec = "h264";
  v.profile = "High";
  v.width = width;
  v.height = height;
  v.fps = 30;
  v.bitDepth = 8;
  v.chroma = "4:2:0";
  // With keyframes 2 s apart every platform here is satisfied; the YouTube rows show that 2.1 s is
  // still ready, 4.1 s is recommended and 4.2 s is required.
  v.keyframeMaxSec = 2;
  v.openGop = false;
  // 8000 kbps stays under Twitch's 1.5 × 6000 = 9000 threshold and raises no Kick finding, so
  // changing only the platform adds no bitrate reason.
  v.kbps = 8000;
  f.video = v;
  AudioFacts a;
  a.codec = "aac";
  a.profile = "LC";
  // 44.1 kHz is the rate that needs no conversion; the 48 kHz row turns the same sound into a
  // quick conversion.
  a.sampleRate = 44100;
  a.channels = 2;
  // 128 kbps is under Facebook's 256 kbps sound limit; the 320 kbps row crosses it.
  a.kbps = 128;
  f.audio = a;
  return f;
}

// Builds a ten-minute (600,000 ms) WAV with sound only and no video facts, so decide takes the
// sound route whatever kind is passed. Profile and bitrate are left unset.
Facts sound_only(std::string codec, std::uint32_t rate = 44100, std::uint32_t channels = 2) {
  Facts f;
  f.container = "wav";
  f.durationMs = 600000;
  AudioFacts a;
  a.codec = std::move(codec);
  a.sampleRate = rate;
  a.channels = channels;
  f.audio = a;
  return f;
}

// The default plan of 1920 × 1080 at 30 fps matches ready_video, so only a row's own edit can
// exceed the plan. An empty list means every platform but custom.
Target target_for(Platform platform, std::vector<Platform> list = {}, Plan plan = {1920, 1080, 30}) {
  Target t;
  t.platform = platform;
  t.platforms = std::move(list);
  t.plan = plan;
  return t;
}

// Expected works-on list with each given platform working and no reason, in the given order.
std::vector<WorksOn> all_true(std::vector<Platform> list) {
  std::vector<WorksOn> out;
  for (Platform p : list) out.push_back({p, true, std::nullopt});
  return out;
}

// Works-on lists are compared element by element, so this order is the order decide reports
// platforms in when the list is empty.
const std::vector<Platform> kSeven = {Platform::youtube, Platform::twitch, Platform::facebook, Platform::instagram,
                                      Platform::kick,    Platform::rumble, Platform::mixcloud};

TEST(Decide, ReadyFileStreamsAsItIs) {
  const Decision d = decide(FileKind::video, "mp4", 60'000'000, ready_video(),
                            target_for(Platform::youtube, {Platform::youtube}));
  EXPECT_EQ(d.verdict, Verdict::ready);
  EXPECT_EQ(d.route.kind, Route::Kind::keep);
  EXPECT_EQ(d.reasons, std::vector<std::string>{"Streams as it is."});
  // The reason key is left out of the JSON when a platform works.
  EXPECT_EQ(write_works_on(d.works_on), R"([{"platform":"youtube","works":true}])");
  EXPECT_EQ(d.works_on, d.original_works_on);
  EXPECT_EQ(d.summary, "Uploaded unchanged");
  // A kept file's estimate is its own byte size, and it needs no preparation time.
  EXPECT_EQ(d.estimated_bytes, 60'000'000u);
  EXPECT_EQ(d.estimated_seconds, 0u);
  // With nothing re-encoded, the output picture values are the file's own.
  EXPECT_EQ(d.fps, 30.0);
  EXPECT_EQ(d.width, 1920u);
  EXPECT_EQ(d.height, 1080u);
  // An empty platform list lists every platform but custom.
  const Decision all = decide(FileKind::video, "mp4", 1, ready_video(), target_for(Platform::youtube));
  EXPECT_EQ(all.original_works_on, all_true(kSeven));
}

// One row of the video table: a name for the trace, an edit applied to the ready file and YouTube
// target, and the expected verdict, route and reasons. The extension defaults to mp4, so only the
// container rows set it.
struct VideoCase {
  const char* name;
  std::function<void(Facts&, Target&)> edit;
  Verdict verdict;
  Route::Kind route;
  std::vector<std::string> reasons;
  const char* ext = "mp4";
};

TEST(Decide, VideoFindingsVerdictsAndRoutes) {
  // Thresholds the table pins down from the ready file: 60.5 fps still counts as 60. Twitch passes
  // 9000 kbps (1.5 × 6000) but not 9001. A 7500 kbps cap leaves the file kept, while 4000 forces
  // an encode. Open keyframe groups fail YouTube but not Twitch.
  const VideoCase cases[] = {
      {"48 kHz sound", [](Facts& f, Target&) { f.audio->sampleRate = 48000; }, Verdict::quick, Route::Kind::copy,
       {"Sound converted to the format platforms recommend."}},
      {"Opus for YouTube", [](Facts& f, Target&) { f.audio->codec = "opus"; f.audio->profile.reset(); },
       Verdict::required, Route::Kind::copy, {"YouTube needs AAC or MP3 sound."}},
      {"HDR 10-bit for Twitch",
       [](Facts& f, Target& t) {
         // With 10-bit depth the colour reason becomes required for Twitch, whereas the 8-bit HDR
         // row below is only recommended. Only the required colour reason is listed.
         t.platform = Platform::twitch;
         f.video->hdr = true;
         f.video->transfer = "smpte2084";
         f.video->bitDepth = 10;
         f.video->kbps = 6000;
       },
       Verdict::required, Route::Kind::encode, {"Live streams need standard colour."}},
      {"HDR 8-bit for Twitch",
       [](Facts& f, Target& t) {
         // The same HDR flag without the transfer and 10-bit depth set above, so re-encoding is
         // advised but not needed.
         t.platform = Platform::twitch;
         f.video->hdr = true;
         f.video->kbps = 6000;
       },
       Verdict::recommended, Route::Kind::encode, {"HDR looks washed out on Twitch."}},
      {"HDR for YouTube", [](Facts& f, Target&) { f.video->hdr = true; }, Verdict::required, Route::Kind::encode,
       {"YouTube needs standard colour."}},
      {"HEVC in MKV with captions",
       [](Facts& f, Target&) {
         // Three findings come from one file: the required codec reason is listed first, and the
         // container and extra-track notes follow. One encode covers all of them.
         f.video->codec = "hevc";
         f.container = "matroska";
         f.extraTracks = 2;
       },
       Verdict::required, Route::Kind::encode,
       {"Live streams need H.264 video.", "File type changed, same quality.",
        "Extra tracks, such as captions, are left out."},
       "mkv"},
      {"unnamed codec", [](Facts& f, Target&) { f.video->codec = "weird"; }, Verdict::required, Route::Kind::encode,
       {"Live streams need H.264 video."}},
      {"4:2:2", [](Facts& f, Target&) { f.video->chroma = "4:2:2"; }, Verdict::required, Route::Kind::encode,
       {"Live streams need standard colour."}},
      {"rotated", [](Facts& f, Target&) { f.video->rotation = 90; }, Verdict::required, Route::Kind::encode,
       {"Platforms would show it turned the wrong way."}},
      {"75 fps",
       [](Facts& f, Target& t) {
         // 75 fps is above YouTube's 60. The plan is raised to 120, so only the platform limit is
         // reported and not the plan's.
         f.video->fps = 75;
         t.plan.max_fps = 120;
       },
       Verdict::required, Route::Kind::encode, {"YouTube takes up to 60 fps."}},
      {"60.5 fps is within 60", [](Facts& f, Target& t) { f.video->fps = 60.5; t.plan.max_fps = 60; },
       Verdict::ready, Route::Kind::keep, {"Streams as it is."}},
      {"interlaced for YouTube", [](Facts& f, Target&) { f.video->interlaced = true; }, Verdict::required,
       Route::Kind::encode, {"YouTube doesn’t take interlaced video."}},
      {"interlaced for Rumble", [](Facts& f, Target& t) { f.video->interlaced = true; t.platform = Platform::rumble; },
       Verdict::recommended, Route::Kind::encode, {"Plays more smoothly on Rumble."}},
      {"keyframes 4.1 s for YouTube", [](Facts& f, Target&) { f.video->keyframeMaxSec = 4.1; },
       Verdict::recommended, Route::Kind::encode, {"Plays more smoothly on YouTube."}},
      {"keyframes 4.2 s for YouTube", [](Facts& f, Target&) { f.video->keyframeMaxSec = 4.2; }, Verdict::required,
       Route::Kind::encode, {"Keyframes are too far apart for YouTube."}},
      {"keyframes 2.1 s", [](Facts& f, Target&) { f.video->keyframeMaxSec = 2.1; }, Verdict::ready,
       Route::Kind::keep, {"Streams as it is."}},
      {"keyframes 10 s for Twitch", [](Facts& f, Target& t) { f.video->keyframeMaxSec = 10; t.platform = Platform::twitch; },
       Verdict::recommended, Route::Kind::encode, {"Plays more smoothly on Twitch."}},
      {"open GOP for YouTube", [](Facts& f, Target&) { f.video->openGop = true; }, Verdict::required,
       Route::Kind::encode, {"YouTube needs closed keyframe groups."}},
      {"open GOP for Twitch", [](Facts& f, Target& t) { f.video->openGop = true; t.platform = Platform::twitch; },
       Verdict::ready, Route::Kind::keep, {"Streams as it is."}},
      {"variable frame rate", [](Facts& f, Target&) { f.video->variableFps = true; }, Verdict::recommended,
       Route::Kind::encode, {"Its frame rate varies. A steady one plays more smoothly."}},
      {"peak above Kick's maximum", [](Facts& f, Target& t) { f.video->kbpsPeak = 9000; t.platform = Platform::kick; },
       Verdict::required, Route::Kind::encode, {"Kick takes up to 8 Mbps."}},
      {"average above 1.5 × Twitch's rate", [](Facts& f, Target& t) { f.video->kbps = 9001; t.platform = Platform::twitch; },
       Verdict::recommended, Route::Kind::encode, {"Twitch suggests a lower bitrate."}},
      {"average at 1.5 × Twitch's rate", [](Facts& f, Target& t) { f.video->kbps = 9000; t.platform = Platform::twitch; },
       Verdict::ready, Route::Kind::keep, {"Streams as it is."}},
      {"no sound", [](Facts& f, Target&) { f.audio.reset(); }, Verdict::quick, Route::Kind::copy,
       {"No sound. Silence is added, since platforms expect sound."}},
      {"HE-AAC", [](Facts& f, Target&) { f.audio->profile = "HE-AAC"; }, Verdict::quick, Route::Kind::copy,
       {"Sound converted to the format platforms recommend."}},
      {"MOV container", [](Facts&, Target&) {}, Verdict::quick, Route::Kind::copy,
       {"File type changed, same quality."}, "mov"},
      {"Kick 96 kHz 6-channel",
       [](Facts& f, Target& t) {
         // Three sound findings at once. Converting the sound fixes each of them, so the route
         // stays copy while the verdict is required.
         t.platform = Platform::kick;
         f.audio->sampleRate = 96000;
         f.audio->channels = 6;
       },
       Verdict::required, Route::Kind::copy,
       {"Kick takes sound up to 48 kHz.", "Kick needs stereo sound.",
        "Sound converted to the format platforms recommend."}},
      {"Facebook 320 kbps sound", [](Facts& f, Target& t) { f.audio->kbps = 320; t.platform = Platform::facebook; },
       Verdict::required, Route::Kind::copy, {"Facebook takes sound up to 256 kbps."}},
      {"plan too small",
       [](Facts&, Target& t) { t.plan = {1280, 720, 30}; },
       Verdict::required, Route::Kind::encode, {"Your plan streams up to 720p."}},
      {"portrait plan limits like landscape", [](Facts&, Target& t) { t.plan = {1080, 1920, 30}; }, Verdict::ready,
       Route::Kind::keep, {"Streams as it is."}},
      {"plan fps",
       [](Facts& f, Target&) { f.video->fps = 60; },
       Verdict::required, Route::Kind::encode, {"Your plan streams up to 30 fps."}},
      {"plan fps kept above", [](Facts& f, Target& t) { f.video->fps = 60; t.keep_above_plan = true; }, Verdict::ready,
       Route::Kind::keep, {"Streams as it is."}},
      {"chosen size", [](Facts&, Target& t) { t.resolution = types::Resolution::p720; }, Verdict::recommended,
       Route::Kind::encode, {"Made at the size you chose."}},
      {"chosen frame rate",
       [](Facts& f, Target& t) {
         // The plan maximum is raised to 60, so the 60 fps file passes the plan and only the
         // chosen 30 fps rate asks for an encode.
         f.video->fps = 60;
         t.plan.max_fps = 60;
         t.frame_rate = {types::FrameRateJson::Kind::fixed, 30};
       },
       Verdict::recommended, Route::Kind::encode, {"Made at the frame rate you chose."}},
      {"rate cap below the file's", [](Facts&, Target& t) { t.max_video_kbps = 4000; }, Verdict::recommended,
       Route::Kind::encode, {"Made smaller to fit the upload limit."}},
      {"rate cap near the file's", [](Facts&, Target& t) { t.max_video_kbps = 7500; }, Verdict::ready,
       Route::Kind::keep, {"Streams as it is."}},
      {"chosen size with sound to convert",
       [](Facts& f, Target& t) {
         // The quick sound conversion rides along with the encode the chosen size asks for. Both
         // reasons are listed, the size first.
         f.audio->sampleRate = 48000;
         t.resolution = types::Resolution::p720;
       },
       Verdict::recommended, Route::Kind::encode,
       {"Made at the size you chose.", "Sound converted to the format platforms recommend."}},
      {"chosen size the file already has", [](Facts&, Target& t) { t.resolution = types::Resolution::p1080; },
       Verdict::ready, Route::Kind::keep, {"Streams as it is."}},
      {"choice ignored when a new picture is needed anyway",
       [](Facts& f, Target& t) {
         // Rotation forces a new picture on its own, so the chosen 720p size adds no reason of its
         // own.
         f.video->rotation = -90;
         t.resolution = types::Resolution::p720;
       },
       Verdict::required, Route::Kind::encode, {"Platforms would show it turned the wrong way."}},
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh copies, so no edit leaks into the next row.
    Facts f = ready_video();
    Target t = target_for(Platform::youtube, {Platform::youtube});
    c.edit(f, t);
    const Decision d = decide(FileKind::video, c.ext, 60'000'000, f, t);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.route.kind, c.route);
    // An output plan is attached for encode routes and for no other route.
    EXPECT_EQ(d.route.plan.has_value(), c.route == Route::Kind::encode);
    EXPECT_EQ(d.reasons, c.reasons);
  }
}

TEST(Decide, ContainerByExtension) {
  // mp4 and m4v are MP4; mov is MOV; otherwise the prober's container word.
  const std::tuple<std::string_view, std::string, bool> cases[] = {
      {"mp4", "matroska", true}, {"m4v", "mov,mp4", true}, {"mov", "mov,mp4", false},
      {"mkv", "mov,mp4", false}, {"mkv", "mp4", true},     {"ts", "mpegts", false},
  };
  // The mp4 extension wins over a matroska word. mkv with the word mp4 is ready, but with mov,mp4
  // it is not, so that combined word alone is not read as MP4 for other extensions.
  for (const auto& [ext, container, ready] : cases) {
    Facts f = ready_video();
    f.container = container;
    const Decision d = decide(FileKind::video, ext, 1, f, target_for(Platform::youtube, {Platform::youtube}));
    EXPECT_EQ(d.verdict == Verdict::ready, ready) << ext << " " << container;
  }
}

TEST(Decide, QuickSoundFindingMergesIntoRequired) {
  Facts f = ready_video();
  f.audio->codec = "opus";
  // Two findings share the "sound" key: the required codec finding with severity 2, and the quick
  // conversion finding with severity 0.
  const auto found = picture_findings(Platform::youtube, f, "mp4");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Finding{"YouTube needs AAC or MP3 sound.", "sound", 0, 2}));
  EXPECT_EQ(found[1], (Finding{"Sound converted to the format platforms recommend.", "sound", 0, 0}));
  // Only the first survives, since the later finding with the same key is less severe.
  EXPECT_EQ(merge_findings(found), std::vector<Finding>{found[0]});
  const Decision d = decide(FileKind::video, "mp4", 1, f, target_for(Platform::youtube, {Platform::youtube}));
  // The copy's sound is the output sound, so the copy works on YouTube.
  EXPECT_EQ(write_works_on(d.original_works_on),
            R"([{"platform":"youtube","works":false,"reason":"YouTube needs AAC or MP3 sound."}])");
  EXPECT_EQ(write_works_on(d.works_on), R"([{"platform":"youtube","works":true}])");
}

TEST(Decide, MergeKeepsFirstUnlessLaterIsMoreSevereThenSorts) {
  // Keys a and b each appear twice, and b's later finding is more severe than its first.
  const std::vector<Finding> in = {
      {"a1", "a", 1, 1}, {"b0", "b", 0, 0}, {"a2", "a", 1, 1}, {"c2", "c", 1, 2}, {"b2", "b", 0, 2}, {"d0", "d", 0, 0},
  };
  // b2 replaces the earlier b0 because it is more severe; a2 is dropped because it is no more
  // severe than a1. The rest are then sorted by severity, highest first, and at equal severity by
  // the third value ascending, which puts b2's 0 before c2's 1.
  const std::vector<Finding> want = {{"b2", "b", 0, 2}, {"c2", "c", 1, 2}, {"a1", "a", 1, 1}, {"d0", "d", 0, 0}};
  EXPECT_EQ(merge_findings(in), want);
  EXPECT_TRUE(merge_findings({}).empty());
  // verdict_of follows the worst severity: no findings gives ready, 0 gives quick, 1 gives
  // recommended and 2 gives required.
  EXPECT_EQ(verdict_of({}), Verdict::ready);
  EXPECT_EQ(verdict_of({{"x", "x", 0, 0}}), Verdict::quick);
  EXPECT_EQ(verdict_of({{"x", "x", 0, 0}, {"y", "y", 1, 1}}), Verdict::recommended);
  EXPECT_EQ(verdict_of(want), Verdict::required);
}

TEST(Decide, FourKForAllPlatforms) {
  Facts f = ready_video(3840, 2160);
  // The file's bitrate is left unknown, so the plan's 4500 kbps comes from the rules and not from
  // the file.
  f.video->kbps.reset();
  // Platform::all with an empty list means all seven platforms, so a 4K 60 fps file must come out
  // at 1080p and 30 fps to satisfy the strictest of them.
  Target t = target_for(Platform::all, {}, {3840, 2160, 60});
  const Decision d = decide(FileKind::video, "mp4", 1, f, t);
  // Only Twitch's reason is shown, though six platforms refuse 4K; each platform's own reason
  // appears in original_works_on.
  EXPECT_EQ(d.reasons, std::vector<std::string>{"Twitch takes up to Full HD."});
  EXPECT_EQ(d.verdict, Verdict::required);
  ASSERT_EQ(d.route.kind, Route::Kind::encode);
  EXPECT_EQ(d.route.plan, (OutputPlan{std::nullopt, 30, 1920, 1080, 4500}));
  EXPECT_EQ(d.summary, "1080p · 30 fps · 4.5 Mbps · keyframe every 2 s · ≈ 35 MB");
  // 35,404,200 = (4500 + 128) kbps × 125 bytes × 60 s × 1.02, which the summary shows as ≈ 35 MB.
  EXPECT_EQ(d.estimated_bytes, 35'404'200u);
  EXPECT_EQ(d.estimated_seconds, 14u);
  // After the encode every platform works, so the output list carries no reasons.
  EXPECT_EQ(d.works_on, all_true(kSeven));
  EXPECT_EQ(write_works_on(d.original_works_on),
            R"([{"platform":"youtube","works":true},)"
            R"({"platform":"twitch","works":false,"reason":"Twitch takes up to Full HD."},)"
            R"({"platform":"facebook","works":false,"reason":"Facebook takes up to Full HD."},)"
            R"({"platform":"instagram","works":false,"reason":"Instagram takes up to Full HD."},)"
            R"({"platform":"kick","works":false,"reason":"Kick takes up to Full HD."},)"
            R"({"platform":"rumble","works":false,"reason":"Rumble takes up to Full HD."},)"
            R"({"platform":"mixcloud","works":false,"reason":"Mixcloud takes up to Full HD."}])");
}

TEST(Decide, KeepAbovePlanStillReportsThePlanInWorksOn) {
  Facts f = ready_video(3840, 2160);
  // YouTube takes 30,000 kbps at 4K, so the plan is the only limit this file exceeds.
  f.video->kbps = 30000;
  Target t = target_for(Platform::youtube, {Platform::youtube}, {1920, 1080, 30});
  t.keep_above_plan = true;
  // keep_above_plan keeps the file unchanged. The kept file is also the output, so the plan reason
  // marks YouTube as not working in both lists.
  Decision d = decide(FileKind::video, "mp4", 1, f, t);
  EXPECT_EQ(d.verdict, Verdict::ready);
  EXPECT_EQ(d.route.kind, Route::Kind::keep);
  const std::string want = R"([{"platform":"youtube","works":false,"reason":"Your plan streams up to Full HD."}])";
  EXPECT_EQ(write_works_on(d.original_works_on), want);
  EXPECT_EQ(write_works_on(d.works_on), want);

  // Without the flag the same plan reason forces an encode down to 1920 wide, after which the
  // output works.
  t.keep_above_plan = false;
  d = decide(FileKind::video, "mp4", 1, f, t);
  EXPECT_EQ(d.verdict, Verdict::required);
  EXPECT_EQ(d.route.kind, Route::Kind::encode);
  EXPECT_EQ(d.reasons, std::vector<std::string>{"Your plan streams up to Full HD."});
  EXPECT_EQ(d.route.plan->width, 1920u);
  EXPECT_EQ(write_works_on(d.works_on), R"([{"platform":"youtube","works":true}])");
}

TEST(Decide, Pictures) {
  // The image facts are the same in every row, so only the extension and byte size decide each
  // outcome.
  ImageFacts jpeg{4000, 3000, "jpeg", false};
  const Target t = target_for(Platform::all, {Platform::youtube, Platform::kick});
  const std::string works = R"([{"platform":"youtube","works":true},{"platform":"kick","works":true}])";
  // Each row gives the extension, byte size, verdict, reason, summary, estimated bytes and
  // estimated seconds.
  const std::tuple<std::string_view, std::uint64_t, Verdict, std::string, std::string, std::uint64_t, std::uint64_t>
      cases[] = {
          {"jpg", 52'428'800, Verdict::ready, "Streams as it is.", "Uploaded unchanged", 52'588'800, 1},
          {"jpg", 60'000'000, Verdict::quick, "Large picture. Saved as a JPEG, which Pravel takes.",
           "JPEG · same picture", 6'160'000, 2},
          {"png", 1000, Verdict::ready, "Streams as it is.", "Uploaded unchanged", 161'000, 1},
          {"heif", 1000, Verdict::quick, "HEIC picture. Saved as a JPEG, which Pravel takes.", "JPEG · same picture",
           6'160'000, 2},
          {"heic", 1000, Verdict::quick, "HEIC picture. Saved as a JPEG, which Pravel takes.", "JPEG · same picture",
           6'160'000, 2},
          {"webp", 1000, Verdict::quick, "WebP picture. Saved as a JPEG, which Pravel takes.", "JPEG · same picture",
           6'160'000, 2},
          {"tif", 1000, Verdict::quick, "TIFF picture. Saved as a JPEG, which Pravel takes.", "JPEG · same picture",
           6'160'000, 2},
          {"gif", 1000, Verdict::quick, "GIF picture. Saved as a JPEG, which Pravel takes.", "JPEG · same picture",
           6'160'000, 2},
          {"", 1000, Verdict::quick, " picture. Saved as a JPEG, which Pravel takes.", "JPEG · same picture",
           6'160'000, 2},
      };
  // A kept picture is estimated at its size plus 160,000 bytes (52,428,800 → 52,588,800; 1000 →
  // 161,000) and one second. A converted one is 6,160,000 bytes and two seconds here, whatever its
  // input size. 52,428,800 bytes (50 × 1024 × 1024) is still kept, while 60,000,000 is converted
  // as too large.
  for (const auto& [ext, size, verdict, reason, summary, bytes, seconds] : cases) {
    SCOPED_TRACE(ext);
    Facts f;
    f.image = jpeg;
    const Decision d = decide(FileKind::image, ext, size, f, t);
    EXPECT_EQ(d.verdict, verdict);
    EXPECT_EQ(d.route.kind, Route::Kind::image);
    EXPECT_EQ(d.reasons, std::vector<std::string>{reason});
    EXPECT_EQ(d.summary, summary);
    EXPECT_EQ(d.estimated_bytes, bytes);
    EXPECT_EQ(d.estimated_seconds, seconds);
    // Pictures have no frame rate; width and height come from the image facts.
    EXPECT_FALSE(d.fps);
    EXPECT_EQ(d.width, 4000u);
    EXPECT_EQ(d.height, 3000u);
    // With Platform::all and a two-platform list, both works-on lists hold just the listed
    // platforms.
    EXPECT_EQ(write_works_on(d.works_on), works);
    EXPECT_EQ(write_works_on(d.original_works_on), works);
  }
}

TEST(Decide, SoundFiles) {
  Target twitch = target_for(Platform::twitch, {Platform::twitch});
  Decision d = decide(FileKind::audio, "wav", 1, sound_only("pcm_s16le"), twitch);
  // Raw PCM in WAV needs a codec change and a container change; the required codec reason comes
  // first.
  EXPECT_EQ(d.reasons, (std::vector<std::string>{"Twitch needs AAC sound.", "File type changed, same quality."}));
  EXPECT_EQ(d.verdict, Verdict::required);
  EXPECT_EQ(d.route.kind, Route::Kind::audio);
  EXPECT_EQ(d.summary, "AAC · 44.1 kHz · stereo · 128 kbps");
  // 9,650,000 bytes: 128 kbps × 125 bytes × 600 s of sound, plus a fixed 50,000 bytes.
  EXPECT_EQ(d.estimated_bytes, 128u * 125 * 600 + 50000);
  EXPECT_EQ(d.estimated_seconds, 3u);
  // Sound files report no frame rate or picture size.
  EXPECT_FALSE(d.fps || d.width || d.height);
  EXPECT_EQ(write_works_on(d.original_works_on),
            R"([{"platform":"twitch","works":false,"reason":"Twitch needs AAC sound."}])");
  EXPECT_EQ(write_works_on(d.works_on), R"([{"platform":"twitch","works":true}])");

  // AAC-LC in an m4a plays as it is.
  Facts aac = sound_only("aac");
  aac.audio->profile = "LC";
  // A kept sound file's estimate is its own size, here 4321 bytes.
  d = decide(FileKind::audio, "m4a", 4321, aac, twitch);
  EXPECT_EQ(d.verdict, Verdict::ready);
  EXPECT_EQ(d.route.kind, Route::Kind::keep);
  EXPECT_EQ(d.reasons, std::vector<std::string>{"Plays as it is."});
  EXPECT_EQ(d.summary, "Uploaded unchanged");
  EXPECT_EQ(d.estimated_bytes, 4321u);
  EXPECT_FALSE(d.fps || d.width || d.height);

  // MP3 for YouTube: taken by the platform, converted for the recommendation.
  d = decide(FileKind::audio, "mp3", 1, sound_only("mp3"), target_for(Platform::youtube, {Platform::youtube}));
  EXPECT_EQ(d.verdict, Verdict::quick);
  EXPECT_EQ(d.reasons, std::vector<std::string>{"Sound converted to the format platforms recommend."});
  // The original works because YouTube takes MP3; the quick conversion does not mark it as
  // failing.
  EXPECT_EQ(write_works_on(d.original_works_on), R"([{"platform":"youtube","works":true}])");

  // A video file that holds only sound takes the sound route; its kind does not matter.
  d = decide(FileKind::video, "mp4", 1, aac, twitch);
  EXPECT_EQ(d.route.kind, Route::Kind::keep);
  EXPECT_EQ(d.reasons, std::vector<std::string>{"Plays as it is."});
}

TEST(Decide, Unsupported) {
  // No list is given, so each unsupported decision covers all seven platforms.
  const Target t = target_for(Platform::all);
  Facts empty;
  Facts with_image;
  with_image.image = ImageFacts{10, 10, "png", false};
  // With no facts the reason is a read error, worded for images when the kind is image. Kind other
  // is refused even with good facts. Facts without video or audio give the no-picture-or-sound
  // reason, even when image facts exist but the kind is audio.
  const std::tuple<FileKind, std::optional<Facts>, std::string> cases[] = {
      {FileKind::video, std::nullopt, "This file couldn’t be read."},
      {FileKind::audio, std::nullopt, "This file couldn’t be read."},
      {FileKind::image, std::nullopt, "This image couldn’t be read."},
      {FileKind::other, std::nullopt, "Not a video, image or sound file."},
      {FileKind::other, ready_video(), "Not a video, image or sound file."},
      {FileKind::image, ready_video(), "This image couldn’t be read."},
      {FileKind::video, empty, "This file has no picture or sound."},
      {FileKind::audio, with_image, "This file has no picture or sound."},
  };
  for (const auto& [kind, facts, reason] : cases) {
    SCOPED_TRACE(reason);
    const Decision d = decide(kind, "mp4", 123, facts, t);
    EXPECT_EQ(d.verdict, Verdict::unsupported);
    EXPECT_EQ(d.route.kind, Route::Kind::unsupported);
    EXPECT_EQ(d.reasons, std::vector<std::string>{reason});
    EXPECT_EQ(d.summary, "Can’t be used");
    EXPECT_EQ(d.estimated_bytes, 0u);
    EXPECT_EQ(d.estimated_seconds, 0u);
    EXPECT_FALSE(d.fps || d.width || d.height);
    ASSERT_EQ(d.works_on.size(), 7u);
    // Every platform is marked as failing, with the same reason as the decision.
    for (const WorksOn& w : d.works_on) EXPECT_EQ(w, (WorksOn{w.platform, false, reason}));
    EXPECT_EQ(d.works_on, d.original_works_on);
  }
  // unsupported() can be called with its own list, and the JSON then holds only those platforms.
  EXPECT_EQ(write_works_on(unsupported("No.", {Platform::kick}).works_on),
            R"([{"platform":"kick","works":false,"reason":"No."}])");
}

TEST(Decide, FindingsForOnePlatformIsTheFirstRequired) {
  Facts f = ready_video();
  // findings returns an optional Finding, which is empty when nothing is required on that
  // platform.
  EXPECT_FALSE(findings(Platform::youtube, f, "mp4", {1920, 1080, 30}));
  f.video->variableFps = true;  // recommended only
  // Variable frame rate is only recommended and MOV is only a quick change, so nothing is required
  // yet.
  EXPECT_FALSE(findings(Platform::youtube, f, "mov", {1920, 1080, 30}));
  f.video->fps = 60;
  EXPECT_EQ(findings(Platform::youtube, f, "mp4", {1920, 1080, 30})->text, "Your plan streams up to 30 fps.");
  f.video->codec = "vp9";
  // Once the codec is wrong, its reason comes before the frame-rate one as the first required
  // finding.
  EXPECT_EQ(findings(Platform::youtube, f, "mp4", {1920, 1080, 30})->text, "Live streams need H.264 video.");
  // Without a picture only the sound counts.
  Facts s = sound_only("flac", 96000, 6);
  // A plan of 1 × 1 at 1 fps would fail any picture, but without video facts it is never checked.
  EXPECT_EQ(findings(Platform::kick, s, "", {1, 1, 1})->text, "Kick needs AAC sound.");
  // AAC at 48 kHz in stereo meets Kick's sound limits, so nothing is required.
  EXPECT_FALSE(findings(Platform::kick, sound_only("aac", 48000, 2), "", {1, 1, 1}));
}

TEST(Decide, SoundFindingTexts) {
  AudioFacts a;
  a.codec = "flac";
  a.sampleRate = 96000;
  a.channels = 1;
  // FLAC at 96 kHz, mono and 900 kbps breaks several sound rules at once; which of them count
  // depends on the platform.
  a.kbps = 900;
  auto texts = [](const std::vector<Finding>& l) {
    std::vector<std::string> out;
    for (const auto& f : l) out.push_back(f.key + ":" + std::to_string(f.severity) + ":" + f.text);
    return out;
  };
  // For Kick, the codec, sample rate and channel count each give a required finding under its own
  // key, with no bitrate finding. The quick conversion finding trails with severity 0.
  EXPECT_EQ(texts(sound_findings(Platform::kick, a)),
            (std::vector<std::string>{"sound:2:Kick needs AAC sound.", "sound-rate:2:Kick takes sound up to 48 kHz.",
                                      "sound-channels:2:Kick needs stereo sound.",
                                      "sound:0:Sound converted to the format platforms recommend."}));
  // For Facebook, the 900 kbps rate crosses its 256 kbps limit, but the 96 kHz rate and mono
  // channel raise nothing.
  EXPECT_EQ(texts(sound_findings(Platform::facebook, a)),
            (std::vector<std::string>{"sound:2:Facebook needs AAC sound.", "sound-kbps:2:Facebook takes sound up to 256 kbps.",
                                      "sound:0:Sound converted to the format platforms recommend."}));
  // Missing audio yields one quick silence finding rather than a failure.
  EXPECT_EQ(texts(sound_findings(Platform::youtube, std::nullopt)),
            std::vector<std::string>{"silence:0:No sound. Silence is added, since platforms expect sound."});
  // A document variant: several channel counts are named in order.
  EXPECT_EQ(join_or({"aac", "mp3"}, load().names.audio_codecs), "AAC or MP3");
  EXPECT_EQ(join_or({"aac"}, load().names.audio_codecs), "AAC");
  // Names are looked up in the codec name table. A name missing from it is shown upper-cased, and
  // the table shows pcm_s16be as AIFF.
  EXPECT_EQ(join_or({"aac", "x-codec", "pcm_s16be"}, load().names.audio_codecs), "AAC or X-CODEC or AIFF");
  EXPECT_EQ(join_or({}, load().names.audio_codecs), "");
}

TEST(Decide, RungAdvice) {
  // A required finding under the "bitrate" key; rung_advice rewrites it into advice naming a lower
  // size for Kick.
  const Finding bitrate{"Kick takes up to 8 Mbps.", "bitrate", 1, 2};
  // The suggestion is one rung below the picture's short side: 2160 → 1440p, 1440 → Full HD
  // (1080p), 1080 → HD (720p) and 720 → 480p. Portrait 1080 × 1920 counts as 1080, and at 480 no
  // lower rung is offered. On Twitch the finding's text comes back unchanged.
  const std::tuple<Platform, std::uint32_t, std::uint32_t, std::string> cases[] = {
      {Platform::kick, 1920, 1080, "Kick may refuse this file: too much detail for 8 Mbps. Try HD (720p)."},
      {Platform::kick, 3840, 2160, "Kick may refuse this file: too much detail for 8 Mbps. Try 1440p."},
      {Platform::kick, 2560, 1440, "Kick may refuse this file: too much detail for 8 Mbps. Try Full HD (1080p)."},
      {Platform::kick, 1080, 1920, "Kick may refuse this file: too much detail for 8 Mbps. Try HD (720p)."},
      {Platform::kick, 1280, 720, "Kick may refuse this file: too much detail for 8 Mbps. Try 480p."},
      {Platform::kick, 854, 480, "Kick may refuse this file: too much detail for 8 Mbps."},
      {Platform::twitch, 1920, 1080, "Kick takes up to 8 Mbps."},
  };
  for (const auto& [platform, w, h, want] : cases) {
    EXPECT_EQ(rung_advice(platform, bitrate, ready_video(w, h)), want);
  }
  // Without a picture there is no rung to suggest, only the refusal.
  EXPECT_EQ(rung_advice(Platform::kick, bitrate, sound_only("aac")),
            "Kick may refuse this file: too much detail for 8 Mbps.");
  const Finding other{"Kick takes up to Full HD.", "size", 1, 2};
  // A finding under another key is returned as its own text.
  EXPECT_EQ(rung_advice(Platform::kick, other, ready_video()), other.text);
}

TEST(Decide, WorksOnJson) {
  const std::vector<WorksOn> list = {{Platform::youtube, true, std::nullopt},
                                     {Platform::kick, false, "Kick takes up to 8 Mbps."}};
  EXPECT_EQ(write_works_on(list),
            R"([{"platform":"youtube","works":true},{"platform":"kick","works":false,"reason":"Kick takes up to 8 Mbps."}])");
  // An empty list still writes a valid empty JSON array.
  EXPECT_EQ(write_works_on({}), "[]");
  // all_work keeps the first of duplicate platforms and marks each one as working.
  EXPECT_EQ(all_work({Platform::custom, Platform::kick, Platform::custom}),
            (std::vector<WorksOn>{{Platform::custom, true, std::nullopt}, {Platform::kick, true, std::nullopt}}));
  EXPECT_EQ(check::verdict_text(Verdict::ready), "ready");
  EXPECT_EQ(check::verdict_text(Verdict::quick), "quick");
  EXPECT_EQ(check::verdict_text(Verdict::recommended), "recommended");
  EXPECT_EQ(check::verdict_text(Verdict::required), "required");
  EXPECT_EQ(check::verdict_text(Verdict::unsupported), "unsupported");
}

}  // namespace
}  // namespace ktl::prepare::rules
