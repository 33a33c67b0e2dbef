// The preparation worker end to end, through the command table: files made
// at test time are checked with "prepare_check", prepared with
// "prepare_start" (with and without keep), and what comes out is checked as
// the page and the clean-up see it: the final event, the output file and
// its comment, and the records of "files.json".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/fault_point.h"
#include "base/process.h"
#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/files/disks.h"
#include "prepare/files/helper_records.h"
#include "prepare/desk/job_body.h"
#include "prepare/desk/output_check.h"
#include "prepare/files/outputs.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/disks.h"
#include "support/media.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using prepare::outputs::Kind;
using prepare::outputs::Place;
using prepare::outputs::Record;
using test::call_command;

// A YouTube target with a Full HD plan at up to 60 fps.
json::Value youtube_target() {
  // Parsed anew on each call, so every default argument and caller gets its own value; the
  // dereference relies on this fixed literal always parsing.
  return *json::parse(R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");
}

// Each test gets a fresh temporary home holding "Videos" (the user folder), "data" and "sources",
// and a desk of its own. Members are built in declaration order, so the lambda that makes the
// folders runs before make_desk.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hands this test's desk to the test support before any command is called through
    // call_command.
    test::use_desk(*desk_);
  }
  void TearDown() override {
    // The step hook, converter override and command context are set through free functions, so
    // they are reset after every test to keep one test's hook from firing in the next.
    prepare::jobs::set_step_hook_for_tests(nullptr);
    prepare::jobs::set_converter_for_tests(std::nullopt);
    commands::set_context({});
  }

  // A sample in the sources folder, registered as the user's; its token.
  std::string add(const std::string& name) {
    // The sample is made in the sources folder and then registered; the token returned is what
    // every command below takes.
    fs::path path = test::make_sample(sources_, name);
    return register_path(path);
  }
  std::string register_path(const fs::path& path) { return test::register_file(*desk_, path); }

  // Sends one "prepare_check" for all tokens against one target. A failed reply is recorded as a
  // test failure and an empty Value comes back, so callers read no results instead of stale ones.
  json::Value check(const std::vector<std::string>& tokens, const json::Value& target = youtube_target()) {
    json::Value args = json::Value::object();
    args["tokens"] = tokens;
    args["target"] = target;
    auto reply = call_command("prepare_check", args);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error());
    return reply.ok() ? *reply : json::Value();
  }

  // Starts one job through the command table; its id.
  std::string start(const std::string& token, bool keep, const json::Value& target = youtube_target()) {
    json::Value job = json::Value::object();
    job["token"] = token;
    job["target"] = target;
    job["keep"] = keep;
    json::Value args = json::Value::object();
    args["jobs"] = json::Value::array({job});
    auto reply = call_command("prepare_start", args);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error());
    // Only the first id is read, since exactly one job was sent.
    return reply.ok() ? (*reply)["jobIds"][0].get<std::string>() : std::string();
  }

  // The job's final event.
  json::Value final_event(const std::string& id) {
    json::Value found;
    // The predicate looks through the recorded progress details for this job's first terminal
    // state (done, failed or canceled). Events of other jobs and the job's earlier states are
    // passed over.
    bool ended = recorder_.wait_progress([&](const std::vector<std::string>& details) {
      for (const std::string& d : details) {
        json::Value e = *json::parse(d);
        std::string state = e["state"].get<std::string>();
        if (e["jobId"] == id && (state == "done" || state == "failed" || state == "canceled")) {
          found = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ended) << "job " << id << " did not end";
    return found;
  }

  // Every event of the job, in order.
  std::vector<json::Value> events(const std::string& id) {
    std::vector<json::Value> out;
    for (const std::string& d : recorder_.details("prepare://progress")) {
      json::Value e = *json::parse(d);
      if (e["jobId"] == id) out.push_back(e);
    }
    return out;
  }

  std::vector<Record> records() {
    // The outputs lock is held across the read of "files.json", so it cannot overlap a write made
    // under the same lock.
    auto lock = desk_->shared->outputs.lock();
    auto read = prepare::outputs::read_index(desk_->shared->outputs);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::vector<Record>();
  }
  std::vector<Record> records_of(const std::string& job_id) {
    std::vector<Record> out;
    for (const Record& r : records()) {
      if (r.job_id == job_id) out.push_back(r);
    }
    return out;
  }

  fs::path path_of(const std::string& token) {
    // An unknown token fails the test and yields an empty path, which then matches no expected
    // path.
    auto entry = desk_->shared->files.get(token);
    EXPECT_TRUE(entry.ok()) << token;
    return entry.ok() ? entry->path : fs::path();
  }
  std::string sha256_of(const std::string& token) {
    // An empty digest on failure makes any later comparison with a recorded source_sha256 fail,
    // not pass.
    auto digests = desk_->shared->files.digests(token);
    return digests.ok() ? digests->sha256 : std::string();
  }

  // Canonical paths are used so that comparing them with the desk's recorded paths is exact;
  // canonical needs "data" to exist, which the folder lambda ensures.
  fs::path job_folder(const std::string& id) { return fs::canonical(data_) / "working" / id; }
  // Only the user folder is made canonical; "Prepared" may not exist yet when this is called.
  fs::path prepared_folder() { return fs::canonical(user_) / "Kestrelune" / "Prepared"; }

  test::TempDir home_;
  fs::path user_ = home_ / "Videos";
  fs::path data_ = home_ / "data";
  // Runs during member initialisation, before desk_ is made, so every folder the desk is given
  // already exists.
  fs::path sources_ = [this] {
    fs::create_directories(home_ / "sources");
    fs::create_directories(user_);
    fs::create_directories(data_);
    return home_ / "sources";
  }();
  // "0.2.0" is the version that later shows up as appVersion and as "app=0.2.0" in the comment
  // written into prepared files.
  std::unique_ptr<prepare::commands::Desk> desk_ =
      prepare::commands::make_desk(user_ / "Kestrelune", data_, "0.2.0", prepare::jobs::prepare_job);
  test::EventRecorder recorder_;
};

// A kept output onto an exFAT disk ("Prepared" a link into it) that goes,
// taken away lazily, once the output has its name there and before the job
// ends: the job fails saying the disk isn't connected, not that the file
// couldn't be saved; the output stays whole at its recorded name, and with
// the disk back it is listed.
TEST_F(Worker, AKeptOutputWhoseDiskGoesBeforeItsJobEndsFailsSayingTheDiskIsNotConnected) {
  std::string why;
  // Mounting needs privileges the test machine may lack, so the test is skipped rather than
  // failed.
  if (!test::own_mounts(&why)) GTEST_SKIP() << "no disk can be mounted here: " << why;
  fs::create_directories(home_ / "mounts");
  test::TestDisk disk(test::TestDisk::Kind::exfat, home_ / "mounts");
  if (!disk.ok()) GTEST_SKIP() << "no exFAT disk: " << disk.why();
  fs::create_directories(disk.at() / "Exports");
  fs::create_directories(user_ / "Kestrelune");
  // "Prepared" becomes a link onto the disk, so a kept output is moved onto the exFAT disk.
  fs::create_directory_symlink(disk.at() / "Exports", user_ / "Kestrelune" / "Prepared");
  const std::string token = add("mpeg4.mov");

  std::atomic<bool> went{false};
  // fault::set_hook_for_tests takes a lambda with no capture, so the capturing closure is kept in
  // a static that the plain lambda can reach.
  static std::function<void(std::string_view)> at_point;
  at_point = [&](std::string_view point) {
    // exchange makes the detach happen once, even if the point is reached again.
    if (point == "finishing: moved, before the move is recorded" && !went.exchange(true)) {
      EXPECT_TRUE(disk.detach()) << disk.why();
    }
  };
  fault::set_hook_for_tests([](const char* point) { at_point(point); });
  const std::string id = start(token, true);
  const json::Value ended = final_event(id);
  // The hook is cleared before the checks, so nothing below can trigger a second detach.
  fault::set_hook_for_tests(nullptr);
  EXPECT_TRUE(went) << "the output was not given its name on the disk";
  EXPECT_EQ(ended["state"], "failed") << ended;
  EXPECT_EQ(ended["error"], prepare::outputs::disk_away_text());

  // The disk is put back before the file and the records are read from it.
  ASSERT_TRUE(disk.back()) << disk.why();
  const fs::path name = fs::canonical(disk.at() / "Exports") / "mpeg4 (prepared).mp4";
  EXPECT_TRUE(fs::is_regular_file(name));
  int recorded = 0;
  // No record may be left in a moving state, and exactly one record names the file on the disk.
  for (const Record& r : records()) {
    EXPECT_FALSE(r.moving_to) << r.path;
    recorded += r.path == name ? 1 : 0;
  }
  EXPECT_EQ(recorded, 1);
  // With the disk back, the output must be listed once, not missing and not twice.
  auto listed = call_command("files_list", json::Value::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  int named = 0;
  for (const auto& f : (*listed)["files"]) named += f["name"] == "mpeg4 (prepared).mp4" ? 1 : 0;
  EXPECT_EQ(named, 1);
}

// The comment written into a prepared MP4 or M4A.
std::string comment_of(const fs::path& path) {
  // An output without a "comment" tag yields an empty string, so a missing tag fails the
  // comparison with the expected text.
  json::Value probed = test::probe_json(path);
  const json::Value& tags = probed["format"]["tags"];
  return tags.contains("comment") ? tags["comment"].get<std::string>() : std::string();
}

TEST(SpaceText, BytesAndTheNeed) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Below 1,000,000,000 the count is whole KB or MB with at least 1 KB (0 shows "1 KB"), and the
  // rounding follows the choice of unit: 999,500 bytes gives "1000 KB", not "1 MB". From there on
  // GB has one decimal: 1,940,000,000 gives "1.9 GB".
  for (const Case& c : {Case{0, "1 KB"}, Case{999, "1 KB"}, Case{1'499, "1 KB"}, Case{1'500, "2 KB"},
                        Case{999'499, "999 KB"}, Case{999'500, "1000 KB"}, Case{1'000'000, "1 MB"},
                        Case{999'499'999, "999 MB"}, Case{999'999'999, "1000 MB"}, Case{1'000'000'000, "1.0 GB"},
                        Case{1'940'000'000, "1.9 GB"}, Case{12'345'678'901, "12.3 GB"},
                        Case{UINT64_MAX, "18446744073.7 GB"}}) {
    EXPECT_EQ(prepare::jobs::bytes_text(c.bytes), c.text) << c.bytes;
  }
  // 1,100,000,000 needed reads "1.1 GB", and 999 bytes free rounds up to "1 KB".
  EXPECT_EQ(prepare::jobs::space_text(1'100'000'000, 999),
            "Not enough space on this computer: 1.1 GB needed, 1 KB free.");
  // The cases fit a need of the estimate plus a tenth plus 300,000,000: 1,000,000,000 needs
  // 1,400,000,000. The last two estimates push that sum past UINT64_MAX, so it is clamped.
  EXPECT_EQ(prepare::jobs::space_needed(0), 300'000'000u) << "an empty estimate still needs room";
  EXPECT_EQ(prepare::jobs::space_needed(1'000'000'000), 1'400'000'000u);
  EXPECT_EQ(prepare::jobs::space_needed(UINT64_MAX - 5), UINT64_MAX) << "the need saturates instead of wrapping";
  EXPECT_EQ(prepare::jobs::space_needed(UINT64_MAX / 11 * 10 + 1), UINT64_MAX);
}

TEST(SpaceText, StemsOfSourceNames) {
  struct Case {
    const char* path;
    const char* stem;
  };
  // Only the last extension goes; leading dots and spaces are trimmed ("/m/.mov" gives "mov"); a
  // colon is dropped; a name left empty falls back to "Prepared".
  for (const Case& c : {Case{"/m/clip.mov", "clip"}, Case{"/m/clip.final.MOV", "clip.final"}, Case{"/m/.mov", "mov"},
                        Case{"/m/clip.", "clip"}, Case{"/m/  ..x  .mp4", "x"}, Case{"/", "Prepared"},
                        Case{"/m/...", "Prepared"}, Case{"/m/a:b.mp4", "ab"}}) {
    EXPECT_EQ(prepare::jobs::output_stem(c.path), c.stem) << c.path;
  }
}

TEST_F(Worker, AHugeEstimateFailsTheSpaceCheckWithItsText) {
  // The 32-character hex string is used as the job id, and the working folder that check_space
  // returns is named after it.
  prepare::jobs::JobContext ctx{*desk_->shared, "0123456789abcdef0123456789abcdef", false, {}};
  // An estimate of UINT64_MAX saturates the need, so the check fails on any disk, and the text
  // shows the clamped figure.
  auto checked = prepare::jobs::check_space(ctx, UINT64_MAX);
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(checked.error().starts_with("Not enough space on this computer: 18446744073.7 GB needed, "))
      << checked.error();
  auto small = prepare::jobs::check_space(ctx, 0);
  ASSERT_TRUE(small.ok()) << small.error();
  // On success the check returns the job's working folder under data_. The path is not made
  // canonical here, unlike job_folder.
  EXPECT_EQ(*small, data_ / "working" / ctx.job_id);
}


// Files in the folder (not below it) that no record of "files.json" names.
std::vector<std::string> unrecorded(const fs::path& folder, const std::vector<Record>& records) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form makes a missing folder yield an empty list instead of throwing, which lets
  // tests run this on a folder that may already be gone.
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    bool known = std::any_of(records.begin(), records.end(),
                             [&](const Record& r) { return prepare::same_path(r.path, item.path()); });
    if (!known) out.push_back(item.path().filename().string());
  }
  return out;
}

// One route through the worker: the sample, the verdict "prepare_check" must give, and what the
// final event and "files.json" must then hold.
struct RouteCase {
  const char* sample;
  // "ready", "required", "quick" or "unsupported" in the cases shown.
  const char* verdict;
  const char* name;          // the output's name; nullptr: the source itself
  const char* content_type;
  const char* quality;       // nullptr: no prepared info
  // The height expected in the prepared info and the file comment; nullopt leaves it out of both.
  std::optional<std::uint32_t> height;
  // Whether the final event carries a thumbnail token, a looping clip token and a worksOn list.
  bool thumbnail;
  bool clip;
  bool works_on;
};

// Lets gtest print a case by its sample name in failure messages.
std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.sample; }

// Each route runs twice: the bool is keep, which decides whether the output lands in "Prepared" or
// stays in the job's working folder.
class Routes : public Worker, public ::testing::WithParamInterface<std::tuple<RouteCase, bool>> {};

TEST_P(Routes, CheckThenStart) {
  const auto& [c, keep] = GetParam();
  std::string token = add(c.sample);
  json::Value checked = check({token});
  ASSERT_EQ(checked["results"].size(), 1u) << checked;
  EXPECT_EQ(checked["results"][0]["verdict"], c.verdict) << checked;

  std::string id = start(token, keep);
  json::Value done = final_event(id);
  ASSERT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["percent"], 100.0);
  const json::Value& out = done["output"];
  const std::string stem = fs::path(c.sample).stem().string();
  const std::string sha = sha256_of(token);

  // The events: queued, preparing, percents that only grow, then done.
  std::vector<json::Value> seen = events(id);
  // At least queued, one preparing event and the final one.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0]["state"], "queued");
  EXPECT_EQ(seen[1]["state"], "preparing");
  EXPECT_EQ(seen[1]["percent"], 0.0);
  double last = 0;
  // Every event between the first and the last must be "preparing", and its percent may never drop
  // below the one before.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["state"], "preparing") << seen[i];
    EXPECT_GE(seen[i]["percent"].get<double>(), last) << seen[i];
    last = seen[i]["percent"].get<double>();
  }
  if (c.name) {
    EXPECT_EQ(last, 100.0) << "a made output reaches 100 before the job ends";
  }

  std::vector<Record> mine = records_of(id);
  // For a source already fit as it is, the output token is the source's own token, and nothing is
  // written.
  if (!c.name) {
    // The source itself is the output.
    EXPECT_EQ(out["outputToken"], token);
    EXPECT_EQ(out["name"], c.sample);
    EXPECT_FALSE(out.contains("prepared"));
  } else {
    EXPECT_EQ(out["name"], c.name);
    fs::path made = path_of(out["outputToken"].get<std::string>());
    // The file on disk takes the source stem plus " (prepared)" and the output's extension:
    // "tone.wav" with output name "tone.m4a" is stored as "tone (prepared).m4a".
    std::string final_name = stem + " (prepared)" + fs::path(c.name).extension().string();
    EXPECT_EQ(made, (keep ? prepared_folder() : job_folder(id)) / final_name);
    EXPECT_EQ(out["size"], fs::file_size(made));
    auto record = std::find_if(mine.begin(), mine.end(), [&](const Record& r) { return r.path == made; });
    ASSERT_NE(record, mine.end()) << "the output is recorded";
    EXPECT_EQ(record->kind, Kind::prepared);
    // The record's place follows keep: user for "Prepared", working for the job's folder.
    EXPECT_EQ(record->place, keep ? Place::user : Place::working);
    EXPECT_EQ(record->source_sha256, sha);
    EXPECT_FALSE(record->becomes);
    EXPECT_FALSE(record->keep);
    EXPECT_EQ(record->size_bytes, fs::file_size(made));
  }
  EXPECT_EQ(out["contentType"], c.content_type);

  // For "mpeg4.mov" the expected comment is "Kestrelune prepared v1 app=0.2.0 quality=recommended
  // height=180 source-sha256=" followed by the source's digest; audio has no height part.
  if (c.quality) {
    json::Value prepared = json::Value::object();
    prepared["appVersion"] = "0.2.0";
    prepared["quality"] = c.quality;
    if (c.height) prepared["height"] = *c.height;
    prepared["sourceSha256"] = sha;
    EXPECT_EQ(out["prepared"], prepared);
    fs::path made = path_of(out["outputToken"].get<std::string>());
    std::string tag = std::string("Kestrelune prepared v1 app=0.2.0 quality=") + c.quality +
                      (c.height ? " height=" + std::to_string(*c.height) : "") + " source-sha256=" + sha;
    EXPECT_EQ(comment_of(made), tag);
    bool video = std::string(c.content_type) == "video/mp4";
    // The output is checked as video or as audio, chosen by its content type.
    auto verified = prepare::jobs::verify_output(made, video ? prepare::types::FileKind::video
                                                             : prepare::types::FileKind::audio);
    EXPECT_TRUE(verified.ok()) << (verified.ok() ? "" : verified.error());
  } else {
    EXPECT_FALSE(out.contains("prepared"));
  }
  EXPECT_EQ(out.contains("worksOn"), c.works_on) << out;
  EXPECT_FALSE(out.contains("reason")) << out;

  // Helpers: in the job's folder, owned by a made output (none for a still
  // used as it is).
  std::optional<fs::path> owner;
  if (c.name) owner = path_of(out["outputToken"].get<std::string>());
  std::set<std::string> helper_names;
  for (const Record& r : mine) {
    if (owner && r.path == *owner) continue;
    EXPECT_EQ(r.kind, Kind::helper) << r.path;
    EXPECT_FALSE(r.becomes) << r.path;
    EXPECT_EQ(r.owner, owner) << r.path;
    EXPECT_EQ(r.place, Place::working) << r.path;
    EXPECT_EQ(r.path.parent_path(), job_folder(id));
    EXPECT_EQ(r.size_bytes, fs::file_size(r.path)) << r.path;
    helper_names.insert(r.path.filename().string());
  }
  std::set<std::string> expected_helpers;
  ASSERT_EQ(out.contains("thumbnailToken"), c.thumbnail) << out;
  if (c.thumbnail) {
    expected_helpers.insert(stem + " thumbnail.jpg");
    EXPECT_EQ(path_of(out["thumbnailToken"].get<std::string>()), job_folder(id) / (stem + " thumbnail.jpg"));
  }
  ASSERT_EQ(out.contains("clipToken"), c.clip) << out;
  if (c.clip) {
    expected_helpers.insert(stem + " (looping video).mp4");
    fs::path clip = path_of(out["clipToken"].get<std::string>());
    EXPECT_EQ(clip, job_folder(id) / (stem + " (looping video).mp4"));
    EXPECT_EQ(out["clipSize"], fs::file_size(clip));
  }
  EXPECT_EQ(helper_names, expected_helpers);
  // When something was written, every file in the job folder must be recorded. When nothing was (a
  // ready "ready.m4a"), the folder must not exist at all.
  if (c.name || c.thumbnail) {
    EXPECT_EQ(unrecorded(job_folder(id), records()), std::vector<std::string>()) << "every file is recorded";
  } else {
    EXPECT_FALSE(fs::exists(job_folder(id)));
  }
}

// Two ready sources passed through, two required audio and video conversions (one "recommended"
// with worksOn, one "copy"), and a BMP still made "quick" into a JPEG; only stills get a looping
// clip.
const RouteCase kRoutes[] = {
    {"ready.m4a", "ready", nullptr, "audio/mp4", nullptr, std::nullopt, false, false, false},
    {"tone.wav", "required", "tone.m4a", "audio/mp4", "audio", std::nullopt, false, false, false},
    {"mpeg4.mov", "required", "mpeg4.mp4", "video/mp4", "recommended", 180, true, false, true},
    {"h264.mov", "required", "h264.mp4", "video/mp4", "copy", 180, true, false, false},
    {"still.png", "ready", nullptr, "image/png", nullptr, std::nullopt, true, true, false},
    {"still.bmp", "quick", "still.jpg", "image/jpeg", nullptr, std::nullopt, true, true, false},
};

// Each case runs with keep false and true; names such as "mpeg4_mov_kept", with every
// non-alphanumeric character turned into "_".
INSTANTIATE_TEST_SUITE_P(EveryRoute, Routes, ::testing::Combine(::testing::ValuesIn(kRoutes), ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).sample;
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name + (std::get<1>(info.param) ? "_kept" : "_working");
                         });

// The job still starts after an "unsupported" verdict and fails with the read error; it writes no
// records and removes its working folder.
TEST_F(Worker, AnUnreadableFileFailsWithTheRulesReason) {
  std::string token = add("notes.mp4");
  json::Value checked = check({token});
  EXPECT_EQ(checked["results"][0]["verdict"], "unsupported");
  std::string id = start(token, true);
  json::Value ended = final_event(id);
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_EQ(ended["percent"], 0.0);
  EXPECT_EQ(ended["error"], "This file couldn’t be read.");
  EXPECT_FALSE(ended.contains("output"));
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(data_ / "working" / id));
}


// The argument object that "prepare_cancel" and "prepare_pause" take.
json::Value job_args(const std::string& id) {
  json::Value args = json::Value::object();
  args["jobId"] = id;
  return args;
}

TEST_F(Worker, ACancelAtTheVeryEndIsReportedCanceled) {
  std::string token = add("mpeg4.mov");
  // The cancel is sent from inside the worker's "end" step, after the output is already in place.
  prepare::jobs::set_step_hook_for_tests([](const prepare::jobs::TakenJob& job, std::string_view step) {
    // Every converter run is over and the output registered.
    if (step == "end") {
      EXPECT_TRUE(call_command("prepare_cancel", job_args(job.id)).ok());
    }
  });
  std::string id = start(token, true);
  json::Value ended = final_event(id);
  // The canceled event has only these four fields, with percent 0 and no output, even though the
  // output was made.
  EXPECT_EQ(ended, json::parse(R"({"jobId":")" + id + R"(","token":")" + token +
                               R"(","state":"canceled","percent":0})")
                       .value());
  // The finished output stays in place and recorded; its helpers were not
  // settled as helpers of it.
  std::vector<Record> mine = records_of(id);
  // Two records: the kept output, and the thumbnail still unfinished, marked to become a helper
  // but never settled.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].kind, Kind::prepared);
  EXPECT_EQ(mine[0].place, Place::user);
  EXPECT_EQ(mine[0].path, prepared_folder() / "mpeg4 (prepared).mp4");
  EXPECT_TRUE(fs::exists(mine[0].path));
  EXPECT_EQ(mine[1].kind, Kind::unfinished);
  EXPECT_EQ(mine[1].becomes, Kind::helper);
  EXPECT_EQ(mine[1].path, job_folder(id) / "mpeg4 thumbnail.jpg");
  // A cancel after the end changes nothing.
  EXPECT_TRUE(call_command("prepare_cancel", job_args(id)).ok());
  EXPECT_EQ(events(id).back()["state"], "canceled");
}

TEST_F(Worker, ASourceChangedAfterItsCheckIsProbedAgain) {
  std::string token = add("h264.mov");
  fs::path source = path_of(token);
  json::Value checked = check({token});
  EXPECT_EQ(checked["results"][0]["facts"]["video"]["width"], 320);
  // The facts probed by the check are stored with the registered file; the test then checks they
  // are not reused once the file changes.
  ASSERT_TRUE(desk_->shared->files.get(token)->facts) << "the check keeps the facts it probed";

  // The same name now holds a larger picture.
  test::TempDir other;
  // The source is overwritten in place, so the token and the path stay the same while the content
  // grows from 320 to 640 wide.
  fs::copy_file(test::make_sample(other.path(), "h264-360p.mov"), source, fs::copy_options::overwrite_existing);
  std::string id = start(token, false);
  json::Value done = final_event(id);
  ASSERT_EQ(done["state"], "done") << done;
  // Width 640 in the output shows the job probed the new content, not the 320-wide facts kept by
  // the check.
  EXPECT_EQ(done["output"]["width"], 640);
  EXPECT_EQ(done["output"]["height"], 360);
  EXPECT_EQ(done["output"]["prepared"]["height"], 360);
}

TEST_F(Worker, FactsOfAnUnchangedFileAreTakenFromTheRegistry) {
  std::string token = add("h264.mov");
  fs::path source = path_of(token);
  // Facts that say "sound only", kept for the file as it is now.
  prepare::facts::Facts sound;
  sound.container = "mov,mp4";
  sound.durationMs = 2000;
  sound.audio = prepare::facts::AudioFacts{"pcm_s16le", 48000, 2, 1536, std::nullopt};
  desk_->shared->files.set_facts(token, sound, prepare::files::stamp_of(source));
  std::string first = start(token, false);
  json::Value done = final_event(first);
  ASSERT_EQ(done["state"], "done") << done;
  // Only the cached facts can make this video come out as ".m4a".
  EXPECT_EQ(done["output"]["name"], "h264.m4a") << "the cached facts decided the route";

  // Once the file's time changes, it is probed again.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  std::string second = start(token, false);
  done = final_event(second);
  ASSERT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["output"]["name"], "h264.mp4");
}

// Holds the job in its first converter run: paused at its start, so that
// the run is stopped the moment it begins; answers the run's process id.
int hold_in_first_run(prepare::commands::Desk& desk, const std::string& id) {
  int pid = 0;
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard guard(desk.shared->lock);
    const auto& table = desk.shared->table;
    if (table.current != id || !table.child) return false;
    pid = table.child->pid();
    return true;
  }));
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pid) == 'T'; })) << "the run is stopped";
  return pid;
}

// The pause from the "start" hook stops the first converter run, so the cancel lands while the
// output is only partly written.
TEST_F(Worker, ACanceledJobLeavesNothingUnrecordedAndCleanUpCanEmptyItsFolder) {
  std::string token = add("mpeg4.mov");
  prepare::jobs::set_step_hook_for_tests([](const prepare::jobs::TakenJob& job, std::string_view step) {
    if (step == "start") {
      EXPECT_TRUE(call_command("prepare_pause", job_args(job.id)).ok());
    }
  });
  std::string id = start(token, false);
  hold_in_first_run(*desk_, id);
  ASSERT_TRUE(call_command("prepare_cancel", job_args(id)).ok());
  json::Value ended = final_event(id);
  EXPECT_EQ(ended["state"], "canceled");

  std::vector<Record> mine = records_of(id);
  // The one record left is the unfinished output, and no unrecorded file remains beside it.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].kind, Kind::unfinished);
  EXPECT_EQ(mine[0].path, job_folder(id) / "mpeg4 (unfinished).mp4");
  EXPECT_EQ(unrecorded(job_folder(id), records()), std::vector<std::string>());

  // What a clean-up pass does with the settled job's records: the folder
  // goes with its last file.
  prepare::outputs::RemovalPass pass;
  auto roots = prepare::outputs::resolve_roots(desk_->shared->outputs);
  pass.user_root = roots.user_root;
  pass.working_root = roots.working_root;
  pass.in_use.settled.insert(id);
  for (const Record& r : mine) prepare::outputs::remove_record_file(pass, r);
  EXPECT_EQ(pass.removed_count, 1u);
  EXPECT_FALSE(fs::exists(job_folder(id)));
}

TEST_F(Worker, AStillCanceledDuringItsClipLeavesNoPartialFile) {
  std::string token = add("still.bmp");
  prepare::jobs::set_step_hook_for_tests([](const prepare::jobs::TakenJob& job, std::string_view step) {
    if (step == "start") {
      EXPECT_TRUE(call_command("prepare_pause", job_args(job.id)).ok());
    }
  });
  // For a still, the first converter run is the looping clip.
  std::string id = start(token, false);
  hold_in_first_run(*desk_, id);
  // While the clip is made, its partial file is recorded.
  std::vector<Record> during = records_of(id);
  ASSERT_EQ(during.size(), 1u);
  // While the run is held, the clip's ".partial" file is the only record, marked to become a
  // helper.
  EXPECT_EQ(during[0].path, job_folder(id) / "still (looping video).mp4.partial");
  EXPECT_EQ(during[0].becomes, Kind::helper);
  ASSERT_TRUE(call_command("prepare_cancel", job_args(id)).ok());
  EXPECT_EQ(final_event(id)["state"], "canceled");
  // Canceling removes both the partial file and its record, which leaves the folder empty and so
  // removed.
  EXPECT_TRUE(records_of(id).empty());
  EXPECT_FALSE(fs::exists(job_folder(id))) << "nothing was left, so the folder went too";
}


TEST_F(Worker, AnOutputThatStillBreaksAHardLimitIsRetriedOnceAt80PercentThenKeptWithAReason) {
  // The converter encodes far above the rate it is given.
  prepare::jobs::set_converter_for_tests((test::binary_dir() / "rate_wrapper").string());
  fs::path log = home_ / "rates.txt";
  ::setenv("KTL_RATE_LOG", log.c_str(), 1);
  std::string token = add("noise.mov");
  json::Value kick = *json::parse(R"({"platform":"kick","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})");
  json::Value checked = check({token}, kick);
  std::string id = start(token, false, kick);
  json::Value done = final_event(id);
  ::unsetenv("KTL_RATE_LOG");
  ASSERT_EQ(done["state"], "done") << done;
  // After the retry still breaks the limit, the output is kept with a reason, and Kick's worksOn
  // entry carries the same reason.
  EXPECT_EQ(done["output"]["reason"], "Kick may refuse this file: too much detail for 8 Mbps.");
  for (const json::Value& w : done["output"]["worksOn"]) {
    if (w["platform"] == "kick") {
      EXPECT_EQ(w["reason"], done["output"]["reason"]) << w;
    }
  }

  // Two encodes: the plan's rate, then 80 % of it, and no third.
  std::ifstream lines(log);
  std::vector<std::string> asked;
  for (std::string line; std::getline(lines, line);) asked.push_back(line);
  ASSERT_EQ(asked.size(), 2u);
  // stoul reads the leading digits and ignores the "k". A first rate of "7200k" must be followed
  // by "5760k", and the first rate may be at most 7200, 90 % of 8000.
  unsigned first = std::stoul(asked[0]);
  EXPECT_EQ(asked[1], std::to_string(static_cast<unsigned>(std::lround(0.8 * first))) + "k");
  EXPECT_LE(first, 8000u * 0.9);
  // The second attempt reports from 50 %, after the first reached 92 %.
  std::vector<json::Value> seen = events(id);
  // Progress climbs to 92 in the first encode, and the second encode's reports begin at 50 or
  // more, so the falls stay bounded.
  auto ninety_two = std::find_if(seen.begin(), seen.end(), [](const json::Value& e) { return e["percent"] == 92.0; });
  ASSERT_NE(ninety_two, seen.end());
  auto again = std::find_if(ninety_two, seen.end(), [](const json::Value& e) { return e["percent"] < 92.0; });
  ASSERT_NE(again, seen.end()) << "the second attempt reported";
  EXPECT_GE((*again)["percent"].get<double>(), 50.0);
}

}  // namespace
}  // namespace ktl
