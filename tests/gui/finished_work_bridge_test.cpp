// The Pravel stand-in in window "main" marks the files of a finished batch
// uploaded ("prepare_mark_uploaded"), hears "notices://changed" when the
// batch's notice goes, gives a working file up ("files_release") and cleans
// up the working files ("files_clean_up"), through the real bridge.
#include <gtest/gtest.h>

#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "notices/notices.h"
#include "prepare/desk/background.h"
#include "prepare/desk/desk.h"
#include "prepare/files/finished_work.h"
#include "prepare/files/housekeeping.h"
#include "support.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using prepare::outputs::Kind;
using prepare::outputs::Record;

std::string invoke_or_refusal(const std::string& command, const std::string& args) {
  return "return await window.__KTL_IPC__.invoke('" + command + "', " + args +
         ").then((r) => r, (e) => 'refused: ' + e);";
}

TEST(FinishedWorkBridge, ThePageMarksUploadsReleasesAndCleansUp) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  set_default_route(true);
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title>");
  ASSERT_TRUE(pravel.start());
  App app;
  ASSERT_TRUE(app.wait_for_page(pravel.origin() + "/"));
  auto* desk = shared_state::find<prepare::commands::Desk>();
  auto* notices = shared_state::find<notices::Notices>();
  ASSERT_TRUE(desk && notices);
  prepare::outputs::Outputs& index = desk->shared->outputs;
  ASSERT_TRUE(pump_until([] { return prepare::commands::a_pass_ended_for_tests(); }));  // the start's pass is done
  WebKitWebView* view = app.view();
  eval(view, R"(window.changes = 0; addEventListener("notices://changed", () => window.changes++);)");

  // A finished batch of two outputs in the working folder.
  std::vector<std::string> tokens;
  std::vector<fs::path> paths;
  for (const char* name : {"a (prepared).mp4", "b (prepared).mp4"}) {
    const fs::path p = index.working_folder() / "job1" / name;
    fs::create_directories(p.parent_path());
    write_file(p, "x");
    paths.push_back(fs::canonical(p));
    ASSERT_TRUE(index
                    .update([&](std::vector<Record>& records) -> Result<bool> {
                      records.push_back(prepare::outputs::new_record(paths.back(), Kind::prepared, std::nullopt));
                      return true;
                    })
                    .ok());
    tokens.push_back((*desk->shared->files.add(paths.back(), prepare::files::FileOrigin::Made))["token"].get<std::string>());
  }
  prepare::jobs::notify_prepared(prepare::commands::registered_services(),
                                 prepare::jobs::EndedBatch{{"j1", "j2"}, tokens, std::chrono::seconds(3)});
  ASSERT_TRUE(pump_until([&] { return eval(view, "return window.changes;") == json::Value(1); }));

  // Marks: the notice goes with the last one, with one event.
  EXPECT_EQ(eval(view, invoke_or_refusal("prepare_mark_uploaded", "{}")), "refused: Say which file was uploaded.");
  EXPECT_EQ(eval(view, invoke_or_refusal("prepare_mark_uploaded", R"({token: ")" + tokens[0] + R"(", mediaId: "m-1"})")),
            json::Value::object());
  EXPECT_EQ(eval(view, invoke_or_refusal("prepare_mark_uploaded", R"({outputToken: ")" + tokens[1] + R"("})")),
            json::Value::object());
  ASSERT_TRUE(pump_until([&] { return eval(view, "return window.changes;") == json::Value(2); }));
  auto listed = eval(view, invoke_or_refusal("notices_list", "{}"));
  for (const auto& n : listed["notices"]) EXPECT_NE(n["kind"], "prepared") << listed;
  {
    auto lock = index.lock();
    auto records = prepare::outputs::read_index(index);
    ASSERT_TRUE(records.ok());
    EXPECT_EQ(prepare::outputs::find_record(*records, paths[0])->media_id, "m-1");
    EXPECT_TRUE(prepare::outputs::find_record(*records, paths[1])->uploaded);
  }

  // Released: the housekeeping it starts removes the file.
  EXPECT_EQ(eval(view, invoke_or_refusal("files_release", R"({token: ")" + tokens[0] + R"("})")), json::Value::object());
  ASSERT_TRUE(pump_until([&] { return !fs::exists(paths[0]); }));

  // The user's clean-up of the working files: asked first.
  EXPECT_EQ(eval(view, invoke_or_refusal("files_clean_up", R"({group: "working", confirm: false})")),
            "refused: Clean up needs your OK first.");
  EXPECT_TRUE(fs::exists(paths[1]));
  EXPECT_EQ(eval(view, invoke_or_refusal("files_clean_up", R"({group: "working", confirm: true})")),
            json::parse(R"({"removedBytes":1,"removedCount":1,"skipped":0})").value());
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_TRUE(prepare::background::wait_idle(std::chrono::milliseconds(kHangLimitMs)));
}

}  // namespace
}  // namespace ktl::test
