// "prepare_check" through the command table: the reply against golden files
// made from samples generated at test time, the order and failures of a
// batch, the upload limit and the ways to fit under it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "host/commands.h"
#include "prepare/desk/check.h"
#include "prepare/desk/desk.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using prepare::check::UploadFit;
using prepare::types::Resolution;

// Calls value() without a check, so the text must parse and read as a valid target.
prepare::types::Target target_of(std::string_view text) {
  return prepare::types::read_target(*json::parse(text)).value();
}

// A youtube target capped at 1920x1080 and 60 fps, with no upload limit.
constexpr std::string_view kYoutube = R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})";

prepare::facts::Facts minutes_of_video(double minutes) {
  prepare::facts::Facts f;
  f.container = "mov,mp4";
  // A 1080p, 30 fps video of the given length; 1.5 minutes becomes 90000 ms.
  f.durationMs = static_cast<std::uint64_t>(minutes * 60'000);
  f.video = prepare::facts::VideoFacts{};
  f.video->width = 1920;
  f.video->height = 1080;
  f.video->fps = 30;
  return f;
}

// A longer video or a smaller limit moves the fit from 720p to 480p, then to a split into parts of
// the given minutes. A plan lower than a rung rules that rung out, and with no rung left only a
// split remains.
TEST(UploadFit, TheRungsAndTheSplit) {
  auto plan = [](int height) {
    return target_of(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":)" + std::to_string(height) +
                     R"(,"maxFps":60}})");
  };
  // A resolution fit here always carries 0 minutes and 30 fps; a split carries 720p and leaves
  // frame rate and bitrate empty.
  auto fit = [](Resolution r, std::uint32_t kbps) { return UploadFit{UploadFit::Kind::resolution, 0, r, 30, kbps}; };
  auto split = [](std::uint32_t minutes) { return UploadFit{UploadFit::Kind::split, minutes, Resolution::p720, {}, {}}; };
  struct Case {
    double minutes;
    std::uint64_t limit;
    int max_height;
    std::optional<UploadFit> expected;
  };
  for (const Case& c : {
           Case{10, 2'000'000'000, 1080, fit(Resolution::p720, 5000)},  // all of it at the fit settings
           Case{60, 2'000'000'000, 1080, fit(Resolution::p720, 4000)},
           Case{120, 2'000'000'000, 1080, fit(Resolution::p480, 1900)},
           Case{60, 500'000'000, 1080, split(12)},
           Case{60, 1'000, 1080, split(1)},                              // a tiny limit: at least a minute
           Case{60, 2'000'000'000, 480, fit(Resolution::p480, 4000)},    // the 720p rung is above the plan
           Case{60, 2'000'000'000, 360, split(48)},                      // both rungs are
       }) {
    SCOPED_TRACE(std::to_string(c.minutes) + " min, " + std::to_string(c.limit) + ", plan " +
                 std::to_string(c.max_height));
    EXPECT_EQ(prepare::check::upload_fit(minutes_of_video(c.minutes), plan(c.max_height), c.limit), c.expected);
  }
  // With no video stream, or with no or zero duration, there is nothing to fit, so the result is
  // empty even under a 1000-byte limit.
  prepare::facts::Facts sound = minutes_of_video(10);
  sound.video.reset();
  EXPECT_FALSE(prepare::check::upload_fit(sound, plan(1080), 1'000));
  prepare::facts::Facts timeless = minutes_of_video(10);
  timeless.durationMs.reset();
  EXPECT_FALSE(prepare::check::upload_fit(timeless, plan(1080), 1'000));
  timeless.durationMs = 0;
  EXPECT_FALSE(prepare::check::upload_fit(timeless, plan(1080), 1'000));
  // In JSON a resolution fit drops its minutes, and a split keeps only its minutes.
  EXPECT_EQ(prepare::check::to_json(fit(Resolution::p480, 1900)),
            *json::parse(R"({"kind":"resolution","resolution":"480p","frameRate":30,"maxVideoKbps":1900})"));
  EXPECT_EQ(prepare::check::to_json(split(12)), *json::parse(R"({"kind":"split","minutes":12})"));
}

// Each test gets its own home, source directory and desk, so registered tokens and probed facts
// never carry over.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_desk(*desk_);
  }
  // Clearing the context leaves no command pointing at the desk, which is destroyed with the
  // fixture after this.
  void TearDown() override { commands::set_context({}); }

  std::string add(const std::string& sample) {
    // A sample already made in sources_ is reused rather than made again, and names_ remembers
    // which sample each token stands for.
    fs::path path = fs::exists(sources_ / sample) ? sources_ / sample : test::make_sample(sources_.path(), sample);
    std::string token = test::register_file(*desk_, path);
    names_[token] = sample;
    return token;
  }

  Result<json::Value> check(const std::vector<std::string>& tokens, std::string_view target) {
    json::Value args = json::Value::object();
    args["tokens"] = tokens;
    args["target"] = *json::parse(target);
    // Goes through the command table as any caller would, so argument errors come back as the
    // command's own error text.
    return test::call_command("prepare_check", args);
  }

  // The reply with tokens named after their samples and thumbnails marked.
  json::Value named(json::Value reply) {
    // Tokens change from run to run, so each is swapped for its sample name, and names_.at throws
    // on a token that add() never made. The reply is taken by value, so the caller's copy keeps
    // its real tokens.
    for (json::Value& r : reply["results"]) {
      r["token"] = "<" + names_.at(r["token"].get<std::string>()) + ">";
      if (r.contains("thumbnailToken")) {
        // A thumbnail token must name a registered file before it is masked.
        EXPECT_TRUE(desk_->shared->files.get(r["thumbnailToken"].get<std::string>()).ok());
        r["thumbnailToken"] = "<thumbnail>";
      }
    }
    return reply;
  }

  // Compares with tests/fixtures/prepare_check/<name> (KTL_UPDATE_GOLDEN=1
  // writes it instead).
  void expect_golden(const json::Value& reply, const std::string& name) {
    fs::path golden = test::source_dir() / "tests" / "fixtures" / "prepare_check" / name;
    std::string text = json::pretty(reply) + "\n";
    // With the variable set, the file is written before the comparison, so that run always passes.
    if (std::getenv("KTL_UPDATE_GOLDEN")) {
      fs::create_directories(golden.parent_path());
      test::write_file(golden, text);
    }
    EXPECT_EQ(text, test::read_file(golden)) << golden;
  }

  // Declared before desk_, so they are built first and removed last; desk_ keeps its videos and
  // data under home_.
  test::TempDir home_;
  test::TempDir sources_;
  std::unique_ptr<prepare::commands::Desk> desk_ =
      prepare::commands::make_desk(home_ / "Videos", home_ / "data", "0.2.0");
  std::map<std::string, std::string> names_;
};

TEST_F(Check, EveryKindOfFileAgainstTheGoldenReply) {
  std::vector<std::string> tokens;
  // Seven kinds in a fixed order; notes.mp4, at index 6, is the file that cannot be read.
  for (const char* sample : {"tone.wav", "ready.m4a", "mpeg4.mov", "h264.mov", "still.png", "still.bmp", "notes.mp4"}) {
    tokens.push_back(add(sample));
  }
  auto reply = check(tokens, kYoutube);
  ASSERT_TRUE(reply.ok()) << reply.error();
  expect_golden(named(*reply), "youtube.json");
  // The unreadable file has an empty container, no thumbnail.
  const json::Value& unreadable = (*reply)["results"][6];
  EXPECT_EQ(json::compact(unreadable["facts"]), R"({"container":""})");
  EXPECT_FALSE(unreadable.contains("thumbnailToken"));
  // The probed facts are kept on the entries, for the worker.
  for (const std::string& token : tokens) {
    auto entry = desk_->shared->files.get(token);
    // Every sample but the unreadable one has facts stored on its entry.
    EXPECT_EQ(entry->facts.has_value(), names_[token] != "notes.mp4") << names_[token];
  }
}

TEST_F(Check, TooLargeFilesAndHowTheyFit) {
  // Every platform but Kick's and YouTube's left out; 100 kB and 1 MB limits.
  std::vector<std::string> small = {add("tone.wav"), add("ready.m4a"), add("mpeg4.mov"), add("notes.mp4")};
  // Two golden replies: the small files under a 100 kB limit, then one 720p video under a 1 MB
  // limit.
  auto tight = check(small, R"({"platform":"all","platforms":["youtube","kick"],)"
                            R"("plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60},"uploadLimitBytes":100000})");
  ASSERT_TRUE(tight.ok()) << tight.error();
  expect_golden(named(*tight), "upload_limit_100kB.json");
  auto loose = check({add("mpeg4-720p.mov")},
                     R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60},)"
                     R"("uploadLimitBytes":1000000})");
  ASSERT_TRUE(loose.ok()) << loose.error();
  expect_golden(named(*loose), "upload_limit_1MB.json");
}

TEST_F(Check, ALimitEqualToTheFilesSizeIsNotTooLarge) {
  std::string token = add("ready.m4a");
  // Read after add(), which makes the file if it was absent.
  std::uint64_t size = fs::file_size(sources_ / "ready.m4a");
  auto target = [](std::uint64_t limit) {
    return std::string(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60},)") +
           R"("uploadLimitBytes":)" + std::to_string(limit) + "}";
  };
  auto equal = check({token}, target(size));
  ASSERT_TRUE(equal.ok());
  // The limit is inclusive: a file exactly at it is not too large, but one byte over is.
  EXPECT_FALSE((*equal)["results"][0].contains("tooLarge"));
  auto below = check({token}, target(size - 1));
  ASSERT_TRUE(below.ok());
  const json::Value& r = (*below)["results"][0];
  EXPECT_EQ(r["tooLarge"], *json::parse(R"({"limitBytes":)" + std::to_string(size - 1) + "}"));
  EXPECT_EQ(r["reasons"].back(), "Too large to upload — Kestrelune takes files up to 0 MB for now.");
  // Being too large only adds tooLarge and a reason; the verdict stays as it was.
  EXPECT_EQ(r["verdict"], "ready") << "the verdict does not change";
}

TEST_F(Check, BatchesKeepTheOrderOfTheirTokens) {
  // An empty batch succeeds with an empty results array.
  auto empty = check({}, kYoutube);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::compact(*empty), R"({"results":[]})");

  // Six answers in two groups, the same file twice among them.
  std::vector<std::string> tokens = {add("tone.wav"), add("still.png"), add("notes.mp4"), add("ready.m4a"),
                                     add("still.bmp")};
  // The repeated token becomes the sixth entry and is checked again, not dropped.
  tokens.push_back(tokens[0]);
  auto reply = check(tokens, kYoutube);
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ((*reply)["results"].size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ((*reply)["results"][i]["token"], tokens[i]) << i;
  // Both answers for the same token are identical.
  EXPECT_EQ((*reply)["results"][0], (*reply)["results"][5]);
}

TEST_F(Check, OneStaleTokenFailsTheWholeBatchBeforeAnyCheck) {
  std::string token = add("tone.wav");
  auto reply = check({token, "0123456789abcdef0123456789abcdef"}, kYoutube);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "This file is no longer available. Choose it again.");
  // The valid token ahead of the stale one has no facts, so nothing ran before the stale token was
  // found.
  EXPECT_FALSE(desk_->shared->files.get(token)->facts) << "nothing was checked";

  // Leaving target out fails while reading arguments, with the field named in the error.
  json::Value args = json::Value::object();
  args["tokens"] = json::Value::array({token});
  auto no_target = test::call_command("prepare_check", args);
  ASSERT_FALSE(no_target.ok());
  EXPECT_EQ(no_target.error(), "invalid argument `target` for command `prepare_check`: missing field `target`");
}

}  // namespace
}  // namespace ktl
