// Preparing through the real bridge: the Pravel stand-in in window "main"
// checks two files and starts them with "prepare_check" and "prepare_start",
// hears "prepare://progress" in order from queued through preparing to done,
// pauses, resumes and cancels the second job while the first runs, and the
// leave confirmation asks first while a job is queued.
//
// The page finds its files the way it finds downloaded originals: two of them
// stand in the user folder's "Originals" and in "files.json", and the page
// takes their tokens from "files_list".
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/dialogs.h"
#include "gui/support/https_server.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/job_body.h"
#include "prepare/files/outputs.h"
#include "shell/leave.h"
#include "support.h"
#include "support/media.h"

namespace ktl::test {
namespace {

constexpr const char* kTarget = R"({platform: "youtube", plan: {maxWidth: 1920, maxHeight: 1080, maxFps: 60}})";

// Holds the worker at the start of the first job until released.
struct Hold {
  std::mutex lock;
  std::condition_variable changed;
  std::string token;
  bool holding = false;
  bool released = false;

  void install() {
    prepare::jobs::set_step_hook_for_tests([this](const prepare::jobs::TakenJob& job, std::string_view step) {
      if (step != "start") return;
      std::unique_lock guard(lock);
      if (job.token != token) return;
      holding = true;
      changed.notify_all();
      changed.wait_for(guard, test::kHangLimit, [this] { return released; });
    });
  }
  bool is_holding() {
    std::lock_guard guard(lock);
    return holding;
  }
  void release() {
    {
      std::lock_guard guard(lock);
      released = true;
    }
    changed.notify_all();
  }
};

TEST(PrepareBridge, ThePageChecksStartsPausesResumesAndCancels) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  set_default_route(true);
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title>");
  ASSERT_TRUE(pravel.start());
  Hold hold;
  hold.install();

  App app([](const std::filesystem::path& root) {
    namespace out = prepare::outputs;
    const std::filesystem::path user = root.parent_path().parent_path() / "Videos" / "Kestrelune";
    const std::filesystem::path originals = user / "Originals";
    std::filesystem::create_directories(originals);
    std::vector<out::Record> records;
    std::uint64_t created = 1700000000000;
    for (const char* name : {"mpeg4.mov", "tone.wav"}) {
      out::Record r;
      r.path = make_sample(originals, name);
      r.place = out::Place::user;
      r.kind = out::Kind::original;
      r.created_ms = created++;
      r.size_bytes = std::filesystem::file_size(r.path);
      records.push_back(std::move(r));
    }
    out::Outputs outputs(user, root);
    auto lock = outputs.lock();
    ASSERT_TRUE(out::write_index(outputs, records).ok());
  });
  ASSERT_TRUE(app.wait_for_page(pravel.origin() + "/"));
  eval(app.view(), R"(window.got = [];
    addEventListener("prepare://progress", (e) => window.got.push(e.detail));)");
  ASSERT_NE(shared_state::find<prepare::commands::Desk>(), nullptr);
  json::Value listed = eval(app.view(), invoke_script("files_list", "{}"));
  ASSERT_EQ(listed["files"].size(), 2u) << listed;
  // Newest first.
  EXPECT_EQ(listed["files"][0]["name"], "tone.wav");
  EXPECT_EQ(listed["files"][1]["name"], "mpeg4.mov");
  EXPECT_EQ(listed["files"][1]["kind"], "original");
  const std::string a = listed["files"][1]["token"];
  const std::string b = listed["files"][0]["token"];
  {
    std::lock_guard guard(hold.lock);
    hold.token = a;
  }

  // The check.
  json::Value checked = eval(app.view(), invoke_script("prepare_check", "{tokens: ['" + a + "', '" + b + "'], target: " +
                                                                     kTarget + "}"));
  ASSERT_TRUE(checked.contains("results")) << checked;
  ASSERT_EQ(checked["results"].size(), 2u);
  EXPECT_EQ(checked["results"][0]["token"], a);
  EXPECT_EQ(checked["results"][0]["verdict"], "required");
  EXPECT_TRUE(checked["results"][0]["thumbnailToken"].is_string());
  EXPECT_EQ(checked["results"][1]["facts"]["audio"]["codec"], "pcm_s16le");

  // Both started; the first is held at its start, the second waits.
  json::Value started = eval(app.view(), invoke_script("prepare_start", "{jobs: [{token: '" + a + "', target: " + kTarget +
                                                                     "}, {token: '" + b + "', target: " + kTarget +
                                                                     ", keep: false}]}"));
  ASSERT_EQ(started["jobIds"].size(), 2u) << started;
  std::string first = started["jobIds"][0];
  std::string second = started["jobIds"][1];
  ASSERT_TRUE(pump_until([&] { return hold.is_holding(); }));
  auto states_of = [&](const std::string& id) {
    return eval(app.view(), "return window.got.filter((d) => d.jobId === '" + id + "').map((d) => d.state);");
  };
  ASSERT_TRUE(pump_until([&] { return states_of(first) == json::Value({"queued", "preparing"}); }));
  EXPECT_EQ(states_of(second), json::Value({"queued"}));

  // Leaving asks first: the desk has a job queued.
  leave::leave(app.application(), leave::Leave::quit);
  ASSERT_TRUE(run_until([] { return message_dialog() != nullptr; }));
  EXPECT_EQ(primary_text(message_dialog()), "Quit Kestrelune?");
  EXPECT_EQ(secondary_text(message_dialog()), leave::ALERT_TEXT);
  ASSERT_TRUE(click(GTK_DIALOG(message_dialog()), "Stay"));
  ASSERT_TRUE(run_until([] { return message_dialog() == nullptr; }));

  // The page pauses, resumes and cancels the waiting job.
  auto job = [&](const char* command, const std::string& id) {
    return eval(app.view(), invoke_script(command, "{jobId: '" + id + "'}"));
  };
  EXPECT_EQ(job("prepare_pause", second), json::Value::object());
  EXPECT_EQ(job("prepare_resume", second), json::Value::object());
  EXPECT_EQ(job("prepare_cancel", second), json::Value::object());
  EXPECT_EQ(job("prepare_cancel", "nope"), json::Value({{"error", "That job isn’t known."}}));
  ASSERT_TRUE(pump_until([&] { return states_of(second).size() == 4; }));
  EXPECT_EQ(states_of(second), json::Value({"queued", "paused", "queued", "canceled"}));

  // The first job goes on, through preparing to done.
  hold.release();
  ASSERT_TRUE(pump_until([&] { return states_of(first).back() == "done"; }));
  json::Value events = eval(app.view(), "return window.got.filter((d) => d.jobId === '" + first + "');");
  double last = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["state"], "preparing") << events[i];
    EXPECT_GE(events[i]["percent"].get<double>(), last);
    last = events[i]["percent"].get<double>();
  }
  EXPECT_EQ(last, 100.0);
  const json::Value& done = events.back();
  EXPECT_EQ(done["token"], a);
  EXPECT_EQ(done["output"]["name"], "mpeg4.mp4");
  EXPECT_EQ(done["output"]["prepared"]["quality"], "recommended");
  EXPECT_TRUE(done["output"]["thumbnailToken"].is_string());

  // The desk-wide pause and resume answer {} with nothing left to hold.
  EXPECT_EQ(eval(app.view(), invoke_script("prepare_pause_all", "{}")), json::Value::object());
  EXPECT_EQ(eval(app.view(), invoke_script("prepare_resume_all", "{}")), json::Value::object());
  EXPECT_EQ(eval(app.view(), invoke_script("prepare_thumbnail", "{token: '" + b + "'}")),
            json::Value({{"thumbnailToken", nullptr}}));
  prepare::jobs::set_step_hook_for_tests(nullptr);
}

}  // namespace
}  // namespace ktl::test
