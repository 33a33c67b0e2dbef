/*
 * Tests run_program, which runs one program with an argument list, a time limit and an output cap,
 * and returns either its standard output or a failure sentence meant for the user. The run tests
 * check how output, exit status, signals, the cap and the limit map to outcomes, and check that no
 * child, zombie or descriptor is left behind, even when a wait fails or runs overlap on threads.
 * The MediaTools tests cover check_media_tool, which matches a tool file against a comma-separated
 * list of accepted digests, and MediaToolLookup, which keeps each tool's outcome for the life of
 * the process unless the ending stopped the check. The LiteralNames tests compare path_argument,
 * read_as_image_sequence, read_by_descriptor and input_argument with what the shipped ffprobe
 * itself does with each name.
 */
#include "prepare/media/tool_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/ending.h"
#include "base/log.h"
#include "prepare/media/media_tools.h"
#include "prepare/media/rules.h"
#include "base/process.h"
#include "support.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using prepare::facts::run_program;
using prepare::jobs::MediaTool;

// The iterator's own descriptor is counted too, so only a before-and-after comparison in one place
// is meaningful.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// owner_all adds the execute right that run_program needs to start the script directly through its
// "#!/bin/sh" line.
std::string write_script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  fs::path path = dir / name;
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Folds both outcomes into one string, so one table column can hold either the output or "failure:
// " plus the sentence.
std::string ok_text(const Result<std::string>& result) { return result.ok() ? *result : "failure: " + result.error(); }

// The limit of runs that end by themselves: only a hang reaches it.
constexpr std::chrono::milliseconds kEnds = test::kHangLimit;

// True when this process has no child left, running or unreaped.
bool no_children() {
  siginfo_t info{};
  // WNOWAIT leaves any child unreaped and WNOHANG returns at once. Only ECHILD, meaning no
  // children of any kind, gives true; a running child makes waitid return 0.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Each row's script is run under its own limit and cap. A nonzero exit fails even with valid JSON,
// and so does an end by signal. Output that is not UTF-8 comes back as an empty success, like no
// output. Arguments arrive literally, with no expansion of "$HOME" or "*", and the empty one is
// kept. Standard input is empty, so cat ends at once. The cap of 10 admits exactly 10 bytes and
// fails at 11. A hang fails at 300 ms even after some output.
TEST(ToolRun, RunTable) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    std::size_t cap;
    std::string expected;  // the output, or "failure: <text>"
  } cases[] = {
      {"json_exit_0", R"(printf '{"streams":[]}')", {}, kEnds, 100, R"({"streams":[]})"},
      {"json_exit_1", R"(printf '{"streams":[]}'; exit 1)", {}, kEnds, 100, "failure: This file couldn’t be read."},
      {"killed", "kill -TERM $$", {}, kEnds, 100, "failure: This file couldn’t be read."},
      {"silent", "exit 0", {}, kEnds, 100, ""},
      {"not_utf8", R"(printf 'ok \377\376')", {}, kEnds, 100, ""},
      {"arguments", R"(for a in "$@"; do printf '[%s]' "$a"; done)", {"a b", "", "$HOME", "*"}, kEnds, 100,
       "[a b][][$HOME][*]"},
      {"stderr_ignored", "echo noise >&2; printf out", {}, kEnds, 100, "out"},
      {"stdin_empty", "cat; printf done", {}, kEnds, 100, "done"},
      {"at_cap", "printf 1234567890", {}, kEnds, 10, "1234567890"},
      {"over_cap", "printf 12345678901", {}, kEnds, 10, "failure: This file couldn’t be read."},
      {"hangs", "printf early; exec sleep 1000", {}, 300ms, 100, "failure: Reading this file took too long."},
  };
  for (const Case& c : cases) {
    std::string program = write_script(dir, c.name, c.body);
    EXPECT_EQ(ok_text(run_program(program, c.args, c.limit, c.cap)), c.expected) << c.name;
  }
  // No cap is given here; a program that is absent gives the start-failure sentence, not the
  // read-failure one.
  EXPECT_EQ(ok_text(run_program((dir / "missing").string(), {}, kEnds)),
            "failure: The app’s media tools couldn’t start.");
}

TEST(ToolRun, ARunPastItsLimitIsKilledAndReapedAtTheLimit) {
  test::TempDir dir;
  // exec makes sleep keep the shell's process id, so the id written to the file is the one that
  // must be gone afterwards.
  std::string program = write_script(dir, "hang", "echo $$ > \"$1\"; exec sleep 1000");
  std::size_t before = open_descriptors();
  auto started = std::chrono::steady_clock::now();
  Result<std::string> result = run_program(program, {(dir / "pid").string()}, 500ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Reading this file took too long.");
  EXPECT_GE(took, 500ms);
  // A finish at or after 500 ms but well before kHangLimit shows that the limit ended the run, not
  // sleep's own 1000 s.
  EXPECT_LT(took, test::kHangLimit) << "the limit ended the run, not the child";
  EXPECT_TRUE(no_children()) << "no zombie left";
  // A loaded machine may not have run the script as far as its id.
  std::string pid = test::read_file(dir / "pid");
  if (!pid.empty()) {
    // substr drops the newline that echo wrote after the id.
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.size() - 1))) << "no orphan left";
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ToolRun, AFailedWaitKillsAndReapsAndFailsWithItsSentence) {
  test::TempDir dir;
  std::string program = write_script(dir, "hang", "echo $$ > \"$1\"; exec sleep 1000");
  std::size_t before = open_descriptors();
  // Makes the next wait fail with EINVAL. The run must then still kill and reap the child, and
  // answer with the generic read-failure sentence.
  process::fail_next_wait_for_tests(EINVAL);
  test::StderrCapture log;
  Result<std::string> result = run_program(program, {(dir / "pid").string()}, kEnds);
  std::string logged = log.text();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "This file couldn’t be read.");
  EXPECT_NE(logged.find(std::strerror(EINVAL)), std::string::npos) << "the system's words go to the log only";
  // The script may not have written its id before it was killed.
  std::string pid = test::read_file(dir / "pid");
  if (!pid.empty()) {
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.size() - 1)));
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ToolRun, RunsOnSeveralThreadsEachEndWithTheirOwnChild) {
  test::TempDir dir;
  // Run 1's child ends only when the test lets it: the others end while it
  // still runs, so nobody waits for a sibling's child.
  const std::vector<int> sleeps_ms = {100, -1, 300, 1000, 600, 50};
  constexpr std::size_t kHeld = 1;
  const fs::path gate = dir / "gate";
  std::vector<std::string> programs;
  for (std::size_t i = 0; i < sleeps_ms.size(); ++i) {
    const std::string wait = i == kHeld ? "while [ ! -e \"$1\" ]; do sleep 0.01; done"
                                        : "sleep " + std::to_string(sleeps_ms[i] / 1000.0);
    programs.push_back(write_script(dir, "s" + std::to_string(i), wait + "; printf " + std::to_string(i)));
  }
  std::vector<std::chrono::steady_clock::duration> took(sleeps_ms.size());
  std::vector<std::string> outputs(sleeps_ms.size());
  std::atomic<std::size_t> ended{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sleeps_ms.size(); ++i) {
    threads.emplace_back([&, i] {
      auto started = std::chrono::steady_clock::now();
      outputs[i] = ok_text(run_program(programs[i], {gate.string()}, kEnds));
      took[i] = std::chrono::steady_clock::now() - started;
      // Only the runs that are not held are counted, so the loop below can wait for exactly five
      // while run 1 is still running.
      if (i != kHeld) ++ended;
    });
  }
  const auto until = std::chrono::steady_clock::now() + test::kHangLimit;
  // Polls until the five free runs have ended, or until kHangLimit passes so that a stuck run
  // cannot hang the test.
  while (ended < sleeps_ms.size() - 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended.load(), sleeps_ms.size() - 1) << "the other runs ended while run 1's child runs";
  // Creating the gate lets run 1's loop end, so its thread can be joined.
  test::write_file(gate, "");
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < sleeps_ms.size(); ++i) {
    // Each output equals its own index, which shows each thread read its own child's output and no
    // sibling's.
    EXPECT_EQ(outputs[i], std::to_string(i));
    if (i != kHeld) {
      EXPECT_GE(took[i], std::chrono::milliseconds(sleeps_ms[i]));
    }
  }
}

// The shipped copies beside this test binary.
fs::path shipped(MediaTool tool) { return test::binary_dir() / prepare::jobs::tool_file_name(tool); }

TEST(MediaTools, DigestTable) {
  test::TempDir dir;
  fs::create_directories(dir / "changed");
  // Appending one newline changes the file's digest but not its name, so the check answers
  // "changed", not "missing".
  fs::copy_file(shipped(MediaTool::ffprobe), dir / "changed/ffprobe");
  { std::ofstream(dir / "changed/ffprobe", std::ios::app) << '\n'; }
  fs::create_directories(dir / "swapped");
  // The ffmpeg build under the ffprobe name has a digest that ffprobe's accepted list does not
  // hold.
  fs::copy_file(shipped(MediaTool::ffmpeg), dir / "swapped/ffprobe");  // the other tool's build
  fs::create_directories(dir / "linked");
  // A symlink to the shipped tool is accepted, and the answer is the link's own path, not its
  // target.
  fs::create_symlink(shipped(MediaTool::ffprobe), dir / "linked/ffprobe");
  // A directory under the tool's name counts as missing, like the "empty" folder that is never
  // created.
  fs::create_directories(dir / "folder/ffprobe");
  fs::create_directories(dir / "unreadable");
  fs::copy_file(shipped(MediaTool::ffprobe), dir / "unreadable/ffprobe");
  // With no rights the file cannot be hashed and counts as missing, except for root, which reads
  // it anyway.
  fs::permissions(dir / "unreadable/ffprobe", fs::perms::none);
  bool can_read_anything = ::geteuid() == 0;  // root reads files without rights

  const std::string missing = "failure: The app’s media tools are missing. Reinstall Kestrelune.";
  const std::string changed = "failure: The app’s media tools were changed after it was built. Reinstall Kestrelune.";
  // accepted_digests is taken as a function, so each row and each lookup asks it for its own
  // tool's list.
  auto accepted = prepare::jobs::accepted_digests;
  struct Case {
    fs::path folder;
    MediaTool tool;
    std::string expected;
  } cases[] = {
      {test::binary_dir(), MediaTool::ffmpeg, shipped(MediaTool::ffmpeg).string()},
      {test::binary_dir(), MediaTool::ffprobe, shipped(MediaTool::ffprobe).string()},
      {dir / "linked", MediaTool::ffprobe, (dir / "linked/ffprobe").string()},
      {dir / "changed", MediaTool::ffprobe, changed},
      {dir / "swapped", MediaTool::ffprobe, changed},
      {dir / "empty", MediaTool::ffmpeg, missing},
      {dir / "folder", MediaTool::ffprobe, missing},
      {dir / "unreadable", MediaTool::ffprobe,
       can_read_anything ? (dir / "unreadable/ffprobe").string() : missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok_text(prepare::jobs::check_media_tool(c.folder, c.tool, accepted(c.tool))), c.expected)
        << c.folder;
  }
  // Pieces that are not 64 characters long are not digests.
  std::string digest(accepted(MediaTool::ffprobe));
  // Pieces of any length other than 64 are skipped, so stray text, a 10-character prefix and empty
  // pieces at either end leave the real digest to match.
  for (std::string list : {"x," + digest + ",y", digest.substr(0, 10) + "," + digest, "," + digest + ","}) {
    EXPECT_TRUE(prepare::jobs::check_media_tool(test::binary_dir(), MediaTool::ffprobe, list).ok()) << list;
  }
  // With no 64-character piece that equals the digest, the answer is "changed". An empty list, 65
  // characters, 63 characters and a 64-character piece with a different first character all fail
  // this way.
  for (std::string list : {std::string(), digest + "0", digest.substr(1), "A" + digest.substr(1)}) {
    EXPECT_EQ(ok_text(prepare::jobs::check_media_tool(test::binary_dir(), MediaTool::ffprobe, list)), changed)
        << list;
  }
}

TEST(MediaTools, TheOutcomeIsKeptForTheProcessAndSharedByConcurrentRequests) {
  test::TempDir dir;
  prepare::jobs::MediaToolLookup lookup(dir.path(), prepare::jobs::accepted_digests);
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(8);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Eight threads ask at once for the same tool in an empty folder, and all must get the same
    // missing answer.
    threads.emplace_back([&, i] { outcomes[i] = ok_text(lookup.path(MediaTool::ffprobe)); });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& outcome : outcomes) {
    EXPECT_EQ(outcome, "failure: The app’s media tools are missing. Reinstall Kestrelune.");
  }
  // Put in place later: still missing for this process.
  fs::copy_file(shipped(MediaTool::ffprobe), dir / "ffprobe");
  fs::copy_file(shipped(MediaTool::ffmpeg), dir / "ffmpeg");
  // The missing answer was kept, so ffprobe still fails although the file is now in place.
  EXPECT_FALSE(lookup.path(MediaTool::ffprobe).ok());
  // The other tool is checked on its own.
  EXPECT_EQ(ok_text(lookup.path(MediaTool::ffmpeg)), (dir / "ffmpeg").string());

  // With no folder at all, every tool is missing.
  prepare::jobs::MediaToolLookup nowhere(std::nullopt, prepare::jobs::accepted_digests);
  EXPECT_EQ(ok_text(nowhere.path(MediaTool::ffmpeg)),
            "failure: The app’s media tools are missing. Reinstall Kestrelune.");
}

// Once the program is ending, the check's hash is stopped: that is no verdict
// on the tools. Nothing says they are missing (neither the answer nor the
// log), and a later request checks them afresh.
TEST(MediaTools, ACheckTheEndingStopsIsNeitherToldNorKept) {
  std::vector<std::string> lines;
  // Collects every system log line, so the test can show that the stopped check logs nothing.
  log::set_system_log_for_tests([&](const char* line) { lines.emplace_back(line); });
  prepare::jobs::MediaToolLookup lookup(test::binary_dir(), prepare::jobs::accepted_digests);
  // After ending::begin, both the lookup and a direct check return the stopped sentence for each
  // tool.
  ending::begin();
  for (MediaTool tool : {MediaTool::ffmpeg, MediaTool::ffprobe}) {
    EXPECT_EQ(ok_text(lookup.path(tool)), "failure: " + std::string(prepare::jobs::tools_check_stopped_text));
    EXPECT_EQ(ok_text(prepare::jobs::check_media_tool(test::binary_dir(), tool, prepare::jobs::accepted_digests(tool))),
              "failure: " + std::string(prepare::jobs::tools_check_stopped_text));
  }
  ending::reset_for_tests();
  log::set_system_log_for_tests(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{});
  // After the reset, the same lookup checks again and finds the shipped tools, because the stopped
  // outcome was not kept.
  EXPECT_EQ(ok_text(lookup.path(MediaTool::ffprobe)), shipped(MediaTool::ffprobe).string());
  EXPECT_EQ(ok_text(lookup.path(MediaTool::ffmpeg)), shipped(MediaTool::ffmpeg).string());
}

TEST(MediaTools, TheShippedToolsRunFromBesideTheExecutable) {
  Result<std::string> path = prepare::jobs::media_tool_path(MediaTool::ffprobe);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(fs::path(*path), shipped(MediaTool::ffprobe));
  // Runs through the tool's checked path; "-version" output must begin with "ffprobe version".
  Result<std::string> version = prepare::facts::run_tool(MediaTool::ffprobe, {"-version"}, 60);
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_TRUE(version->starts_with("ffprobe version")) << *version;
  EXPECT_EQ(ok_text(prepare::facts::run_tool(MediaTool::ffprobe, {"-v", "error", "/nonexistent.mp4"}, 60)),
            "failure: This file couldn’t be read.");
  // run_quick answers only true or false: a one-frame lavfi colour source written to the null
  // output succeeds, and a missing input fails.
  EXPECT_TRUE(prepare::jobs::run_quick({"-v", "error", "-f", "lavfi", "-i", "color=size=16x16", "-frames:v", "1",
                                        "-f", "null", "-"}));
  EXPECT_FALSE(prepare::jobs::run_quick({"-v", "error", "-i", "/nonexistent.mp4", "-f", "null", "-"}));
}

TEST(LiteralNames, PathArguments) {
  struct Case {
    const char* path;
    const char* argument;
  } cases[] = {
      {"/m/clip.mov", "/m/clip.mov"},
      {"/m/-clip.mov", "/m/-clip.mov"},
      {"/m/concat:a.mov", "/m/concat:a.mov"},
      {"/pipe:1", "/pipe:1"},
      {"clip.mov", "clip.mov"},
      {"m/clip:1.mov", "m/clip:1.mov"},  // a ":" after the first "/" is no protocol
      {"-clip.mov", "./-clip.mov"},
      {"-", "./-"},
      {"file:a.mov", "./file:a.mov"},
      {"concat:a.mov|b.mov", "./concat:a.mov|b.mov"},
      {"http:a/b.mov", "./http:a/b.mov"},
      {"a b:c/d.mov", "./a b:c/d.mov"},
  };
  // By these cases, a relative name gains "./" when it starts with "-" or has a ":" before its
  // first "/". Absolute names, and names whose ":" comes only after a "/", pass unchanged.
  for (const Case& c : cases) EXPECT_EQ(prepare::facts::path_argument(c.path), c.argument) << c.path;
}

// Which names the image-sequence reader takes, asked of the shipped tools
// themselves. Each name is a copy of one PNG, probed with "-pattern_type
// none" (which this prober ignores where another reader takes the file): a
// name the reader takes by its name comes out as "image2", any other is read
// by its contents, as "png_pipe". Every name it takes is handed to the tools
// by descriptor; no video or sound type ever is.
TEST(LiteralNames, TheImageSequenceReaderTakesTheseNamesAndNoOthers) {
  test::TempDir dir;
  Result<std::string> ffmpeg = prepare::jobs::media_tool_path(MediaTool::ffmpeg);
  ASSERT_TRUE(ffmpeg.ok()) << ffmpeg.error();
  const fs::path png = dir / "plain.png";
  // One small PNG is made once; every case below is a copy of it under another name.
  ASSERT_TRUE(run_program(*ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "color=size=16x16", "-frames:v", "1",
                                    png.string()},
                          kEnds)
                  .ok());
  // Creates any folders in the name, such as "%d/", and overwrites, since the extension loop below
  // may reuse a name.
  auto copy = [&](const std::string& name) {
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(png, path, fs::copy_options::overwrite_existing);
    return path.string();
  };
  struct Case {
    std::string name;  // below the folder
    bool taken;
  };
  const Case cases[] = {
      {"%d.png", true},        {"v%03d.png", true},       {"Top 10%done.png", true}, {"%d.PNG", true},
      {"x%d.jpg", true},       {"x%d.jpeg", true},        {"x%d.webp", true},        {"x%d.bmp", true},
      {"x%d.tif", true},       {"x%d.tiff", true},        {"a{1}.png", true},        {"a%*.png", true},
      {"%d/in a folder.png", true},                       {"%%.png", false},         {"%.png", false},
      {"100%.png", false},     {"%d%d.png", false},       {"a%-5d.png", false},      {"-x.png", false},
      {"concat:x.png", false}, {"x%d.gif", false},        {"x%d.heic", false},       {"x%d.png.partial", false},
      {"x%d.png/no extension", false},
  };
  std::vector<std::future<Result<std::string>>> formats;
  for (const Case& c : cases) {
    // Each ffprobe run starts at once on its own thread, and the loop below collects them in case
    // order. A reported format of "image2" means the reader took the name by its name.
    formats.push_back(std::async(std::launch::async, [path = copy(c.name)] {
      return prepare::facts::run_tool(MediaTool::ffprobe,
                                      {"-v", "error", "-pattern_type", "none", "-show_entries", "format=format_name",
                                       "-of", "csv=p=0", prepare::facts::path_argument(path)},
                                      60);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Result<std::string> format = formats[i].get();
    ASSERT_TRUE(format.ok()) << c.name << ": " << format.error();
    EXPECT_EQ(*format == "image2\n", c.taken) << c.name << ": " << *format;
    const std::string path = (dir / c.name).string();
    EXPECT_EQ(prepare::facts::read_as_image_sequence(path), c.taken) << c.name;
    // Every name the reader takes must also be read by descriptor.
    EXPECT_TRUE(!c.taken || prepare::facts::read_by_descriptor(path)) << c.name;
    // input_argument hands over "/proc/self/fd/3" exactly when read_by_descriptor holds, and the
    // path itself otherwise.
    EXPECT_EQ(prepare::facts::input_argument(path),
              prepare::facts::read_by_descriptor(path) ? "/proc/self/fd/3" : path) << c.name;
  }

  // No video or sound type of the rules document goes to that reader: the
  // converter opens "x%d.<type>" of each as named, in one run, where the
  // reader would look for "x1.<type>".
  std::vector<std::string> inputs{"-v", "error"};
  const auto& extensions = prepare::rules::load().extensions;
  for (const auto* list : {&extensions.video, &extensions.audio}) {
    for (const std::string& extension : *list) {
      const std::string path = copy("x%d." + extension);
      EXPECT_FALSE(prepare::facts::read_as_image_sequence(path)) << extension;
      EXPECT_FALSE(prepare::facts::read_by_descriptor(path)) << extension;
      // Every extension becomes one more input to a single converter run.
      inputs.insert(inputs.end(), {"-i", path});
    }
  }
  inputs.insert(inputs.end(), {"-frames:v", "1", "-f", "null", "-"});
  // One frame to the null output with empty output means every "x%d.<type>" copy was opened as
  // named; a reader looking for "x1.<type>" would have found no file.
  EXPECT_EQ(ok_text(run_program(*ffmpeg, inputs, kEnds)), "");

  // The frame-number test gives up past the tools' 1,023-byte name.
  EXPECT_TRUE(prepare::facts::read_as_image_sequence("/" + std::string(1000, 'a') + "%d.png"));
  EXPECT_FALSE(prepare::facts::read_as_image_sequence("/" + std::string(1100, 'a') + "%d.png"));
}

}  // namespace
}  // namespace ktl
