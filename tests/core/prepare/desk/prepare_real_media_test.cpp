// Stills and sounds that nobody here made: the pictures of Debian's
// desktop-base and the sounds of sound-theme-freedesktop, which scripts/test
// installs for this test. Every file gets a verdict from "prepare_check"
// without an error. One file of each kind the worker treats differently
// (codec and sample layout; for pictures also whether they need scaling)
// comes out of "prepare_start" and passes the output check: more files of a
// kind already prepared would prove nothing new. Each test runs twice, on
// every other file (and every other kind) from the first or the second, so
// that each stays short on a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

// Regular files below the folder whose extension is one of these, in order;
// links are left out, so each file comes once.
std::vector<fs::path> files_in(const fs::path& folder, const std::set<std::string>& extensions) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->symlink_status().type() == fs::file_type::regular && extensions.contains(it->path().extension().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every other item of `all`, from the first (half 0) or the second (half 1).
std::vector<fs::path> half_of(const std::vector<fs::path>& all, int half) {
  std::vector<fs::path> out;
  for (std::size_t i = static_cast<std::size_t>(half); i < all.size(); i += 2) out.push_back(all[i]);
  return out;
}

std::vector<fs::path> half_of(const std::set<fs::path>& all, int half) {
  return half_of(std::vector<fs::path>(all.begin(), all.end()), half);
}

class RealMedia : public ::testing::TestWithParam<int> {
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

  // Checks the files, keeping each verdict by source in `verdicts`; prepares
  // those in `prepared` that are not unsupported, and answers the final
  // events of the jobs by source.
  std::map<fs::path, json::Value> check_and_prepare(const std::vector<fs::path>& paths,
                                                    const std::set<fs::path>& prepared,
                                                    std::map<fs::path, std::string>& verdicts) {
    std::vector<std::string> tokens;
    for (const fs::path& p : paths) tokens.push_back(add(p));
    json::Value args = json::Value::object();
    args["tokens"] = tokens;
    args["target"] = *json::parse(R"({"platform":"all","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");
    auto checked = test::call_command("prepare_check", args);
    EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error());
    if (!checked.ok()) return {};
    EXPECT_EQ((*checked)["results"].size(), paths.size());
    json::Value jobs = json::Value::array();
    const std::set<std::string> known = {"ready", "quick", "recommended", "required", "unsupported"};
    for (const json::Value& r : (*checked)["results"]) {
      fs::path source = names_.at(r["token"].get<std::string>());
      std::string verdict = r["verdict"].get<std::string>();
      EXPECT_TRUE(known.contains(verdict)) << source << ": " << r;
      verdicts[source] = verdict;
      if (verdict == "unsupported" || !prepared.contains(source)) continue;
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
        [&] { return std::to_string(recorder_.events().size()); }))
        << "every job ends";
    return finals;
  }

  test::TempDir home_;
  std::unique_ptr<prepare::commands::Desk> desk_ =
      prepare::commands::make_desk(home_ / "Videos", home_ / "data", "0.2.0", prepare::jobs::prepare_job);
  test::EventRecorder recorder_;
  std::map<std::string, fs::path> names_;
};

// The first file of each kind, the kind given by `kind_of`.
std::set<fs::path> one_of_each(const std::vector<fs::path>& paths,
                               const std::function<std::string(const fs::path&)>& kind_of) {
  std::set<std::string> kinds;
  std::set<fs::path> chosen;
  for (const fs::path& p : paths) {
    if (kinds.insert(kind_of(p)).second) chosen.insert(p);
  }
  return chosen;
}

TEST_P(RealMedia, Sounds) {
  // The sounds are Ogg Vorbis named ".oga", which the rules do not list:
  // each is checked under its own name and as a copy named ".ogg".
  const std::vector<fs::path> every_sound = files_in(kSounds, {".oga"});
  ASSERT_FALSE(every_sound.empty());
  test::TempDir copies;
  std::map<fs::path, fs::path> copy_of;
  std::vector<fs::path> every_copy;
  for (const fs::path& s : every_sound) {
    fs::path copy = copies / (s.stem().string() + ".ogg");
    fs::copy_file(s, copy);
    copy_of[s] = copy;
    every_copy.push_back(copy);
  }
  // One copy of each sample rate and channel count is prepared.
  const std::set<fs::path> kinds = one_of_each(every_copy, [](const fs::path& p) {
    json::Value stream = test::probe_json(p)["streams"][0];
    return stream["codec_name"].get<std::string>() + " " + stream["sample_rate"].get<std::string>() + " " +
           std::to_string(stream["channels"].get<int>());
  });
  ASSERT_GE(kinds.size(), 4u);
  const std::vector<fs::path> prepared_here = half_of(kinds, GetParam());
  const std::set<fs::path> prepared(prepared_here.begin(), prepared_here.end());
  const std::vector<fs::path> sounds = half_of(every_sound, GetParam());
  std::vector<fs::path> ogg;
  for (const fs::path& s : sounds) ogg.push_back(copy_of.at(s));
  for (const fs::path& p : prepared_here) {
    if (std::find(ogg.begin(), ogg.end(), p) == ogg.end()) ogg.push_back(p);
  }
  std::vector<fs::path> all = sounds;
  all.insert(all.end(), ogg.begin(), ogg.end());
  std::map<fs::path, std::string> verdicts;
  std::map<fs::path, json::Value> finals = check_and_prepare(all, prepared, verdicts);
  for (const fs::path& s : sounds) EXPECT_EQ(verdicts[s], "unsupported") << s << ": no original name is taken";
  for (const fs::path& s : ogg) EXPECT_NE(verdicts[s], "unsupported") << s << ": every copy is taken";
  EXPECT_EQ(finals.size(), prepared.size());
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

std::vector<fs::path> stills() { return files_in(kPictures, {".png", ".jpg", ".svg"}); }

TEST_P(RealMedia, EveryStillIsChecked) {
  const std::vector<fs::path> every_still = stills();
  ASSERT_GT(every_still.size(), 100u);
  const std::vector<fs::path> all = half_of(every_still, GetParam());
  std::map<fs::path, std::string> verdicts;
  check_and_prepare(all, {}, verdicts);
  EXPECT_EQ(verdicts.size(), all.size());
}

TEST_P(RealMedia, OneStillOfEachKindIsPrepared) {
  // One picture of each codec and pixel format, and one that is already
  // 1920x1080: each becomes a looping clip of 1080p, which takes a while.
  std::vector<fs::path> pictures;
  for (const fs::path& p : stills()) {
    if (p.extension() != ".svg") pictures.push_back(p);
  }
  const std::set<fs::path> kinds = one_of_each(pictures, [](const fs::path& p) {
    json::Value stream = test::probe_json(p)["streams"][0];
    const bool full = stream["width"] == 1920 && stream["height"] == 1080;
    return stream["codec_name"].get<std::string>() + " " + stream["pix_fmt"].get<std::string>() +
           (full ? " 1080p" : " scaled");
  });
  ASSERT_GE(kinds.size(), 4u);
  const std::vector<fs::path> here = half_of(kinds, GetParam());
  const std::set<fs::path> prepared(here.begin(), here.end());
  std::map<fs::path, std::string> verdicts;
  std::map<fs::path, json::Value> finals =
      check_and_prepare(std::vector<fs::path>(prepared.begin(), prepared.end()), prepared, verdicts);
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

INSTANTIATE_TEST_SUITE_P(Halves, RealMedia, ::testing::Range(0, 2), [](const ::testing::TestParamInfo<int>& info) {
  return info.param == 0 ? "first_half" : "second_half";
});

}  // namespace
}  // namespace ktl
