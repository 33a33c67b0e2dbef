/*
 * Tests that probe JSON, with an optional packet listing, is turned into Facts, and check both the
 * page form and the fields only the program uses. parse reads streams and format from the prober's
 * JSON. parse_packet_line and analyse_packets turn one line per packet into keyframe spacing,
 * open-group, pacing and peak-rate measures. When parse gets a listing with times, those measures
 * go into the video facts. Expected strings are compact to_json output, so field order and
 * left-out fields both count.
 */
#include "prepare/media/facts.h"

#include <gtest/gtest.h>

#include "prepare/media/probe.h"

namespace ktl {
namespace {

using prepare::facts::analyse_packets;
using prepare::facts::Facts;
using prepare::facts::PacketLine;
using prepare::facts::parse;
using prepare::facts::parse_packet_line;
using prepare::types::FileKind;

// Parses JSON text into a json::Value so each case can be written as a raw string literal.
json::Value js(std::string_view text) { return json::Value::parse(text); }

std::optional<Facts> parse_text(FileKind kind, std::string_view probed,
                                std::optional<std::string_view> listing = std::nullopt) {
  // Passes the listing through unchanged; std::nullopt means no packet analysis, so the video
  // facts rest on the probe JSON alone.
  return parse(kind, js(probed), listing);
}

// The page form of the facts of one stream (and format), or "none".
std::string page(FileKind kind, std::string_view probed) {
  std::optional<Facts> facts = parse_text(kind, probed);
  // Compact JSON keeps the expected strings on one line; "none" stands for parse returning no
  // facts, which the table uses for input with nothing usable.
  return facts ? json::compact(prepare::facts::to_json(*facts)) : "none";
}

// The numbered rows below show the rules by example: the container keeps only its first two names,
// so "mov,mp4,m4a,3gp,3g2,mj2" becomes "mov,mp4"; a duration of 12.3456 s, whether given as a
// number or a string, rounds to 12346 ms; "N/A" drops durationMs; "-3" gives 0; and a missing
// format gives an empty container. In the MP3 row, kbps 128 comes from the stream's 128000, not
// the format's 130000.
TEST(Facts, PageFormTable) {
  struct Case {
    // The kind chosen here decides what must be present: an image row with only an audio stream
    // gives "none".
    FileKind kind;
    std::string_view probed;
    // In the video row, "+1280" reads as 1280, the AAC profile is left out of the page form, and
    // the second audio stream plus the subtitle make extraTracks 2.
    std::string_view expected;
  } cases[] = {
      // Containers and durations.
      {FileKind::audio,
       R"({"streams":[{"codec_type":"audio"}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":12.3456}})",
       R"({"container":"mov,mp4","durationMs":12346,"audio":{"codec":"unknown","sampleRate":0,"channels":0}})"},
      {FileKind::audio,
       R"({"streams":[{"codec_type":"audio"}],"format":{"format_name":"matroska,webm","duration":"12.3456"}})",
       R"({"container":"matroska","durationMs":12346,"audio":{"codec":"unknown","sampleRate":0,"channels":0}})"},
      {FileKind::audio, R"({"streams":[{"codec_type":"audio"}],"format":{"format_name":"wav","duration":"N/A"}})",
       R"({"container":"wav","audio":{"codec":"unknown","sampleRate":0,"channels":0}})"},
      {FileKind::audio, R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"-3"}})",
       R"({"container":"","durationMs":0,"audio":{"codec":"unknown","sampleRate":0,"channels":0}})"},
      {FileKind::audio, R"({"streams":[{"codec_type":"audio"}]})",
       R"({"container":"","audio":{"codec":"unknown","sampleRate":0,"channels":0}})"},
      // An MP3 with cover art: the cover is skipped and not an extra track.
      {FileKind::audio,
       R"({"streams":[{"codec_type":"audio","codec_name":"mp3","sample_rate":"44100","channels":2,"bit_rate":"128000"},
                      {"codec_type":"video","codec_name":"png","width":64,"height":64,"disposition":{"attached_pic":1}}],
           "format":{"format_name":"mp3","duration":"1.000000","bit_rate":"130000"}})",
       R"({"container":"mp3","durationMs":1000,"audio":{"codec":"mp3","sampleRate":44100,"channels":2,"kbps":128}})"},
      // Two sound streams and subtitles: the first sound stream, two extra tracks.
      {FileKind::video,
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":"+1280","height":720,"pix_fmt":"yuv420p","avg_frame_rate":"30000/1001","r_frame_rate":"30000/1001"},
                      {"codec_type":"audio","codec_name":"aac","profile":"LC","sample_rate":"48000","channels":2},
                      {"codec_type":"audio","codec_name":"ac3"},{"codec_type":"subtitle"}],
           "format":{"format_name":"matroska,webm","bit_rate":"2500000"}})",
       R"({"container":"matroska","video":{"codec":"h264","width":1280,"height":720,"fps":29.97,"variableFps":false,"bitDepth":8,"chroma":"4:2:0","hdr":false,"kbps":2500},"audio":{"codec":"aac","sampleRate":48000,"channels":2},"extraTracks":2})"},
      // Nothing usable.
      {FileKind::video, R"({"streams":[{"codec_type":"subtitle"},{"codec_type":"data"}]})", "none"},
      {FileKind::video, R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}}]})", "none"},
      {FileKind::video, R"({"streams":{}})", "none"},
      {FileKind::video, R"([])", "none"},
      // Stills.
      {FileKind::image,
       R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","width":4000,"height":3000,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]}],
           "format":{"format_name":"image2","duration":"0.040000"}})",
       R"({"container":"image2","image":{"width":3000,"height":4000,"format":"jpeg"}})"},
      {FileKind::image, R"({"streams":[{"codec_type":"video","codec_name":"png","width":64,"height":0}]})", "none"},
      {FileKind::image, R"({"streams":[{"codec_type":"video","codec_name":"png","width":64}]})", "none"},
      {FileKind::image, R"({"streams":[{"codec_type":"audio"}]})", "none"},
  };
  // Streaming the probed text labels a failing row, since the table is checked in one loop.
  for (const Case& c : cases) EXPECT_EQ(page(c.kind, c.probed), c.expected) << c.probed;
}

// The video facts of one stream given as JSON.
prepare::facts::VideoFacts video(std::string_view stream, std::string_view format = "{}") {
  // Wraps one stream object, plus an optional format object, into a full probe document for parse.
  std::string probed = "{\"streams\":[" + std::string(stream) + "],\"format\":" + std::string(format) + "}";
  std::optional<Facts> facts = parse_text(FileKind::video, probed);
  // A failed EXPECT does not stop the test, so the default VideoFacts below lets the later checks
  // run and report too.
  EXPECT_TRUE(facts && facts->video) << stream;
  // Returns a copy, so each check works on its own value.
  return facts && facts->video ? *facts->video : prepare::facts::VideoFacts{};
}

// 30000/1001 is 29.97002…, and the expected 29.97 shows fps is rounded to two places. "0/0" falls
// back to r_frame_rate, and two unreadable rates give 0. Average 25 against real 50 marks the rate
// variable, while 29.5 against 30 does not.
TEST(Facts, VideoStreamReadings) {
  // Frame rates.
  EXPECT_EQ(video(R"({"codec_type":"video","avg_frame_rate":"30000/1001","r_frame_rate":"30000/1001"})").fps, 29.97);
  // avg_frame_rate "0/0" cannot be read, so the 25 comes from r_frame_rate.
  EXPECT_EQ(video(R"({"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1"})").fps, 25);
  // r_frame_rate given as the number 7 is not read, since rates are taken only from "a/b" strings.
  EXPECT_EQ(video(R"({"codec_type":"video","avg_frame_rate":"x","r_frame_rate":7})").fps, 0);
  EXPECT_TRUE(video(R"({"codec_type":"video","avg_frame_rate":"25/1","r_frame_rate":"50/1"})").variableFps);
  EXPECT_FALSE(video(R"({"codec_type":"video","avg_frame_rate":"29.5/1","r_frame_rate":"30/1"})").variableFps);

  // Rotation: a quarter turn swaps the displayed size; 0 is not kept.
  auto turned = video(R"({"codec_type":"video","width":1920,"height":1080,
      "side_data_list":[{"side_data_type":"x"},{"side_data_type":"Display Matrix","rotation":-90.4}]})");
  // The quarter turn swaps the size: 1920×1080 is reported as 1080 wide and 1920 high.
  EXPECT_EQ(turned.width, 1080u);
  EXPECT_EQ(turned.height, 1920u);
  // -90.4 is rounded to -90. The first side-data entry, with type "x", is passed over.
  EXPECT_EQ(turned.rotation, -90);
  auto upright = video(R"({"codec_type":"video","width":1920,"height":1080,"side_data_list":[{"rotation":0}]})");
  // A rotation of 0 is stored as no rotation, and the size is left as it is.
  EXPECT_EQ(upright.rotation, std::nullopt);
  EXPECT_EQ(upright.width, 1920u);
  // This entry has no side_data_type and still gives a rotation. 1e12 is clamped to 2147483647,
  // the int32 maximum.
  EXPECT_EQ(video(R"({"codec_type":"video","side_data_list":[{"rotation":1e12}]})").rotation, 2147483647);

  // Depth and chroma.
  struct Pixels {
    // Rows give a pix_fmt and sometimes bits_per_raw_sample, with the depth and chroma expected
    // from them.
    std::string_view stream;
    // A nonzero bits_per_raw_sample such as "12" overrides the depth implied by pix_fmt. "0" is
    // ignored, and rgb48le then reads as depth 8.
    std::uint32_t depth;
    // With no pix_fmt at all, the defaults are 8 bits and "4:2:0". "gbrp" and "yuvj444p" both read
    // as 4:4:4.
    std::string_view chroma;
  } pixels[] = {
      {R"({"codec_type":"video","pix_fmt":"yuv420p10le"})", 10, "4:2:0"},
      {R"({"codec_type":"video","pix_fmt":"yuvj444p"})", 8, "4:4:4"},
      {R"({"codec_type":"video","pix_fmt":"gbrp"})", 8, "4:4:4"},
      {R"({"codec_type":"video","pix_fmt":"p010le"})", 10, "4:2:0"},
      {R"({"codec_type":"video","pix_fmt":"yuv422p12le"})", 12, "4:2:2"},
      {R"({"codec_type":"video","pix_fmt":"yuv411p"})", 8, "4:1:1"},
      {R"({"codec_type":"video","pix_fmt":"yuv420p","bits_per_raw_sample":"12"})", 12, "4:2:0"},
      {R"({"codec_type":"video","bits_per_raw_sample":"0","pix_fmt":"rgb48le"})", 8, "4:4:4"},
      {R"({"codec_type":"video"})", 8, "4:2:0"},
  };
  // Each row goes through video(), so a stream that gave no video facts also fails there.
  for (const Pixels& p : pixels) {
    auto v = video(p.stream);
    EXPECT_EQ(v.bitDepth, p.depth) << p.stream;
    EXPECT_EQ(v.chroma, p.chroma) << p.stream;
  }

  // Dynamic range and the transfer kept for tone mapping.
  struct Range {
    // PQ ("smpte2084") and HLG ("arib-std-b67") mark the stream as HDR and keep the transfer.
    std::string_view stream;
    bool hdr;
    // A DOVI configuration record makes the stream HDR with transfer "smpte2084", even though
    // color_transfer says bt709. Plain bt709 keeps no transfer.
    std::optional<std::string> transfer;
  } ranges[] = {
      {R"({"codec_type":"video","color_transfer":"smpte2084"})", true, "smpte2084"},
      {R"({"codec_type":"video","color_transfer":"arib-std-b67"})", true, "arib-std-b67"},
      {R"({"codec_type":"video","color_transfer":"bt709","side_data_list":[{"side_data_type":"DOVI configuration record"}]})",
       true, "smpte2084"},
      {R"({"codec_type":"video","color_transfer":"bt709"})", false, std::nullopt},
  };
  for (const Range& r : ranges) {
    auto v = video(r.stream);
    EXPECT_EQ(v.hdr, r.hdr) << r.stream;
    EXPECT_EQ(v.transfer, r.transfer) << r.stream;
  }

  // "progressive" is not interlaced. A field order such as "tb" is.
  EXPECT_FALSE(video(R"({"codec_type":"video","field_order":"progressive"})").interlaced);
  EXPECT_TRUE(video(R"({"codec_type":"video","field_order":"tb"})").interlaced);

  // Rates: the stream's own, else the format's; low 32 bits of big numbers.
  EXPECT_EQ(video(R"({"codec_type":"video","bit_rate":"N/A"})", R"({"bit_rate":"8000000"})").kbps, 8000u);
  // 6000999 bits per second gives 6000 kbps, not 6001, so the division truncates. The stream's own
  // rate wins over the format's 8000000.
  EXPECT_EQ(video(R"({"codec_type":"video","bit_rate":"6000999"})", R"({"bit_rate":"8000000"})").kbps, 6000u);
  // With no bit_rate in either the stream or the format, kbps is absent rather than 0.
  EXPECT_EQ(video(R"({"codec_type":"video"})").kbps, std::nullopt);
  // 4294967297 is 2^32 + 1, and keeping its low 32 bits gives 1.
  EXPECT_EQ(video(R"({"codec_type":"video","width":"4294967297"})").width, 1u);
  // A negative width reads as 0. A codec_name that is not a string gives "unknown", as the next
  // line shows.
  EXPECT_EQ(video(R"({"codec_type":"video","width":-5,"codec_name":7})").width, 0u);
  EXPECT_EQ(video(R"({"codec_type":"video","codec_name":7})").codec, "unknown");
}

// The tile grid's 4032×3024 replaces the 512×512 tile stream. HEVC in this container is reported
// as format "heic". A duration of 0 s is left out of the page form.
TEST(Facts, TileGridStillsTakeTheirSizeFromTheGrid) {
  // Written by a prober that knows stream groups; this build's prober never
  // reports them.
  std::optional<Facts> facts = parse_text(FileKind::image, R"({
    "stream_groups":[{"index":0,"type":"Tile Grid","components":[
      {"component_type":"tile_grid","width":4032,"height":3024,"side_data_list":[{"rotation":0}]}]}],
    "streams":[{"codec_type":"video","codec_name":"hevc","width":512,"height":512}],
    "format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"0.000000"}})");
  ASSERT_TRUE(facts.has_value());
  ASSERT_TRUE(facts->image.has_value());
  EXPECT_EQ(json::compact(prepare::facts::to_json(*facts)),
            R"({"container":"mov,mp4","image":{"width":4032,"height":3024,"format":"heic"}})");
  EXPECT_TRUE(facts->image->tileGrid);

  // A grid without a usable size falls back to the picture stream.
  facts = parse_text(FileKind::image, R"({"stream_groups":[{"type":"Tile Grid","components":[]}],
    "streams":[{"codec_type":"video","codec_name":"hevc","width":512,"height":512,
                "side_data_list":[{"rotation":90}]}]})");
  // The grid has no components, so its size is unusable. The width comes from the 512×512 stream,
  // yet tileGrid stays set.
  ASSERT_TRUE(facts && facts->image);
  EXPECT_EQ(facts->image->width, 512u);
  EXPECT_TRUE(facts->image->tileGrid);
}

TEST(Facts, RatiosRead) {
  // The ratio is computed as a double division, so the result matches 30000.0 / 1001 exactly.
  EXPECT_EQ(prepare::facts::parse_ratio(js(R"("30000/1001")")), 30000.0 / 1001);
  // A leading '+' and decimal parts are accepted: 2.5 / 0.5 = 5.
  EXPECT_EQ(prepare::facts::parse_ratio(js(R"("+2.5/0.5")")), 5.0);
  // Rejected inputs include a zero or negative result, a missing slash, a zero denominator,
  // non-numbers, and anything that is not a JSON string, such as the number 25 or null.
  for (std::string_view bad : {R"("0/0")", R"("25")", R"("25/0")", R"("-25/1")", R"("a/b")", "25", "null"}) {
    EXPECT_EQ(prepare::facts::parse_ratio(js(bad)), std::nullopt) << bad;
  }
}

// Builds Facts by hand, so every optional field is present and the output shows the full page
// order.
TEST(Facts, EveryFieldInPageOrderAndTheProgramOnlyFieldsLeftOut) {
  Facts facts;
  facts.container = "mov,mp4";
  facts.durationMs = 61000;
  // The fields are set in declaration order. The last two video values and the audio profile "LC"
  // are absent from the expected JSON below, so they stay inside the program.
  facts.video = prepare::facts::VideoFacts{"hevc", "Main 10", 1080, 1920, 59.94, true, 10, "4:2:0", true,
                                           2.5, false, 12000, 30000, 90, "smpte2084", true};
  facts.audio = prepare::facts::AudioFacts{"aac", 48000, 2, 192, "LC"};
  facts.extraTracks = 1;
  // Checks the field order from container through extraTracks, including keyframeMaxSec, openGop,
  // kbpsPeak and rotation, which probe JSON alone never fills in.
  EXPECT_EQ(json::compact(prepare::facts::to_json(facts)),
            R"({"container":"mov,mp4","durationMs":61000,"video":{"codec":"hevc","profile":"Main 10","width":1080,)"
            R"("height":1920,"fps":59.94,"variableFps":true,"bitDepth":10,"chroma":"4:2:0","hdr":true,)"
            R"("keyframeMaxSec":2.5,"openGop":false,"kbps":12000,"kbpsPeak":30000,"rotation":90},)"
            R"("audio":{"codec":"aac","sampleRate":48000,"channels":2,"kbps":192},"extraTracks":1})");
}

// Lines are split on '|' and each key=value pair is split at its first '='. An unknown key such as
// size2, or a pair without '=', is ignored.
TEST(PacketListing, LinesRead) {
  struct Case {
    std::string_view line;
    // The fields, in order, are pts time, dts time, size and the keyframe flag.
    PacketLine expected;
  } cases[] = {
      {"pts_time=1.500000|dts_time=1.433333|size=4521|flags=K__", {1.5, 1.433333, 4521, true}},
      {"pts_time=N/A|dts_time=0.1|size=+12|flags=__", {std::nullopt, 0.1, 12, false}},
      {"size=-1|size2=5|junk|flags=", {std::nullopt, std::nullopt, std::nullopt, false}},
      {"size=18446744073709551616", {}},
      {"size=18446744073709551615|pts_time=+2|dts_time=+-2", {2.0, std::nullopt, 18446744073709551615u, false}},
      {"flags=K=x|pts_time=1=2", {std::nullopt, std::nullopt, std::nullopt, true}},
      {"", {}},
  };
  // Streams the line on failure. Comparing this way needs an equality operator for PacketLine.
  for (const Case& c : cases) EXPECT_EQ(parse_packet_line(c.line), c.expected) << c.line;
}

// A listing of packets at the given pts times (dts the same), keyframes marked.
std::string listing(const std::vector<double>& times, const std::vector<double>& keyframes, std::uint64_t size = 100) {
  // Lines end in '\n'. std::to_string prints six decimals, so times are written to the
  // microsecond.
  std::string text;
  for (double t : times) {
    // A packet is a keyframe only if its time equals a keyframe entry exactly.
    bool key = std::find(keyframes.begin(), keyframes.end(), t) != keyframes.end();
    text += "pts_time=" + std::to_string(t) + "|dts_time=" + std::to_string(t) + "|size=" + std::to_string(size) +
            "|flags=" + (key ? "K_" : "__") + "\n";
  }
  return text;
}

std::vector<double> frames_until(double end, double step) {
  std::vector<double> times;
  // The 1e-9 allowance keeps end in the list when i * step rounds just above it, as 0.1 steps do.
  for (int i = 0; i * step <= end + 1e-9; ++i) times.push_back(i * step);
  return times;
}

TEST(PacketListing, KeyframeSpacing) {
  std::vector<double> every2;
  for (int i = 0; i < 30; ++i) every2.push_back(i * 2.0);
  // Frames run every 0.5 s to 59.5 with keyframes every 2 s. The gap after the last keyframe, from
  // 58 to 59.5, is 1.5, so the maximum is 2.0.
  EXPECT_EQ(analyse_packets(listing(frames_until(59.5, 0.5), every2)).keyframeMaxSec, 2.0);
  // With only one keyframe, at 0, the span to the last frame time of 59.9 is the gap.
  EXPECT_EQ(analyse_packets(listing(frames_until(59.9, 0.1), {0})).keyframeMaxSec, 59.9);
  std::vector<double> every2002 = {0, 2.002, 4.004, 6.006};
  // The keyframe times are appended because i * 0.001001 need not equal 2.002 exactly, and listing
  // marks only exact matches. The spacing of 2.002 s is then reported as 2.0.
  std::vector<double> frames = frames_until(6.006, 0.001001);
  for (double k : every2002) frames.push_back(k);
  EXPECT_EQ(analyse_packets(listing(frames, every2002)).keyframeMaxSec, 2.0);
  // The trailing gap counts: from the last keyframe at 4 to the last frame at 9.5 is 5.5.
  EXPECT_EQ(analyse_packets(listing(frames_until(9.5, 0.5), {0, 2, 4})).keyframeMaxSec, 5.5);
  // With no keyframes at all, the whole span from 0 to 9.5 is the gap.
  EXPECT_EQ(analyse_packets(listing(frames_until(9.5, 0.5), {})).keyframeMaxSec, 9.5);
  // Keyframes not at the start: the lead-in counts as a gap.
  EXPECT_EQ(analyse_packets(listing(frames_until(4, 0.5), {3})).keyframeMaxSec, 3.0);
}

// The expected values match this rule: a group is open when a packet after a keyframe in decoding
// order shows before that keyframe's pts. In the open listing, 1.0000 follows the keyframe at
// 1.0667. In the closed one, nothing after the keyframe at pts 0 shows earlier.
TEST(PacketListing, OpenGroups) {
  // Decoding order; pts, dts.
  const char* open =
      "pts_time=0.0667|dts_time=0.0000|size=9|flags=K_\n"
      "pts_time=0.1667|dts_time=0.0333|size=9|flags=__\n"
      "pts_time=1.0667|dts_time=1.0000|size=9|flags=K_\n"
      "pts_time=1.0000|dts_time=1.0333|size=9|flags=__\n";
  // The last line ends in "\r\n" and must still be read.
  const char* closed =
      "pts_time=0.0000|dts_time=-0.0667|size=9|flags=K_\n"
      "pts_time=0.1000|dts_time=-0.0333|size=9|flags=__\n"
      "pts_time=0.0333|dts_time=0.0000|size=9|flags=__\n"
      "pts_time=0.0667|dts_time=0.0333|size=9|flags=__\r\n";
  const char* before_any_keyframe =
      "pts_time=0.5|dts_time=0.4|size=9|flags=__\n"
      "pts_time=0.1|dts_time=0.5|size=9|flags=__\n";
  EXPECT_EQ(analyse_packets(open).openGop, true);
  EXPECT_EQ(analyse_packets(closed).openGop, false);
  // Packets before the first keyframe are not judged, but they still give a definite false rather
  // than no answer.
  EXPECT_EQ(analyse_packets(before_any_keyframe).openGop, false);
  // Without pts_time no order can be judged, so openGop stays absent.
  EXPECT_EQ(analyse_packets("dts_time=0.1|size=9|flags=K_\ndts_time=0.2|size=9\n").openGop, std::nullopt);
}

TEST(PacketListing, PaceAndPeak) {
  // Nine positive intervals are too few to judge; ten with one off are variable.
  std::vector<double> nine = {0, 0.04, 0.08, 0.12, 0.16, 0.5, 0.54, 0.58, 0.62, 0.66};
  // Ten times give nine positive intervals, one of which is 0.34 s. That is below the count needed
  // to judge, so the rate is not called variable.
  EXPECT_FALSE(analyse_packets(listing(nine, {0})).variableFps);
  std::vector<double> ten = {0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.24, 0.28, 0.32, 0.36, 0.5};
  // Eleven times give ten intervals, with a 0.14 s gap among the 0.04 s steps.
  EXPECT_TRUE(analyse_packets(listing(ten, {0})).variableFps);
  std::vector<double> steady = frames_until(2, 0.04);
  steady.push_back(0.04);  // a repeated time is not an interval
  EXPECT_FALSE(analyse_packets(listing(steady, {0})).variableFps);

  // 30 fps: one 1,000,000-byte keyframe and 29 packets of 10,000 bytes.
  std::string second = "pts_time=0|dts_time=0|size=1000000|flags=K_\n";
  for (int i = 1; i < 30; ++i) {
    second += "pts_time=" + std::to_string(i / 30.0) + "|dts_time=" + std::to_string(i / 30.0) + "|size=10000|flags=__\n";
  }
  second += "pts_time=1.0|dts_time=1.0|size=5000|flags=__";  // a final line without newline counts
  prepare::facts::PacketAnalysis analysis = analyse_packets(second);
  // 1,000,000 + 29 × 10,000 = 1,290,000 bytes, and × 8 / 1000 = 10320 kbps. This matches the
  // packets at 0 through 29/30 s, without the 5000-byte packet at 1.0.
  EXPECT_EQ(analysis.kbpsPeak, 10320u);
  // The last keyframe is at 0 and the final, unterminated line is at 1.0, so the gap is 1.0.
  EXPECT_EQ(analysis.keyframeMaxSec, 1.0);

  // No times at all: nothing measured.
  analysis = analyse_packets("size=5|flags=K_\n\nsize=7\n");
  // Lines with only size and flags, and an empty line, give no frame times, so every time-based
  // measure stays absent.
  EXPECT_FALSE(analysis.has_frame_times);
  EXPECT_EQ(analysis.kbpsPeak, std::nullopt);
  EXPECT_EQ(analysis.keyframeMaxSec, std::nullopt);
}

// On its own, the probe's 25 against 50 would mark the rate variable, as in VideoStreamReadings.
TEST(PacketListing, MeasuresGoIntoTheVideoFactsAndReplaceTheFrameRateTest) {
  const char* probed =
      R"({"streams":[{"codec_type":"video","avg_frame_rate":"25/1","r_frame_rate":"50/1"}],"format":{}})";
  // Frames every 0.04 s up to 3 s, with keyframes at 0 and 2. The last gap, from 2 to 3, is
  // shorter than 2.
  std::string steady = listing(frames_until(3, 0.04), {0, 2});
  std::optional<Facts> facts = parse_text(FileKind::video, probed, steady);
  ASSERT_TRUE(facts && facts->video);
  EXPECT_FALSE(facts->video->variableFps);
  EXPECT_EQ(facts->video->keyframeMaxSec, 2.0);
  EXPECT_EQ(facts->video->openGop, false);
  // Times 0 through 0.96 make 25 packets. 2500 bytes × 8 / 1000 = 20 kbps.
  EXPECT_EQ(facts->video->kbpsPeak, 20u);  // 25 packets of 100 bytes in the first second
  // A listing without times leaves the frame-rate test in charge.
  facts = parse_text(FileKind::video, probed, "size=3\n");
  ASSERT_TRUE(facts && facts->video);
  // A listing that only gives sizes sets no pacing result, so the probe-based variable rate
  // stands.
  EXPECT_TRUE(facts->video->variableFps);
  EXPECT_EQ(facts->video->keyframeMaxSec, std::nullopt);
}

}  // namespace
}  // namespace ktl
