/*
 * Checks the built-in prepare rules document and the functions that read it. load() must hand back
 * one shared Rules whose fields carry the document's numbers. platform_rules() must serve each
 * platform's table, with unknown ids falling back to the custom entry. kind_of() must sort file
 * extensions into kinds. parse_rules() must skip comment and unknown keys but refuse broken
 * variants with a path-prefixed message. built_in() gives each test its own editable json copy,
 * which json::compact turns back into text for parse_rules().
 */
#include "prepare/media/rules.h"

#include <gtest/gtest.h>

#include <functional>

namespace ktl::prepare::rules {
namespace {

using types::FileKind;
using types::Platform;

// Parses anew on every call, so each test edits a private copy; the result is dereferenced
// unchecked, relying on kDocumentText being valid JSON.
json::Value built_in() { return *json::parse(kDocumentText); }

TEST(RulesDocument, BuiltInReadsWithTheDocumentsNumbers) {
  const Rules& r = load();
  // Two calls return the same address, so the document is parsed once and the Rules object is
  // shared for the whole run.
  EXPECT_EQ(&r, &load());
  // Exact equality on doubles holds because the field and the literal come from the same decimal
  // text, e.g. 2.0 and 0.9 parse to identical values.
  EXPECT_EQ(r.output.video.keyframe_seconds, 2.0);
  EXPECT_EQ(r.output.video.hard_rate_headroom, 0.9);
  EXPECT_EQ(r.output.audio.codec, "aac");
  EXPECT_EQ(r.output.audio.profile, "LC");
  EXPECT_EQ(r.output.audio.sample_rate, 44100u);
  EXPECT_EQ(r.output.audio.channels, 2u);
  EXPECT_EQ(r.output.audio.kbps, 128u);
  EXPECT_EQ(r.output.image_clip.width, 1920u);
  EXPECT_EQ(r.output.image_clip.height, 1080u);
  EXPECT_EQ(r.output.image_clip.fps, 30u);
  EXPECT_EQ(r.output.image_clip.frames, 30u);
  EXPECT_EQ(r.output.image_clip.video_kbps, 2500u);
  EXPECT_EQ(r.output.image.kept_formats, (std::vector<std::string>{"png", "jpg", "jpeg"}));
  EXPECT_EQ(r.output.image.maximum_bytes, 52428800u);
  EXPECT_EQ(r.output.image.jpeg_quality, 2u);
  EXPECT_EQ(r.output.thumbnail.long_side, 480u);
  EXPECT_EQ(r.output.thumbnail.maximum_bytes, 204800u);
  EXPECT_EQ(r.pipeline.video_codecs, std::vector<std::string>{"h264"});
  EXPECT_EQ(r.pipeline.audio_codecs, std::vector<std::string>{"aac"});
  EXPECT_EQ(r.pipeline.bit_depth, 8u);
  EXPECT_EQ(r.pipeline.chroma, "4:2:0");
  EXPECT_EQ(r.ready.containers, std::vector<std::string>{"mp4"});
  EXPECT_EQ(r.ready.audio_profiles, std::vector<std::string>{"LC"});
  EXPECT_EQ(r.ready.audio_sample_rates, std::vector<std::uint32_t>{44100});
  EXPECT_EQ(r.ready.audio_channels, std::vector<std::uint32_t>{2});
  EXPECT_EQ(r.ready.keyframe_slack_seconds, 0.1);
  // Order is kept as written in the document, not sorted, since vector equality compares element
  // by element.
  EXPECT_EQ(r.standard_fps, (std::vector<double>{23.976, 24, 25, 29.97, 30, 50, 59.94, 60}));
  // Only the map sizes and one entry each are pinned, so adding or dropping a codec name changes
  // these counts.
  EXPECT_EQ(r.names.video_codecs.size(), 13u);
  EXPECT_EQ(r.names.video_codecs.at("mpeg2video"), "MPEG-2");
  EXPECT_EQ(r.names.audio_codecs.size(), 12u);
  EXPECT_EQ(r.names.audio_codecs.at("pcm_s16be"), "AIFF");
  EXPECT_EQ(r.bitrate_too_high_factor, 1.5);
  EXPECT_EQ(r.upload_fit.height, 720u);
  EXPECT_EQ(r.upload_fit.frame_rate, 30u);
  EXPECT_EQ(r.upload_fit.video_kbps, 5000u);
  EXPECT_EQ(r.speeds.encode_pixels_per_second, 600000000.0);
  EXPECT_EQ(r.speeds.tone_map_pixels_per_second, 150000000.0);
  EXPECT_EQ(r.speeds.copy_bytes_per_second, 400000000.0);
  EXPECT_EQ(r.speeds.fixed_seconds, 1.0);
  EXPECT_EQ(r.extensions.video.size(), 15u);
  EXPECT_EQ(r.extensions.image.size(), 10u);
  EXPECT_EQ(r.extensions.audio.size(), 12u);
}

// Pins every platform's display name, limits and bitrate table, then the hard rules, which are
// optional and read as false when unset.
TEST(RulesDocument, PlatformsTable) {
  struct Row {
    std::string key, name;
    std::uint32_t max_height, max_fps;
    std::map<std::string, RateRow> bitrates;
  };
  // youtube and custom share this six-row table; the other platforms stop at 1080 and have four
  // rows.
  const std::map<std::string, RateRow> full = {{"2160", {30000, 35000}}, {"1440", {15000, 24000}},
                                               {"1080", {10000, 12000}}, {"720", {6500, 9500}},
                                               {"480", {2500, 4000}},    {"360", {1500, 2500}}};
  const Row rows[] = {
      {"youtube", "YouTube", 2160, 60, full},
      {"twitch", "Twitch", 1080, 60, {{"1080", {6000, 6000}}, {"720", {4500, 6000}}, {"480", {2500, 3000}}, {"360", {1500, 2000}}}},
      {"facebook", "Facebook", 1080, 60, {{"1080", {6000, 9000}}, {"720", {4000, 6000}}, {"480", {2500, 3500}}, {"360", {1500, 2000}}}},
      {"instagram", "Instagram", 1080, 30, {{"1080", {6000, 6000}}, {"720", {3500, 3500}}, {"480", {2500, 2500}}, {"360", {1500, 1500}}}},
      {"kick", "Kick", 1080, 60, {{"1080", {6000, 8000}}, {"720", {4500, 6000}}, {"480", {2500, 3000}}, {"360", {1500, 2000}}}},
      {"rumble", "Rumble", 1080, 60, {{"1080", {6000, 8000}}, {"720", {4500, 6000}}, {"480", {2500, 3000}}, {"360", {1500, 2000}}}},
      {"mixcloud", "Mixcloud", 1080, 30, {{"1080", {4500, 4500}}, {"720", {3000, 3000}}, {"480", {2000, 2000}}, {"360", {1500, 1500}}}},
      {"custom", "your platform", 2160, 60, full},
  };
  const Rules& r = load();
  // Exactly eight platform entries, matching the eight rows below.
  ASSERT_EQ(r.platforms.size(), 8u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // Going through Platform::from_key also checks that each key string maps to the id whose entry
    // holds that name.
    const PlatformRules& p = platform_rules(r, Platform::from_key(row.key));
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(p.max_height, row.max_height);
    EXPECT_EQ(p.max_fps, row.max_fps);
    EXPECT_EQ(p.bitrates, row.bitrates);
  }
  const HardRules& yt = platform_rules(r, Platform::youtube).hard;
  EXPECT_EQ(yt.audio_codecs, (std::vector<std::string>{"aac", "mp3"}));
  EXPECT_EQ(yt.keyframe_max_seconds, 4.0);
  EXPECT_TRUE(yt.closed_gop && yt.progressive && yt.standard_colour);
  // Each optional hard rule converts to false when absent, so one || over them asserts that none
  // of them is set.
  EXPECT_FALSE(yt.max_video_kbps || yt.audio_max_sample_rate || yt.audio_channels || yt.audio_max_kbps);
  const HardRules& fb = platform_rules(r, Platform::facebook).hard;
  EXPECT_EQ(fb.keyframe_max_seconds, 4.0);
  EXPECT_EQ(fb.audio_max_kbps, 256u);
  EXPECT_FALSE(fb.closed_gop || fb.progressive || fb.standard_colour || fb.audio_codecs);
  const HardRules& kick = platform_rules(r, Platform::kick).hard;
  EXPECT_EQ(kick.max_video_kbps, 8000u);
  EXPECT_EQ(kick.audio_max_sample_rate, 48000u);
  EXPECT_EQ(kick.audio_channels, std::vector<std::uint32_t>{2});
  // These five platforms carry no hard rules at all; the streamed int(id) names the failing
  // platform because no SCOPED_TRACE covers this loop.
  for (auto id : {Platform::twitch, Platform::instagram, Platform::rumble, Platform::mixcloud, Platform::custom}) {
    const HardRules& h = platform_rules(r, id).hard;
    EXPECT_FALSE(h.keyframe_max_seconds || h.closed_gop || h.progressive || h.standard_colour ||
                 h.max_video_kbps || h.audio_codecs || h.audio_max_sample_rate || h.audio_channels ||
                 h.audio_max_kbps)
        << int(id);
  }
}

// Matching ignores case but nothing else: no leading dot, no trimming ("mp4 " is other), empty is
// other, and a non-ASCII byte sequence is other.
TEST(RulesDocument, KindOfExtension) {
  const std::pair<std::string_view, FileKind> cases[] = {
      {"MOV", FileKind::video},  {"Mov", FileKind::video},   {"mov", FileKind::video},
      {"jpeg", FileKind::image}, {"JPG", FileKind::image},   {"", FileKind::other},
      {"txt", FileKind::other},  {".mp4", FileKind::other},  {"mp4", FileKind::video},
      {"M2TS", FileKind::video}, {"heif", FileKind::image},  {"TiFf", FileKind::image},
      {"wav", FileKind::audio},  {"OPUS", FileKind::audio},  {"wma", FileKind::audio},
      {"mp4 ", FileKind::other}, {"m\xc3\xa4", FileKind::other},
  };
  for (auto [ext, kind] : cases) EXPECT_EQ(kind_of(ext), kind) << ext;
}

TEST(RulesDocument, UnknownPlatformGetsCustom) {
  // An id outside the table resolves to the custom entry, and the last check proves it is the very
  // same object, not a copy.
  const PlatformRules& p = platform_rules(load(), Platform(Platform::unknown));
  EXPECT_EQ(p.name, "your platform");
  EXPECT_EQ(p.max_height, 2160u);
  EXPECT_EQ(p.max_fps, 60u);
  EXPECT_EQ(&p, &platform_rules(load(), Platform::custom));
}

// Comment keys may go without any change of behaviour.
TEST(RulesDocument, CommentKeysMayBeDeleted) {
  json::Value doc = built_in();
  doc.erase("version");
  doc.erase("$comment");
  doc.erase("$platforms");
  doc["output"].erase("container");
  doc["output"]["video"].erase("codec");
  doc["names"].erase("containers");
  // After stripping the comment-only keys the document still parses and keeps its numbers, e.g. 8
  // platforms and headroom 0.9.
  auto r = parse_rules(json::compact(doc));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->platforms.size(), 8u);
  EXPECT_EQ(r->output.video.hard_rate_headroom, 0.9);
  // Unknown keys anywhere are skipped.
  doc["extra"] = 1;
  // An unknown key nested inside a platform's hard rules is also skipped, not just at the top
  // level.
  doc["platforms"]["kick"]["hard"]["constantRate"] = true;
  EXPECT_TRUE(parse_rules(json::compact(doc)).ok());
}

// A document that breaks the rules is refused with a text naming the problem.
TEST(RulesDocument, BrokenVariantsNameTheProblem) {
  using Edit = std::function<void(json::Value&)>;
  // Each edit breaks one rule; the expected text starts with the dotted path to the fault, and
  // faults at the root carry no prefix. Bitrate rows must hold exactly two numbers, so both 1 and
  // 3 elements fail.
  const std::pair<Edit, std::string> cases[] = {
      {[](json::Value& d) { d["output"]["video"].erase("hardRateHeadroom"); },
       "output.video: missing field `hardRateHeadroom`"},
      {[](json::Value& d) { d.erase("speeds"); }, "missing field `speeds`"},
      {[](json::Value& d) { d["speeds"]["fixedSeconds"] = "1"; },
       "speeds.fixedSeconds: invalid type: string \"1\", expected f64"},
      {[](json::Value& d) { d["output"]["audio"]["kbps"] = 128.5; },
       "output.audio.kbps: invalid type: floating point `128.5`, expected u32"},
      {[](json::Value& d) { d["output"]["image"]["maximumBytes"] = -1; },
       "output.image.maximumBytes: invalid value: integer `-1`, expected u64"},
      {[](json::Value& d) { d["platforms"]["kick"]["bitrates"]["1080"] = {6000}; },
       "platforms.kick.bitrates.1080: invalid length 1, expected an array of length 2"},
      {[](json::Value& d) { d["platforms"]["kick"]["bitrates"]["1080"] = {6000, 8000, 1}; },
       "platforms.kick.bitrates.1080: invalid length 3, expected an array of length 2"},
      {[](json::Value& d) { d["platforms"]["twitch"].erase("hard"); }, "platforms.twitch: missing field `hard`"},
      {[](json::Value& d) { d["platforms"]["twitch"]["hard"]["closedGop"] = 1; },
       "platforms.twitch.hard.closedGop: invalid type: integer `1`, expected a boolean"},
      {[](json::Value& d) { d["platforms"]["twitch"]["hard"]["audioChannels"] = {"2"}; },
       "platforms.twitch.hard.audioChannels: invalid type: string \"2\", expected u32"},
      {[](json::Value& d) { d["names"]["videoCodecs"]["h264"] = 1; },
       "names.videoCodecs: invalid type: integer `1`, expected a string"},
      {[](json::Value& d) { d["extensions"]["audio"] = "mp3"; },
       "extensions.audio: invalid type: string \"mp3\", expected a sequence"},
      {[](json::Value& d) { d["pipeline"] = json::Value::array(); },
       "pipeline: invalid type: sequence, expected struct Pipeline"},
      {[](json::Value& d) { d["standardFps"] = {30, "60"}; },
       "standardFps: invalid type: string \"60\", expected f64"},
      {[](json::Value& d) { d = json::Value::array(); }, "invalid type: sequence, expected struct Rules"},
  };
  for (const auto& [edit, text] : cases) {
    // Each case starts from a fresh copy so one edit never leaks into the next.
    json::Value doc = built_in();
    edit(doc);
    auto r = parse_rules(json::compact(doc));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), text);
  }
  // Optional hard rules may be null or absent; the flags default to false.
  json::Value doc = built_in();
  // An empty hard object is accepted, leaving every flag false and every limit unset.
  doc["platforms"]["youtube"]["hard"] = json::Value::object();
  // A null limit reads the same as an absent one.
  doc["platforms"]["kick"]["hard"]["maxVideoKbps"] = nullptr;
  auto r = parse_rules(json::compact(doc));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->platforms.at("youtube").hard.closed_gop);
  EXPECT_FALSE(r->platforms.at("kick").hard.max_video_kbps);
}

TEST(RulesDocument, RepeatedKeyAndBadTextAreRefused) {
  std::string text(kDocumentText);
  auto at = text.find("\"hardRateHeadroom\": 0.9");
  ASSERT_NE(at, std::string::npos);
  // The second hardRateHeadroom lands in the same object just before the original, making a
  // repeated key there; the message carries no path prefix.
  text.insert(at, "\"hardRateHeadroom\": 0.8, ");
  auto r = parse_rules(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "duplicate field `hardRateHeadroom`");
  // A trailing comma and an empty text are both refused at the text level.
  EXPECT_FALSE(parse_rules(std::string(kDocumentText) + ",").ok());
  EXPECT_FALSE(parse_rules("").ok());
}

// parse_rules accepts a document without a custom entry, and other platforms still resolve, but
// asking for custom stops the program with a message naming the rules file.
TEST(RulesDocumentDeathTest, MissingCustomStopsTheProgram) {
  json::Value doc = built_in();
  doc["platforms"].erase("custom");
  auto r = parse_rules(json::compact(doc));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(platform_rules(*r, Platform::kick).name, "Kick");
  EXPECT_DEATH((void)platform_rules(*r, Platform::custom), "prepare-rules.v2.json names a custom platform");
}

}  // namespace
}  // namespace ktl::prepare::rules
