/*
 * Exercises the layer that runs the converter for one job. It reads out_time_us progress lines,
 * drives a fake converter program through run_ffmpeg, and checks the percents that run emits, its
 * failure texts, its stall and overall time limits, how the child process is recorded on the
 * shared table, and how percents become estimates and batches. Most run tests use RunTest, which
 * places one preparing job by hand as the current job with token "tok", so no worker is involved.
 * Each run's percents are read back as the "percent" field of the EventRecorder's progress
 * details. Pause tests either freeze the clock or check for a real process stopped in state 'T'.
 */
#include "prepare/desk/converter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "base/process.h"
#include "prepare/desk/desk.h"
#include "prepare/desk/progress.h"
#include "support.h"
#include "support/desk_support.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using prepare::jobs::ConverterRun;
using prepare::jobs::JobProgress;
using prepare::jobs::JobState;
using test::Scenario;

// The event name whose details are the JSON progress objects these tests decode and compare.
constexpr const char* kConverterProgress = "prepare://progress";

// --- Reading the converter's lines -----------------------------------------------

TEST(ConverterLines, OutTimeValues) {
  // Each line is paired with the value out_time_value must give, and nullopt marks a line it must
  // refuse. Spaces around the number, a sign, a negative value and exponent form are all read, so
  // "2.5e3" gives 2500. A leading space, another key, N/A, an empty value, a missing '=' and
  // trailing junk are all refused.
  struct Case {
    const char* line;
    std::optional<double> value;
  } cases[] = {
      {"out_time_us=1500000", 1500000},  {"out_time_us= 42 ", 42},   {"out_time_us=+7", 7},
      {"out_time_us=-5", -5},             {"out_time_us=2.5e3", 2500}, {"out_time_us=N/A", std::nullopt},
      {"out_time_us=", std::nullopt},     {"out_time_us", std::nullopt}, {"out_time_ms=5", std::nullopt},
      {" out_time_us=5", std::nullopt},   {"out_time_us=5x", std::nullopt},
  };
  // Streaming the line names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(prepare::jobs::out_time_value(c.line), c.value) << c.line;
}

// --- Runs ---------------------------------------------------------------------------

// A desk with one job made current by hand, for runs outside the worker.
class RunTest : public ::testing::Test {
 protected:
  // The job goes into jobs, order and current under the shared lock, so start_run_progress finds a
  // current preparing job with a matching token, as the worker would have left it.
  RunTest() {
    std::lock_guard guard(h.shared().lock);
    prepare::jobs::Job job;
    job.token = "tok";
    job.state = JobState::preparing;
    h.shared().table.jobs.emplace(id, job);
    h.shared().table.order.push_back(id);
    h.shared().table.current = id;
  }

  // Called afresh for each run, because one RunProgress belongs to one converter run.
  prepare::jobs::RunProgress progress() {
    return prepare::jobs::start_run_progress(h.shared(), *h.desk().emit, id, "tok");
  }
  // The output path is appended last, after the fake converter's own options. Progress is mapped
  // into 10..90 and the limit is long enough never to fire. Callers set report and duration_ms
  // themselves.
  ConverterRun run(std::vector<std::string> args) {
    ConverterRun r;
    r.args = std::move(args);
    r.args.push_back((h.dir() / "out.bin").string());
    r.from = 10;
    r.to = 90;
    r.limit = 600s;
    r.program = test::fake_converter().string();
    return r;
  }
  // Percents come back in emission order; recorder.clear() between runs keeps runs apart.
  std::vector<double> percents() {
    std::vector<double> out;
    for (const std::string& d : recorder.details(kConverterProgress)) out.push_back(json::parse(d)->at("percent").get<double>());
    return out;
  }

  // Declared before the harness, so by member order it is built before the harness and outlives
  // it.
  test::EventRecorder recorder;
  test::DeskHarness h;
  // A fresh id for each test, used as the key into the job table.
  std::string id = ids::new_id();
};

TEST_F(RunTest, ProgressIsMappedIntoTheRangeAndEndsAtTo) {
  // 5 blocks of 1 s into a 10 s source, no pause between them: the first
  // usable line reports at once (50 % of the source after the last block
  // would be 50 %, the others fall within 250 ms), the end reports 90.
  ConverterRun r = run({"--blocks", "5", "--step-us", "1000000", "--every-ms", "0", "--noise"});
  // Mid-run percents need both report and a non-zero duration_ms; otherwise only the end is
  // reported.
  r.report = true;
  r.duration_ms = 10'000;
  ASSERT_TRUE(prepare::jobs::run_ffmpeg(progress(), r).ok());
  std::vector<double> seen = percents();
  // At least the first mapped line and the end report must be present.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 18.0) << "10 + 0.1 × 80";
  EXPECT_EQ(seen.back(), 90.0);
  std::lock_guard guard(h.shared().lock);
  EXPECT_EQ(h.shared().table.jobs.at(id).percent, 90.0);
  // Once run_ffmpeg returns, the shared table must no longer point at the converter.
  EXPECT_EQ(h.shared().table.child, nullptr) << "the record is cleared";
}

TEST_F(RunTest, OutputPastTheDurationReportsToAndNegativeReportsFrom) {
  // 99 s of output into a 10 s source would be 990 %. The mapped value is clamped to 'to', here
  // 90. The fake converter then exits with 1.
  ConverterRun past = run({"--blocks", "1", "--step-us", "99000000", "--every-ms", "0", "--exit", "1"});
  past.report = true;
  past.duration_ms = 10'000;
  auto failed = prepare::jobs::run_ffmpeg(progress(), past);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Preparing this file failed. Try again, or upload it as it is.");
  EXPECT_EQ(percents(), std::vector<double>{90.0}) << "clamped; a failed run reports no end";
  // Cleared so the second run's percents are compared on their own.
  recorder.clear();
  // A negative time clamps to 'from', 10, and the successful end still adds 90.
  ConverterRun negative = run({"--blocks", "1", "--step-us", "-3", "--every-ms", "0"});
  negative.report = true;
  negative.duration_ms = 10'000;
  ASSERT_TRUE(prepare::jobs::run_ffmpeg(progress(), negative).ok());
  EXPECT_EQ(percents(), (std::vector<double>{10.0, 90.0}));
}

TEST_F(RunTest, WithoutReportOrDurationOnlyTheEndIsReported) {
  // The first pass has report off with a duration, the second has report on with zero duration.
  // Either one alone suppresses mid-run percents.
  for (bool report : {false, true}) {
    recorder.clear();
    ConverterRun r = run({"--blocks", "3", "--every-ms", "0"});
    r.report = report;
    r.duration_ms = report ? 0 : 10'000;
    ASSERT_TRUE(prepare::jobs::run_ffmpeg(progress(), r).ok());
    EXPECT_EQ(percents(), std::vector<double>{90.0});
  }
}

TEST_F(RunTest, ReportsComeAtMostEveryQuarterSecond) {
  // 40 blocks 25 ms apart: about one second of progress.
  ConverterRun r = run({"--blocks", "40", "--step-us", "100000", "--every-ms", "25"});
  // Each 100 000 µs block into a 4 s source adds 2.5 %, so 40 blocks cover the source over about
  // one second of wall time.
  r.report = true;
  r.duration_ms = 4'000;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(prepare::jobs::run_ffmpeg(progress(), r).ok());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::vector<double> seen = percents();
  EXPECT_GE(seen.size(), 2u);
  // The bound allows one report per full 250 ms plus two more. For example, a run that took 1000
  // ms may emit at most 1000/250 + 2 = 6 percents.
  EXPECT_LE(seen.size(), static_cast<std::size_t>(took / 250ms) + 2) << took.count() << " ms";
  // Percents must never go backward.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(RunTest, FailuresAndTheirTexts) {
  auto missing = run({});
  // A program path that does not exist gives the start-failure text, not the generic failure.
  missing.program = (h.dir() / "no-such-converter").string();
  auto not_started = prepare::jobs::run_ffmpeg(progress(), missing);
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error(), "The app’s media tools couldn’t start.");

  // A non-zero exit gives the generic failure text.
  auto exit_code = prepare::jobs::run_ffmpeg(progress(), run({"--blocks", "1", "--exit", "3"}));
  ASSERT_FALSE(exit_code.ok());
  EXPECT_EQ(exit_code.error(), "Preparing this file failed. Try again, or upload it as it is.");

  {
    std::lock_guard guard(h.shared().lock);
    // The cancel flag is set before the run, so run_ffmpeg must refuse to start a converter at
    // all.
    h.shared().table.jobs.at(id).canceled = true;
  }
  fs::path marker = h.dir() / "out.bin";
  // out.bin is the output path handed to the fake converter. Removing it first lets its absence
  // below show that no converter ran.
  fs::remove(marker);
  auto canceled = prepare::jobs::run_ffmpeg(progress(), run({"--blocks", "1"}));
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error(), "Canceled.");
  EXPECT_FALSE(fs::exists(marker)) << "nothing was started";
}

TEST_F(RunTest, AFailedWaitEndsTheRunWithItsOwnSentenceAndLeavesNoChild) {
  // Makes the next process wait fail with ENOMEM. The user still sees the generic sentence, the
  // system's message goes only to stderr, and the child record is still cleared.
  process::fail_next_wait_for_tests(ENOMEM);
  test::StderrCapture log;
  auto failed = prepare::jobs::run_ffmpeg(progress(), run({"--blocks", "1", "--every-ms", "0"}));
  std::string logged = log.text();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Preparing this file failed. Try again, or upload it as it is.");
  EXPECT_NE(logged.find(std::strerror(ENOMEM)), std::string::npos) << "the system's words go to the log only";
  std::lock_guard guard(h.shared().lock);
  EXPECT_EQ(h.shared().table.child, nullptr);
}

TEST_F(RunTest, StallAndOverrunWithShortLimits) {
  // --stall keeps the converter silent. A 1 s stall limit checked every 50 ms tick must stop it
  // after at least 1 s, with the stall text.
  ConverterRun stall = run({"--stall"});
  stall.stall_limit = 1s;
  stall.tick = 50ms;
  auto started = std::chrono::steady_clock::now();
  auto stalled = prepare::jobs::run_ffmpeg(progress(), stall);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(),
            "Preparing this file stopped making progress, so the app stopped it. Try again, or upload it as it is.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

  // Progress all the way, but past the limit.
  ConverterRun busy = run({"--blocks", "1000000", "--every-ms", "10"});
  // Reports every 10 ms never look stalled, but the 1 s overall limit still stops the run, with
  // its own text.
  busy.limit = 1s;
  busy.stall_limit = 1s;
  busy.tick = 50ms;
  started = std::chrono::steady_clock::now();
  auto over = prepare::jobs::run_ffmpeg(progress(), busy);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(),
            "Preparing this file took far longer than it should, so the app stopped it. Try again, or upload it as "
            "it is.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

TEST(RunPause, PausedTimeCountsNeitherAsStallNorAsRunningTime) {
  test::EventRecorder recorder;
  test::DeskHarness h;
  // Silent from the start: stopped after 2 s of unpaused time, and 3 s of
  // running time at most.
  std::string s = h.add_file("s.mov", Scenario{{"--stall"}, false, 0, 3s, 2s, 50ms});
  // Per the comment above, this scenario sets a 3 s running limit, a 2 s stall limit and a 50 ms
  // tick.
  std::string S = h.start({s}).at(0);
  // Blocks until the job's converter is recorded, and returns its pid.
  int pid = h.wait_child(S);
  ASSERT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), S).ok());
  // 'T' is the stopped process state; pausing the job must stop the real converter.
  ASSERT_TRUE(test::eventually([&] { return test::process_state(pid) == 'T'; }));
  // Held longer than both limits: a watchdog that counted this time would
  // stop the converter now.
  std::this_thread::sleep_for(4s);
  // After 4 s paused, past both limits, the job must still be paused and the process still
  // stopped.
  EXPECT_EQ(h.state(S), JobState::paused);
  EXPECT_EQ(test::process_state(pid), 'T');
  ASSERT_TRUE(prepare::commands::invoke_prepare_resume(h.desk(), S).ok());
  // After resume the converter stays silent, so the stall check fires. The last detail must name
  // the stall, not the overrun.
  ASSERT_TRUE(recorder.wait_for({S, "failed"}));
  EXPECT_NE(recorder.details(kConverterProgress).back().find("stopped making progress"), std::string::npos)
      << recorder.details(kConverterProgress).back();
}

// --- Recording the child ------------------------------------------------------------

TEST_F(RunTest, AChildRecordedWhilePausedIsStoppedAndOneRecordedWhileLeavingIsKilled) {
  // Each call spawns a real /bin/sleep 30, shared so that both the table and the test can hold it.
  auto sleeper = [] {
    auto child = process::Child::spawn({"/bin/sleep", {"30"}});
    EXPECT_TRUE(child.ok());
    return std::make_shared<process::Child>(std::move(*child));
  };
  {
    std::lock_guard guard(h.shared().lock);
    // With the job paused, recording a new child must stop it at once.
    h.shared().table.jobs.at(id).paused = true;
  }
  auto paused = sleeper();
  prepare::jobs::track_child(h.shared(), id, paused);
  EXPECT_TRUE(test::eventually([&] { return test::process_state(paused->pid()) == 'T'; }));
  // Recording nullptr clears table.child.
  prepare::jobs::track_child(h.shared(), id, nullptr);
  {
    std::lock_guard guard(h.shared().lock);
    EXPECT_EQ(h.shared().table.child, nullptr);
    h.shared().table.jobs.at(id).paused = false;
    // While the desk is closing, a newly recorded child is killed; the wait below reaps it and
    // sees SIGKILL.
    h.shared().table.closing = true;
  }
  auto leaving = sleeper();
  prepare::jobs::track_child(h.shared(), id, leaving);
  process::Wait wait = leaving->wait();
  EXPECT_EQ(wait.exit.signal, SIGKILL);
  // A job that is not current records nothing.
  auto other = sleeper();
  // This id is not the current job, so table.child stays the one recorded for id.
  prepare::jobs::track_child(h.shared(), "someone-else", other);
  std::lock_guard guard(h.shared().lock);
  EXPECT_EQ(h.shared().table.child, leaving);
}

// --- Percent, estimate and batch ------------------------------------------------------

TEST_F(RunTest, PercentRoundingAndEstimates) {
  // The frozen clock moves only through advance, so elapsed time is exact.
  test::FrozenClock clock;
  // The percent is rounded to one decimal. The estimate uses the rounded value and is rounded to
  // whole seconds. For example, 10 s at 3.1 % gives 10 × 96.9 / 3.1 ≈ 312.6, so 313; 5 s at 10 %
  // gives 5 × 90 / 10 = 45. At 3.0 % no estimate is given, as eta_seconds(3.0, 10) below shows.
  struct Case {
    double percent;
    std::chrono::seconds after;
    std::string expected;  // the tail of the event after "percent":
  } cases[] = {
      {3.04, 10s, "3.0}"},
      {3.05, 10s, R"(3.1,"etaSeconds":313})"},
      {50.0, 60s, R"(50.0,"etaSeconds":60})"},
      {10.0, 5s, R"(10.0,"etaSeconds":45})"},
      {100.0, 5s, R"(100.0,"etaSeconds":0})"},
  };
  for (const Case& c : cases) {
    recorder.clear();
    auto run = progress();
    clock.advance(c.after);
    prepare::jobs::set_percent(run, c.percent);
    ASSERT_EQ(recorder.details(kConverterProgress).size(), 1u);
    EXPECT_EQ(recorder.details(kConverterProgress)[0],
              R"({"jobId":")" + id + R"(","token":"tok","state":"preparing","percent":)" + c.expected);
  }
  // A huge elapsed time saturates at UINT64_MAX instead of overflowing.
  EXPECT_EQ(prepare::jobs::eta_seconds(50.0, 1e300), UINT64_MAX);
  EXPECT_EQ(prepare::jobs::eta_seconds(3.0, 10), std::nullopt);
}

TEST_F(RunTest, PausedTimeIsLeftOutOfTheEstimateAndAReportWhilePausedIsKept) {
  test::FrozenClock clock;
  // The run starts before the pause, so 10 s of working time have passed when the pause comes.
  auto run = progress();
  clock.advance(10s);
  ASSERT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), id).ok());
  clock.advance(1000s);
  recorder.clear();
  // A percent set while paused is stored but not emitted, since the paused event was the last one
  // sent.
  prepare::jobs::set_percent(run, 40.0);
  EXPECT_TRUE(recorder.details(kConverterProgress).empty()) << "no report after the paused event";
  {
    std::lock_guard guard(h.shared().lock);
    EXPECT_EQ(h.shared().table.jobs.at(id).percent, 40.0) << "kept for the next event";
  }
  ASSERT_TRUE(prepare::commands::invoke_prepare_resume(h.desk(), id).ok());
  clock.advance(10s);
  prepare::jobs::set_percent(run, 50.0);
  // Resume emits the stored 40.0 without an estimate. The 1000 s paused is left out, so at 50 %
  // the working time is 10 + 10 = 20 s, giving 20 × 50 / 50 = 20 s left.
  EXPECT_EQ(recorder.details(kConverterProgress),
            (std::vector<std::string>{
                R"({"jobId":")" + id + R"(","token":"tok","state":"preparing","percent":40.0})",
                R"({"jobId":")" + id + R"(","token":"tok","state":"preparing","percent":50.0,"etaSeconds":20})",
            }))
      << "20 s of work for half: 20 s left";
}

TEST(ProgressBatch, BatchesEndWhenNoJobIsQueuedOrPreparing) {
  test::FrozenClock clock;
  test::EventRecorder recorder;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::optional<prepare::jobs::EndedBatch>> finals;
  // The emitter forwards every event to the page. It also calls this callback as jobs end, with a
  // value only when the end leaves no job queued or preparing.
  prepare::jobs::ProgressEmitter emit([&](std::optional<prepare::jobs::EndedBatch> batch) {
    std::lock_guard guard(mutex);
    finals.push_back(std::move(batch));
    ended.notify_all();
  });
  // Builds a bare progress event with zero percent; with_output attaches an output token
  // "out-<id>".
  auto event = [](const char* id, JobState state, bool with_output = false) {
    JobProgress p{id, "tok", state, 0, std::nullopt, std::nullopt, std::nullopt};
    if (with_output) {
      p.output = prepare::jobs::JobOutput{};
      p.output->output_token = std::string("out-") + id;
    }
    return p;
  };
  // Waits up to kHangLimit for n callback calls and returns false on timeout, so the test fails
  // instead of hanging.
  auto wait_finals = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, test::kHangLimit, [&] { return finals.size() >= n; });
  };
  // Two queued; the second paused before the first ends: the first's done
  // ends the batch.
  emit(event("a", JobState::queued));
  // Batch timing begins with the first queued event at t = 0, and a's done comes at t = 12 s.
  emit(event("b", JobState::queued));
  clock.advance(5s);
  emit(event("a", JobState::preparing));
  emit(event("b", JobState::paused));
  clock.advance(7s);
  emit(event("a", JobState::done, true));
  ASSERT_TRUE(wait_finals(1));
  {
    std::lock_guard guard(mutex);
    ASSERT_TRUE(finals[0].has_value());
    // The batch lists the done job ids, their output tokens and the 12 s it lasted. Paused b is
    // left out.
    EXPECT_EQ(*finals[0], (prepare::jobs::EndedBatch{{"a"}, {"out-a"}, 12s}));
  }
  // The paused one comes back: a new batch that only fails, and still ends.
  emit(event("b", JobState::queued));
  // The clock is not advanced again, so this second batch lasts 0 s and holds no done jobs.
  emit(event("c", JobState::queued));
  emit(event("b", JobState::failed));
  ASSERT_TRUE(wait_finals(2));
  emit(event("c", JobState::canceled));
  ASSERT_TRUE(wait_finals(3));
  std::lock_guard guard(mutex);
  EXPECT_FALSE(finals[1].has_value()) << "c still queued";
  ASSERT_TRUE(finals[2].has_value());
  EXPECT_EQ(*finals[2], (prepare::jobs::EndedBatch{{}, {}, 0s}));
  // Nine emits in all, and each one must reach the recorder.
  EXPECT_EQ(recorder.details(kConverterProgress).size(), 9u) << "every event reaches the page";
  // Once a batch has ended, no start time remains until the next queued event.
  EXPECT_FALSE(emit.batch().started.has_value());
}

}  // namespace
}  // namespace ktl
