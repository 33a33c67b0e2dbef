// Stills and sounds that nobody here made: the pictures of Debian's
// desktop-base and the sounds of sound-theme-freedesktop, which scripts/test
// installs for this test. Every file gets a verdict from "prepare_check"
// without an error, and every one it can prepare comes out of
// "prepare_start" and passes the output check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/job_body.h"
#include "prepare/desk/output_check.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;

const fs::path kPictures = "/usr/share/desktop-base";
const fs::path kSounds = "/usr/share/sounds/freedesktop/stereo";

// Regular files below the folder whose extension is one of these, in order.
std::vector<fs::path> files_in(const fs::path& folder, const std::set<std::string>& extensions) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && extensions.contains(it->path().extension().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RealMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kPictures) || !fs::is_directory(kSounds)) {
      GTEST_SKIP() << "needs the Debian packages desktop-base and sound-theme-freedesktop, which scripts/test "
                      "installs for this test; they could not be installed here";
    }
    test::use_desk(*desk_);
  }
  void TearDown() override { commands::set_context({}); }

  std::string add(const fs::path& path) {
    std::string token = test::register_file(*desk_, path);
    names_[token] = path;
    return token;
  }

  // Checks the files, prepares every one that is not unsupported (of the
  // stills only those in `prepared`, when given), and answers the final
  // events of the jobs by source.
  std::map<fs::path, json::Value> check_and_prepare(const std::vector<fs::path>& paths,
                                                    const std::set<fs::path>* prepared = nullptr) {
    std::vector<std::string> tokens;
    for (const fs::path& p : paths) tokens.push_back(add(p));
    json::Value args = json::Value::object();
    args["tokens"] = tokens;
    args["target"] = *json::parse(R"({"platform":"all","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");
    auto checked = test::call_command("prepare_check", args);
    EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error());
    if (!checked.ok()) return {};
    json::Value jobs = json::Value::array();
    const std::set<std::string> verdicts = {"ready", "quick", "recommended", "required", "unsupported"};
    for (const json::Value& r : (*checked)["results"]) {
      fs::path source = names_.at(r["token"].get<std::string>());
      std::string verdict = r["verdict"].get<std::string>();
      EXPECT_TRUE(verdicts.contains(verdict)) << source << ": " << r;
      if (verdict == "unsupported" || (prepared && !prepared->contains(source))) continue;
      json::Value job = json::Value::object();
      job["token"] = r["token"];
      job["target"] = args["target"];
      jobs.push_back(job);
    }
    if (jobs.empty()) return {};
    json::Value start = json::Value::object();
    start["jobs"] = jobs;
    auto started = test::call_command("prepare_start", start);
    EXPECT_TRUE(started.ok());
    std::map<std::string, std::string> source_of_job;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      source_of_job[(*started)["jobIds"][i].get<std::string>()] = jobs[i]["token"].get<std::string>();
    }
    std::map<fs::path, json::Value> finals;
    std::size_t read = 0;
    EXPECT_TRUE(test::eventually(
        [&] {
          std::vector<std::string> details = recorder_.details("prepare://progress");
          for (; read < details.size(); ++read) {
            json::Value e = *json::parse(details[read]);
            std::string state = e["state"].get<std::string>();
            if (state == "done" || state == "failed" || state == "canceled") {
              finals[names_.at(source_of_job.at(e["jobId"].get<std::string>()))] = e;
            }
          }
          return finals.size() == jobs.size();
        },
        std::chrono::minutes(8)))
        << "every job ends";
    return finals;
  }

  test::TempDir home_;
  std::unique_ptr<prepare::commands::Desk> desk_ =
      prepare::commands::make_desk(home_ / "Videos", home_ / "data", "0.2.0", prepare::jobs::prepare_job);
  test::EventRecorder recorder_;
  std::map<std::string, fs::path> names_;
};

TEST_F(RealMedia, Sounds) {
  // The sounds are Ogg Vorbis named ".oga", which the rules do not list:
  // each is checked under its own name and as a copy named ".ogg".
  std::vector<fs::path> sounds = files_in(kSounds, {".oga"});
  ASSERT_FALSE(sounds.empty());
  test::TempDir copies;
  std::vector<fs::path> all = sounds;
  for (const fs::path& s : sounds) {
    fs::path copy = copies / (s.stem().string() + ".ogg");
    fs::copy_file(s, copy);
    all.push_back(copy);
  }
  std::map<fs::path, json::Value> finals = check_and_prepare(all);
  EXPECT_EQ(finals.size(), sounds.size()) << "every copy is prepared, no original name is";
  for (const auto& [source, ended] : finals) {
    SCOPED_TRACE(source.string());
    ASSERT_EQ(ended["state"], "done") << ended;
    EXPECT_EQ(ended["output"]["contentType"], "audio/mp4");
    auto made = desk_->shared->files.get(ended["output"]["outputToken"].get<std::string>());
    ASSERT_TRUE(made.ok());
    auto verified = prepare::jobs::verify_output(made->path, prepare::types::FileKind::audio);
    EXPECT_TRUE(verified.ok()) << (verified.ok() ? "" : verified.error());
  }
}

TEST_F(RealMedia, Stills) {
  // Every picture and drawing is checked; one picture of each size and
  // format is prepared (each becomes a looping clip of 1080p, which takes a
  // while).
  std::vector<fs::path> stills = files_in(kPictures, {".png", ".jpg", ".svg"});
  std::set<fs::path> prepared;
  std::set<std::string> kinds;
  for (const fs::path& p : stills) {
    if (p.extension() == ".svg") continue;
    json::Value stream = test::probe_json(p)["streams"][0];
    std::string kind = p.extension().string() + " " + std::to_string(stream["width"].get<int>()) + "x" +
                       std::to_string(stream["height"].get<int>());
    if (kinds.insert(kind).second) prepared.insert(p);
  }
  ASSERT_GT(prepared.size(), 5u);
  std::map<fs::path, json::Value> finals = check_and_prepare(stills, &prepared);
  EXPECT_EQ(finals.size(), prepared.size());
  for (const auto& [source, ended] : finals) {
    SCOPED_TRACE(source.string());
    ASSERT_EQ(ended["state"], "done") << ended;
    const json::Value& out = ended["output"];
    // A picture taken as it is comes with its looping clip, which the worker
    // checked: one H.264 stream of 1920x1080.
    auto clip = desk_->shared->files.get(out["clipToken"].get<std::string>());
    ASSERT_TRUE(clip.ok());
    json::Value probed = test::probe_json(clip->path);
    EXPECT_EQ(probed["streams"].size(), 1u);
    EXPECT_EQ(probed["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(probed["streams"][0]["width"], 1920);
    EXPECT_TRUE(out.contains("thumbnailToken")) << out;
  }
}

}  // namespace
}  // namespace ktl
