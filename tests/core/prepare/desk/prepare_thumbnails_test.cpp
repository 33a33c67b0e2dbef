// Thumbnails: sizes, the frame grabs with the dark-opening rule, the JPEG
// quality steps, the cache of "prepare_thumbnail", and the records of the
// files made.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/files/helper_records.h"
#include "prepare/files/outputs.h"
#include "prepare/desk/thumbnails.h"
#include "prepare/media/tool_run.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/media.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using prepare::jobs::RenderOptions;
using prepare::jobs::ThumbnailSize;
using prepare::outputs::Kind;
using prepare::outputs::Record;

// Each case gives a source size and the thumbnail size expected for it. The long side comes down
// to 480 and the short side keeps the ratio: 3840x2160 divides by 8 to give 480x270. A picture
// already within 480 keeps its size, as 100x50 shows. Odd sides become even: 101x51 gives 102x52
// and 481x3 gives 480x2. A side below 2, even from a 0x0 source, becomes 2.
TEST(ThumbnailSizes, NeverEnlargedLongSideAt480EvenSides) {
  struct Case {
    std::uint32_t w, h;
    ThumbnailSize size;
  };
  for (const Case& c : {Case{3840, 2160, {480, 270}}, Case{2160, 3840, {270, 480}}, Case{100, 50, {100, 50}},
                        Case{1, 1, {2, 2}}, Case{0, 0, {2, 2}}, Case{481, 3, {480, 2}}, Case{101, 51, {102, 52}},
                        Case{1920, 1080, {480, 270}}, Case{4000, 3000, {480, 360}}}) {
    // The message prints the source size, so a failing case names itself.
    EXPECT_EQ(prepare::jobs::thumbnail_size(c.w, c.h), c.size) << c.w << "x" << c.h;
  }
}

// Checks the exact converter arguments of the two kinds of grab: the single grab for stills and
// videos, and the grab at a seek time.
TEST(ThumbnailSizes, GrabArguments) {
  using V = std::vector<std::string>;
  // A still is read from descriptor 3, not from its path. The stream selector, here "0:g:0",
  // becomes the label feeding the scale filter. The quality argument, 8, lands after "-q:v", and
  // the output path comes last.
  EXPECT_EQ(prepare::jobs::frame_grab_args("/in.png", "/t.jpg.partial", {100, 50}, "0:g:0", {}, 8),
            (V{"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", "/proc/self/fd/3", "-filter_complex",
               "[0:g:0]scale=100:50:flags=lanczos[v]", "-map", "[v]", "-frames:v", "1", "-q:v", "8", "-f", "image2",
               "-update", "1", "-c:v", "mjpeg", "/t.jpg.partial"}));
  // A still is read by the descriptor its run hands over, whatever its
  // name; the thumbnail is written as named.
  EXPECT_EQ(V(prepare::jobs::frame_grab_args("/sale 50%d.png", "/sale 50%d thumbnail.jpg.partial", {100, 50},
                                             "0:v:0", {}, 4)),
            (V{"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", "/proc/self/fd/3", "-filter_complex", "[0:v:0]scale=100:50:flags=lanczos[v]", "-map", "[v]",
               "-frames:v", "1", "-q:v", "4", "-f", "image2", "-update", "1", "-c:v", "mjpeg",
               "/sale 50%d thumbnail.jpg.partial"}));
  // A video whose transfer is "smpte2084" makes the grab add a tone-mapping chain.
  RenderOptions hdr{RenderOptions::Mode::video, "smpte2084"};
  // For a video the path is passed as it is, after "-t 2.1", so the grab reads only the opening
  // 2.1 seconds.
  V video = prepare::jobs::frame_grab_args("/in.mov", "/t.jpg.partial", {480, 270}, "0:v:0", hdr, 4);
  EXPECT_EQ(V(video.begin(), video.begin() + 9),
            (V{"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-t", "2.1", "-i", "/in.mov"}));
  // Element 10 is the filter graph. It samples 4 frames a second, scales, and maps the smpte2084
  // input down to bt709 yuv420p. Signalstats and the metadata filter then pass only frames whose
  // average luma is greater than 18, which is the dark-opening rule.
  EXPECT_EQ(video[10],
            "[0:v:0]fps=4,scale=480:270:flags=lanczos,zscale=tin=smpte2084:min=bt2020nc:pin=bt2020:rin=tv:t=linear:"
            "npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:desat=0,zscale=t=bt709:m=bt709:r=tv,"
            "format=yuv420p,signalstats,metadata=select:key=lavfi.signalstats.YAVG:value=18:function=greater[v]");
  // The seek grab puts "-ss" before "-i", with the seconds written to three decimals (1 gives
  // "1.000"). It uses a plain "-vf" scale with quality 4 and no tone mapping, because the transfer
  // is empty.
  EXPECT_EQ(prepare::jobs::seek_grab_args("/in.mov", "/t.jpg.partial", {320, 180},
                                          RenderOptions{RenderOptions::Mode::video, {}}, 1),
            (V{"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", "1.000", "-i", "/in.mov", "-vf",
               "scale=320:180:flags=lanczos,format=yuv420p", "-frames:v", "1", "-q:v", "4", "-f", "image2",
               "-update", "1", "-c:v", "mjpeg", "/t.jpg.partial"}));
}

// Fixture giving each test a fresh desk, a folder for samples and a fixed job id, plus helpers to
// register files, read the output records and render a thumbnail the way a job does.
class Thumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_desk(*desk_);
  }
  void TearDown() override { commands::set_context({}); }

  std::string add(const fs::path& path) { return test::register_file(*desk_, path); }
  // Holds the outputs lock while the index is read, so the records come from one consistent state.
  std::vector<Record> records() {
    auto lock = desk_->shared->outputs.lock();
    return prepare::outputs::read_index(desk_->shared->outputs).value();
  }
  // Canonical, so it compares equal to the paths the desk hands back.
  fs::path folder(const std::string& id) { return fs::canonical(home_.path()) / "data" / "working" / id; }

  // A runner that notes each run and lets the real converter do it.
  struct Recorder {
    // Guards `runs` against calls of the runner from more than one thread.
    std::mutex lock;
    std::vector<std::vector<std::string>> runs;
    prepare::jobs::Runner runner() {
      return [this](const std::vector<std::string>& args, const std::string& input) {
        {
          std::lock_guard guard(lock);
          runs.push_back(args);
        }
        // The real converter does the work, so the grabs give real results.
        return prepare::jobs::run_quick(args, input);
      };
    }
    // "grab q4", "seek 1.000", ...
    std::vector<std::string> steps() {
      std::vector<std::string> out;
      for (const auto& args : runs) {
        auto ss = std::find(args.begin(), args.end(), "-ss");
        auto q = std::find(args.begin(), args.end(), "-q:v");
        out.push_back(ss != args.end() ? "seek " + *(ss + 1) : "grab q" + *(q + 1));
      }
      return out;
    }
  };

  // Renders a thumbnail of the sample the way the worker does for a job.
  Result<std::optional<prepare::files::FileEntry>> render(const prepare::jobs::Runner& runner, const fs::path& input,
                                                          std::uint32_t w, std::uint32_t h, RenderOptions options) {
    // The job's folder must exist before the thumbnail is written into it.
    fs::create_directories(folder(job_));
    // The Maker ties the record to `job_`. Every render writes the same path, "clip
    // thumbnail.jpg", from stream "0:v:0".
    return prepare::jobs::render_thumbnail(runner, desk_->shared->files, desk_->shared->outputs,
                                           prepare::outputs::Maker{job_}, input,
                                           folder(job_) / "clip thumbnail.jpg", w, h, "0:v:0", options);
  }

  test::TempDir home_;
  test::TempDir sources_;
  std::unique_ptr<prepare::commands::Desk> desk_ =
      prepare::commands::make_desk(home_ / "Videos", home_ / "data", "0.2.0");
  std::string job_ = "0123456789abcdef0123456789abcdef";
};

// Each sample expects its own chain of grabs: one grab when the opening is bright; a grab and then
// a seek at 1 s when it is dark; and a further seek at 0 s when that still gives no picture.
TEST_F(Thumbnails, ADarkOpeningIsSkippedOrTheSeekGrabsTakeOver) {
  const RenderOptions video{RenderOptions::Mode::video, {}};
  struct Case {
    const char* sample;
    std::vector<std::string> steps;
  };
  for (const Case& c : {Case{"mpeg4.mov", {"grab q4"}},                              // bright at once
                        Case{"dark.mp4", {"grab q4", "seek 1.000"}},                 // black for 3 s
                        Case{"dark-short.mp4", {"grab q4", "seek 1.000", "seek 0.000"}}}) {  // 0.5 s of black
    SCOPED_TRACE(c.sample);
    Recorder recorder;
    // Frames are at most 320x180 here, so the result is expected exactly 320 wide.
    auto made = render(recorder.runner(), test::make_sample(sources_.path(), c.sample), 320, 180, video);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ(recorder.steps(), c.steps);
    EXPECT_EQ((*made)->origin, prepare::files::FileOrigin::Made);
    EXPECT_GT((*made)->size, 0u);
    json::Value probed = test::probe_json((*made)->path);
    EXPECT_EQ(probed["streams"][0]["codec_name"], "mjpeg");
    EXPECT_EQ(probed["streams"][0]["width"], 320);
    // Each case renders to the same path, so the file is removed before the next one.
    fs::remove((*made)->path);
  }
}

// A fake runner writes a file whose size is set by the quality it was asked for. This shows both
// the order of the quality steps and the size limit.
TEST_F(Thumbnails, TooLargeJpegsAreTriedAtLowerQualitiesAndLeaveNothingBehind) {
  // The runner writes a file of the size each quality gives.
  auto writing = [](std::map<std::string, std::size_t> sizes, std::vector<std::string>& qualities) {
    return [sizes, &qualities](const std::vector<std::string>& args, const std::string&) {
      std::string q = *(std::find(args.begin(), args.end(), "-q:v") + 1);
      qualities.push_back(q);
      // The output path is the last argument.
      test::write_file(args.back(), std::string(sizes.at(q), 'x'));
      return true;
    };
  };
  std::vector<std::string> qualities;
  // Every step stays above the limit (204,801 is one byte over it). After q4, q8 and q14, render
  // gives no thumbnail, deletes the partial file and records nothing.
  auto none = render(writing({{"4", 300'000}, {"8", 250'000}, {"14", 204'801}}, qualities), "/in.png", 100, 100, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(qualities, (std::vector<std::string>{"4", "8", "14"}));
  EXPECT_TRUE(fs::is_empty(folder(job_))) << "no partial file is left";
  EXPECT_TRUE(records().empty()) << "and no record of it";

  qualities.clear();
  // 204,800 bytes is accepted, so the limit is inclusive: q8 is kept and q14 never runs.
  auto made = render(writing({{"4", 300'000}, {"8", 204'800}}, qualities), "/in.png", 100, 100, {});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ(qualities, (std::vector<std::string>{"4", "8"}));
  EXPECT_EQ((*made)->size, 204'800u);
  EXPECT_EQ((*made)->path, folder(job_) / "clip thumbnail.jpg");
  // Recorded under its own name for the job, to become a helper of its output.
  std::vector<Record> recorded = records();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, (*made)->path);
  // The record stays unfinished until the job's output takes it as a helper.
  EXPECT_EQ(recorded[0].kind, Kind::unfinished);
  EXPECT_EQ(recorded[0].becomes, Kind::helper);
  EXPECT_EQ(recorded[0].job_id, job_);
  EXPECT_EQ(recorded[0].size_bytes, 204'800u);

  // No frame at all: none, nothing left.
  fs::remove((*made)->path);
  // A run that reports success but writes no file also gives no thumbnail.
  auto empty = render([](const std::vector<std::string>&, const std::string&) { return true; }, "/in.png", 100, 100, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
}

// Only a helper with neither job nor owner is tidied, and only once it is at least a week old.
TEST(ThumbnailRecords, OnlyHelpersOfNobodyAreTidiedByAge) {
  // One week in milliseconds: 7 x 86,400,000.
  constexpr std::uint64_t week = 604'800'000;
  auto record = [](Kind kind, std::optional<std::string> job, std::optional<fs::path> owner, std::uint64_t created) {
    Record r;
    r.path = "/data/working/x/a thumbnail.jpg";
    r.kind = kind;
    r.job_id = std::move(job);
    r.owner = std::move(owner);
    r.created_ms = created;
    return r;
  };
  struct Case {
    Record record;
    std::uint64_t now;
    bool taken;
  };
  const std::string job = "0123456789abcdef0123456789abcdef";
  for (const Case& c : {
           // The age is measured from `created` to `now`. A record made after `now` is not taken.
           // Creation plus a week saturates instead of wrapping: UINT64_MAX - 1 plus a week caps
           // at UINT64_MAX, so that record is taken.
           Case{record(Kind::helper, {}, {}, 1'000), 1'000 + week - 1, false},  // a moment short of a week
           Case{record(Kind::helper, {}, {}, 1'000), 1'000 + week, true},       // a week old
           Case{record(Kind::helper, {}, {}, 5'000), 1'000, false},             // made "after" now
           Case{record(Kind::helper, {}, {}, UINT64_MAX - 1), UINT64_MAX, true},  // the sum saturates
           Case{record(Kind::helper, job, {}, 0), UINT64_MAX, false},           // a job's helper (a kept still's)
           Case{record(Kind::helper, job, fs::path("/o.mp4"), 0), UINT64_MAX, false},  // owned
           Case{record(Kind::helper, {}, fs::path("/o.mp4"), 0), UINT64_MAX, false},
           Case{record(Kind::unfinished, {}, {}, 0), UINT64_MAX, false},
           Case{record(Kind::prepared, {}, {}, 0), UINT64_MAX, false},
       }) {
    EXPECT_EQ(prepare::outputs::tidied_by_age(c.record, c.now), c.taken)
        << prepare::outputs::word_of(c.record.kind) << " job " << c.record.job_id.has_value() << " owner "
        << c.record.owner.has_value() << " at " << c.now;
  }
}

// Builds the {"token": ...} argument of "prepare_thumbnail".
json::Value token_args(const std::string& token) {
  json::Value args = json::Value::object();
  args["token"] = token;
  return args;
}

// The command's cache is keyed on the source file. The same thumbnail comes back until the
// source's write time changes or the thumbnail file is gone.
TEST_F(Thumbnails, PrepareThumbnailReusesItsThumbnailUntilTheFileChanges) {
  fs::path still = test::make_sample(sources_.path(), "still.png");
  std::string token = add(still);
  auto first = test::call_command("prepare_thumbnail", token_args(token));
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE((*first)["thumbnailToken"].is_string()) << *first;
  std::string thumb = (*first)["thumbnailToken"].get<std::string>();
  auto entry = desk_->shared->files.get(thumb);
  ASSERT_TRUE(entry.ok());
  // The thumbnail is named after the source's stem with " thumbnail.jpg" added.
  EXPECT_EQ(entry->path.filename(), "still thumbnail.jpg");
  EXPECT_EQ(test::probe_json(entry->path)["streams"][0]["width"], 400);
  // Recorded as a helper of nobody, in a folder of its own in the working
  // area, which tidying takes by age.
  std::vector<Record> recorded = records();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, entry->path);
  EXPECT_EQ(recorded[0].kind, Kind::helper);
  EXPECT_EQ(recorded[0].place, prepare::outputs::Place::working);
  EXPECT_FALSE(recorded[0].owner);
  EXPECT_FALSE(recorded[0].job_id);
  // The grandparent is the working area, so each thumbnail sits in a folder of its own there.
  EXPECT_EQ(entry->path.parent_path().parent_path(), fs::canonical(home_.path()) / "data" / "working");
  // The week boundary again: one millisecond short is kept and a full week is taken.
  EXPECT_FALSE(prepare::outputs::tidied_by_age(recorded[0], recorded[0].created_ms + 604'799'999));
  EXPECT_TRUE(prepare::outputs::tidied_by_age(recorded[0], recorded[0].created_ms + 604'800'000));

  auto made_at = fs::last_write_time(entry->path);
  auto again = test::call_command("prepare_thumbnail", token_args(token));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["thumbnailToken"], thumb) << "the cached one";
  // An unchanged write time shows the cached file was returned without being redrawn.
  EXPECT_EQ(fs::last_write_time(entry->path), made_at) << "nothing was drawn again";
  EXPECT_EQ(records().size(), 1u);

  // A changed file gets a new thumbnail; so does one whose thumbnail is gone.
  fs::last_write_time(still, fs::last_write_time(still) + std::chrono::seconds(5));
  auto changed = test::call_command("prepare_thumbnail", token_args(token));
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE((*changed)["thumbnailToken"].is_string());
  EXPECT_NE((*changed)["thumbnailToken"], thumb);
  // With its file deleted, the cached entry is not reused and a new token comes back.
  fs::remove(desk_->shared->files.get((*changed)["thumbnailToken"].get<std::string>())->path);
  auto redrawn = test::call_command("prepare_thumbnail", token_args(token));
  ASSERT_TRUE(redrawn.ok());
  EXPECT_NE((*redrawn)["thumbnailToken"], (*changed)["thumbnailToken"]);
}

// A sound and an unreadable video both answer a null token rather than an error. An unknown token
// is an error with the message shown to the user. None of the three leaves a record or a folder in
// the working area.
TEST_F(Thumbnails, SoundUnreadableAndUnknownFiles) {
  auto sound = test::call_command("prepare_thumbnail",
                                  token_args(add(test::make_sample(sources_.path(), "tone.wav"))));
  ASSERT_TRUE(sound.ok());
  // The exact JSON shows the key is present with null, not left out.
  EXPECT_EQ(json::compact(*sound), R"({"thumbnailToken":null})");
  auto unreadable = test::call_command("prepare_thumbnail",
                                       token_args(add(test::make_sample(sources_.path(), "notes.mp4"))));
  ASSERT_TRUE(unreadable.ok());
  EXPECT_TRUE((*unreadable)["thumbnailToken"].is_null());
  auto unknown = test::call_command("prepare_thumbnail", token_args("0123"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "This file is no longer available. Choose it again.");
  EXPECT_TRUE(records().empty());
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(home_ / "data" / "working") || fs::is_empty(home_ / "data" / "working"))
      << "no folder is left for a thumbnail that was not made";
}

}  // namespace
}  // namespace ktl
