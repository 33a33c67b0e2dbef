// The program carries an older "prepared" folder of its data folder over into
// "working" and "files.json" when it starts.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/ids.h"
#include "host/commands.h"
#include "gui/support/app_harness.h"
#include "prepare/files/outputs.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;

TEST(CarryOver, AnOlderLayoutIsCarriedOverWhenTheProgramStarts) {
  const std::uint64_t before = clock::now_ms();
  App app([](const fs::path& root) {
    // Housekeeping at start would tidy what is carried over; this test looks
    // at the carry-over alone.
    write_file(root / "settings.json", R"({"autoClean":false})");
    fs::create_directories(root / "prepared" / "job42");
    fs::create_directories(root / "prepared" / "job7");
    write_file(root / "prepared" / "job42" / "clip.mp4", "12345");
    write_file(root / "prepared" / "job42" / "next.mp4.partial", "12");
    write_file(root / "prepared" / "job7" / "song.m4a", "1");
    write_file(root / "prepared" / "index.json", R"({"jobs":[{"dir":"job42","uploadedMs":1690000000123}]})");
  });
  // Started: window "main" is up. The carry-over runs beside it; the
  // listing, asked for at once, waits for it.
  ASSERT_NE(app.window(), nullptr);
  std::promise<Result<commands::Reply>> answer;
  auto answered = answer.get_future();
  ASSERT_TRUE(commands::invoke_handler("files_list", commands::Payload::json(json::Value::object()), {},
                                       [&](Result<commands::Reply> r) { answer.set_value(std::move(r)); }));
  ASSERT_TRUE(pump_until([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const std::uint64_t after = clock::now_ms();

  const fs::path root = app.data_root();
  EXPECT_FALSE(fs::exists(root / "prepared"));
  auto records = parse(read_file(root / "files.json"));
  ASSERT_TRUE(records.ok()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  const fs::path working = fs::canonical(root / "working");
  const Record* clip = find_record(*records, working / "job42" / "clip.mp4");
  const Record* next = find_record(*records, working / "job42" / "next.mp4.partial");
  const Record* song = find_record(*records, working / "job7" / "song.m4a");
  ASSERT_TRUE(clip && next && song);
  EXPECT_EQ(read_file(clip->path), "12345");
  EXPECT_EQ(clip->kind, Kind::prepared);
  EXPECT_EQ(clip->uploaded_ms, 1690000000123u);
  EXPECT_EQ(clip->job_id, "job42");
  EXPECT_EQ(clip->size_bytes, 5u);
  EXPECT_EQ(next->kind, Kind::unfinished);
  EXPECT_EQ(next->becomes, Kind::prepared);
  EXPECT_FALSE(next->uploaded);
  EXPECT_FALSE(song->uploaded);
  for (const Record& r : *records) {
    EXPECT_EQ(r.place, Place::working);
    EXPECT_GE(r.created_ms, before);
    EXPECT_LE(r.created_ms, after);
    EXPECT_EQ(r.created_ms, clip->created_ms);  // one time for the whole carry-over
  }

  // The carried-over outputs are listed, in their order in "files.json" (one
  // time for all), each under a token of its own.
  Result<commands::Reply> listed = answered.get();
  ASSERT_TRUE(listed.ok()) << listed.error();
  auto reply = json::parse(listed->data);
  ASSERT_TRUE(reply.ok());
  const json::Value& files = (*reply)["files"];
  ASSERT_EQ(files.size(), records->size());
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Record& r = (*records)[i];
    EXPECT_EQ(files[i]["name"], r.path.filename().string());
    EXPECT_EQ(files[i]["place"], "working");
    EXPECT_EQ(files[i]["kind"], word_of(r.kind));
    EXPECT_EQ(files[i]["uploaded"], r.uploaded);
    EXPECT_EQ(files[i]["sizeBytes"], r.size_bytes);
    EXPECT_EQ(files[i]["createdMs"], r.created_ms);
    tokens.insert(files[i]["token"].get<std::string>());
  }
  EXPECT_EQ(tokens.size(), files.size());
}

}  // namespace
}  // namespace ktl::test
