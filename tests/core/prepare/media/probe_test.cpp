/*
 * Checks probe against short clips, stills and odd files that the shipped converter builds in a
 * temporary folder from lavfi test sources. Each probe result is compared with the expected JSON
 * page form of its Facts. Bit rates depend on the encoder, so page_without_rates drops kbps and
 * kbpsPeak and the tests check those apart by their relations. The last test checks the argument
 * lists that probe_args and packet_args build, including names that gain "./" and stills that are
 * read through a descriptor.
 */
#include "prepare/media/probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "prepare/media/tool_run.h"
#include "support.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using prepare::facts::Facts;
using prepare::types::FileKind;

// Makes a short file with the shipped converter; its inputs come from lavfi.
fs::path make(const test::TempDir& dir, const std::string& name, std::vector<std::string> args) {
  // The output path goes last, after the caller's inputs and options, and "-y" lets a second run
  // overwrite it. A failed run is only an EXPECT, so the path is still returned and the test's own
  // probe assertions report what follows.
  fs::path out = dir / name;
  std::vector<std::string> full = {"-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(out.string());
  Result<std::string> made =
      prepare::facts::run_program((test::binary_dir() / "ffmpeg").string(), full, test::kHangLimit);
  EXPECT_TRUE(made.ok()) << name << ": " << (made.ok() ? "" : made.error());
  return out;
}

// These sources fix the numbers the pages expect: 320x240 at 30 fps for video, and a one-channel
// sine at 48000 Hz for sound.
const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"};
const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};

// Joins the parts in the order given, so the lavfi inputs come before the codec options that
// follow them.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The page form without the encoder-dependent rates, which are checked apart.
std::string page_without_rates(const Facts& facts) {
  // Only streams present in the page are touched; a sound-only page has no "video" key and is
  // skipped by the contains check.
  json::Value page = prepare::facts::to_json(facts);
  for (const char* stream : {"video", "audio"}) {
    if (!page.contains(stream)) continue;
    page[stream].erase("kbps");
    page[stream].erase("kbpsPeak");
  }
  return json::compact(page);
}

TEST(Probe, H264AndAacWithKeyframesEveryTwoSeconds) {
  test::TempDir dir;
  // At 30 fps, "-g 60" with "-keyint_min 60" puts a keyframe every 60 frames, which is 2.0 s.
  // "-sc_threshold 0" stops extra scene-cut keyframes and "-bf 0" leaves no B-frames, so the page
  // shows keyframeMaxSec 2.0 with openGop false.
  fs::path clip = make(dir, "gop.mp4", join({picture, tone, {"-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                                                            "-g", "60", "-keyint_min", "60", "-sc_threshold", "0",
                                                            "-bf", "0", "-c:a", "aac", "-shortest"}}));
  std::optional<Facts> facts = prepare::facts::probe(clip, FileKind::video);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(page_without_rates(*facts),
            R"({"container":"mov,mp4","durationMs":3000,"video":{"codec":"h264","profile":"Constrained Baseline","width":320,"height":240,"fps":30.0,"variableFps":false,"bitDepth":8,"chroma":"4:2:0","hdr":false,"keyframeMaxSec":2.0,"openGop":false},"audio":{"codec":"aac","sampleRate":48000,"channels":1}})");
  // The stripped rates are checked here by relation only: each is above zero, and the peak is at
  // least the average.
  ASSERT_TRUE(facts->video && facts->audio);
  EXPECT_GT(facts->video->kbps.value_or(0), 0u);
  EXPECT_GE(facts->video->kbpsPeak.value_or(0), facts->video->kbps.value_or(0));
  EXPECT_GT(facts->audio->kbps.value_or(0), 0u);
  EXPECT_EQ(facts->audio->profile, "LC");
  EXPECT_FALSE(facts->video->interlaced);
  EXPECT_EQ(facts->video->transfer, std::nullopt);
}

TEST(Probe, OpenKeyframeGroups) {
  test::TempDir dir;
  // keyint=30 at 30 fps gives keyframes 1.0 s apart. open-gop with three fixed B-frames makes the
  // groups open, and the B-frames move the profile from Constrained Baseline to Main.
  fs::path clip = make(dir, "open.mp4", join({picture, {"-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                                                        "-x264-params",
                                                        "keyint=30:min-keyint=30:scenecut=0:open-gop=1:bframes=3:b-adapt=0"}}));
  std::optional<Facts> facts = prepare::facts::probe(clip, FileKind::video);
  ASSERT_TRUE(facts && facts->video);
  EXPECT_EQ(page_without_rates(*facts),
            R"({"container":"mov,mp4","durationMs":3000,"video":{"codec":"h264","profile":"Main","width":320,"height":240,"fps":30.0,"variableFps":false,"bitDepth":8,"chroma":"4:2:0","hdr":false,"keyframeMaxSec":1.0,"openGop":true}})");
}

TEST(Probe, VideoWithoutSound) {
  test::TempDir dir;
  // Without a keyframe option, the 30 frames of this 1 s clip hold one keyframe. The expected 0.97
  // equals 29/30 s rounded, the time from that keyframe to the last frame.
  fs::path clip = make(dir, "silent.mkv", join({picture, {"-t", "1", "-c:v", "libx264", "-preset", "ultrafast"}}));
  std::optional<Facts> facts = prepare::facts::probe(clip, FileKind::video);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(page_without_rates(*facts),
            R"({"container":"matroska","durationMs":1000,"video":{"codec":"h264","profile":"Constrained Baseline","width":320,"height":240,"fps":30.0,"variableFps":false,"bitDepth":8,"chroma":"4:2:0","hdr":false,"keyframeMaxSec":0.97,"openGop":false}})");
}

TEST(Probe, SoundOnly) {
  test::TempDir dir;
  // An .m4a file reports the same "mov,mp4" container as .mp4.
  fs::path clip = make(dir, "tone.m4a", join({tone, {"-t", "1", "-c:a", "aac"}}));
  std::optional<Facts> facts = prepare::facts::probe(clip, FileKind::audio);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(page_without_rates(*facts),
            R"({"container":"mov,mp4","durationMs":1000,"audio":{"codec":"aac","sampleRate":48000,"channels":1}})");
}

TEST(Probe, Mp3WithCoverArt) {
  test::TempDir dir;
  fs::path cover = make(dir, "cover.png", {"-f", "lavfi", "-i", "testsrc2=size=64x64", "-frames:v", "1"});
  // The PNG is copied into the MP3 as an attached picture. Under both file kinds, the expected
  // page has no video stream.
  fs::path song = make(dir, "song.mp3", join({tone, {"-i", cover.string(), "-t", "1", "-map", "0:a", "-map", "1:v",
                                                     "-c:a", "libmp3lame", "-c:v", "copy", "-disposition:v",
                                                     "attached_pic", "-id3v2_version", "3"}}));
  for (FileKind kind : {FileKind::audio, FileKind::video}) {
    std::optional<Facts> facts = prepare::facts::probe(song, kind);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(page_without_rates(*facts),
            R"({"container":"mp3","durationMs":1032,"audio":{"codec":"mp3","sampleRate":48000,"channels":1}})");
  }
}

TEST(Probe, PngStill) {
  test::TempDir dir;
  fs::path still = make(dir, "still.png", {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"});
  std::optional<Facts> facts = prepare::facts::probe(still, FileKind::image);
  ASSERT_TRUE(facts.has_value());
  // Stills carry no rates, so the full page is compared.
  EXPECT_EQ(json::compact(prepare::facts::to_json(*facts)),
            R"({"container":"png_pipe","image":{"width":64,"height":48,"format":"png"}})");
  // Under a name the image-sequence reader would take by its name, the same
  // picture is read by its content all the same.
  fs::path named = dir / "sale 50%d.png";
  // "%d" in this name is the pattern that the image-sequence reader takes by name; the
  // ArgumentLists test shows such a still is handed over as /proc/self/fd/3.
  fs::copy_file(still, named);
  facts = prepare::facts::probe(named, FileKind::image);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(json::compact(prepare::facts::to_json(*facts)),
            R"({"container":"png_pipe","image":{"width":64,"height":48,"format":"png"}})");
}

TEST(Probe, TenBitPqClip) {
  test::TempDir dir;
  fs::path clip = make(dir, "pq.mp4", join({picture, {"-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
                                                      "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020",
                                                      "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}}));
  std::optional<Facts> facts = prepare::facts::probe(clip, FileKind::video);
  ASSERT_TRUE(facts && facts->video);
  EXPECT_EQ(page_without_rates(*facts),
            R"({"container":"mov,mp4","durationMs":2000,"video":{"codec":"h264","profile":"High 10","width":320,"height":240,"fps":30.0,"variableFps":false,"bitDepth":10,"chroma":"4:2:0","hdr":true,"keyframeMaxSec":1.97,"openGop":false}})");
  EXPECT_EQ(facts->video->transfer, "smpte2084");
}

TEST(Probe, FilesThatCannotBeReadGiveNoFacts) {
  test::TempDir dir;
  test::write_file(dir / "notes.mp4", "these are not moving pictures");
  test::write_file(dir / "empty.png", "");
  fs::path clip = make(dir, "clip.mp4", join({picture, {"-t", "1", "-c:v", "libx264", "-preset", "ultrafast"}}));
  // Byte 0xff on its own is not valid UTF-8.
  fs::path odd_name = dir / "clip\xff.mp4";
  fs::copy_file(clip, odd_name);
  struct Case {
    fs::path path;
    FileKind kind;
  } cases[] = {
      {dir / "notes.mp4", FileKind::video},
      {dir / "empty.png", FileKind::image},
      {dir / "missing.mp4", FileKind::video},
      {clip, FileKind::other},   // the prober is not asked
      {odd_name, FileKind::video},  // a name the tools can't be given
  };
  // Every case gives no facts, and a kind of other gives none even for a readable clip.
  for (const Case& c : cases) EXPECT_EQ(prepare::facts::probe(c.path, c.kind), std::nullopt) << c.path;
  // The same clip under its plain name does probe, so the odd_name case fails by its name alone.
  EXPECT_TRUE(prepare::facts::probe(clip, FileKind::video).has_value());
}

TEST(Probe, HeicStillsAreImagesThatCannotBeRead) {
  // This build's prober reads no HEIF images; ImageMagick writes one.
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  fs::path photo = dir / "photo.heic";
  Result<std::string> made =
      prepare::facts::run_program("/usr/bin/convert", {"-size", "64x48", "xc:red", photo.string()}, test::kHangLimit);
  ASSERT_TRUE(made.ok() && fs::exists(photo)) << (made.ok() ? "" : made.error());
  EXPECT_EQ(prepare::facts::probe(photo, FileKind::image), std::nullopt);
}

TEST(Probe, ArgumentLists) {
  // A name with a space is passed unchanged as one argument, last, after the JSON format and
  // stream requests.
  EXPECT_EQ(prepare::facts::probe_args("/a b/c.mov"),
            (std::vector<std::string>{"-v", "error", "-hide_banner", "-print_format", "json", "-show_format",
                                      "-show_streams", "/a b/c.mov"}));
  // A relative name that would read as an option names the same file from "./".
  EXPECT_EQ(prepare::facts::packet_args("-x.mov"),
            (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+60",
                                      "-show_entries", "packet=pts_time,dts_time,size,flags", "-of", "compact=p=0",
                                      "./-x.mov"}));
  // A still is read by the descriptor its run hands over, whatever its name.
  EXPECT_EQ(prepare::facts::probe_args("/m/sale 50%d.png"),
            (std::vector<std::string>{"-v", "error", "-hide_banner", "-print_format", "json", "-show_format",
                                      "-show_streams", "/proc/self/fd/3"}));
  // A name whose part before the first "/" holds a ":" would read as a protocol, so it gains "./"
  // as well.
  EXPECT_EQ(prepare::facts::probe_args("concat:a.mov|b.mov").back(), "./concat:a.mov|b.mov");
}

}  // namespace
}  // namespace ktl
