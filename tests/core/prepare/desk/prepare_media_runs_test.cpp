// Every converter command line run on the shipped ffmpeg through the desk's
// converter run, against small media made at test time, and checked as the
// worker checks it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "prepare/desk/command_lines.h"
#include "prepare/desk/converter.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/output_check.h"
#include "prepare/media/probe.h"
#include "prepare/media/tool_run.h"
#include "support.h"
#include "support/desk_support.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using prepare::jobs::JobState;
using prepare::rules::OutputPlan;
using prepare::types::FileKind;

// Runs each command-line builder of the desk (encode, copy, sound only, looping clip and JPEG)
// through the converter run with the shipped ffmpeg. The sources are made on first use from lavfi
// inputs. Each result is then checked with the worker's output check and with raw ffprobe JSON.
// Each test gets a fresh harness whose table holds one preparing job, made current in the
// constructor, so the run's progress events carry that job's id. The tag is the comment the tests
// expect ffprobe to report back in the output's format tags.
const std::string kTag = "Kestrelune prepared v1 app=0.2.0 quality=custom height=180 source-sha256=" + std::string(64, 'c');

// Makes a short source with the shipped converter from lavfi inputs.
fs::path make(const fs::path& out, std::vector<std::string> args) {
  // Only errors are printed, and -y lets an existing file at the path be overwritten without a
  // prompt. The output path goes last, after every input and option.
  std::vector<std::string> full = {"-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(out.string());
  auto made = prepare::facts::run_program((test::binary_dir() / "ffmpeg").string(), full, test::kHangLimit);
  // A failed make is recorded as a test failure, but the path is still returned, so the caller's
  // own check fails on the file instead of stopping here.
  EXPECT_TRUE(made.ok()) << out << ": " << (made.ok() ? "" : made.error());
  return out;
}

// Gives ffprobe's full format and stream listing as JSON, for the fields the tests read directly:
// tags, colour transfer, codec tag and frame count.
json::Value probe_json(const fs::path& path) {
  auto reply = prepare::facts::run_tool(prepare::jobs::MediaTool::ffprobe,
                                        {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                         path.string()},
                                        60);
  EXPECT_TRUE(reply.ok());
  return reply.ok() ? *json::parse(*reply) : json::Value();
}

// ffprobe reports a stream's duration as a string such as "2.000000", so it is parsed to seconds
// here.
double duration_of(const json::Value& stream) { return std::stod(stream.at("duration").get<std::string>()); }

class MediaRuns : public ::testing::Test {
 protected:
  // The sources, each made on first use (ctest runs every test in a process
  // of its own).
  static fs::path source(const std::string& name) {
    // These are static, so each process has one temporary folder and one map. A source made for
    // one test is reused by later tests in the same process, and the folder lasts until the
    // process exits.
    static test::TempDir dir;
    static std::map<std::string, fs::path> made;
    // A repeated request returns the earlier path without running the converter again.
    if (auto it = made.find(name); it != made.end()) return it->second;
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30"};
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // Each recipe lists inputs and options, and make appends the output path. av.mov and mute.mp4
    // last 2 s. pq.mov is 1 s of 10-bit picture tagged BT.2020/PQ. still.png is one 400x300 frame.
    std::map<std::string, std::vector<std::string>> recipes = {
        {"av.mov", with(with(picture, tone), {"-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                              "-shortest"})},
        {"mute.mp4", with(picture, {"-t", "2", "-c:v", "libx264", "-preset", "ultrafast"})},
        {"pq.mov", with(picture, {"-t", "1", "-pix_fmt", "yuv420p10le", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace",
                                  "bt2020nc"})},
        {"tone.wav", with(tone, {"-t", "2", "-ac", "2"})},
        {"still.png", {"-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1"}},
    };
    // recipes.at throws for a name that has no recipe.
    return made[name] = make(dir / name, recipes.at(name));
  }

  // The job is added under the shared lock in state preparing with token "tok", the same token
  // convert passes to start_run_progress.
  MediaRuns() {
    std::lock_guard guard(h.shared().lock);
    prepare::jobs::Job job;
    job.token = "tok";
    job.state = JobState::preparing;
    h.shared().table.jobs.emplace(id, job);
    h.shared().table.current = id;
  }

  // Runs the list through the desk's converter run (the shipped ffmpeg),
  // from 0 to 92 % with progress reported over the source's duration.
  // A run of the list, which names its source at `input`.
  void convert(std::vector<std::string> args, std::uint64_t duration_ms, const fs::path& input) {
    prepare::jobs::ConverterRun run;
    run.args = std::move(args);
    run.input = input.string();
    // A duration of 0 turns progress reporting off, as the still's clip and JPEG runs do.
    run.report = duration_ms != 0;
    run.duration_ms = duration_ms;
    run.from = 0;
    run.to = 92;
    run.limit = test::kTestTimeout;
    auto progress = prepare::jobs::start_run_progress(h.shared(), *h.desk().emit, id, "tok");
    auto ran = prepare::jobs::run_ffmpeg(progress, run);
    ASSERT_TRUE(ran.ok()) << ran.error();
    // Whether or not reporting was on, the last progress event must sit at the run's upper bound
    // of 92.
    auto details = recorder.details("prepare://progress");
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(json::parse(details.back())->at("percent").get<double>(), 92.0);
  }

  fs::path output(const std::string& name) { return h.dir() / name; }

  test::EventRecorder recorder;
  test::DeskHarness h;
  // A new id is drawn for each test, used both for the table entry and for the progress reports.
  std::string id = ids::new_id();
};

TEST_F(MediaRuns, EncodeWithSound) {
  fs::path out = output("av.mp4");
  // The plan carries no source transfer, 29.97 fps and 320x180. The sound flag is true because
  // av.mov carries a tone.
  convert(prepare::jobs::encode_args(source("av.mov").string(), out.string(), OutputPlan{std::nullopt, 29.97, 320, 180, 800}, true,
                                     kTag),
          2000, source("av.mov"));
  auto facts = prepare::jobs::verify_output(out, FileKind::video);
  ASSERT_TRUE(facts.ok()) << facts.error();
  ASSERT_TRUE(facts->video && facts->audio);
  EXPECT_EQ(facts->video->width, 320u);
  EXPECT_EQ(facts->video->profile, "High");
  EXPECT_NEAR(facts->video->fps, 29.97, 0.01);
  // The source tone is made at 48 kHz, so this checks that the encode resamples it to 44.1 kHz.
  EXPECT_EQ(facts->audio->sampleRate, 44100u);
  json::Value probed = probe_json(out);
  EXPECT_EQ(probed["format"]["tags"]["comment"], kTag);
  // Stream 0 is the picture; the encode must tag it bt709 and use no B-frames.
  EXPECT_EQ(probed["streams"][0]["color_transfer"], "bt709");
  EXPECT_EQ(probed["streams"][0]["has_b_frames"], 0);
}

TEST_F(MediaRuns, EncodeWithToneMappingFromPq) {
  // The source must first probe as PQ and 10-bit, otherwise the result below would not show any
  // tone mapping.
  auto pq = prepare::facts::probe(source("pq.mov"), FileKind::video);
  ASSERT_TRUE(pq && pq->video);
  ASSERT_EQ(pq->video->transfer, "smpte2084");
  EXPECT_EQ(pq->video->bitDepth, 10u);
  fs::path out = output("pq.mp4");
  // Passing the source's transfer into the plan is what the test relies on for the tone map. The
  // output must come out 8-bit, 4:2:0 and not HDR.
  convert(prepare::jobs::encode_args(source("pq.mov").string(), out.string(),
                                     OutputPlan{pq->video->transfer, 30, 320, 180, 800}, false, kTag),
          1000, source("pq.mov"));
  auto facts = prepare::jobs::verify_output(out, FileKind::video);
  ASSERT_TRUE(facts.ok()) << facts.error();
  EXPECT_EQ(facts->video->bitDepth, 8u);
  EXPECT_FALSE(facts->video->hdr);
  EXPECT_EQ(facts->video->chroma, "4:2:0");
}

TEST_F(MediaRuns, ASourceWithoutSoundGetsSilenceEndingWithThePicture) {
  // This covers both the encode and the copy route, each with the sound flag false for a source
  // that has no tone.
  for (bool copy : {false, true}) {
    fs::path out = output(copy ? "mute-copy.mp4" : "mute.mp4");
    convert(copy ? prepare::jobs::copy_args(source("mute.mp4").string(), out.string(), false, kTag)
                 : prepare::jobs::encode_args(source("mute.mp4").string(), out.string(), OutputPlan{std::nullopt, 30, 320, 180, 800},
                                              false, kTag),
            2000, source("mute.mp4"));
    auto facts = prepare::jobs::verify_output(out, FileKind::video);
    ASSERT_TRUE(facts.ok()) << facts.error();
    json::Value probed = probe_json(out);
    // Stream 1 is the added silence. It must match the 2 s picture within 0.1 s, and the whole
    // file must stay under 2.15 s.
    double video = duration_of(probed["streams"][0]);
    double sound = duration_of(probed["streams"][1]);
    EXPECT_NEAR(video, 2.0, 0.05) << copy;
    EXPECT_NEAR(sound, video, 0.1) << copy << ": the silence ends with the picture";
    EXPECT_LT(std::stod(probed["format"]["duration"].get<std::string>()), 2.15) << copy;
  }
}

TEST_F(MediaRuns, CopyWithSound) {
  fs::path out = output("copy.mp4");
  convert(prepare::jobs::copy_args(source("av.mov").string(), out.string(), true, kTag), 2000, source("av.mov"));
  auto facts = prepare::jobs::verify_output(out, FileKind::video);
  ASSERT_TRUE(facts.ok()) << facts.error();
  // Copy leaves the picture stream as it was, so it keeps the source's profile rather than the
  // encode's High.
  EXPECT_EQ(facts->video->profile, "Constrained Baseline") << "the picture as it was";
  EXPECT_EQ(probe_json(out)["streams"][0]["codec_tag_string"], "avc1");
}

TEST_F(MediaRuns, SoundOnly) {
  // Sound only is taken once from a wav and once from a file that also has a picture. Either way
  // the result must have no video stream.
  for (const fs::path& from : {source("tone.wav"), source("av.mov")}) {
    fs::path out = output(from.stem().string() + ".m4a");
    convert(prepare::jobs::audio_only_args(from.string(), out.string(), kTag), 2000, from);
    auto facts = prepare::jobs::verify_output(out, FileKind::audio);
    ASSERT_TRUE(facts.ok()) << from << ": " << facts.error();
    EXPECT_FALSE(facts->video.has_value());
    EXPECT_EQ(probe_json(out)["format"]["tags"]["comment"], kTag);
  }
}

TEST_F(MediaRuns, LoopingClipAndJpegFromAStill) {
  // The geometry comes from the 400x300 still, and the probe below expects a 1920x1080 clip of 30
  // frames.
  auto geometry = prepare::jobs::clip_geometry(400, 300);
  fs::path clip = output("still (looping video).mp4.partial");
  // Duration 0 means no progress is reported during the clip run. The clip is probed at its
  // .partial name.
  convert(prepare::jobs::clip_args(source("still.png").string(), clip.string(), geometry, prepare::jobs::still_label(false)), 0,
          source("still.png"));
  // The clip check of the worker: one H.264 stream of the clip's size and frames.
  json::Value probed = probe_json(clip);
  ASSERT_EQ(probed["streams"].size(), 1u);
  EXPECT_EQ(probed["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probed["streams"][0]["width"], 1920);
  EXPECT_EQ(probed["streams"][0]["height"], 1080);
  EXPECT_EQ(probed["streams"][0]["nb_frames"], "30");

  fs::path jpeg = output("still.jpg");
  convert(prepare::jobs::jpeg_args(source("still.png").string(), jpeg.string(), prepare::jobs::still_label(false)), 0,
          source("still.png"));
  json::Value picture = probe_json(jpeg);
  ASSERT_EQ(picture["streams"].size(), 1u);
  EXPECT_EQ(picture["streams"][0]["codec_name"], "mjpeg");
  EXPECT_EQ(picture["streams"][0]["width"], 400);
  EXPECT_EQ(picture["streams"][0]["height"], 300);
  // The JPEG keeps the still's 400x300 size and is marked full range ("pc").
  EXPECT_EQ(picture["streams"][0]["color_range"], "pc");
}

// --- The output check on real files ---------------------------------------------

TEST_F(MediaRuns, TheOutputCheckRefusesWhatTheProgramDoesNotMake) {
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30"};
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=sample_rate=44100"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> h264 = {"-t", "1", "-c:v", "libx264", "-preset", "ultrafast"};
  // Each case is a file made by the converter, the mode it is checked as, and whether the check
  // should accept it.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    FileKind mode;
    bool pass;
  } cases[] = {
      {"ok.mp4", with(with(with(picture, tone), h264), {"-c:a", "aac", "-ac", "2", "-shortest"}), FileKind::video, true},
      {"timecode.mp4", with(with(with(picture, tone), h264), {"-c:a", "aac", "-ac", "2", "-shortest", "-timecode", "00:00:00:00"}),
       FileKind::video, false},
      {"48k.mp4", with(with(with(picture, {"-f", "lavfi", "-i", "sine=sample_rate=48000"}), h264),
                       {"-c:a", "aac", "-ac", "2", "-shortest"}),
       FileKind::video, false},
      {"mono.mp4", with(with(with(picture, tone), h264), {"-c:a", "aac", "-ac", "1", "-shortest"}), FileKind::video, false},
      {"ok.m4a", with(tone, {"-t", "1", "-c:a", "aac", "-ac", "2"}), FileKind::audio, true},
      {"cover.m4a", with(with(tone, {"-i", source("still.png").string()}),
                         {"-t", "1", "-map", "0:a", "-map", "1:v", "-c:a", "aac", "-ac", "2", "-c:v", "png",
                          "-disposition:v", "attached_pic"}),
       FileKind::audio, false},
  };
  for (const Case& c : cases) {
    fs::path file = make(output(c.name), c.args);
    auto checked = prepare::jobs::verify_output(file, c.mode);
    EXPECT_EQ(checked.ok(), c.pass) << c.name;
    // Every refused file must carry the same message; a case that wrongly passes is already
    // reported by the check above.
    if (!c.pass && !checked.ok()) {
      EXPECT_EQ(checked.error(), "The prepared file didn’t check out. Try again.");
    }
  }
  // A path that does not exist is refused with the read message.
  auto gone = prepare::jobs::verify_output(output("missing.mp4"), FileKind::video);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "This file couldn’t be read.");
  // A name holding a raw 0xff byte is refused with a message of its own.
  auto unusable = prepare::jobs::verify_output(output("bad\xff.mp4"), FileKind::video);
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error(), "This file’s name can’t be used.");
}

}  // namespace
}  // namespace ktl
