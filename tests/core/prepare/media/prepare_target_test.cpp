/*
 * Tests read_target(), which builds a Target from parsed JSON given either as an object with named
 * keys or as an array in key order. It also checks the Platform, Resolution and FileKind text
 * helpers and rules::target_platforms(). read() chains json::parse and read_target, so a syntax
 * failure and a shape failure both come back as a Result error. with() builds an object holding
 * the two required members, platform and plan, plus whatever extra members a test supplies.
 */
#include <gtest/gtest.h>

#include "prepare/media/rules.h"
#include "prepare/media/types.h"

namespace ktl::prepare::types {
namespace {

// A parse failure is passed on through v.failure() before read_target ever sees the value.
Result<Target> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.failure();
  return read_target(*v);
}

constexpr std::string_view kPlan = R"("plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":30})";

// An empty argument adds no comma, so with("") yields {"platform":"all","plan":{...}} and stays
// valid JSON.
std::string with(std::string_view members) {
  std::string s = "{\"platform\":\"all\",";
  s.append(kPlan);
  if (!members.empty()) s.append(",").append(members);
  return s + "}";
}

// Only platform and plan are required; the rest default to an empty list, original resolution and
// frame rate, false flags and unset limits.
TEST(Target, MinimalObjectTakesTheDefaults) {
  auto t = read(with(""));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->platform, Platform::all);
  EXPECT_EQ(t->plan, (Plan{1920, 1080, 30}));
  EXPECT_TRUE(t->platforms.empty());
  EXPECT_EQ(t->resolution, Resolution::original);
  EXPECT_EQ(t->frame_rate.kind, FrameRateJson::Kind::original);
  EXPECT_FALSE(t->keep_above_plan);
  EXPECT_FALSE(t->file_choice);
  EXPECT_FALSE(t->max_video_kbps);
  EXPECT_FALSE(t->upload_limit_bytes);
}

TEST(Target, EveryFieldReads) {
  // The unknown key somethingNew is skipped, and 2000000000 fits the u64 upload limit.
  auto t = read(with(R"("platforms":["kick","youtube","custom"],"resolution":"1440p","frameRate":60,)"
                     R"("keepAbovePlan":true,"fileChoice":true,"maxVideoKbps":4000,)"
                     R"("uploadLimitBytes":2000000000,"somethingNew":[1,2])"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->platforms, (std::vector<Platform>{Platform::kick, Platform::youtube, Platform::custom}));
  EXPECT_EQ(t->resolution, Resolution::p1440);
  EXPECT_EQ(t->frame_rate, (FrameRateJson{FrameRateJson::Kind::fixed, 60}));
  EXPECT_TRUE(t->keep_above_plan);
  EXPECT_TRUE(t->file_choice);
  EXPECT_EQ(t->max_video_kbps, 4000u);
  EXPECT_EQ(t->upload_limit_bytes, 2000000000u);
}

TEST(Target, ArrayFormInKeyOrder) {
  // Positions follow the key order: platform, plan, platforms, resolution, frameRate,
  // keepAbovePlan, fileChoice, maxVideoKbps, uploadLimitBytes. Here null leaves maxVideoKbps
  // unset, and the plan itself may be an array.
  auto t = read(R"(["twitch",[1920,1080,60],[],"720p",30,false,true,null,5])");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->platform, Platform::twitch);
  EXPECT_EQ(t->plan, (Plan{1920, 1080, 60}));
  EXPECT_EQ(t->resolution, Resolution::p720);
  EXPECT_EQ(t->frame_rate.fps, 30u);
  EXPECT_TRUE(t->file_choice);
  EXPECT_FALSE(t->max_video_kbps);
  EXPECT_EQ(t->upload_limit_bytes, 5u);
  // Two elements, platform and plan, are the shortest accepted array; the plan may also be an
  // object inside the array form.
  auto short_form = read(R"(["youtube",{"maxWidth":1,"maxHeight":2,"maxFps":3}])");
  ASSERT_TRUE(short_form.ok()) << short_form.error();
  EXPECT_EQ(short_form->plan, (Plan{1, 2, 3}));
}

TEST(Target, PlatformValues) {
  const std::pair<std::string_view, Platform> cases[] = {
      {"youtube", Platform::youtube},   {"twitch", Platform::twitch}, {"facebook", Platform::facebook},
      {"instagram", Platform::instagram}, {"kick", Platform::kick}, {"rumble", Platform::rumble},
      {"mixcloud", Platform::mixcloud}, {"custom", Platform::custom}, {"all", Platform::all},
  };
  for (auto [key, platform] : cases) {
    auto t = read("{\"platform\":\"" + std::string(key) + "\"," + std::string(kPlan) + "}");
    ASSERT_TRUE(t.ok()) << key << t.error();
    EXPECT_EQ(t->platform, platform) << key;
    // key() returns exactly the text that was read, so the mapping runs both ways.
    EXPECT_EQ(t->platform.key(), key);
  }
  // from_key is case-sensitive and does not trim, so "Kick" and " kick" are unknown.
  EXPECT_EQ(Platform::from_key("Kick"), Platform::unknown);
  EXPECT_EQ(Platform::from_key(" kick"), Platform::unknown);
  // These ids pin the numeric order of the enum: mixcloud is 6 and an unrecognised key gets 8, so
  // reordering the enum breaks these checks.
  EXPECT_EQ(int(Platform::from_key("mixcloud").id), 6);
  EXPECT_EQ(int(Platform::from_key("nope").id), 8);
}

TEST(Target, FailureTexts) {
  // "all" is absent from this list: the single platform field accepts it, but the platforms list
  // rejects it with the variant message.
  const std::string kKeys =
      "expected one of `youtube`, `twitch`, `facebook`, `instagram`, `kick`, `rumble`, `mixcloud`, `custom`";
  // A bad platform value gets "unknown platform X", while a bad platforms entry gets the variant
  // text. For frameRate, any u32 other than 30 or 60, or any string other than "original", gives
  // the short message. Values that are not a u32 at all (too big, fractional, negative, bool,
  // null, array, object) match no variant.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"platform":"YouTube",)" + std::string(kPlan) + "}", "unknown platform YouTube"},
      {R"({"platform":"",)" + std::string(kPlan) + "}", "unknown platform "},
      {R"({"platform":7,)" + std::string(kPlan) + "}", "invalid type: integer `7`, expected a string"},
      {"{" + std::string(kPlan) + "}", "missing field `platform`"},
      {R"({"platform":"all"})", "missing field `plan`"},
      {R"({"platform":"all","platform":"all",)" + std::string(kPlan) + "}", "duplicate field `platform`"},
      {R"({"platform":"all","plan":{"maxWidth":1920,"maxHeight":1080}})", "missing field `maxFps`"},
      {R"({"platform":"all","plan":{"maxWidth":1920,"maxHeight":-1,"maxFps":30}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"platform":"all","plan":{"maxWidth":1920.5,"maxHeight":1080,"maxFps":30}})",
       "invalid type: floating point `1920.5`, expected u32"},
      {R"({"platform":"all","plan":"1080p"})", "invalid type: string \"1080p\", expected struct Plan"},
      {with(R"("platforms":["kick","all"])"), "unknown variant `all`, " + kKeys},
      {with(R"("platforms":["Twitch"])"), "unknown variant `Twitch`, " + kKeys},
      {with(R"("platforms":"kick")"), "invalid type: string \"kick\", expected a sequence"},
      {with(R"("resolution":"4k")"),
       "unknown variant `4k`, expected one of `original`, `480p`, `720p`, `1080p`, `1440p`, `2160p`"},
      {with(R"("frameRate":25)"), "frameRate is \"original\", 30 or 60"},
      {with(R"("frameRate":"30")"), "frameRate is \"original\", 30 or 60"},
      {with(R"("frameRate":0)"), "frameRate is \"original\", 30 or 60"},
      {with(R"("frameRate":4294967295)"), "frameRate is \"original\", 30 or 60"},
      {with(R"("frameRate":4294967296)"), "data did not match any variant of untagged enum FrameRateJson"},
      {with(R"("frameRate":30.5)"), "data did not match any variant of untagged enum FrameRateJson"},
      {with(R"("frameRate":-30)"), "data did not match any variant of untagged enum FrameRateJson"},
      {with(R"("frameRate":true)"), "data did not match any variant of untagged enum FrameRateJson"},
      {with(R"("frameRate":null)"), "data did not match any variant of untagged enum FrameRateJson"},
      {with(R"("frameRate":[30])"), "data did not match any variant of untagged enum FrameRateJson"},
      {with(R"("frameRate":{})"), "data did not match any variant of untagged enum FrameRateJson"},
      {with(R"("maxVideoKbps":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("maxVideoKbps":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("maxVideoKbps":"5000")"), "invalid type: string \"5000\", expected u32"},
      {with(R"("uploadLimitBytes":-1)"), "invalid value: integer `-1`, expected u64"},
      {with(R"("uploadLimitBytes":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {with(R"("keepAbovePlan":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {with(R"("fileChoice":1)"), "invalid type: integer `1`, expected a boolean"},
      {R"("all")", "invalid type: string \"all\", expected struct Target"},
      {R"(["all"])", "invalid length 1, expected struct Target with 2 to 9 elements"},
  };
  // These failures come back without a path prefix, unlike the rules document's errors.
  for (const auto& [text, message] : cases) {
    auto t = read(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error(), message) << text;
  }
}

TEST(Target, FixedFrameRatesAndNullLimits) {
  // Only 30 and 60 read as fixed rates; for example 25 was refused above.
  for (auto [text, fps] : {std::pair{"30", 30u}, std::pair{"60", 60u}}) {
    auto t = read(with(std::string("\"frameRate\":") + text));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->frame_rate, (FrameRateJson{FrameRateJson::Kind::fixed, fps}));
  }
  auto t = read(with(R"("frameRate":"original","maxVideoKbps":null,"uploadLimitBytes":null)"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->frame_rate.kind, FrameRateJson::Kind::original);
  EXPECT_FALSE(t->max_video_kbps);
  EXPECT_FALSE(t->upload_limit_bytes);
  // Zero is kept as a set limit of 0, not treated as unset, unlike null.
  auto zero = read(with(R"("uploadLimitBytes":0,"maxVideoKbps":0)"));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->upload_limit_bytes, 0u);
  EXPECT_EQ(zero->max_video_kbps, 0u);
}

TEST(Target, ResolutionTexts) {
  const std::tuple<std::string_view, Resolution, std::optional<std::uint32_t>> cases[] = {
      {"original", Resolution::original, std::nullopt}, {"480p", Resolution::p480, 480},
      {"720p", Resolution::p720, 720},                  {"1080p", Resolution::p1080, 1080},
      {"1440p", Resolution::p1440, 1440},               {"2160p", Resolution::p2160, 2160},
  };
  // resolution_text round-trips each value, and resolution_short_side gives the line count, with
  // nullopt for original.
  for (auto [text, resolution, side] : cases) {
    auto t = read(with("\"resolution\":\"" + std::string(text) + "\""));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->resolution, resolution);
    EXPECT_EQ(resolution_text(resolution), text);
    EXPECT_EQ(resolution_short_side(resolution), side);
  }
}

TEST(TargetPlatforms, RepeatsDropAndEmptyMeansAllButCustom) {
  using rules::target_platforms;
  // Repeats drop while first-seen order is kept, e.g. kick, youtube, kick becomes kick, youtube.
  EXPECT_EQ(target_platforms({Platform::kick, Platform::youtube, Platform::kick}),
            (std::vector<Platform>{Platform::kick, Platform::youtube}));
  EXPECT_EQ(target_platforms({Platform::custom, Platform::custom}), std::vector<Platform>{Platform::custom});
  // An empty list expands to the seven named platforms in enum order, leaving out custom.
  EXPECT_EQ(target_platforms({}),
            (std::vector<Platform>{Platform::youtube, Platform::twitch, Platform::facebook, Platform::instagram,
                                   Platform::kick, Platform::rumble, Platform::mixcloud}));
  // Only platforms the document has are added.
  auto doc = *json::parse(rules::kDocumentText);
  doc["platforms"].erase("twitch");
  doc["platforms"].erase("mixcloud");
  auto r = rules::parse_rules(json::compact(doc));
  ASSERT_TRUE(r.ok());
  // With a Rules argument the expansion skips platforms the document lacks, so removing twitch and
  // mixcloud leaves five.
  EXPECT_EQ(target_platforms(*r, {}), (std::vector<Platform>{Platform::youtube, Platform::facebook,
                                                             Platform::instagram, Platform::kick, Platform::rumble}));
}

TEST(FileKindText, Words) {
  EXPECT_EQ(kind_text(FileKind::video), "video");
  EXPECT_EQ(kind_text(FileKind::image), "image");
  EXPECT_EQ(kind_text(FileKind::audio), "audio");
  EXPECT_EQ(kind_text(FileKind::other), "other");
}

}  // namespace
}  // namespace ktl::prepare::types
