// A kept output of the real program, through the bridge, onto a disk of the
// system's own kind (ext4, mounted by the kernel) at the user folder, over
// the older "Prepared" of the system disk that the user had before: while
// the disk is away, the page's kept job fails saying so, opening the folder
// fails, and nothing goes beneath the mount point; with the disk back, the
// next kept job ends "done" on the disk and is listed once (the output that
// waits is given its name by the next start, which the core tests show).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "prepare/files/disks.h"
#include "prepare/files/outputs.h"
#include "support.h"
#include "support/disks.h"
#include "support/media.h"

namespace ktl::kept_disk_test {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;
using namespace test;

constexpr const char* kTarget = R"({platform: "youtube", plan: {maxWidth: 1920, maxHeight: 1080, maxFps: 60}})";

TEST(KeptDisk, AKeptJobWaitsForTheDiskAtTheUserFolderAndNothingGoesBeneathIt) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  std::string why;
  if (!own_mounts(&why)) GTEST_SKIP() << "no disk can be mounted here: " << why;
  TempDir base;
  fs::create_directories(base / "mounts");
  // Room for what a job asks of the disk that holds the user folder.
  TestDisk disk(TestDisk::Kind::ext4, base / "mounts", std::uint64_t{512} << 20);
  if (!disk.ok()) GTEST_SKIP() << "no ext4 disk: " << disk.why();
  set_default_route(true);
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title>");
  ASSERT_TRUE(pravel.start());

  fs::path user;
  std::set<fs::path> beneath;
  App app([&](const fs::path& root) {
    user = root.parent_path().parent_path() / "Videos" / "Kestrelune";
    // The start's housekeeping would tidy the old original away.
    write_file(root / "settings.json", R"({"autoClean":false})");
    // The older "Prepared" of the system disk, with an output of the
    // program's, and a downloaded original in the working area to prepare.
    const fs::path older = user / "Prepared" / "older (prepared).mp4";
    fs::create_directories(older.parent_path());
    write_file(older, "older bytes");
    fs::create_directories(root / "working" / "originals");
    const fs::path original = make_sample(root / "working" / "originals", "mpeg4.mov");
    std::vector<Record> records(2);
    records[0].path = older;
    records[0].place = Place::user;
    records[0].kind = Kind::prepared;
    records[0].created_ms = 1'600'000'000'000;
    records[0].size_bytes = 11;
    records[1].path = original;
    records[1].place = Place::working;
    records[1].kind = Kind::original;
    records[1].created_ms = 1'700'000'000'000;
    records[1].size_bytes = fs::file_size(original);
    Outputs outputs(user, root);
    auto lock = outputs.lock();
    ASSERT_TRUE(write_index(outputs, records).ok());
    beneath = everything_in(user);
    // Then the disk was put there.
    ASSERT_TRUE(disk.away() && disk.back_at(user)) << disk.why();
  });
  ASSERT_TRUE(app.wait_for_page(pravel.origin() + "/"));
  ASSERT_FALSE(beneath.empty());
  // The start has seen the disk at the user folder.
  ASSERT_TRUE(pump_until([&] {
    return read_file(app.data_root() / "disks.json").find("\"mountPoint\": \"" + user.string() + "\"") !=
           std::string::npos;
  }));
  eval(app.view(), R"(window.got = [];
    addEventListener("prepare://progress", (e) => window.got.push(e.detail));)");
  json::Value listed = eval(app.view(), invoke_script("files_list"));
  std::string token;
  for (const auto& f : listed["files"]) {
    if (f["name"] == "mpeg4.mov") token = f["token"];
  }
  ASSERT_FALSE(token.empty()) << listed;
  const auto kept_job = [&]() {
    json::Value started = eval(app.view(), invoke_script("prepare_start", "{jobs: [{token: '" + token +
                                                                               "', target: " + kTarget +
                                                                               ", keep: true}]}"));
    EXPECT_EQ(started["jobIds"].size(), 1u) << started;
    const std::string id = started["jobIds"][0];
    json::Value ended;
    EXPECT_TRUE(pump_until([&] {
      ended = eval(app.view(), "return window.got.filter((d) => d.jobId === '" + id +
                                   "' && ['done', 'failed', 'canceled'].includes(d.state)).pop() || null;");
      return !ended.is_null();
    }));
    return ended;
  };

  ASSERT_TRUE(disk.away()) << disk.why();
  const json::Value failed = kept_job();
  EXPECT_EQ(failed["state"], "failed") << failed;
  EXPECT_EQ(failed["error"], disk_away_text());
  EXPECT_EQ(eval(app.view(), invoke_script("files_open_folder", "{group: 'prepared'}")),
            json::Value({{"error", "The Kestrelune folder couldn’t be opened."}}));
  EXPECT_EQ(everything_in(user), beneath) << "something was put beneath the disk";

  ASSERT_TRUE(disk.back()) << disk.why();
  const json::Value done = kept_job();
  ASSERT_EQ(done["state"], "done") << done;
  listed = eval(app.view(), invoke_script("files_list"));
  std::vector<std::string> kept;
  for (const auto& f : listed["files"]) {
    if (f["place"] == "user") kept.push_back(f["name"]);
  }
  // The output that waits keeps its name for the next start to give it.
  EXPECT_EQ(kept, std::vector<std::string>{"mpeg4 (prepared 2).mp4"}) << listed;
  EXPECT_FALSE(fs::exists(user / "Prepared" / "older (prepared).mp4")) << "the disk is not at the user folder";
  ASSERT_TRUE(disk.away()) << disk.why();
  EXPECT_EQ(everything_in(user), beneath) << "something was put beneath the disk";
}

}  // namespace
}  // namespace ktl::kept_disk_test
