// File names the media tools could read as something else: a frame-number
// pattern ("%d", "%03d"), a "%" of any other kind, an option ("-..."), or an
// address of another protocol ("file:", "concat:", "pipe:", "http:"). For
// each name, small samples copied under it go through "prepare_check" (the
// prober, the packet listing and every thumbnail grab: of a picture, of a
// video, and the seek grabs of a dark video) and through every route of the
// worker (kept as it is, sound only, encode, picture copy, and a still with
// its looping clip, JPEG and thumbnail), whose outputs the output and clip
// checks probe. Each gives the facts of its plain-named twin, a thumbnail
// where one is drawn, and leaves no file that no record of "files.json"
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/job_body.h"
#include "prepare/files/outputs.h"
#include "prepare/media/facts.h"
#include "prepare/media/probe.h"
#include "prepare/media/tool_run.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using prepare::outputs::Record;
using test::call_command;

struct Name {
  const char* label;  // the test's name
  const char* stem;   // the sources' name before the extension
  // The tools' image-sequence reader would take "<stem>.bmp" by its name.
  bool read_as_sequence;
};

std::ostream& operator<<(std::ostream& os, const Name& n) { return os << n.stem; }

// The names of the table; "Top 10%done" stands for the frame numbers inside
// ordinary words ("%do").
const Name kNames[] = {
    {"frame_number", "%d", true},
    {"frame_number_width", "%03d", true},
    {"frame_number_in_words", "Top 10%done", true},
    {"double_percent", "%%", false},
    {"lone_percent", "%", false},
    {"percent_at_the_end", "100%", false},
    {"option", "-x", false},
    {"file_protocol", "file:x", false},
    {"concat_protocol", "concat:x", false},
    {"pipe_protocol", "pipe:1", false},
    {"http_protocol", "http:x", false},
};

// The samples: the route the worker takes for each (none: checked only),
// and whether "prepare_check" sees it (the others are probed by the worker)
// and draws a thumbnail of it.
struct Sample {
  const char* name;  // the plain name
  prepare::types::FileKind kind;
  const char* route;
  bool checked;
  bool thumbnail;
};
const Sample kSamples[] = {
    {"ready.m4a", prepare::types::FileKind::audio, "keep", false, false},
    {"tone.wav", prepare::types::FileKind::audio, "audio", true, false},
    {"mpeg4.mov", prepare::types::FileKind::video, "encode", true, true},
    {"h264.mov", prepare::types::FileKind::video, "copy", false, false},
    {"still.bmp", prepare::types::FileKind::image, "image", true, true},
    // Black throughout: its thumbnail comes from the seek grabs.
    {"dark.mp4", prepare::types::FileKind::video, "", true, true},
};

// Every sample in one converter run (small and short: the table's cost is
// in the runs of the tools, one for each kind of run and name).
void make_samples(const fs::path& folder) {
  auto out = [&](const char* name) { return (folder / name).string(); };
  const std::vector<std::string> x264{"-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-pix_fmt",
                                      "yuv420p"};
  std::vector<std::string> args{
      // Every source ends by itself: the converter runs until its inputs end.
      "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=1",       // 0
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=1",  // 1
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:d=1",  // 2
      "-f", "lavfi", "-i", "testsrc2=size=400x300:d=0.04",             // 3
      "-f", "lavfi", "-i", "color=c=black:s=320x180:r=30:d=0.5",        // 4
      "-map", "1:a", "-ac", "2", "-c:a", "pcm_s16le", out("tone.wav"),
      "-map", "2:a", "-ac", "2", "-c:a", "aac", "-b:a", "128k", out("ready.m4a"),
      "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-q:v", "5", "-threads", "1", "-c:a", "pcm_s16le", "-ac", "2",
      out("mpeg4.mov"),
      "-map", "0:v", "-map", "1:a"};
  args.insert(args.end(), x264.begin(), x264.end());
  args.insert(args.end(), {"-g", "30", "-bf", "0", "-c:a", "pcm_s16le", "-ac", "2", out("h264.mov"), "-map", "3:v",
                           "-frames:v", "1", out("still.bmp"), "-map", "4:v"});
  args.insert(args.end(), x264.begin(), x264.end());
  test::make_media(folder / "dark.mp4", args);
}

json::Value youtube_target() {
  return *json::parse(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");
}

// Regular files below the folder that no record names.
std::vector<std::string> unrecorded_below(const fs::path& folder, const std::vector<Record>& records) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    bool known = std::any_of(records.begin(), records.end(),
                             [&](const Record& r) { return prepare::same_path(r.path, it->path()); });
    if (!known) out.push_back(it->path().string());
  }
  return out;
}

class HostileNames : public ::testing::TestWithParam<Name> {
 protected:
  void SetUp() override { test::use_desk(*desk_); }
  void TearDown() override { commands::set_context({}); }

  std::vector<Record> records() {
    auto lock = desk_->shared->outputs.lock();
    auto read = prepare::outputs::read_index(desk_->shared->outputs);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::vector<Record>();
  }
  fs::path path_of(const std::string& token) {
    auto entry = desk_->shared->files.get(token);
    EXPECT_TRUE(entry.ok()) << token;
    return entry.ok() ? entry->path : fs::path();
  }

  test::TempDir home_;
  std::unique_ptr<prepare::commands::Desk> desk_ =
      prepare::commands::make_desk(home_ / "Videos" / "Kestrelune", home_ / "data", "0.2.0", prepare::jobs::prepare_job);
  test::EventRecorder recorder_;
};

TEST_P(HostileNames, ThroughTheCheckAndEveryRoute) {
  const Name& name = GetParam();
  // The samples under their plain names, each copied under the hostile name
  // into a folder of its own.
  const fs::path plain_folder = home_ / "plain";
  fs::create_directories(plain_folder);
  make_samples(plain_folder);
  struct Source {
    const Sample* sample;
    fs::path plain;
    fs::path hostile;
    std::string token;
  };
  std::vector<Source> sources;
  for (const Sample& sample : kSamples) {
    Source s{&sample, plain_folder / sample.name, {}, {}};
    const fs::path folder = home_ / "hostile" / sample.name;
    fs::create_directories(folder);
    s.hostile = folder / (std::string(name.stem) + s.plain.extension().string());
    if (sample.kind == prepare::types::FileKind::image) {
      EXPECT_EQ(prepare::facts::read_as_image_sequence(s.hostile.string()), name.read_as_sequence);
    }
    fs::copy_file(s.plain, s.hostile);
    s.token = test::register_file(*desk_, s.hostile);
    sources.push_back(std::move(s));
  }

  // "prepare_check": the facts the prober gives for the plain-named twin, a
  // verdict, and a thumbnail for every picture.
  json::Value args = json::Value::object();
  args["tokens"] = json::Value::array();
  std::vector<const Source*> checked_sources;
  for (const Source& s : sources) {
    if (!s.sample->checked) continue;
    args["tokens"].push_back(s.token);
    checked_sources.push_back(&s);
  }
  args["target"] = youtube_target();
  auto checked = call_command("prepare_check", args);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_EQ((*checked)["results"].size(), checked_sources.size());
  for (std::size_t i = 0; i < checked_sources.size(); ++i) {
    const Source& s = *checked_sources[i];
    SCOPED_TRACE(s.hostile.string());
    const json::Value& result = (*checked)["results"][i];
    std::optional<prepare::facts::Facts> twin = prepare::facts::probe(s.plain, s.sample->kind);
    ASSERT_TRUE(twin.has_value());
    EXPECT_EQ(result["facts"], prepare::facts::to_json(*twin));
    EXPECT_NE(result["verdict"], "unsupported") << result;
    ASSERT_EQ(result.contains("thumbnailToken"), s.sample->thumbnail) << result;
    if (s.sample->thumbnail) {
      const fs::path thumbnail = path_of(result["thumbnailToken"].get<std::string>());
      EXPECT_EQ(thumbnail.filename(), prepare::jobs::output_stem(s.hostile) + " thumbnail.jpg");
      EXPECT_GT(fs::file_size(thumbnail), 0u);
    }
  }

  // Every route of the worker, one job each.
  json::Value jobs = json::Value::array();
  std::vector<const Source*> prepared;
  for (const Source& s : sources) {
    if (std::string_view(s.sample->route).empty()) continue;
    json::Value job = json::Value::object();
    job["token"] = s.token;
    job["target"] = youtube_target();
    jobs.push_back(std::move(job));
    prepared.push_back(&s);
  }
  json::Value start = json::Value::object();
  start["jobs"] = jobs;
  auto started = call_command("prepare_start", start);
  ASSERT_TRUE(started.ok()) << started.error();
  std::map<std::string, const Source*> source_of_job;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    source_of_job[(*started)["jobIds"][i].get<std::string>()] = prepared[i];
  }
  std::map<const Source*, json::Value> finals;
  ASSERT_TRUE(recorder_.wait_progress([&](const std::vector<std::string>& details) {
    for (const std::string& d : details) {
      json::Value e = *json::parse(d);
      std::string state = e["state"].get<std::string>();
      if (state == "done" || state == "failed" || state == "canceled") {
        finals[source_of_job.at(e["jobId"].get<std::string>())] = e;
      }
    }
    return finals.size() == prepared.size();
  })) << "every job ends";

  for (const auto& [s, ended] : finals) {
    const std::string route = s->sample->route;
    SCOPED_TRACE(route + ": " + s->hostile.string());
    ASSERT_EQ(ended["state"], "done") << ended;
    const json::Value& out = ended["output"];
    const std::string stem = prepare::jobs::output_stem(s->hostile);
    const fs::path made = path_of(out["outputToken"].get<std::string>());
    if (route == "keep") {
      EXPECT_EQ(made, fs::canonical(s->hostile));
    } else {
      const std::string extension = route == "audio" ? "m4a" : route == "image" ? "jpg" : "mp4";
      EXPECT_EQ(out["name"], stem + "." + extension);
      EXPECT_EQ(made.filename(), stem + " (prepared)." + extension);
      EXPECT_EQ(out["size"], fs::file_size(made));
    }
    const std::map<std::string, std::string> quality = {{"encode", "recommended"}, {"copy", "copy"}, {"audio", "audio"}};
    if (quality.contains(route)) {
      EXPECT_EQ(out["prepared"]["quality"], quality.at(route)) << out;
    }
    const bool thumbnail = route == "encode" || route == "copy" || route == "image";
    ASSERT_EQ(out.contains("thumbnailToken"), thumbnail) << out;
    if (thumbnail) {
      const fs::path drawn = path_of(out["thumbnailToken"].get<std::string>());
      EXPECT_EQ(drawn.filename(), stem + " thumbnail.jpg");
      EXPECT_GT(fs::file_size(drawn), 0u);
    }
    ASSERT_EQ(out.contains("clipToken"), route == "image") << out;
    if (route == "image") {
      const fs::path clip = path_of(out["clipToken"].get<std::string>());
      EXPECT_EQ(clip.filename(), stem + " (looping video).mp4");
      EXPECT_GT(fs::file_size(clip), 0u);
    }
  }

  // No file that no record names, and nothing new beside the sources.
  const std::vector<Record> all = records();
  EXPECT_EQ(unrecorded_below(home_ / "data" / "working", all), std::vector<std::string>());
  EXPECT_EQ(unrecorded_below(home_ / "Videos", all), std::vector<std::string>());
  for (const Source& s : sources) {
    std::vector<fs::path> beside;
    for (const auto& item : fs::directory_iterator(s.hostile.parent_path())) beside.push_back(item.path());
    EXPECT_EQ(beside, std::vector<fs::path>{s.hostile});
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ktl
