/*
 * Exercises the desk's command layer. It covers reading job requests in object or array form,
 * starting jobs from file tokens, the JobQueue's ordering, per-job and desk-wide pause, resume and
 * cancel, ending a job as done, failed or canceled together with its output index records, and the
 * busy and exit hooks. Most tests build a DeskHarness, add files with a Scenario that tells the
 * fake converter what to do, start jobs through the real worker, and compare the exact sequence of
 * progress details against strings built by ev and out. Gated scenarios hold the converter until
 * open_gate, so a test can act while a job is current. A FrozenClock keeps every estimate at 0.
 */
#include "prepare/desk/desk.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "prepare/desk/desk_hooks.h"
#include "prepare/desk/worker.h"
#include "support.h"
#include "support/desk_support.h"

namespace ktl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using prepare::commands::Desk;
using prepare::commands::JobRequest;
using prepare::jobs::JobState;
using test::Scenario;

// The event name whose details are compared as exact JSON text.
constexpr const char* kProgress = "prepare://progress";

// One progress detail as the page receives it.
std::string ev(const std::string& id, const std::string& token, const char* state, const char* percent,
               const std::string& extra = "") {
  // Fields go in the order the desk emits them: jobId, token, state, percent, then any extra
  // fields before the brace. The percent is passed as text, so "0.0" and "92.0" match exactly.
  return R"({"jobId":")" + id + R"(","token":")" + token + R"(","state":")" + state + R"(","percent":)" +
         percent + extra + "}";
}

// The harness body's output for a done job.
std::string out(const std::string& id) {
  // The harness makes each output with token "out-<id>", name "<id>.out" and size 1. The leading
  // comma lets the text slot into ev's extra.
  return R"(,"output":{"outputToken":"out-)" + id + R"(","name":")" + id +
         R"(.out","size":1,"contentType":"application/octet-stream"})";
}

// With the clock frozen, elapsed time is zero, so every estimate is 0.
const std::string eta0 = R"(,"etaSeconds":0)";

Scenario gated(const test::DeskHarness& h, const std::string& gate) {
  // The converter waits on this gate file until open_gate(gate) releases it.
  return Scenario{{"--blocks", "1", "--every-ms", "0", "--gate", h.gate(gate).string()}};
}
// One block with no pause, so the converter ends at once.
Scenario quick() { return Scenario{{"--blocks", "1", "--every-ms", "0"}}; }

// --- The JobRequest reader ----------------------------------------------------

TEST(JobRequestReader, FormsAndTexts) {
  // Both forms must carry the same token and target. keep is optional, defaults to false, and
  // unknown object keys are ignored.
  const std::string target = R"({"platform":"youtube","plan":{"maxWidth":1920,"maxHeight":1080,"maxFps":60}})";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
    bool keep = false;
  } cases[] = {
      {R"({"token":"t1","target":)" + target + "}", ""},
      {R"({"token":"t1","target":)" + target + R"(,"keep":true,"other":1})", "", true},
      {R"(["t1",)" + target + "]", ""},
      {R"(["t1",)" + target + ",true]", "", true},
      {R"({"target":)" + target + "}", "missing field `token`"},
      {R"({"token":"t1"})", "missing field `target`"},
      {R"(["t1"])", "invalid length 1, expected struct JobRequest with 2 to 3 elements"},
      {R"(["t1",)" + target + ",true,4]", "invalid length 4, expected struct JobRequest with 2 to 3 elements"},
      {R"("t1")", R"(invalid type: string "t1", expected struct JobRequest)"},
      {R"(7)", "invalid type: integer `7`, expected struct JobRequest"},
      {R"({"token":5,"target":)" + target + "}", "invalid type: integer `5`, expected a string"},
      {R"({"token":"t1","target":)" + target + R"(,"keep":null})", "invalid type: null, expected a boolean"},
  };
  // Every case is valid JSON. The errors tested come from read_job_request, and an array must have
  // two or three elements.
  for (const Case& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    auto read = prepare::commands::read_job_request(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.json << ": " << read.error();
      EXPECT_EQ(read->token, "t1");
      EXPECT_EQ(read->keep, c.keep) << c.json;
      EXPECT_EQ(read->target.plan.max_width, 1920u);
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  // A repeated key is refused by the JSON reader itself.
  auto repeated = json::parse(R"({"token":"a","token":"b"})");
  // Duplicate keys are refused by json::parse itself, before any request is read.
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error(), "duplicate field `token`");
  // read_job_requests needs a sequence, so a single object is refused.
  auto list = prepare::commands::read_job_requests(*json::parse(R"({"token":"t1"})"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "invalid type: map, expected a sequence");
}

// --- Start ---------------------------------------------------------------------

TEST(DeskStart, TokensAreCheckedBeforeAnythingChangesAndAnEmptyListStartsTheWorker) {
  test::FrozenClock clock;
  test::EventRecorder recorder;
  test::DeskHarness h;
  std::string a = h.add_file("a.mov", quick());
  // "nope" is not a known token, so the whole start is refused. Checking all tokens before any
  // change leaves no events, no jobs, no queue entries and no worker.
  auto refused = prepare::commands::invoke_prepare_start(h.desk(), {{a, {}, false}, {"nope", {}, false}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "This file is no longer available. Choose it again.");
  EXPECT_TRUE(recorder.details(kProgress).empty());
  {
    std::lock_guard guard(h.shared().lock);
    EXPECT_TRUE(h.shared().table.jobs.empty());
    EXPECT_TRUE(h.shared().table.queue.empty());
    EXPECT_FALSE(h.shared().table.worker_started);
  }
  // An empty list still succeeds, returns an empty jobIds array and starts the worker.
  auto empty = prepare::commands::invoke_prepare_start(h.desk(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::compact(*empty), R"({"jobIds":[]})");
  EXPECT_TRUE(recorder.details(kProgress).empty());
  {
    std::lock_guard guard(h.shared().lock);
    EXPECT_TRUE(h.shared().table.worker_started);
  }
  // The same token twice makes two jobs; keep is remembered per job.
  auto twice = prepare::commands::invoke_prepare_start(h.desk(), {{a, {}, true}, {a, {}, false}});
  // The same file token twice makes two jobs with distinct ids. keep is recorded per job id, only
  // for the first.
  ASSERT_TRUE(twice.ok());
  auto ids = (*twice)["jobIds"];
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(ids::is_id(ids[0].get<std::string>()));
  // Waits for the second job's done so that both jobs have finished before the keep set is read.
  ASSERT_TRUE(recorder.wait_for({ids[1].get<std::string>(), "done"}));
  std::lock_guard guard(h.shared().lock);
  EXPECT_TRUE(h.shared().table.keep.contains(ids[0].get<std::string>()));
  EXPECT_FALSE(h.shared().table.keep.contains(ids[1].get<std::string>()));
}

// --- The queue and the events the page receives -------------------------------

// The queue keeps the order jobs came in whatever is taken out of it, by
// id or at a place, and holds each id once.
TEST(DeskQueue, IdsKeepTheirOrderWhateverIsTakenOut) {
  // Iterating the queue yields ids front to back.
  prepare::commands::JobQueue queue;
  auto ids = [&] { return std::vector<std::string>(queue.begin(), queue.end()); };
  for (const char* id : {"a", "b", "c", "d", "e"}) queue.push_back(id);
  // Pushing an id that is already waiting leaves it in its place, so each id appears once.
  queue.push_back("c");  // already waiting: stays where it is
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Erasing by id reports whether it was present, so a second erase or an unknown id gives false.
  EXPECT_TRUE(queue.erase("c"));
  EXPECT_FALSE(queue.erase("c"));
  EXPECT_FALSE(queue.erase("x"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "d", "e"}));
  // Erasing at an iterator returns the iterator to the element after it.
  auto next = queue.erase(std::next(queue.begin()));  // "b"
  EXPECT_EQ(*next, "d");
  EXPECT_FALSE(queue.contains("b"));
  // An erased id pushed again goes to the back.
  queue.push_back("b");  // back in, at the back
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "d", "e", "b"}));
  for (const char* id : {"a", "d", "e", "b"}) EXPECT_TRUE(queue.erase(id)) << id;
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(DeskQueue, APausedFirstJobKeepsItsPlaceWhileTheNextOneRuns) {
  test::FrozenClock clock;  // still: every estimate is 0 and the watchdog counts nothing
  test::EventRecorder recorder;
  test::DeskHarness h;
  std::string a = h.add_file("a.mov", gated(h, "a"));
  std::string b = h.add_file("b.mov", quick());
  std::string c = h.add_file("c.mov", quick());
  // A is started first and waits at its gate, so B and C queue behind a current job.
  std::string A = h.start({a}).at(0);
  h.wait_child(A);
  auto bc = h.start({b, c});
  std::string B = bc.at(0), C = bc.at(1);
  // B is paused while queued, so C runs when A ends, and B keeps its queue place without being
  // taken.
  ASSERT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), B).ok());
  h.open_gate("a");
  ASSERT_TRUE(recorder.wait_for({C, "done"}));
  EXPECT_EQ(h.state(B), JobState::paused);
  ASSERT_TRUE(prepare::commands::invoke_prepare_resume(h.desk(), B).ok());
  ASSERT_TRUE(recorder.wait_for({B, "done"}));
  // Resuming B emits queued, then it runs. Each run reports 92.0 from the converter before done
  // sets 100.0 and the output.
  EXPECT_EQ(recorder.details(kProgress), (std::vector<std::string>{
                                             ev(A, a, "queued", "0.0"),
                                             ev(A, a, "preparing", "0.0"),
                                             ev(B, b, "queued", "0.0"),
                                             ev(C, c, "queued", "0.0"),
                                             ev(B, b, "paused", "0.0"),
                                             ev(A, a, "preparing", "92.0", eta0),
                                             ev(A, a, "done", "100.0", out(A)),
                                             ev(C, c, "preparing", "0.0"),
                                             ev(C, c, "preparing", "92.0", eta0),
                                             ev(C, c, "done", "100.0", out(C)),
                                             ev(B, b, "queued", "0.0"),
                                             ev(B, b, "preparing", "0.0"),
                                             ev(B, b, "preparing", "92.0", eta0),
                                             ev(B, b, "done", "100.0", out(B)),
                                         }));
  // Afterwards the queue is empty, no job is current and A's stored percent is 100.
  std::lock_guard guard(h.shared().lock);
  EXPECT_TRUE(h.shared().table.queue.empty());
  EXPECT_FALSE(h.shared().table.current.has_value());
  EXPECT_EQ(h.shared().table.jobs.at(A).percent, 100.0);
}

TEST(DeskQueue, PauseAllStopsTheConverterAndResumeAllContinuesIt) {
  test::FrozenClock clock;
  test::EventRecorder recorder;
  test::DeskHarness h;
  std::string a = h.add_file("a.mov", gated(h, "a"));
  std::string b = h.add_file("b.mov", quick());
  auto ids = h.start({a, b});
  std::string A = ids.at(0), B = ids.at(1);
  int pid = h.wait_child(A);
  ASSERT_TRUE(recorder.wait_for({A, "preparing"}));

  // Pause-all must stop the running converter and mark both jobs paused.
  prepare::commands::invoke_prepare_pause_all(h.desk());
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pid) == 'T'; }));
  // A second pause-all finds everything already paused and emits nothing.
  prepare::commands::invoke_prepare_pause_all(h.desk());  // already paused: no events
  // A job's own resume under the desk-wide pause clears its flag only.
  ASSERT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), B).ok());
  // Under the desk-wide pause, a job's own resume clears its flag but its state stays paused.
  ASSERT_TRUE(prepare::commands::invoke_prepare_resume(h.desk(), B).ok());
  EXPECT_EQ(h.state(B), JobState::paused);
  {
    std::lock_guard guard(h.shared().lock);
    EXPECT_FALSE(h.shared().table.jobs.at(B).paused);
  }
  EXPECT_EQ(test::process_state(pid), 'T') << "held while the desk is paused";

  // Resume-all continues the converter, emits preparing for A and queued for B, and the jobs then
  // finish in order.
  prepare::commands::invoke_prepare_resume_all(h.desk());
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pid) != 'T'; }));
  h.open_gate("a");
  ASSERT_TRUE(recorder.wait_for({B, "done"}));
  EXPECT_EQ(recorder.details(kProgress), (std::vector<std::string>{
                                             ev(A, a, "queued", "0.0"),
                                             ev(B, b, "queued", "0.0"),
                                             ev(A, a, "preparing", "0.0"),
                                             ev(A, a, "paused", "0.0"),
                                             ev(B, b, "paused", "0.0"),
                                             ev(A, a, "preparing", "0.0"),
                                             ev(B, b, "queued", "0.0"),
                                             ev(A, a, "preparing", "92.0", eta0),
                                             ev(A, a, "done", "100.0", out(A)),
                                             ev(B, b, "preparing", "0.0"),
                                             ev(B, b, "preparing", "92.0", eta0),
                                             ev(B, b, "done", "100.0", out(B)),
                                         }));
}

TEST(DeskQueue, StartDuringThePauseQueuesPausedJobsThatResumeAllReleases) {
  test::FrozenClock clock;
  test::EventRecorder recorder;
  test::DeskHarness h;
  std::string a = h.add_file("a.mov", quick());
  // With no jobs, pause-all emits nothing, but the desk stays paused.
  prepare::commands::invoke_prepare_pause_all(h.desk());
  EXPECT_TRUE(recorder.details(kProgress).empty()) << "no jobs, no events";
  // A job started under the desk-wide pause enters paused and is not made current.
  std::string A = h.start({a}).at(0);
  EXPECT_EQ(h.state(A), JobState::paused);
  {
    std::lock_guard guard(h.shared().lock);
    EXPECT_FALSE(h.shared().table.current.has_value());
  }
  // Resume-all moves it to queued, and the worker then runs it.
  prepare::commands::invoke_prepare_resume_all(h.desk());
  ASSERT_TRUE(recorder.wait_for({A, "done"}));
  EXPECT_EQ(recorder.details(kProgress), (std::vector<std::string>{
                                             ev(A, a, "paused", "0.0"),
                                             ev(A, a, "queued", "0.0"),
                                             ev(A, a, "preparing", "0.0"),
                                             ev(A, a, "preparing", "92.0", eta0),
                                             ev(A, a, "done", "100.0", out(A)),
                                         }));
}

TEST(DeskQueue, CancelWhileRunningWhilePausedAndInTheQueue) {
  test::FrozenClock clock;
  test::EventRecorder recorder;
  test::DeskHarness h;
  std::string a = h.add_file("a.mov", gated(h, "a"));
  std::string b = h.add_file("b.mov", gated(h, "b"));
  std::string c = h.add_file("c.mov", quick());
  std::string d = h.add_file("d.mov", quick());
  auto ids = h.start({a, b, c, d});
  std::string A = ids.at(0), B = ids.at(1), C = ids.at(2), D = ids.at(3);
  // A and B are gated so that each stays current long enough to be canceled while running.
  int pid_a = h.wait_child(A);

  // Paused in the queue, then canceled: at once, and out of the queue.
  ASSERT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), D).ok());
  // A queued job that was paused and then canceled ends at once and leaves the queue.
  ASSERT_TRUE(prepare::commands::invoke_prepare_cancel(h.desk(), D).ok());
  EXPECT_EQ(h.state(D), JobState::canceled);
  {
    std::lock_guard guard(h.shared().lock);
    EXPECT_EQ(std::count(h.shared().table.queue.begin(), h.shared().table.queue.end(), D), 0);
  }

  // Running: the converter is killed and the worker ends the job canceled.
  ASSERT_TRUE(prepare::commands::invoke_prepare_cancel(h.desk(), A).ok());
  // Canceling running A kills its converter. The worker ends A canceled and takes B next.
  int pid_b = h.wait_child(B);
  // '?' means the helper no longer finds the process, so it has been killed and reaped.
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pid_a) == '?'; })) << "killed and reaped";

  // Paused while running: continued, then killed.
  ASSERT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), B).ok());
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pid_b) == 'T'; }));
  // Canceling paused, running B continues its converter and then kills it, and C runs next.
  ASSERT_TRUE(prepare::commands::invoke_prepare_cancel(h.desk(), B).ok());
  ASSERT_TRUE(recorder.wait_for({C, "done"}));
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pid_b) == '?'; }));

  // Again, after the end, and unknown ids.
  for (const std::string& id : {A, B, C, D}) {
    // On jobs that have already ended, all three commands succeed and emit nothing, as the event
    // list below shows.
    EXPECT_TRUE(prepare::commands::invoke_prepare_cancel(h.desk(), id).ok());
    EXPECT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), id).ok());
    EXPECT_TRUE(prepare::commands::invoke_prepare_resume(h.desk(), id).ok());
  }
  for (auto command : {prepare::commands::invoke_prepare_pause, prepare::commands::invoke_prepare_resume,
                       prepare::commands::invoke_prepare_cancel}) {
    // An unknown id is refused with the same text by each command.
    auto unknown = command(h.desk(), "0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "That job isn’t known.");
  }
  // Cancel answers with an empty object.
  EXPECT_EQ(json::compact(*prepare::commands::invoke_prepare_cancel(h.desk(), A)), "{}");
  EXPECT_EQ(recorder.details(kProgress), (std::vector<std::string>{
                                             ev(A, a, "queued", "0.0"),
                                             ev(B, b, "queued", "0.0"),
                                             ev(C, c, "queued", "0.0"),
                                             ev(D, d, "queued", "0.0"),
                                             ev(A, a, "preparing", "0.0"),
                                             ev(D, d, "paused", "0.0"),
                                             ev(D, d, "canceled", "0.0"),
                                             ev(A, a, "canceled", "0.0"),
                                             ev(B, b, "preparing", "0.0"),
                                             ev(B, b, "paused", "0.0"),
                                             ev(B, b, "canceled", "0.0"),
                                             ev(C, c, "preparing", "0.0"),
                                             ev(C, c, "preparing", "92.0", eta0),
                                             ev(C, c, "done", "100.0", out(C)),
                                         }));
}

// --- Ending a job ----------------------------------------------------------------

// A desk with one job made current by hand (no worker).
struct CurrentJob {
  // Places a preparing job as current without a worker, so end_job can be called directly, as the
  // worker would call it.
  explicit CurrentJob(test::DeskHarness& h, const std::string& token) : harness(h) {
    std::lock_guard guard(h.shared().lock);
    prepare::jobs::Job job;
    job.token = token;
    job.state = JobState::preparing;
    h.shared().table.jobs.emplace(id, job);
    h.shared().table.order.push_back(id);
    h.shared().table.current = id;
  }
  test::DeskHarness& harness;
  std::string id = ids::new_id();
};

TEST(DeskEnd, ACancelThatLandsBeforeTheEndWinsOverTheOutput) {
  test::EventRecorder recorder;
  test::DeskHarness h;
  CurrentJob job(h, "tok");
  {
    std::lock_guard guard(h.shared().lock);
    // The cancel flag is set before end_job, so the job ends canceled with no output, even though
    // one is passed.
    h.shared().table.jobs.at(job.id).canceled = true;
  }
  prepare::jobs::JobOutput output;
  output.output_token = "made";
  prepare::jobs::end_job(h.shared(), *h.desk().emit, {job.id, "tok", {}, false}, output);
  EXPECT_EQ(recorder.details(kProgress), std::vector<std::string>{ev(job.id, "tok", "canceled", "0.0")});
  std::lock_guard guard(h.shared().lock);
  EXPECT_FALSE(h.shared().table.current.has_value());
  EXPECT_EQ(h.shared().table.jobs.at(job.id).state, JobState::canceled);
}

TEST(DeskEnd, FailedAndDoneJobsAndTheirHelperRecords) {
  test::EventRecorder recorder;
  test::DeskHarness h;
  auto& outputs = h.shared().outputs;
  CurrentJob failing(h, "t1");
  // A failed result ends the job failed, with the error text carried in the event's "error" field.
  prepare::jobs::end_job(h.shared(), *h.desk().emit, {failing.id, "t1", {}, false},
                         fail("Preparing this file failed. Try again, or upload it as it is."));
  EXPECT_EQ(recorder.details(kProgress).back(),
            ev(failing.id, "t1", "failed", "0.0",
               R"(,"error":"Preparing this file failed. Try again, or upload it as it is.")"));

  CurrentJob done(h, "t2");
  // Built from the canonical harness dir; the same path is later compared with the recorded owner.
  fs::path folder = fs::canonical(h.dir()) / "data" / "working" / done.id;
  fs::create_directories(folder);
  test::write_file(folder / "clip (prepared).mp4", "mp4");
  test::write_file(folder / "clip thumbnail.jpg", "jpg");
  test::write_file(folder / "other.jpg", "jpg");
  {
    // The outputs index is written under its lock. It holds this job's prepared file, this job's
    // thumbnail set to become a helper, and another job's file also set to become a helper.
    auto lock = outputs.lock();
    auto made = prepare::outputs::new_record(folder / "clip (prepared).mp4", prepare::outputs::Kind::prepared, done.id);
    auto thumb = prepare::outputs::new_record(folder / "clip thumbnail.jpg", prepare::outputs::Kind::unfinished, done.id);
    thumb.becomes = prepare::outputs::Kind::helper;
    auto other = prepare::outputs::new_record(folder / "other.jpg", prepare::outputs::Kind::unfinished, "another");
    other.becomes = prepare::outputs::Kind::helper;
    ASSERT_TRUE(prepare::outputs::write_index(outputs, {made, thumb, other}).ok());
  }
  // Registering the prepared file yields the token that the done event must carry as its
  // outputToken.
  auto added = h.shared().files.add(folder / "clip (prepared).mp4", prepare::files::FileOrigin::Made);
  ASSERT_TRUE(added.has_value());
  prepare::jobs::JobOutput output;
  output.output_token = (*added)["token"].get<std::string>();
  output.name = "clip (prepared).mp4";
  output.size = 3;
  output.content_type = "video/mp4";
  prepare::jobs::end_job(h.shared(), *h.desk().emit, {done.id, "t2", {}, false}, output);
  EXPECT_EQ(recorder.details(kProgress).back(),
            ev(done.id, "t2", "done", "100.0",
               R"(,"output":{"outputToken":")" + output.output_token +
                   R"(","name":"clip (prepared).mp4","size":3,"contentType":"video/mp4"})"));
  auto lock = outputs.lock();
  // After end_job, this job's thumbnail has become a helper owned by the prepared file, with no
  // pending change. The other job's record is untouched.
  auto records = prepare::outputs::read_index(outputs);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[1].kind, prepare::outputs::Kind::helper);
  EXPECT_EQ((*records)[1].becomes, std::nullopt);
  EXPECT_EQ((*records)[1].owner, folder / "clip (prepared).mp4");
  EXPECT_EQ((*records)[2].kind, prepare::outputs::Kind::unfinished) << "another job's helper stays";
}

// --- Busy, leaving ----------------------------------------------------------------

TEST(DeskBusy, UploadsDownloadsAndUnfinishedJobs) {
  test::FrozenClock clock;
  test::EventRecorder recorder;
  test::DeskHarness h;
  Desk& desk = h.desk();
  // Installs the hooks that make desk_hooks::busy consult this desk; before any work, it reports
  // not busy.
  prepare::commands::install_desk_hooks(desk);
  EXPECT_FALSE(prepare::desk_hooks::busy());
  // An upload in flight, or a download with a request id, makes the desk busy.
  desk.uploads_in_flight = 1;
  EXPECT_TRUE(prepare::commands::is_busy(desk));
  EXPECT_TRUE(prepare::desk_hooks::busy());
  desk.uploads_in_flight = 0;
  {
    std::lock_guard guard(desk.download.mutex);
    // The download starts out with an abort pair set.
    EXPECT_NE(desk.download.value.abort, nullptr) << "a fresh abort pair";
    desk.download.value.request_id = "r1";
  }
  EXPECT_TRUE(prepare::commands::is_busy(desk));
  {
    std::lock_guard guard(desk.download.mutex);
    desk.download.value.request_id.reset();
  }
  EXPECT_FALSE(prepare::desk_hooks::busy());

  // The job is started under the desk-wide pause. is_busy stays false, but the unfinished paused
  // job still makes the hook report busy.
  prepare::commands::invoke_prepare_pause_all(desk);
  std::string A = h.start({h.add_file("a.mov", quick())}).at(0);
  EXPECT_FALSE(prepare::commands::is_busy(desk));
  EXPECT_TRUE(prepare::commands::has_unfinished_job(h.shared())) << "paused counts";
  EXPECT_FALSE(prepare::commands::has_active_job(h.shared()));
  EXPECT_TRUE(prepare::desk_hooks::busy());
  // Cancel leaves no unfinished job, so the hook is no longer busy.
  ASSERT_TRUE(prepare::commands::invoke_prepare_cancel(desk, A).ok());
  EXPECT_FALSE(prepare::desk_hooks::busy());
  // Clearing the hooks keeps later tests from seeing this desk.
  prepare::desk_hooks::set_busy(nullptr);
  prepare::desk_hooks::set_stop_at_exit(nullptr);
}

TEST(DeskExit, LeavingKillsAPausedConverterAndStartsNoOther) {
  test::EventRecorder recorder;
  test::DeskHarness h;
  std::string a = h.add_file("a.mov", gated(h, "a"));
  std::string b = h.add_file("b.mov", quick());
  auto ids = h.start({a, b});
  std::string A = ids.at(0), B = ids.at(1);
  int pid = h.wait_child(A);
  // A is paused with its converter stopped, to check that leaving also handles a stopped process.
  ASSERT_TRUE(prepare::commands::invoke_prepare_pause(h.desk(), A).ok());
  ASSERT_TRUE(test::eventually([&] { return test::process_state(pid) == 'T'; }));
  prepare::commands::install_desk_hooks(h.desk());
  // stop_at_exit continues, kills and reaps the converter before it returns, and A ends failed.
  prepare::desk_hooks::stop_at_exit();
  EXPECT_EQ(test::process_state(pid), '?') << "continued, killed and reaped before it returns";
  ASSERT_TRUE(recorder.wait_for({A, "failed"}));
  prepare::desk_hooks::stop_at_exit();  // again: nothing left to stop
  // The worker takes nothing more and no converter starts again.
  auto late = prepare::jobs::run_ffmpeg(
      prepare::jobs::start_run_progress(h.shared(), *h.desk().emit, B, b),
      prepare::jobs::ConverterRun{{h.gate("never").string()}, false, 0, 0, 92, 10s, test::fake_converter().string()});
  // After leaving, a new run is refused as canceled before any converter starts, and B stays
  // queued.
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Canceled.");
  EXPECT_EQ(h.state(B), JobState::queued);
  // The hooks are reset so the global hooks no longer refer to this harness's desk.
  prepare::desk_hooks::set_busy(nullptr);
  prepare::desk_hooks::set_stop_at_exit(nullptr);
}

}  // namespace
}  // namespace ktl
