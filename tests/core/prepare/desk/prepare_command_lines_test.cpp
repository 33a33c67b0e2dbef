/*
 * Checks the argument lists that prepare::jobs builds for encoding, stream copy, audio only,
 * still-picture clips and JPEG stills. Most checks join each list with spaces and compare it with
 * text built from the shared head, sound and colour pieces. The helpers behind those lists are
 * tested on their own: frame-rate text, keyframe interval, clip geometry and comment tags. Input
 * and output naming is compared item by item, since a space inside a name would vanish in joined
 * text. Last, output_streams_pass is run on probed stream lists to show which outputs it accepts.
 */
#include "prepare/desk/command_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "prepare/desk/output_check.h"

namespace ktl {
namespace {

using prepare::rules::OutputPlan;

// Joins items with single spaces, so here a name holding a space cannot be told apart from two
// items.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Every list starts this way; -progress pipe:1 sends progress to standard output.
const std::string head = "-hide_banner -nostdin -y -loglevel error -nostats -progress pipe:1";
const std::string sound = "-c:a aac -b:a 128k -ar 44100 -ac 2";
// BT.709 tags for encodes; the still clip uses only the first three, with no range tag.
const std::string colour = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv";

TEST(CommandLines, EncodeWithAndWithoutSound) {
  // Fields as used here are transfer (none, so no tone mapping), frame rate, width, height and
  // video kbps. At 29.97 fps the rate reads 30000/1001 and -g is 60, two seconds of frames.
  OutputPlan plan{std::nullopt, 29.97, 1280, 720, 4000};
  EXPECT_EQ(joined(prepare::jobs::encode_args("in.mov", "out.mp4", plan, true, "TAG")),
            head +
                " -i in.mov -filter_complex "
                "[0:v:0]scale=1280:720:flags=bicubic:out_color_matrix=bt709:out_range=tv,fps=30000/1001,"
                "format=yuv420p,setsar=1[v];[0:a:0]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo[a]"
                " -map [v] -map [a] -c:v libx264 -preset veryfast -profile:v high -bf 0"
                " -b:v 4000k -maxrate 4000k -bufsize 4000k -g 60 -force_key_frames expr:gte(t,n_forced*2)"
                " -fps_mode cfr " +
                colour + " " + sound +
                " -map_metadata -1 -map_chapters -1 -metadata comment=TAG -movflags +faststart -f mp4 out.mp4");
  // Without sound the silence is a second input, mapped as such, and the
  // output ends with the picture.
  plan.fps = 25;
  // At 25 fps the rate is a plain 25 and -g becomes 50; -shortest ends the endless silence when
  // the picture ends.
  EXPECT_EQ(joined(prepare::jobs::encode_args("in.mov", "out.mp4", plan, false, "TAG")),
            head +
                " -i in.mov -f lavfi -i anullsrc=channel_layout=stereo:sample_rate=44100 -filter_complex "
                "[0:v:0]scale=1280:720:flags=bicubic:out_color_matrix=bt709:out_range=tv,fps=25,"
                "format=yuv420p,setsar=1[v]"
                " -map [v] -map 1:a:0 -c:v libx264 -preset veryfast -profile:v high -bf 0"
                " -b:v 4000k -maxrate 4000k -bufsize 4000k -g 50 -force_key_frames expr:gte(t,n_forced*2)"
                " -fps_mode cfr " +
                colour + " " + sound +
                " -shortest -map_metadata -1 -map_chapters -1 -metadata comment=TAG -movflags +faststart -f mp4 "
                "out.mp4");
}

TEST(CommandLines, ToneMappingComesAfterTheScale) {
  // For a smpte2084 source the scale takes no colour options. zscale then makes the picture
  // linear, tonemap applies mobius, and zscale converts back to BT.709, all before fps and the
  // pixel format.
  OutputPlan plan{"smpte2084", 60, 1920, 1080, 9000};
  EXPECT_EQ(prepare::jobs::encode_graph(plan, true),
            "[0:v:0]scale=1920:1080:flags=bicubic,zscale=tin=smpte2084:min=bt2020nc:pin=bt2020:rin=tv:t=linear:"
            "npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:desat=0,zscale=t=bt709:m=bt709:r=tv,"
            "fps=60,format=yuv420p,setsar=1[v];[0:a:0]aresample=44100,aformat=sample_fmts=fltp:channel_layouts="
            "stereo[a]");
  plan.transfer = "arib-std-b67";
  // An arib-std-b67 transfer is tone mapped the same way, and the scale again has no
  // out_color_matrix.
  EXPECT_NE(prepare::jobs::encode_graph(plan, false).find("zscale=tin=arib-std-b67:"), std::string::npos);
  EXPECT_EQ(prepare::jobs::encode_graph(plan, false).find("out_color_matrix"), std::string::npos);
}

TEST(CommandLines, CopySoundOnlyClipAndJpeg) {
  // Copy keeps the video as it is, tagged avc1, but still re-encodes the sound, through the filter
  // or from silence.
  EXPECT_EQ(joined(prepare::jobs::copy_args("in.mp4", "out.mp4", true, "TAG")),
            head +
                " -i in.mp4 -filter_complex [0:a:0]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo[a]"
                " -map 0:v:0 -map [a] -c:v copy -tag:v avc1 " +
                sound + " -map_metadata -1 -map_chapters -1 -metadata comment=TAG -movflags +faststart -f mp4 out.mp4");
  EXPECT_EQ(joined(prepare::jobs::copy_args("in.mp4", "out.mp4", false, "TAG")),
            head +
                " -i in.mp4 -f lavfi -i anullsrc=channel_layout=stereo:sample_rate=44100"
                " -map 0:v:0 -map 1:a:0 -c:v copy -tag:v avc1 " +
                sound +
                " -shortest -map_metadata -1 -map_chapters -1 -metadata comment=TAG -movflags +faststart -f mp4 "
                "out.mp4");
  // Audio only drops video with -vn and writes the ipod format for .m4a; unlike the others it has
  // no -map_chapters.
  EXPECT_EQ(joined(prepare::jobs::audio_only_args("in.wav", "out.m4a", "TAG")),
            head + " -i in.wav -map 0:a:0 -vn " + sound + " -map_metadata -1 -metadata comment=TAG -movflags +faststart -f ipod out.m4a");
  // A 4000x3000 picture is read through descriptor 3 and scaled to 1440x1080 with lanczos. It is
  // padded to 1920x1080 at x 240, and its one frame is looped 29 more times at 30 fps, giving 30
  // frames, one second.
  EXPECT_EQ(joined(prepare::jobs::clip_args("in.png", "clip.mp4.partial", prepare::jobs::clip_geometry(4000, 3000),
                                            prepare::jobs::still_label(false))),
            head +
                " -i /proc/self/fd/3 -filter_complex [0:v:0]scale=1440:1080:flags=lanczos:out_color_matrix=bt709:"
                "out_range=tv,pad=1920:1080:240:0:color=black,format=yuv420p,setsar=1,loop=loop=29:size=1:start=0,"
                "setpts=N/30/TB[v] -map [v] -an -c:v libx264 -preset veryfast -profile:v high -b:v 2500k -r 30"
                " -frames:v 30 -g 30 -color_primaries bt709 -color_trc bt709 -colorspace bt709"
                " -map_metadata -1 -map_chapters -1 -movflags +faststart -f mp4 clip.mp4.partial");
  // With still_label(true) the graph reads [0:g:0], and with false [0:v:0]. The JPEG is BT.601
  // full range, a single frame at -q:v 2, and the heic input is read by its name.
  EXPECT_EQ(joined(prepare::jobs::jpeg_args("in.heic", "out.jpg", prepare::jobs::still_label(true))),
            head +
                " -i in.heic -filter_complex [0:g:0]scale=out_color_matrix=bt601:out_range=full,format=yuvj420p[v]"
                " -map [v] -frames:v 1 -q:v 2 -f mjpeg out.jpg");
}

// Every list names its input and output as written: a picture by the
// descriptor its run hands over, whatever its name, anything else by its
// name, with "./" before a relative name that reads as an option or a
// protocol.
TEST(CommandLines, InputsAndOutputsAreNamedAsWritten) {
  using V = std::vector<std::string>;
  // Returns the item and the three before it, or an empty list if the item is missing or too near
  // the start, so each check sees what precedes it.
  auto around = [](const V& list, const std::string& item) {
    auto at = std::find(list.begin(), list.end(), item);
    EXPECT_NE(at, list.end()) << item;
    if (at == list.end() || at - list.begin() < 3) return V();
    return V(at - 3, at + 1);
  };
  const auto geometry = prepare::jobs::clip_geometry(4000, 3000);
  // Spaces and % in a picture's name do not matter, since the picture goes in by descriptor.
  EXPECT_EQ(around(prepare::jobs::clip_args("/m/sale 50%d.png", "/w/c.mp4.partial", geometry, "0:v:0"),
                   "/proc/self/fd/3"),
            (V{"-progress", "pipe:1", "-i", "/proc/self/fd/3"}));
  EXPECT_EQ(around(prepare::jobs::jpeg_args("/m/v%03d.bmp", "/w/v%03d.jpg", "0:v:0"), "/proc/self/fd/3"),
            (V{"-progress", "pipe:1", "-i", "/proc/self/fd/3"}));
  EXPECT_EQ(prepare::jobs::jpeg_args("/m/v%03d.bmp", "/w/v%03d.jpg", "0:v:0").back(), "/w/v%03d.jpg");
  EXPECT_EQ(around(prepare::jobs::clip_args("-100%.png", "/w/c.mp4.partial", geometry, "0:v:0"), "/proc/self/fd/3"),
            (V{"-progress", "pipe:1", "-i", "/proc/self/fd/3"}));
  // A heic picture keeps its name rather than going in by descriptor.
  EXPECT_EQ(around(prepare::jobs::clip_args("/m/x%d.heic", "/w/c.mp4.partial", geometry, "0:v:0"), "/m/x%d.heic"),
            (V{"-progress", "pipe:1", "-i", "/m/x%d.heic"}));
  const prepare::rules::OutputPlan plan{std::nullopt, 30, 1280, 720, 4000};
  EXPECT_EQ(around(prepare::jobs::encode_args("/m/Top 10%done.mov", "/w/o.mp4", plan, true, "TAG"),
                   "/m/Top 10%done.mov"),
            (V{"-progress", "pipe:1", "-i", "/m/Top 10%done.mov"}));
  // A leading dash on the input and a concat: prefix on the output each gain ./.
  V audio = prepare::jobs::audio_only_args("-x.wav", "concat:o.m4a", "TAG");
  EXPECT_EQ(around(audio, "./-x.wav"), (V{"-progress", "pipe:1", "-i", "./-x.wav"}));
  EXPECT_EQ(audio.back(), "./concat:o.m4a");
  // pipe:1.mov would read as a protocol and -o.mp4 as an option, so both gain ./.
  V copy = prepare::jobs::copy_args("pipe:1.mov", "-o.mp4", false, "TAG");
  EXPECT_EQ(around(copy, "./pipe:1.mov"), (V{"-progress", "pipe:1", "-i", "./pipe:1.mov"}));
  EXPECT_EQ(copy.back(), "./-o.mp4");
}

// The interval is the rate times two seconds, rounded, with 1 as the floor: 23.976 gives 47.95, so
// 48, and 0.3 gives 0.6, so 1. The three NTSC rates become exact fractions, and other rates are
// rounded to whole numbers with 1 as the floor.
TEST(CommandLines, FrameRatesAndKeyframeIntervals) {
  struct Case {
    double fps;
    const char* text;
    std::uint32_t g;
  } cases[] = {
      {29.97, "30000/1001", 60}, {23.976, "24000/1001", 48}, {59.94, "60000/1001", 120}, {25, "25", 50},
      {0.3, "1", 1},             {0, "1", 1},                {29.5, "30", 59},          {1.0, "1", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepare::jobs::frame_rate_text(c.fps), c.text) << c.fps;
    EXPECT_EQ(prepare::jobs::keyframe_interval(c.fps, 2), c.g) << c.fps;
  }
  // Whole numbers print without a fraction.
  EXPECT_EQ(prepare::jobs::number_text(2.0), "2");
  EXPECT_EQ(prepare::jobs::number_text(0.5), "0.5");
}

TEST(CommandLines, ClipGeometry) {
  using G = prepare::jobs::ClipGeometry;
  // The picture fits inside 1920x1080 keeping its shape, and the offsets centre it. A 1080x1920
  // picture scales to a width of 607.5, kept as 608, so x is (1920-608)/2 = 656. For 8000x10 the
  // height of 2.4 is kept as 2, so y is 539. A 0x0 size gives a 1080 square at x 420.
  EXPECT_EQ(prepare::jobs::clip_geometry(4000, 3000), (G{1440, 1080, 240, 0}));
  EXPECT_EQ(prepare::jobs::clip_geometry(1920, 1080), (G{1920, 1080, 0, 0}));
  EXPECT_EQ(prepare::jobs::clip_geometry(1080, 1920), (G{608, 1080, 656, 0}));
  EXPECT_EQ(prepare::jobs::clip_geometry(0, 0), (G{1080, 1080, 420, 0}));
  EXPECT_EQ(prepare::jobs::clip_geometry(8000, 10), (G{1920, 2, 0, 539}));
}

TEST(CommandLines, CommentTags) {
  using prepare::jobs::PreparedInfo;
  std::string sha(64, 'a');
  // The app version passes through tag_chars, so " (beta)" becomes "beta". The source hash keeps
  // only hex digits, at most 64, so the spaces and zz go and the extra ff is cut. Hex case is
  // kept, as ABcd shows, and an empty height leaves the height field out.
  EXPECT_EQ(prepare::jobs::comment_tag(PreparedInfo{"1.2.0 (beta)", "custom", 720, "  " + sha + "ffzz"}),
            "Kestrelune prepared v1 app=1.2.0beta quality=custom height=720 source-sha256=" + sha);
  EXPECT_EQ(prepare::jobs::comment_tag(PreparedInfo{"0.2.0", "copy", std::nullopt, "AB-cd"}),
            "Kestrelune prepared v1 app=0.2.0 quality=copy source-sha256=ABcd");
  // tag_chars keeps ASCII letters, digits, +, - and ., drops é, _ and /, and cuts the result to 32
  // characters.
  EXPECT_EQ(prepare::jobs::tag_chars("é+a_b-c.d/e"), "+ab-c.de");
  EXPECT_EQ(prepare::jobs::tag_chars(std::string(40, 'x')), std::string(32, 'x'));
  // With no tag the tail has no -metadata comment.
  EXPECT_EQ(joined(prepare::jobs::output_tail("o.mp4", std::nullopt)),
            "-map_metadata -1 -map_chapters -1 -movflags +faststart -f mp4 o.mp4");
}

// --- The output check's stream tests -------------------------------------------

TEST(OutputCheck, StreamTests) {
  using prepare::types::FileKind;
  // The passing pieces: an h264 video stream and an AAC LC stream at 44100 Hz with two channels.
  const std::string video = R"({"codec_type":"video","codec_name":"h264"})";
  const std::string aac = R"({"codec_type":"audio","codec_name":"aac","profile":"LC","sample_rate":"44100","channels":2})";
  // A video output needs exactly one such video and one such audio stream, and an audio output
  // needs exactly the audio one. Any extra or missing stream, or any other codec or profile,
  // fails; sample_rate must be the string "44100" and channels the number 2.
  struct Case {
    std::string streams;
    FileKind mode;
    bool pass;
  } cases[] = {
      {"[" + video + "," + aac + "]", FileKind::video, true},
      {"[" + aac + "]", FileKind::audio, true},
      {"[" + aac + "]", FileKind::video, false},
      {"[" + video + "," + aac + "]", FileKind::audio, false},
      {"[" + video + "," + aac + R"(,{"codec_type":"data"}])", FileKind::video, false},
      {"[" + video + "," + video + "," + aac + "]", FileKind::video, false},
      {"[" + video + "," + aac + "," + aac + "]", FileKind::video, false},
      {R"([{"codec_type":"video","codec_name":"hevc"},)" + aac + "]", FileKind::video, false},
      {"[" + video + R"(,{"codec_type":"audio","codec_name":"aac","profile":"HE-AAC","sample_rate":"44100","channels":2}])",
       FileKind::video, false},
      {"[" + video + R"(,{"codec_type":"audio","codec_name":"aac","profile":"LC","sample_rate":44100,"channels":2}])",
       FileKind::video, false},
      {"[" + video + R"(,{"codec_type":"audio","codec_name":"aac","profile":"LC","sample_rate":"48000","channels":2}])",
       FileKind::video, false},
      {"[" + video + R"(,{"codec_type":"audio","codec_name":"aac","profile":"LC","sample_rate":"44100","channels":1}])",
       FileKind::video, false},
      {"[" + video + R"(,{"codec_type":"audio","codec_name":"aac","profile":"LC","sample_rate":"44100","channels":"2"}])",
       FileKind::video, false},
      {"[]", FileKind::audio, false},
      {R"("none")", FileKind::audio, false},
  };
  for (const Case& c : cases) {
    // A streams value that is empty or not an array fails too.
    auto probed = json::parse(R"({"streams":)" + c.streams + "}");
    ASSERT_TRUE(probed.ok()) << c.streams;
    EXPECT_EQ(prepare::jobs::output_streams_pass(*probed, c.mode), c.pass) << c.streams;
  }
}

}  // namespace
}  // namespace ktl
