/*
 * Makes media files with the test build's ffmpeg, reads their streams with ffprobe, and calls a
 * command through the command table. make_sample picks a fixed argument list by file name and
 * passes it to make_media, which runs the tool with a hang limit. call_command waits on a promise
 * the command's callback fulfils, extending its deadline as child tool runs finish, and then
 * parses the reply text as JSON.
 */
#include "support/media.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>

#include "host/commands.h"
#include "prepare/media/tool_run.h"
#include "support.h"

namespace ktl::test {
namespace fs = std::filesystem;

fs::path make_media(const fs::path& out, const std::vector<std::string>& args) {
  // "-v error" keeps ffmpeg to error output and "-y" overwrites an existing file; the output path
  // goes last, after every option.
  std::vector<std::string> full = {"-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(out.string());
  auto made = prepare::facts::run_program((binary_dir() / "ffmpeg").string(), full, kHangLimit);
  // A non-fatal expectation: the path is returned even when nothing was made, and the test goes
  // on.
  EXPECT_TRUE(made.ok()) << out << ": " << (made.ok() ? "" : made.error());
  return out;
}

fs::path make_sample(const fs::path& folder, const std::string& name) {
  using List = std::vector<std::string>;
  // For example, picture("320x180") gives "-f lavfi -i testsrc2=size=320x180:rate=30".
  auto picture = [](const char* size, const char* rate = "30") {
    return List{"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=" + rate};
  };
  auto sine = [](const char* rate) {
    return List{"-f", "lavfi", "-i", std::string("sine=frequency=440:sample_rate=") + rate};
  };
  // Concatenates the lists in order, so input options such as "-f lavfi -i ..." come before the
  // output options that follow them.
  auto join = [](std::initializer_list<List> parts) {
    List out;
    for (const List& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const List mpeg4{"-c:v", "mpeg4", "-q:v", "5", "-threads", "1"};
  const List h264{"-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-g", "60", "-bf", "0",
                  "-pix_fmt", "yuv420p"};
  const List pcm{"-c:a", "pcm_s16le", "-ac", "2"};
  // Each recipe lists its inputs first and its duration and codec options after them, since ffmpeg
  // applies options to the file that follows.
  const std::map<std::string, List> recipes = {
      {"tone.wav", join({sine("48000"), {"-t", "4", "-ac", "2", "-c:a", "pcm_s16le"}})},
      {"ready.m4a", join({sine("44100"), {"-t", "2", "-ac", "2", "-c:a", "aac", "-b:a", "128k"}})},
      {"mpeg4.mov", join({picture("320x180"), sine("48000"), {"-t", "2"}, mpeg4, pcm})},
      {"mpeg4-720p.mov", join({picture("1280x720"), sine("48000"), {"-t", "4"}, mpeg4, pcm})},
      {"h264.mov", join({picture("320x180"), sine("48000"), {"-t", "2"}, h264, pcm})},
      {"h264-360p.mov", join({picture("640x360"), sine("48000"), {"-t", "2"}, h264, pcm})},
      {"noise.mov", join({{"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30,noise=alls=80:allf=t"},
                          sine("44100"),
                          {"-t", "2", "-c:v", "mpeg4", "-q:v", "2", "-threads", "1", "-c:a", "aac", "-ac", "2"}})},
      {"still.png", join({picture("400x300"), {"-frames:v", "1"}})},
      {"still.bmp", join({picture("400x300"), {"-frames:v", "1"}})},
      {"dark.mp4", {"-f", "lavfi", "-i",
                    "color=c=black:s=320x180:r=30:d=3[a];color=c=white:s=320x180:r=30:d=1[b];"
                    "[a][b]concat=n=2:v=1:a=0[out0]",
                    "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-pix_fmt", "yuv420p"}},
      {"dark-short.mp4", {"-f", "lavfi", "-i", "color=c=black:s=320x180:r=30:d=0.5", "-c:v", "libx264", "-preset",
                          "ultrafast", "-threads", "1", "-pix_fmt", "yuv420p"}},
  };
  fs::path out = folder / name;
  // This name is text written directly, so it is handled before the recipe lookup.
  if (name == "notes.mp4") {
    write_file(out, "These are notes, not a video.\n");
    return out;
  }
  auto recipe = recipes.find(name);
  // An unknown name fails the test without stopping it and returns a path that was never made.
  if (recipe == recipes.end()) {
    ADD_FAILURE() << "no recipe for " << name;
    return out;
  }
  return make_media(out, recipe->second);
}

json::Value probe_json(const fs::path& path) {
  std::vector<std::string> args{"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                prepare::facts::input_argument(path.string())};
  auto reply = prepare::facts::run_program((binary_dir() / "ffprobe").string(), args, kHangLimit,
                                           prepare::facts::tool_output_cap, path.string());
  EXPECT_TRUE(reply.ok()) << path;
  // A failed run or unparsable output yields a default json::Value, so callers see an empty value
  // instead of an error.
  if (!reply.ok()) return json::Value();
  auto parsed = json::parse(*reply);
  return parsed.ok() ? *parsed : json::Value();
}

namespace {

// The processor time of the child processes this process has reaped (the
// media tools it ran), as a mark of work that moves.
std::string finished_tools_work() {
  // RUSAGE_CHILDREN counts only children that ended and were waited for; the string is compared
  // only for change, never read as a number.
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return std::to_string(usage.ru_utime.tv_sec) + "." + std::to_string(usage.ru_utime.tv_usec) + "+" +
         std::to_string(usage.ru_stime.tv_sec) + "." + std::to_string(usage.ru_stime.tv_usec);
}

}  // namespace

Result<json::Value> call_command(std::string_view name, const json::Value& args) {
  // The callback holds its own share of the promise, so a late answer after "no answer" is
  // returned still has a promise to set.
  auto answered = std::make_shared<std::promise<Result<commands::Reply>>>();
  auto future = answered->get_future();
  bool handled = commands::invoke_handler(name, commands::Payload::json(args), {},
                                          [answered](Result<commands::Reply> r) { answered->set_value(std::move(r)); });
  if (!handled) return fail("no command " + std::string(name));
  // A command may work through many files (a check probes each with the
  // media tools): each tool run that ends restarts the deadline.
  HangDeadline deadline;
  // Polls every 100 ms; each poll passes the current child processor time to the deadline before
  // asking whether it has passed.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    deadline.note(finished_tools_work());
    if (deadline.passed()) return fail("no answer");
  }
  Result<commands::Reply> reply = future.get();
  if (!reply) return reply.failure();
  auto parsed = json::parse(reply->data);
  // A reply that is not JSON fails, with its raw data in the message.
  if (!parsed) return fail("reply is not JSON: " + reply->data);
  return *parsed;
}

}  // namespace ktl::test
