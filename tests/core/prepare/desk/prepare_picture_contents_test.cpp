// Pictures are read by what is inside them, whatever they are called and
// however long their paths. The tools' image-sequence reader would take a
// name with "%d", "*", "?" or "{" and a picture extension as a pattern, pick
// the decoder from the extension alone and cut a path at 1,023 bytes; a
// picture whose bytes are of another kind than its extension says must still
// give, through the prober, "prepare_check", its thumbnail and every output
// of the worker, exactly what its plain-named twin gives, and a picture
// beside a file at the first 1,023 bytes of its path gives its own facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/job_body.h"
#include "prepare/media/facts.h"
#include "prepare/media/probe.h"
#include "prepare/media/tool_run.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"

namespace ktl::picture_contents_test {
namespace {

namespace fs = std::filesystem;
using prepare::types::FileKind;
using test::call_command;

// The pictures, made in one converter run: a 64x48 PNG, WebP and JPEG, and
// an animated PNG of three frames.
void make_pictures(const fs::path& folder) {
  auto out = [&](const char* name) { return (folder / name).string(); };
  test::make_media(folder / "animated.png",
                   {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-map", "0:v", "-frames:v", "1",
                    "-update", "1", out("picture.png"), "-map", "0:v", "-frames:v", "1", out("picture.webp"),
                    "-map", "0:v", "-frames:v", "1", "-update", "1", out("picture.jpg"), "-map", "0:v",
                    "-frames:v", "3", "-plays", "0", "-f", "apng"});
}

struct Case {
  const char* label;
  const char* bytes;   // the picture copied under both names
  const char* name;    // the name the image-sequence reader would take
  const char* format;  // what the prober finds inside
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {"png_as_jpg_with_frame_number", "picture.png", "Sale 50%d.jpg", "png"},
    {"webp_as_jpg_with_wildcard", "picture.webp", "best*.jpg", "webp"},
    {"jpeg_as_png_with_brace", "picture.jpg", "draft{1}.png", "jpeg"},
    {"png_as_tif_with_question_mark", "picture.png", "scan?.tif", "png"},
    {"png_as_webp_with_frame_number_width", "picture.png", "frame %03d.webp", "png"},
    {"animated_png_with_frame_number", "animated.png", "anim %d.png", "apng"},
};

json::Value youtube_target() {
  return *json::parse(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");
}

class PictureContents : public ::testing::Test {
 protected:
  void SetUp() override { test::use_desk(*desk_); }
  void TearDown() override { commands::set_context({}); }

  fs::path path_of(const std::string& token) {
    auto entry = desk_->shared->files.get(token);
    EXPECT_TRUE(entry.ok()) << token;
    return entry.ok() ? entry->path : fs::path();
  }
  std::string bytes_of(const json::Value& holder, const char* key) {
    if (!holder.contains(key)) return "";
    return test::read_file(path_of(holder[key].get<std::string>()));
  }

  // "prepare_check" of the tokens, in order.
  std::vector<json::Value> check(const std::vector<std::string>& tokens) {
    json::Value args = json::Value::object();
    args["tokens"] = json::Value::array();
    for (const std::string& token : tokens) args["tokens"].push_back(token);
    args["target"] = youtube_target();
    auto checked = call_command("prepare_check", args);
    EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error());
    if (!checked.ok() || (*checked)["results"].size() != tokens.size()) return {};
    return std::vector<json::Value>((*checked)["results"].begin(), (*checked)["results"].end());
  }

  // One job each, prepared by the worker: their ending events, in order.
  std::vector<json::Value> prepare(const std::vector<std::string>& tokens) {
    json::Value jobs = json::Value::array();
    for (const std::string& token : tokens) {
      json::Value job = json::Value::object();
      job["token"] = token;
      job["target"] = youtube_target();
      jobs.push_back(std::move(job));
    }
    json::Value start = json::Value::object();
    start["jobs"] = jobs;
    auto started = call_command("prepare_start", start);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (!started.ok()) return {};
    std::map<std::string, json::Value> ended;
    EXPECT_TRUE(recorder_.wait_progress([&](const std::vector<std::string>& details) {
      for (const std::string& d : details) {
        json::Value e = *json::parse(d);
        std::string state = e["state"].get<std::string>();
        if (state == "done" || state == "failed" || state == "canceled") ended[e["jobId"].get<std::string>()] = e;
      }
      return ended.size() == tokens.size();
    })) << "every job ends";
    std::vector<json::Value> out;
    for (const json::Value& id : (*started)["jobIds"]) out.push_back(ended[id.get<std::string>()]);
    return out;
  }

  test::TempDir home_;
  std::unique_ptr<prepare::commands::Desk> desk_ =
      prepare::commands::make_desk(home_ / "Videos" / "Kestrelune", home_ / "data", "0.2.0", prepare::jobs::prepare_job);
  test::EventRecorder recorder_;
};

class MismatchedPictures : public PictureContents, public ::testing::WithParamInterface<Case> {};

TEST_P(MismatchedPictures, AreReadByTheirContentLikeTheirPlainNamedTwins) {
  const Case& c = GetParam();
  const fs::path made = home_ / "made";
  fs::create_directories(made);
  make_pictures(made);
  // The twin: the same bytes under a plain name with the same extension.
  const fs::path twin = home_ / "twin" / ("twin" + fs::path(c.name).extension().string());
  const fs::path named = home_ / "named" / c.name;
  for (const fs::path& path : {twin, named}) {
    fs::create_directories(path.parent_path());
    fs::copy_file(made / c.bytes, path);
  }
  ASSERT_TRUE(prepare::facts::read_as_image_sequence(named.string())) << "the name is one the reader would take";

  // The prober.
  std::optional<prepare::facts::Facts> twin_facts = prepare::facts::probe(twin, FileKind::image);
  ASSERT_TRUE(twin_facts && twin_facts->image);
  EXPECT_EQ(twin_facts->image->format, c.format);
  EXPECT_EQ(twin_facts->image->width, 64u);
  std::optional<prepare::facts::Facts> named_facts = prepare::facts::probe(named, FileKind::image);
  ASSERT_TRUE(named_facts.has_value());
  EXPECT_EQ(prepare::facts::to_json(*named_facts), prepare::facts::to_json(*twin_facts));

  // "prepare_check": the same answer, thumbnail included.
  const std::string twin_token = test::register_file(*desk_, twin);
  const std::string named_token = test::register_file(*desk_, named);
  std::vector<json::Value> checked = check({twin_token, named_token});
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_NE(checked[0]["verdict"], "unsupported") << checked[0];
  EXPECT_EQ(bytes_of(checked[1], "thumbnailToken"), bytes_of(checked[0], "thumbnailToken"));
  EXPECT_NE(bytes_of(checked[0], "thumbnailToken"), "") << checked[0];
  for (json::Value& result : checked) {
    result.erase("token");
    result.erase("thumbnailToken");
  }
  EXPECT_EQ(checked[1], checked[0]);

  // The worker: the same outputs, byte for byte (the looping clip, the JPEG
  // or the picture kept as it is, and the thumbnail), under the name's stem.
  std::vector<json::Value> ended = prepare({twin_token, named_token});
  ASSERT_EQ(ended.size(), 2u);
  ASSERT_EQ(ended[0]["state"], "done") << ended[0];
  ASSERT_EQ(ended[1]["state"], "done") << ended[1];
  json::Value twin_out = ended[0]["output"];
  json::Value named_out = ended[1]["output"];
  for (const char* key : {"outputToken", "clipToken", "thumbnailToken"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(bytes_of(named_out, key), bytes_of(twin_out, key));
    EXPECT_NE(bytes_of(twin_out, key), "") << twin_out;
    twin_out.erase(key);
    named_out.erase(key);
  }
  const std::string stem = prepare::jobs::output_stem(named);
  ASSERT_TRUE(named_out["name"].get<std::string>().starts_with(stem)) << named_out;
  EXPECT_EQ(named_out["name"].get<std::string>().substr(stem.size()),
            twin_out["name"].get<std::string>().substr(prepare::jobs::output_stem(twin).size()));
  twin_out.erase("name");
  named_out.erase("name");
  EXPECT_EQ(named_out, twin_out);
}

INSTANTIATE_TEST_SUITE_P(Pictures, MismatchedPictures, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A picture at a path of 1,053 bytes, and at the first 1,023 bytes of that
// path another picture: the probe, "prepare_check" with its thumbnail and
// the worker read the named one. Two names: one the reader would take as a
// pattern, and a plain-named JPEG large enough for the tools to choose that
// reader by its extension.
TEST_F(PictureContents, LongPathsAreReadWhole) {
  fs::path folder = fs::canonical(home_.path()) / "long";
  while (folder.native().size() < 900) folder /= std::string(100, 'd');
  fs::create_directories(folder);
  const std::size_t name_bytes = 1053 - folder.native().size() - 1;
  ASSERT_LE(name_bytes, 255u);
  struct Picture {
    std::string name;
    std::string size;
    std::string decoy_size;
  };
  const Picture pictures[] = {
      {"a%d" + std::string(name_bytes - 7, 'n') + ".png", "64x48", "320x200"},
      {std::string(name_bytes - 4, 'p') + ".jpg", "400x300", "320x200"},
  };
  std::vector<std::string> tokens;
  for (const Picture& p : pictures) {
    const fs::path path = folder / p.name;
    ASSERT_EQ(path.native().size(), 1053u);
    const fs::path decoy = path.native().substr(0, 1023);
    ASSERT_EQ(decoy.parent_path(), folder);
    // Made under short names and copied into place (the converter would
    // cut the long ones too). Noise keeps the JPEG large: the tools then
    // take its name's extension over what they find in its first bytes.
    const fs::path made = home_ / "made";
    fs::create_directories(made);
    const std::string extension = path.extension().string();
    test::make_media(made / ("picture" + extension),
                     {"-f", "lavfi", "-i", "testsrc2=size=" + p.size + ",noise=alls=40:allf=t", "-frames:v", "1"});
    test::make_media(made / ("decoy" + extension), {"-f", "lavfi", "-i", "testsrc2=size=" + p.decoy_size,
                                                    "-frames:v", "1"});
    fs::copy_file(made / ("picture" + extension), path);
    fs::copy_file(made / ("decoy" + extension), decoy);
    ASSERT_GT(fs::file_size(path), 4096u);
    std::optional<prepare::facts::Facts> facts = prepare::facts::probe(path, FileKind::image);
    ASSERT_TRUE(facts && facts->image) << p.name;
    EXPECT_EQ(std::to_string(facts->image->width) + "x" + std::to_string(facts->image->height), p.size);
    tokens.push_back(test::register_file(*desk_, path));
  }

  std::vector<json::Value> checked = check(tokens);
  ASSERT_EQ(checked.size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const json::Value& image = checked[i]["facts"]["image"];
    EXPECT_EQ(image["width"].dump() + "x" + image["height"].dump(), pictures[i].size) << checked[i];
    ASSERT_TRUE(checked[i].contains("thumbnailToken")) << checked[i];
    json::Value thumbnail = test::probe_json(path_of(checked[i]["thumbnailToken"].get<std::string>()));
    EXPECT_EQ(thumbnail["streams"][0]["width"].dump() + "x" + thumbnail["streams"][0]["height"].dump(),
              pictures[i].size);
  }

  std::vector<json::Value> ended = prepare(tokens);
  ASSERT_EQ(ended.size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_EQ(ended[i]["state"], "done") << ended[i];
    const json::Value& out = ended[i]["output"];
    EXPECT_EQ(out["width"].dump() + "x" + out["height"].dump(), pictures[i].size) << out;
    json::Value made = test::probe_json(path_of(out["outputToken"].get<std::string>()));
    EXPECT_EQ(made["streams"][0]["width"].dump() + "x" + made["streams"][0]["height"].dump(), pictures[i].size);
  }
}

}  // namespace
}  // namespace ktl::picture_contents_test
