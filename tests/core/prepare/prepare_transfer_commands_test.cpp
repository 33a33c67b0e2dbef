// The pieces of the transfer commands that live beside the desk: events,
// replies and the upload-use table.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "host/events.h"
#include "prepare/transfer_commands.h"

namespace ktl {
namespace {
namespace cmd = prepare::commands;
using namespace std::chrono_literals;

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
  events::set_sink(&sink);
  cmd::emit_upload_progress("r-1", 1234);
  cmd::emit_download_progress("r\"2", 5, 10);
  events::set_sink(nullptr);
  ASSERT_EQ(sink.raised.size(), 2u);
  EXPECT_EQ(sink.raised[0], std::make_pair(std::string("upload://progress"), std::string(R"({"requestId":"r-1","loaded":1234})")));
  EXPECT_EQ(sink.raised[1],
            std::make_pair(std::string("download://progress"), std::string(R"({"requestId":"r\"2","loaded":5,"total":10})")));
  EXPECT_EQ(json::compact(cmd::upload_reply({403, std::nullopt})), R"({"status":403,"etag":null})");
  EXPECT_EQ(json::compact(cmd::upload_reply({200, "\"abc\""})), R"({"status":200,"etag":"\"abc\""})");
}

TEST(TransferCommands, UploadUseCountsAndLingersTenMinutes) {
  cmd::UploadUseTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  cmd::upload_use(table, "/v/a.mp4", true, t0);
  cmd::upload_use(table, "/v//a.mp4", true, t0);  // the same path
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.count, 2u);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 1s);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 2s);
  cmd::upload_use(table, "/v/a.mp4", false, t0 + 3s);  // never below zero
  EXPECT_EQ(table.begin()->second.count, 0u);
  EXPECT_TRUE(cmd::upload_in_use(table.begin()->second, t0 + 3s + 599s));
  EXPECT_FALSE(cmd::upload_in_use(table.begin()->second, t0 + 3s + 600s));

  // The next call sweeps entries idle for 600 s or more, and only those.
  cmd::upload_use(table, "/v/b.mp4", true, t0 + 3s + 599s);
  EXPECT_EQ(table.size(), 2u);
  cmd::upload_use(table, "/v/c.mp4", true, t0 + 3s + 600s);
  EXPECT_EQ(table.count("/v/a.mp4"), 0u);
  EXPECT_EQ(table.size(), 2u);
  // An entry still counting is never swept.
  cmd::upload_use(table, "/v/d.mp4", true, t0 + 10'000s);
  EXPECT_EQ(table.size(), 3u);
}

}  // namespace
}  // namespace ktl
