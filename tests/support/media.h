// Small media files made at test time with the test build's ffmpeg (lavfi
// sources, seconds long, at most 720p), and calls through the command table.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ktl::test {

// Runs ffmpeg -v error -y <args> <out>; fails the test when it cannot.
std::filesystem::path make_media(const std::filesystem::path& out, const std::vector<std::string>& args);

// A named sample made into the folder (each name is a fixed recipe):
//   tone.wav           4 s of 440 Hz, 48 kHz stereo PCM (sound route)
//   ready.m4a          2 s of AAC LC 44.1 kHz stereo (nothing to do)
//   mpeg4.mov          2 s 320x180 MPEG-4 Part 2 with PCM (encode)
//   mpeg4-720p.mov     4 s 1280x720 MPEG-4 Part 2 with PCM (encode)
//   h264.mov           2 s 320x180 H.264, 2 s keyframes, PCM (copy)
//   h264-360p.mov      the same at 640x360
//   noise.mov          2 s 640x360 noisy MPEG-4 Part 2 with AAC (encode)
//   still.png          a 400x300 picture
//   still.bmp          the same as BMP
//   notes.mp4          text under a video name (unreadable)
//   dark.mp4           3 s of black, then 1 s of white, no sound
//   dark-short.mp4     0.5 s of black, no sound
// Outputs of the generator are deterministic (single-threaded encoders).
std::filesystem::path make_sample(const std::filesystem::path& folder, const std::string& name);

// The prober's JSON for a file (format and streams).
json::Value probe_json(const std::filesystem::path& path);

// Calls a page command through the command table and waits for its answer
// (for as long as the media tools it runs keep ending, or the hang limit):
// the reply's JSON, or the failure text.
Result<json::Value> call_command(std::string_view name, const json::Value& args);

}  // namespace ktl::test
