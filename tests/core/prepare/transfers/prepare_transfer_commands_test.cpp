// The transfer commands and the desk's bookkeeping around them: events,
// replies, the upload-use table, the part upload and download commands
// against a local HTTPS storage stand-in (every path gives the bookkeeping
// back), and their entries in the command table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/commands.h"
#include "host/events.h"
#include "host/power.h"
#include "prepare/desk/desk.h"
#include "prepare/files/files.h"
#include "prepare/files/outputs.h"
#include "prepare/transfers/transfer_commands.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/storage.h"
#include "support/tls_server.h"

namespace ktl {
namespace {
namespace cmd = prepare::commands;
using namespace std::chrono_literals;

// Collects each raised event's name and detail in arrival order under a mutex, because transfers
// raise events from worker threads while the test reads the list.
struct Capture : events::Sink {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> raised;
  void raise(std::string name, std::string detail) override {
    std::lock_guard lock(mutex);
    raised.emplace_back(std::move(name), std::move(detail));
  }
};

// The event detail and reply JSON must keep their keys in a fixed order, so these checks compare
// exact strings rather than parsed values.
TEST(TransferCommands, EventsAndRepliesKeepTheirKeyOrder) {
  Capture sink;
  events::set_sink(&sink);
  cmd::emit_upload_progress("r-1", 1234);
  // The quote inside this request id must come back escaped inside the JSON string of the detail.
  cmd::emit_download_progress("r\"2", 5, 10);
  // The sink is unset before checking, so no later event reaches this local Capture once it goes
  // out of scope.
  events::set_sink(nullptr);
  ASSERT_EQ(sink.raised.size(), 2u);
  EXPECT_EQ(sink.raised[0], std::make_pair(std::string("upload://progress"), std::string(R"({"requestId":"r-1","loaded":1234})")));
  EXPECT_EQ(sink.raised[1],
            std::make_pair(std::string("download://progress"), std::string(R"({"requestId":"r\"2","loaded":5,"total":10})")));
  // A missing etag is written as JSON null. A present etag keeps its own quote characters, escaped
  // inside the string.
  EXPECT_EQ(json::compact(cmd::upload_reply({403, std::nullopt})), R"({"status":403,"etag":null})");
  EXPECT_EQ(json::compact(cmd::upload_reply({200, "\"abc\""})), R"({"status":200,"etag":"\"abc\""})");
}

TEST(TransferCommands, UploadUseCountsAndLingersTenMinutes) {
  cmd::UploadUseTable table;
  // A fixed point far past the clock's zero. Every time below is derived from it, so nothing
  // depends on the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  cmd::upload_use(table, "/v/a.mp4", true, t0);
  // The doubled slash resolves to the same table key, so the table holds one entry with a count of
  // 2.
  cmd::upload_use(table, "/v//a.mp4", true, t0);  // the same path
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.count, 2u);
  // Three releases after two uses take the count from 2 to 1, then 0, then hold it at 0.
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 1s);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 2s);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 3s);  // never below zero
  EXPECT_EQ(table.begin()->second.count, 0u);
  // The last release was at t0+3s. The entry still counts as in use 599 s later, but not at 600 s.
  EXPECT_TRUE(cmd::upload_in_use(table.begin()->second, t0 + 3s + 599s));
  EXPECT_FALSE(cmd::upload_in_use(table.begin()->second, t0 + 3s + 600s));

  // The next call sweeps entries idle for 600 s or more, and only those.
  cmd::upload_use(table, "/v/b.mp4", true, t0 + 3s + 599s);
  // At 599 s idle, a.mp4 is still lingering and is kept, so the table holds a and b.
  EXPECT_EQ(table.size(), 2u);
  // At exactly 600 s idle, a.mp4 is swept while c.mp4 is added, which leaves b and c.
  cmd::upload_use(table, "/v/c.mp4", true, t0 + 3s + 600s);
  EXPECT_EQ(table.count("/v/a.mp4"), 0u);
  EXPECT_EQ(table.size(), 2u);
  // An entry still counting is never swept.
  cmd::upload_use(table, "/v/d.mp4", true, t0 + 10'000s);
  EXPECT_EQ(table.size(), 3u);
}

// Reads the process-wide keep-awake hold count under its lock. The tests compare this value
// before, during and after a transfer.
std::size_t holds() {
  auto& state = power::shared_state();
  std::lock_guard lock(state->lock);
  return state->holds;
}

// Routes events into sink_ for each test and builds a test CA in a temporary directory. It also
// issues a server identity whose wildcard name covers the storage suffix, so storage hosts get a
// certificate the trust list accepts. The members are initialised in declaration order: ca_ needs
// dir_, and identity_ needs ca_.
class TransferBodies : public ::testing::Test {
 protected:
  void SetUp() override { events::set_sink(&sink_); }
  void TearDown() override { events::set_sink(nullptr); }

  // Returns the events of one name, with each detail parsed into JSON so comparisons ignore
  // spacing. Each detail is dereferenced as parsed, so it must be valid JSON.
  std::vector<std::pair<std::string, json::Value>> raised(std::string_view name) {
    std::lock_guard lock(sink_.mutex);
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& [n, detail] : sink_.raised)
      if (n == name) out.emplace_back(n, *json::parse(detail));
    return out;
  }

  Capture sink_;
  test::TempDir dir_;
  test::TestAuthority ca_{dir_.path()};
  test::TlsIdentity identity_ = ca_.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
  std::string host_ = test::storage_host(5);
  // Installs transfer timings for the fixture's lifetime. Tests that need a longer wait or head
  // limit create their own TransferTiming on top.
  test::TransferTiming timing_{test::quick_timing()};
};

TEST_F(TransferBodies, APartIsSentUnderAKeepAwakeHoldWithProgressUnderItsRequestId) {
  // 3 << 20 is 3,145,728 bytes, which is the loaded value the last progress event must report.
  const std::string content = test::random_bytes(3 << 20, 1);
  const auto file = dir_ / "part.bin";
  test::write_file(file, content);
  std::atomic<std::size_t> holds_during{0};
  // The handler runs while send_part is in progress, so the hold count it records includes the
  // hold taken for the send.
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    holds_during = holds();
    ex.drain_body();
    ex.respond(200, {{"ETag", "\"t\""}}, "");
  });
  // Trusts the test CA and points host_ at the local server for as long as trust lives.
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  const auto before = holds();
  std::atomic<bool> stop{false};
  // The part is given as offset 0, the full length, the target URL and no extra headers, followed
  // by the stop flag and the request id that tags the progress events.
  auto reply = cmd::send_part(file, {0, content.size(), test::storage_url(host_, "b/k"), {}}, &stop, "up-1");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (prepare::upload::Reply{200, "\"t\""}));
  // Exactly one hold is taken during the send and given back afterwards.
  EXPECT_EQ(holds_during.load(), before + 1);
  EXPECT_EQ(holds(), before);
  auto events = raised("upload://progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second, json::parse(R"({"requestId":"up-1","loaded":3145728})").value());

  // Without a request id: no events.
  sink_.raised.clear();
  reply = cmd::send_part(file, {0, content.size(), test::storage_url(host_, "b/k"), {}}, &stop, std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(raised("upload://progress").empty());
}

TEST_F(TransferBodies, ADownloadRunsUnderAKeepAwakeHoldWithProgressAndItsDestination) {
  // The file is one full piece plus 5 bytes. The expected total of 8,388,613 below therefore means
  // piece_bytes is 8,388,608.
  const std::string content = test::random_bytes(prepare::download::piece_bytes + 5, 2);
  test::write_file(dir_ / "x.bin", content);
  // The digests of the file on disk supply the sha256 and the per-piece hashes that the order is
  // checked against.
  auto digests = prepare::upload::digests(dir_ / "x.bin");
  ASSERT_TRUE(digests.ok());
  std::atomic<std::size_t> holds_during{0};
  // Each Range request gets a 206 with the inclusive range it asked for. For example, bytes
  // 0-8388607 returns 8,388,608 bytes, hence the +1.
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    holds_during = holds();
    auto r = *ex.request().range();
    ex.respond(206,
               {{"Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.second) + "/" +
                                      std::to_string(content.size())}},
               content.substr(r.first, r.second - r.first + 1));
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  prepare::outputs::Outputs outputs(dir_ / "user", dir_ / "data");
  prepare::files::Files files;
  const std::string pieces = digests->pieces_base64();
  auto order = prepare::download::check_order("dl-1", test::storage_url(host_, "o/a.mp4"), "a.mp4", content.size(),
                                              digests->sha256, pieces, false);
  ASSERT_TRUE(order.ok());
  prepare::download::Abort abort;
  std::vector<std::filesystem::path> destinations;
  const auto before = holds();
  // The callback receives the destination path that the download writes to while running. The test
  // expects exactly one.
  auto file = cmd::run_download(outputs, files, *order, abort,
                                [&](const std::filesystem::path& p) { destinations.push_back(p); });
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ((*file)["name"], "a.mp4");
  EXPECT_EQ(holds_during.load(), before + 1);
  EXPECT_EQ(holds(), before);
  ASSERT_EQ(destinations.size(), 1u);
  // While downloading, the file is named with " (downloading)" before its extension.
  EXPECT_EQ(destinations[0].filename(), "a (downloading).mp4");
  auto events = raised("download://progress");
  // There are at least three events: the first reports 0 loaded and the last reports the full
  // total.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().second, json::parse(R"({"requestId":"dl-1","loaded":0,"total":8388613})").value());
  EXPECT_EQ(events.back().second, json::parse(R"({"requestId":"dl-1","loaded":8388613,"total":8388613})").value());
}

// --- The commands on a desk ----------------------------------------------------

using Clock = std::chrono::steady_clock;

using test::eventually;

// A latch the server's handlers wait on (within the hang limit: only a hung
// test never opens it).
class Gate {
 public:
  // The flag is set under the lock so that a waiter checking its predicate cannot miss it. The
  // notify comes after the lock is released.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // The wait is bounded by kHangLimit, so a gate that is never opened still lets the handler
  // return.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test::kHangLimit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the desk's after-download hook was called with; shared with the
// detached threads that call it.
struct AfterCalls {
  // A vector of names guarded by the mutex. size and at lock on each read because the hook writes
  // from other threads.
  std::mutex mutex;
  std::vector<std::optional<std::string>> names;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return names.size();
  }
  std::optional<std::string> at(std::size_t i) {
    std::lock_guard lock(mutex);
    return names.at(i);
  }
};

class DeskTransfers : public TransferBodies {
 protected:
  void SetUp() override {
    TransferBodies::SetUp();
    // Builds the desk over the user and data directories with a version string.
    desk_ = cmd::make_desk(dir_ / "user", dir_ / "data", "0.2.0");
    // The hook captures its own copy of the shared pointer, so a late call from a detached thread
    // still writes into a live AfterCalls. The duration argument is ignored.
    desk_->after_download = [calls = after_](std::optional<std::string> name, Clock::duration) {
      std::lock_guard lock(calls->mutex);
      calls->names.push_back(std::move(name));
    };
    // The baseline taken after the desk exists. expect_idle compares the hold count against it.
    holds_before_ = holds();
  }

  // Registers a file of the given bytes; its token.
  std::string add(const std::string& name, const std::string& bytes) {
    test::write_file(dir_ / name, bytes);
    return test::register_file(*desk_, dir_ / name);
  }

  // Nothing of any transfer is left on the desk.
  void expect_idle(const std::string& what) {
    SCOPED_TRACE(what);
    cmd::Desk& desk = *desk_;
    // The in-flight counter must be back to zero whatever path the transfer ended on.
    EXPECT_EQ(desk.uploads_in_flight.load(), 0u);
    {
      std::lock_guard lock(desk.upload_stops.mutex);
      EXPECT_TRUE(desk.upload_stops.value.empty());
    }
    {
      std::lock_guard lock(desk.upload_use.mutex);
      for (const auto& [path, use] : desk.upload_use.value) EXPECT_EQ(use.count, 0u) << path;
    }
    {
      std::lock_guard lock(desk.download.mutex);
      EXPECT_FALSE(desk.download.value.request_id.has_value());
      EXPECT_FALSE(desk.download.value.destination.has_value());
      // After a download ends, the slot must hold a new abort that has not been triggered, not the
      // one the finished download used.
      ASSERT_NE(desk.download.value.abort, nullptr);
      EXPECT_FALSE(desk.download.value.abort->aborted()) << "a fresh abort pair";
    }
    EXPECT_FALSE(cmd::is_busy(desk));
    EXPECT_EQ(holds(), holds_before_);
  }

  std::string upload_url(const std::string& path = "bucket/key?partNumber=1") const {
    return test::storage_url(host_, path);
  }

  std::unique_ptr<cmd::Desk> desk_;
  std::shared_ptr<AfterCalls> after_ = std::make_shared<AfterCalls>();
  std::size_t holds_before_ = 0;
};

TEST_F(DeskTransfers, APartUploadGivesItsBookkeepingBackOnEveryPath) {
  const std::string content = test::random_bytes(1 << 20, 3);
  const std::string token = add("part.bin", content);
  // upload_use is keyed by the file's path, not by its token, so this is the key to look up.
  const auto path = desk_->shared->files.get(token)->path;

  // What the server does, by the first path segment of the address.
  std::atomic<int> in_flight_seen{-1};
  std::atomic<bool> busy_seen{false}, stop_seen{false};
  std::atomic<std::uint64_t> use_seen{0};
  // The first path segment picks the behaviour: "/cut/" drops the connection, "/denied/" answers
  // 403, and anything else stores the part. Before answering, the handler snapshots the desk's
  // bookkeeping while the part is in flight.
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    const std::string& target = ex.request().target;
    if (target.starts_with("/cut/")) return ex.cut();
    // A plain read of the atomic counter, taken from the server thread during the upload.
    in_flight_seen = static_cast<int>(desk_->uploads_in_flight.load());
    busy_seen = cmd::is_busy(*desk_);
    {
      std::lock_guard lock(desk_->upload_stops.mutex);
      stop_seen = desk_->upload_stops.value.count("up-1") == 1;
    }
    {
      std::lock_guard lock(desk_->upload_use.mutex);
      auto it = desk_->upload_use.value.find(path);
      use_seen = it == desk_->upload_use.value.end() ? 0 : it->second.count;
    }
    ex.drain_body();
    if (target.starts_with("/denied/")) return (void)ex.respond(403, {}, "<Error/>");
    ex.respond(200, {{"ETag", "\"e1\""}}, "");
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});

  struct Case {
    const char* what;
    std::string token;
    std::uint64_t length;
    std::string url;
    std::string answer;  // the reply's JSON, or the failure text
    bool sent;           // the storage saw the part
  };
  const std::string unknown = "This file is no longer available. Choose it again.";
  const Case cases[] = {
      {"stored", token, content.size(), upload_url("ok/k"), R"({"status":200,"etag":"\"e1\""})", true},
      {"refused by storage", token, 10, upload_url("denied/k"), R"({"status":403,"etag":null})", true},
      {"unknown token", std::string(32, 'a'), 10, upload_url(), unknown, false},
      {"empty part", token, 0, upload_url(), prepare::upload::part_size_text(), false},
      {"past the end", token, content.size() + 1, upload_url(), prepare::upload::past_end_text(), false},
      {"elsewhere", token, 10, "https://example.com/k", prepare::upload::not_storage_text(), false},
      {"cut four times", token, 10, upload_url("cut/k"), prepare::upload::unreachable_text(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset before each case so that a case that never reaches the server cannot inherit the
    // previous case's snapshot.
    in_flight_seen = -1;
    busy_seen = stop_seen = false;
    auto reply = cmd::file_upload_part(*desk_, {c.token, {0, c.length, c.url, {}}, "up-1"});
    // Compares either the reply's compact JSON or the failure text against one expected string.
    EXPECT_EQ(reply.ok() ? json::compact(*reply) : reply.error(), c.answer);
    if (c.sent) {
      EXPECT_EQ(in_flight_seen.load(), 1);
      EXPECT_TRUE(busy_seen.load());
      EXPECT_TRUE(stop_seen.load());
      EXPECT_EQ(use_seen.load(), 1u);
    }
    // Every case, whether it succeeded, was refused or was cut, must return the desk to idle.
    expect_idle(c.what);
  }
  // The file stays marked as lately used; the unknown token marked nothing.
  std::lock_guard lock(desk_->upload_use.mutex);
  // Only the registered file has an entry. Its count is 0, but it is still within its 600 s
  // linger.
  ASSERT_EQ(desk_->upload_use.value.size(), 1u);
  EXPECT_TRUE(cmd::upload_in_use(desk_->upload_use.value.begin()->second, std::chrono::steady_clock::now()));
}

TEST_F(DeskTransfers, AnAbortStopsThePartUploadUnderItsRequestId) {
  // 32 << 20 is 33,554,432 bytes. Together with the small receive buffer, this keeps the body
  // mid-transfer when the abort arrives.
  constexpr std::uint64_t length = 32 << 20;
  const std::string token = add("big.bin", test::random_bytes(length, 4));
  std::atomic<std::uint64_t> got{0};
  test::ScriptedServer::Options options;
  options.receive_buffer = 128 * 1024;
  test::ScriptedServer server(
      identity_,
      [&](test::Exchange& ex) {
        if (ex.request().target.starts_with("/cut/")) return ex.cut();
        // Reads the body slowly and adds each received byte count to got.
        test::take_part_slowly(ex, got);
      },
      options);
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});

  // Part-way through the body; another request id stops nothing.
  auto running = std::async(std::launch::async, [&] {
    return cmd::file_upload_part(*desk_, {token, {0, length, upload_url("slow/k"), {}}, "up-a"});
  });
  // Waits until at least 1,048,576 bytes have arrived, so the abort lands in the middle of the
  // body.
  ASSERT_TRUE(eventually([&] { return got.load() >= (1u << 20); }));
  // An abort with a request id nobody is using still answers {}, and the upload stays busy.
  EXPECT_EQ(json::compact(cmd::file_upload_abort(*desk_, "up-b")), "{}");
  EXPECT_TRUE(cmd::is_busy(*desk_));
  EXPECT_EQ(json::compact(cmd::file_upload_abort(*desk_, "up-a")), "{}");
  auto reply = running.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The upload was stopped.");
  // The server received fewer bytes than the full part.
  EXPECT_LT(got.load(), length);
  expect_idle("stopped mid-body");

  // During the wait between attempts: the wait ends at once. (The wait is
  // twice the hang limit, so that no slow machine mistakes it for the stop.)
  test::TransferTiming slow(test::quick_timing(2 * test::kHangLimit));
  // Cleared so the count below includes only this upload's attempts.
  server.clear_requests();
  const auto start = Clock::now();
  running = std::async(std::launch::async, [&] {
    return cmd::file_upload_part(*desk_, {token, {0, 1000, upload_url("cut/k"), {}}, "up-c"});
  });
  // The first attempt has been cut, so the upload is now in its wait before the next attempt.
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 1; }));
  cmd::file_upload_abort(*desk_, "up-c");
  reply = running.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The upload was stopped.");
  EXPECT_LT(Clock::now() - start, test::kHangLimit) << "not after the wait between attempts";
  // Only one attempt was made: the abort ended the wait before a retry.
  EXPECT_EQ(server.requests().size(), 1u);
  expect_idle("stopped while waiting");
}

TEST_F(DeskTransfers, TwoUploadsUnderOneRequestIdTheLaterTakesTheStop) {
  // The stopped upload has sent its whole part, so it waits for the reply
  // head until the head time limit, shortened here from 45 s. The other
  // upload may try again meanwhile; its reply comes once the gate opens.
  auto timing = test::quick_timing();
  // Overrides only the head limit on top of the quick timing. The override lasts as long as limits
  // does.
  timing.head = 5s;
  test::TransferTiming limits(timing);
  const std::string token = add("two.bin", test::random_bytes(4000, 6));
  Gate release_first;
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    ex.drain_body();
    if (ex.request().target.starts_with("/first/")) {
      // Holds the reply until the gate opens or the hang limit passes.
      release_first.wait();
      ex.respond(200, {{"ETag", "\"first\""}}, "");
    } else {
      ex.wait_for_close();  // no answer: only a stop ends it
    }
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  // True if any request recorded so far has a target starting with the prefix.
  auto seen = [&](std::string_view prefix) {
    for (const auto& r : server.requests())
      if (r.target.starts_with(prefix)) return true;
    return false;
  };

  auto first = std::async(std::launch::async, [&] {
    return cmd::file_upload_part(*desk_, {token, {0, 4000, upload_url("first/k"), {}}, "same"});
  });
  ASSERT_TRUE(eventually([&] { return seen("/first/"); }));
  // Started only after the first request reached the server, so the second upload is registered
  // after the first.
  auto second = std::async(std::launch::async, [&] {
    return cmd::file_upload_part(*desk_, {token, {0, 4000, upload_url("second/k"), {}}, "same"});
  });
  ASSERT_TRUE(eventually([&] { return seen("/second/"); }));
  // Both uploads count as in flight, and the one file's use count is 2.
  EXPECT_EQ(desk_->uploads_in_flight.load(), 2u);
  {
    std::lock_guard lock(desk_->upload_use.mutex);
    EXPECT_EQ(desk_->upload_use.value.at(desk_->shared->files.get(token)->path).count, 2u);
  }

  cmd::file_upload_abort(*desk_, "same");  // reaches the later one
  auto stopped = second.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "The upload was stopped.");
  // The first to end took the entry with it: the other can no longer be stopped.
  cmd::file_upload_abort(*desk_, "same");
  // The first upload is still waiting for its reply head within the 5 s limit, and now receives
  // it.
  release_first.open();
  auto stored = first.get();
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(json::compact(*stored), R"({"status":200,"etag":"\"first\""})");
  // Both uploads have ended, so the counter, the stop entries and the use counts must all be back
  // to zero.
  expect_idle("both ended");
}

// A storage stand-in serving one original by ranges; `script` may answer a
// request itself (true) instead.
class Original {
 public:
  using Script = std::function<bool(test::Exchange&)>;
  // server_ is declared last, so it is constructed after content_, mutex_ and script_, which its
  // handler uses.
  Original(const test::TlsIdentity& identity, std::string content)
      : content_(std::move(content)), server_(identity, [this](test::Exchange& ex) { serve(ex); }) {}
  // Replaces the script under the lock. It can be called while the server is running.
  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  test::ScriptedServer& server() { return server_; }

 private:
  // Copies the script under the lock and calls it outside the lock. A script that blocks, such as
  // one waiting on a Gate, therefore does not hold mutex_.
  void serve(test::Exchange& ex) {
    Script script;
    {
      std::lock_guard lock(mutex_);
      script = script_;
    }
    if (script && script(ex)) return;
    auto r = *ex.request().range();
    // Clamps the range end to the last byte. With 8,392,929 bytes, a request for
    // bytes=8388608-16777215 ends at 8,392,928 and returns 4,321 bytes.
    const std::uint64_t last = std::min<std::uint64_t>(r.second, content_.size() - 1);
    ex.respond(206,
               {{"Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(content_.size())}},
               std::string_view(content_).substr(r.first, last - r.first + 1));
  }
  std::string content_;
  std::mutex mutex_;
  Script script_;
  test::ScriptedServer server_;
};

// Hashes content_ through a scratch file, then removes that file once the digests are kept.
class DeskDownloads : public DeskTransfers {
 protected:
  void SetUp() override {
    DeskTransfers::SetUp();
    test::write_file(dir_ / "scratch.bin", content_);
    auto d = prepare::upload::digests(dir_ / "scratch.bin");
    ASSERT_TRUE(d.ok());
    digests_ = *d;
    std::filesystem::remove(dir_ / "scratch.bin");
  }

  // The sha256 is sent in upper case to show either case is accepted. with_pieces set to false
  // omits the piece hashes. The name "Clip.MOV" comes back as "Clip.mov".
  cmd::DownloadRequest request(const std::string& id, bool with_pieces = true) const {
    std::string upper = digests_.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {id,
            test::storage_url(host_, "originals/clip.mov?X-Amz-Expires=600"),
            "Clip.MOV",
            content_.size(),
            upper,  // either case
            with_pieces ? std::optional<std::string>(digests_.pieces_base64()) : std::nullopt,
            false};
  }

  // piece_bytes + 4321, which is 8,392,929 bytes, so the download spans two pieces with a short
  // last piece.
  std::string content_ = test::random_bytes(prepare::download::piece_bytes + 4321, 9);
  prepare::upload::Digests digests_;
};

TEST_F(DeskDownloads, ADownloadHoldsTheSlotAndIsThenReusedWithoutARequest) {
  Original storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  std::mutex seen_mutex;
  std::optional<std::string> id_seen;
  std::optional<std::filesystem::path> destination_seen;
  bool busy_seen = false;
  // Snapshots the download slot from inside the server while the download is running. Returning
  // false lets Original serve the range as usual.
  storage.script([&](test::Exchange&) {
    std::lock_guard seen(seen_mutex);
    std::lock_guard lock(desk_->download.mutex);
    id_seen = desk_->download.value.request_id;
    destination_seen = desk_->download.value.destination;
    // Counts as busy from the download alone: no upload is in flight, yet a request id holds the
    // slot.
    busy_seen = desk_->uploads_in_flight == 0 && desk_->download.value.request_id.has_value();
    return false;
  });

  auto reply = cmd::download_original(*desk_, request("dl-1"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const json::Value file = (*reply)["file"];
  // The reply has exactly one key, "file".
  EXPECT_EQ(reply->size(), 1u);
  EXPECT_EQ(file["name"], "Clip.mov");
  EXPECT_EQ(file["size"], content_.size());
  // The registered file's bytes equal the original's.
  EXPECT_EQ(test::read_file(desk_->shared->files.get(file["token"].get<std::string>())->path), content_);
  {
    std::lock_guard seen(seen_mutex);
    EXPECT_EQ(id_seen, "dl-1");
    ASSERT_TRUE(destination_seen.has_value()) << "the destination is known before the first request";
    EXPECT_EQ(destination_seen->filename(), "Clip (downloading).mov");
    EXPECT_TRUE(busy_seen);
  }
  auto progress = raised("download://progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().second["loaded"], content_.size());
  // The after-download hook runs on a detached thread, so the test polls for its call.
  ASSERT_TRUE(eventually([&] { return after_->size() == 1; }));
  EXPECT_EQ(after_->at(0), "Clip.mov");
  expect_idle("downloaded");

  // The same original again: answered from disk, no request, no progress.
  const std::size_t requests = storage.server().requests().size();
  sink_.raised.clear();
  // No piece hashes are sent, yet the file already on disk is reused. No new request is made and
  // no progress is reported.
  auto again = cmd::download_original(*desk_, request("dl-2", false));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["file"]["name"], "Clip.mov");
  EXPECT_EQ(storage.server().requests().size(), requests);
  EXPECT_TRUE(raised("download://progress").empty());
  ASSERT_TRUE(eventually([&] { return after_->size() == 2; }));
  EXPECT_EQ(after_->at(1), "Clip.mov");
  expect_idle("reused");
}

TEST_F(DeskDownloads, OneDownloadAtATime) {
  Original storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  Gate release;
  // Every request blocks until release opens, which keeps the first download holding the slot.
  storage.script([&](test::Exchange&) {
    release.wait();
    return false;
  });
  auto first = std::async(std::launch::async, [&] { return cmd::download_original(*desk_, request("dl-1")); });
  ASSERT_TRUE(eventually([&] { return storage.server().requests().size() >= 1; }));
  EXPECT_TRUE(cmd::is_busy(*desk_));

  // Refused while dl-1 holds the slot. An abort naming dl-2 leaves dl-1's abort untouched.
  auto second = cmd::download_original(*desk_, request("dl-2"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Another download is running. Try again when it finishes.");
  EXPECT_EQ(json::compact(cmd::download_abort(*desk_, "dl-2")), "{}");  // not the running one
  {
    std::lock_guard lock(desk_->download.mutex);
    EXPECT_EQ(desk_->download.value.request_id, "dl-1");
    EXPECT_FALSE(desk_->download.value.abort->aborted());
  }
  release.open();
  auto reply = first.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Only one hook call is made: the refused download got none.
  ASSERT_TRUE(eventually([&] { return after_->size() == 1; })) << "no hook for the refused one";
  expect_idle("after both");
}

TEST_F(DeskDownloads, EveryEndingFreesTheSlot) {
  Original storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});

  // Refused before the slot is taken: no hook.
  auto bad = request("dl-0");
  // A digest one character short is refused before the slot is taken.
  bad.sha256.pop_back();
  auto reply = cmd::download_original(*desk_, bad);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "This download can’t start. Try again.");
  // A request id of 101 characters is refused the same way.
  bad = request(std::string(101, 'x'));
  EXPECT_EQ(cmd::download_original(*desk_, bad).error(), "This download can’t start. Try again.");
  bad = request("dl-0");
  // A URL outside the storage suffix gets its own refusal text.
  bad.url = "https://example.com/originals/clip.mov";
  EXPECT_EQ(cmd::download_original(*desk_, bad).error(), "Downloads only come from Kestrelune’s storage.");
  // None of the refused downloads reached the server.
  EXPECT_TRUE(storage.server().requests().empty());
  expect_idle("refused");

  // Gone.
  storage.script([](test::Exchange& ex) {
    // A 404 from storage ends the download with the "not in your library" text.
    ex.respond(404, {}, "<Error/>");
    return true;
  });
  reply = cmd::download_original(*desk_, request("dl-1"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "This file isn’t in your library any more.");
  expect_idle("gone");

  // Stopped during the wait between attempts: at once, not after the wait.
  test::TransferTiming slow(test::quick_timing(2 * test::kHangLimit));
  storage.server().clear_requests();
  storage.script([](test::Exchange& ex) {
    // Every attempt gets a 503, so the download goes into the long wait between attempts that the
    // abort then cuts short.
    ex.respond(503, {}, "<Error/>");
    return true;
  });
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&] { return cmd::download_original(*desk_, request("dl-2")); });
  ASSERT_TRUE(eventually([&] { return storage.server().requests().size() >= 1; }));
  cmd::download_abort(*desk_, "dl-2");
  reply = running.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The download was stopped.");
  EXPECT_LT(Clock::now() - start, test::kHangLimit) << "not after the wait between attempts";
  EXPECT_EQ(storage.server().requests().size(), 1u);
  expect_idle("stopped");

  // The gone and stopped downloads each called the hook with no name. The refused ones made no
  // call.
  ASSERT_TRUE(eventually([&] { return after_->size() == 2; }));
  EXPECT_EQ(after_->at(0), std::nullopt);
  EXPECT_EQ(after_->at(1), std::nullopt);
}

// --- The command table -------------------------------------------------------------

class TransferTable : public DeskTransfers {
 protected:
  // Registers the fixture's desk as the command context. TearDown clears the context before the
  // base class ends, so no command is left pointing at the desk.
  void SetUp() override {
    DeskTransfers::SetUp();
    commands::Context ctx;
    ctx.desk = desk_.get();
    commands::set_context(std::move(ctx));
  }
  void TearDown() override {
    commands::set_context({});
    DeskTransfers::TearDown();
  }

  // here records whether the reply callback ran on the thread that invoked the command.
  struct Called {
    bool here = false;  // answered on the calling thread
    Result<commands::Reply> result = fail("not answered");
  };
  // Invokes a command by name with a JSON payload and blocks until its reply callback fires. The
  // promise carries the callback's thread id so the caller can tell an in-place answer from one
  // sent from another thread. The EXPECT_TRUE checks that the handler was found.
  Called call(std::string_view name, const std::string& args) {
    std::promise<std::pair<std::thread::id, Result<commands::Reply>>> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(commands::invoke_handler(name, commands::Payload::json(*json::parse(args)), {},
                                         [&](Result<commands::Reply> r) {
                                           answered.set_value({std::this_thread::get_id(), std::move(r)});
                                         }));
    auto [thread, result] = future.get();
    return Called{thread == std::this_thread::get_id(), std::move(result)};
  }
};

TEST_F(TransferTable, TheFourCommandsReadTheirArgumentsAndReachTheDesk) {
  const std::string token = add("t.bin", "abcdef");
  test::ScriptedServer server(identity_, [](test::Exchange& ex) {
    ex.drain_body();
    ex.respond(200, {{"ETag", "\"t\""}}, "");
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});

  // Offset 1 and length 4 of "abcdef" send "bcde". The Content-Type header is passed through, and
  // a null requestId is accepted.
  auto up = call("file_upload_part", R"({"token":")" + token + R"(","offset":1,"length":4,"url":")" + upload_url() +
                                         R"(","headers":{"Content-Type":"video/mp4"},"requestId":null})");
  ASSERT_TRUE(up.result.ok()) << up.result.error();
  EXPECT_EQ(up.result->data, R"({"status":200,"etag":"\"t\""})");
  EXPECT_FALSE(up.here);
  ASSERT_EQ(server.requests().size(), 1u);
  // The header is looked up by its lower-case name.
  EXPECT_EQ(*server.requests()[0].header("content-type"), "video/mp4");

  struct Case {
    const char* name;
    std::string args;
    std::string answer;  // the reply's JSON or the failure text
    bool here;           // answered in place
  };
  // The two abort commands answer in place. The upload and download commands answer from another
  // thread, even when their arguments fail to parse. The last case parses, but is refused by the
  // order check.
  const Case cases[] = {
      {"file_upload_abort", R"({"requestId":"nobody"})", "{}", true},
      {"download_abort", R"({"requestId":"nobody"})", "{}", true},
      {"file_upload_abort", "{}",
       "invalid argument `requestId` for command `file_upload_abort`: missing field `requestId`", true},
      {"file_upload_part", R"({"token":"x","offset":0,"length":1,"url":"u"})",
       "invalid argument `headers` for command `file_upload_part`: missing field `headers`", false},
      {"file_upload_part", R"({"token":"x","offset":-1,"length":1,"url":"u","headers":{}})",
       "invalid argument `offset` for command `file_upload_part`: invalid value: integer `-1`, expected u64", false},
      {"file_upload_part", R"({"token":"x","offset":0,"length":1,"url":"u","headers":{"a":1}})",
       "invalid argument `headers` for command `file_upload_part`: invalid type: integer `1`, expected a string",
       false},
      {"download_original", R"({"requestId":"r","url":"u","name":"n","sha256":"s"})",
       "invalid argument `sizeBytes` for command `download_original`: missing field `sizeBytes`", false},
      {"download_original", R"({"requestId":"r","url":"u","name":"n","sizeBytes":1,"sha256":"s","keep":"yes"})",
       "invalid argument `keep` for command `download_original`: invalid type: string \"yes\", expected a boolean",
       false},
      {"download_original",
       R"({"requestId":"r","url":"u","name":"n","sizeBytes":1,"sha256":"s","pieces":null,"keep":null})",
       "This download can’t start. Try again.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto out = call(c.name, c.args);
    EXPECT_EQ(out.result.ok() ? out.result->data : out.result.error(), c.answer);
    EXPECT_EQ(out.here, c.here);
  }
  expect_idle("after the table");

  // Without a desk the commands name the missing state.
  commands::set_context({});
  auto out = call("download_abort", R"({"requestId":"r"})");
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error(),
            "Command download_abort needs the state `desk` (prepare::commands::Desk), which setup did not register.");
}

}  // namespace
}  // namespace ktl
