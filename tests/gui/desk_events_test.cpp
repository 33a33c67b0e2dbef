// The desk that setup builds, seen from window "main" on the Pravel stand-in:
// its file registry is the one the commands use, every change of a job
// reaches the page as "prepare://progress", and a paused job makes leaving
// ask first.
#include <gtest/gtest.h>

#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/https_server.h"
#include "prepare/desk/converter.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/desk_hooks.h"
#include "support.h"
#include "support/desk_support.h"

namespace ktl::test {
namespace {

TEST(DeskEvents, ThePageReceivesEveryChangeOfAJob) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  FrozenClock clock;  // estimates of 0 s
  set_default_route(true);
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title>");
  ASSERT_TRUE(pravel.start());
  App app;
  ASSERT_TRUE(app.wait_for_page(pravel.origin() + "/"));
  eval(app.view(), R"(window.got = [];
    addEventListener("prepare://progress", (e) => window.got.push(JSON.stringify(e.detail)));)");

  auto* desk = shared_state::find<prepare::commands::Desk>();
  ASSERT_NE(desk, nullptr) << "setup registers the desk";
  // The worker's steps for this test: the fake converter, then a small output.
  TempDir dir;
  desk->job_body = [folder = dir.path()](prepare::commands::DeskShared& shared, prepare::jobs::ProgressEmitter& emit,
                                         const prepare::jobs::TakenJob& job) -> prepare::jobs::JobOutcome {
    prepare::jobs::ConverterRun run;
    run.args = {"--blocks", "2", "--every-ms", "0", (folder / "out.bin").string()};
    run.to = 92;
    run.limit = kTestTimeout;
    run.program = fake_converter().string();
    auto ran = prepare::jobs::run_ffmpeg(prepare::jobs::start_run_progress(shared, emit, job.id, job.token), run);
    if (!ran) return ran.failure();
    prepare::jobs::JobOutput output;
    output.output_token = "made";
    output.name = "out.bin";
    output.size = 1;
    output.content_type = "application/octet-stream";
    return output;
  };
  write_file(dir / "a.mov", "abc");
  auto added = desk->shared->files.add(dir / "a.mov", prepare::files::FileOrigin::Picked);
  ASSERT_TRUE(added.has_value());
  std::string token = (*added)["token"].get<std::string>();

  // The commands' registry is the desk's: the page reads the file by token.
  auto digest = eval(app.view(), "return await window.__KTL_IPC__.invoke('file_sha256', { token: '" + token + "' });");
  EXPECT_EQ(digest["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << digest;

  EXPECT_FALSE(prepare::desk_hooks::busy());
  prepare::commands::prepare_pause_all(*desk);
  auto ids = prepare::commands::prepare_start(*desk, {{token, {}, false}});
  ASSERT_TRUE(ids.ok());
  std::string id = ids->at(0);
  EXPECT_TRUE(prepare::desk_hooks::busy()) << "a paused job makes leaving ask";
  prepare::commands::prepare_resume_all(*desk);
  ASSERT_TRUE(pump_until([&] { return eval(app.view(), "return window.got.length;") == 5; }));
  auto ev = [&](const char* state, const char* rest) {
    return R"({"jobId":")" + id + R"(","token":")" + token + R"(","state":")" + state + R"(","percent":)" + rest;
  };
  EXPECT_EQ(eval(app.view(), "return window.got;"),
            json::Value({ev("paused", "0}"), ev("queued", "0}"), ev("preparing", "0}"),
                         ev("preparing", R"(92,"etaSeconds":0})"),
                         ev("done", R"(100,"output":{"outputToken":"made","name":"out.bin","size":1,)"
                                    R"("contentType":"application/octet-stream"}})")}));
  EXPECT_FALSE(prepare::desk_hooks::busy());
}

}  // namespace
}  // namespace ktl::test
