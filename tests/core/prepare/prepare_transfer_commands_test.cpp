// The pieces of the transfer commands that live beside the desk: events,
// replies and the upload-use table.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "host/events.h"
#include "host/power.h"
#include "prepare/files.h"
#include "prepare/outputs.h"
#include "prepare/transfer_commands.h"
#include "support.h"
#include "support/storage.h"
#include "support/tls_server.h"

namespace ktl {
namespace {
namespace cmd = prepare::commands;
using namespace std::chrono_literals;

// Keeps each raised event name and its JSON detail in order. The mutex also guards reads, because
// TransferBodies::raised locks it while parsing.
struct Capture : events::Sink {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> raised;
  void raise(std::string name, std::string detail) override {
    std::lock_guard lock(mutex);
    raised.emplace_back(std::move(name), std::move(detail));
  }
};

TEST(TransferCommands, EventsAndRepliesKeepTheirKeyOrder) {
  Capture sink;
  // The sink is a local, so it is cleared again before the test's assertions and leaves no pointer
  // to a dead object.
  events::set_sink(&sink);
  cmd::emit_upload_progress("r-1", 1234);
  cmd::emit_download_progress("r\"2", 5, 10);
  events::set_sink(nullptr);
  ASSERT_EQ(sink.raised.size(), 2u);
  // Keys come in a fixed order, requestId then loaded, and a download event adds total; the quote
  // in "r\"2" is escaped inside the JSON string.
  EXPECT_EQ(sink.raised[0], std::make_pair(std::string("upload://progress"), std::string(R"({"requestId":"r-1","loaded":1234})")));
  EXPECT_EQ(sink.raised[1],
            std::make_pair(std::string("download://progress"), std::string(R"({"requestId":"r\"2","loaded":5,"total":10})")));
  // A missing etag becomes JSON null, and a present one keeps its own quote characters, escaped.
  EXPECT_EQ(json::compact(cmd::upload_reply({403, std::nullopt})), R"({"status":403,"etag":null})");
  EXPECT_EQ(json::compact(cmd::upload_reply({200, "\"abc\""})), R"({"status":200,"etag":"\"abc\""})");
}

TEST(TransferCommands, UploadUseCountsAndLingersTenMinutes) {
  cmd::UploadUseTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  cmd::upload_use(table, "/v/a.mp4", true, t0);
  // The doubled slash names the same file, so the count rises to 2 on one entry instead of adding
  // a second.
  cmd::upload_use(table, "/v//a.mp4", true, t0);  // the same path
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.count, 2u);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 1s);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 2s);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 3s);  // never below zero
  EXPECT_EQ(table.begin()->second.count, 0u);
  // The count reached zero at t0 + 3s, so the entry still counts as in use 599 s later and no
  // longer at 600 s.
  EXPECT_TRUE(cmd::upload_in_use(table.begin()->second, t0 + 3s + 599s));
  EXPECT_FALSE(cmd::upload_in_use(table.begin()->second, t0 + 3s + 600s));

  // The next call sweeps entries idle for 600 s or more, and only those.
  cmd::upload_use(table, "/v/b.mp4", true, t0 + 3s + 599s);
  EXPECT_EQ(table.size(), 2u);
  // At exactly 600 s idle, entry a is swept while c is added, so the size stays 2, with b and c.
  cmd::upload_use(table, "/v/c.mp4", true, t0 + 3s + 600s);
  EXPECT_EQ(table.count("/v/a.mp4"), 0u);
  EXPECT_EQ(table.size(), 2u);
  // An entry still counting is never swept.
  cmd::upload_use(table, "/v/d.mp4", true, t0 + 10'000s);
  EXPECT_EQ(table.size(), 3u);
}

// Reads the keep-awake hold count under the power state's own lock.
std::size_t holds() {
  auto& state = power::shared_state();
  std::lock_guard lock(state->lock);
  return state->holds;
}

class TransferBodies : public ::testing::Test {
 protected:
  void SetUp() override { events::set_sink(&sink_); }
  void TearDown() override { events::set_sink(nullptr); }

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
  // One wildcard certificate for the storage suffix, signed by a per-test authority, serves every
  // storage host the tests connect to.
  test::TlsIdentity identity_ = ca_.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
  std::string host_ = test::storage_host(5);
  test::TransferTiming timing_{test::quick_timing()};
};

TEST_F(TransferBodies, APartIsSentUnderAKeepAwakeHoldWithProgressUnderItsRequestId) {
  // 3 << 20 is 3145728 bytes, the loaded value that the last progress event must report.
  const std::string content = test::random_bytes(3 << 20, 1);
  const auto file = dir_ / "part.bin";
  test::write_file(file, content);
  std::atomic<std::size_t> holds_during{0};
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    // Samples the hold count while the server is handling the request, which shows the send took
    // exactly one hold during the transfer.
    holds_during = holds();
    ex.drain_body();
    ex.respond(200, {{"ETag", "\"t\""}}, "");
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  const auto before = holds();
  std::atomic<bool> stop{false};
  auto reply = cmd::send_part(file, {0, content.size(), test::storage_url(host_, "b/k"), {}}, &stop, "up-1");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (prepare::upload::Reply{200, "\"t\""}));
  EXPECT_EQ(holds_during.load(), before + 1);
  // The hold is released once the part has been sent.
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
  // The file is five bytes longer than one piece, so the download spans two pieces; the expected
  // total of 8388613 gives piece_bytes as 8388608.
  const std::string content = test::random_bytes(prepare::download::piece_bytes + 5, 2);
  test::write_file(dir_ / "x.bin", content);
  auto digests = prepare::upload::digests(dir_ / "x.bin");
  ASSERT_TRUE(digests.ok());
  std::atomic<std::size_t> holds_during{0};
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    holds_during = holds();
    auto r = *ex.request().range();
    // Answers each ranged request with 206 and the requested bytes, both ends inclusive, hence the
    // "+ 1".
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
  auto file = cmd::run_download(outputs, files, *order, abort,
                                [&](const std::filesystem::path& p) { destinations.push_back(p); });
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ((*file)["name"], "a.mp4");
  EXPECT_EQ(holds_during.load(), before + 1);
  EXPECT_EQ(holds(), before);
  ASSERT_EQ(destinations.size(), 1u);
  // While the file is in transit, its destination carries " (downloading)" before the extension.
  EXPECT_EQ(destinations[0].filename(), "a (downloading).mp4");
  auto events = raised("download://progress");
  ASSERT_GE(events.size(), 3u);
  // Progress starts at 0 of the total and ends with loaded equal to the total.
  EXPECT_EQ(events.front().second, json::parse(R"({"requestId":"dl-1","loaded":0,"total":8388613})").value());
  EXPECT_EQ(events.back().second, json::parse(R"({"requestId":"dl-1","loaded":8388613,"total":8388613})").value());
}

}  // namespace
}  // namespace ktl
