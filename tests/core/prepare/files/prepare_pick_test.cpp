// Picking and dropping files with a stand-in dialog: what the dialog's
// answer becomes, cancelling, a dialog that goes away without an answer, a
// shell that cannot show one, and drops raising "prepare://dropped".
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/files/drop.h"
#include "prepare/files/pick.h"
#include "support.h"
#include "support/desk_support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
namespace cmd = prepare::commands;
using test::write_file;

// Fixture for picks and drops. It builds a temporary tree of two loose files, a folder holding
// only text, and a folder with media at two depths beside a text file, so each test can show which
// entries a pick or drop keeps.
class Pick : public ::testing::Test {
 protected:
  Pick() {
    write_file(dir / "one.mp4", "1");
    write_file(dir / "notes.txt", "x");
    fs::create_directories(dir / "texts");
    write_file(dir / "texts" / "a.txt", "x");
    fs::create_directories(dir / "clips" / "deeper");
    write_file(dir / "clips" / "b.mov", "12");
    write_file(dir / "clips" / "A.mp3", "123");
    write_file(dir / "clips" / "readme.txt", "x");
    write_file(dir / "clips" / "deeper" / "c.jpg", "1234");
  }
  ~Pick() override { cmd::set_picker(nullptr); }

  // The dialog answers with these paths on a thread of its own, as the
  // shell's does from the main thread; nullopt: it goes away unanswered.
  void answer(std::optional<std::vector<fs::path>> paths) {
    // Returning true reports the dialog as shown. With nullopt, the sender is dropped unsent when
    // its thread ends, and the pick reads that as an empty answer.
    cmd::set_picker([this, paths](cmd::PickMode mode, cmd::PickedSender sender) {
      modes.push_back(mode);
      // The sender moves to a detached thread, so prepare_pick has to wait for an answer that
      // comes from another thread; nothing joins this thread.
      std::thread([paths, sender = std::move(sender)] {
        if (paths) sender.send(*paths);
      }).detach();
      return true;
    });
  }
  // Keeps the order of the reply's "files" entries, so tests can compare the walk order.
  static std::vector<std::string> names(const json::Value& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["files"]) out.push_back(f["name"]);
    return out;
  }

  test::TempDir dir;
  prepare::files::Files files;
  std::vector<cmd::PickMode> modes;
};

TEST_F(Pick, TheChosenPathsAreRegisteredAsTheUsersOwn) {
  // Files named directly are kept whatever their kind; a folder gives its
  // media files, walked in byte order.
  answer(std::vector<fs::path>{dir / "notes.txt", dir / "one.mp4", dir / "missing.mp4", dir / "clips"});
  // The picked files stay first, in the order given; missing.mp4 is dropped. "clips" yields A.mp3,
  // b.mov and deeper/c.jpg, since 'A' (0x41) sorts before 'b' (0x62); readme.txt is left out as
  // not media.
  auto reply = cmd::prepare_pick(files, cmd::PickMode::files);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(names(*reply), (std::vector<std::string>{"notes.txt", "one.mp4", "A.mp3", "b.mov", "c.jpg"}));
  // Index 1 is one.mp4, because notes.txt sits at 0. The compact form checks the key order and
  // that no other field is present; token and modifiedMs are copied from the reply because they
  // vary.
  const json::Value& first = (*reply)["files"][1];
  EXPECT_EQ(json::compact(first), R"({"token":")" + first["token"].get<std::string>() +
                                      R"(","name":"one.mp4","size":1,"kind":"video","modifiedMs":)" +
                                      std::to_string(first["modifiedMs"].get<std::uint64_t>()) +
                                      R"(,"contentType":"video/mp4"})");
  // The token resolves in the same Files registry that was passed to prepare_pick.
  auto entry = files.get(first["token"].get<std::string>());
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->origin, prepare::files::FileOrigin::Picked);

  // Picking the same file again gives the same token.
  answer(std::vector<fs::path>{dir / "one.mp4"});
  auto again = cmd::prepare_pick(files, cmd::PickMode::files);
  EXPECT_EQ((*again)["files"][0]["token"], first["token"]);

  // A folder of text files only: nothing.
  answer(std::vector<fs::path>{dir / "texts"});
  EXPECT_EQ(json::compact(*cmd::prepare_pick(files, cmd::PickMode::folder)), R"({"files":[]})");
  EXPECT_EQ(modes, (std::vector<cmd::PickMode>{cmd::PickMode::files, cmd::PickMode::files, cmd::PickMode::folder}));
}

TEST_F(Pick, CancellingOrLosingTheDialogAnswersAnEmptyList) {
  // An empty list (a cancel) and nullopt (the dialog went away) both end as an empty "files"
  // array.
  answer(std::vector<fs::path>{});
  EXPECT_EQ(json::compact(*cmd::prepare_pick(files, cmd::PickMode::files)), R"({"files":[]})");
  answer(std::nullopt);
  EXPECT_EQ(json::compact(*cmd::prepare_pick(files, cmd::PickMode::folder)), R"({"files":[]})");

  // Only the first answer counts.
  cmd::set_picker([this](cmd::PickMode, cmd::PickedSender sender) {
    sender.send({dir / "one.mp4"});
    sender.send({dir / "notes.txt"});
    return true;
  });
  EXPECT_EQ(names(*cmd::prepare_pick(files, cmd::PickMode::files)), std::vector<std::string>{"one.mp4"});
}

TEST_F(Pick, WithoutADialogThePickFails) {
  // No picker at all, and a picker that returns false, both give the same error text.
  cmd::set_picker(nullptr);
  auto reply = cmd::prepare_pick(files, cmd::PickMode::files);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The file chooser couldn’t be shown.");
  // The main loop takes no more work.
  cmd::set_picker([](cmd::PickMode, cmd::PickedSender) { return false; });
  EXPECT_EQ(cmd::prepare_pick(files, cmd::PickMode::folder).error(), "The file chooser couldn’t be shown.");
}

TEST_F(Pick, TheTableReadsTheModeAndWaitsForTheUserOffTheCallingThread) {
  auto desk = cmd::make_desk(dir / "user", dir / "data", "0.2.0");
  commands::Context ctx;
  ctx.desk = desk.get();
  commands::set_context(ctx);
  // Turns invoke_handler's completion callback into a blocking result, and records the thread the
  // callback ran on.
  auto call = [](const char* args) {
    auto promise = std::make_shared<std::promise<std::pair<std::thread::id, Result<commands::Reply>>>>();
    EXPECT_TRUE(commands::invoke_handler("prepare_pick", commands::Payload::json(*json::parse(args)), {},
                                         [promise](Result<commands::Reply> r) {
                                           promise->set_value({std::this_thread::get_id(), std::move(r)});
                                         }));
    return promise->get_future().get();
  };
  // An unknown value, a missing key and null are all refused with the same prefix.
  for (const char* args : {R"({"mode":"file"})", R"({})", R"({"mode":null})"}) {
    auto [thread, result] = call(args);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("invalid argument `mode` for command `prepare_pick`: ")) << result.error();
  }
  EXPECT_EQ(call(R"({"mode":"file"})").second.error(),
            "invalid argument `mode` for command `prepare_pick`: unknown variant `file`, expected one of `files`, "
            "`folder`");
  // The mode is checked before any picker is called, so none of these calls reached the dialog.
  EXPECT_TRUE(modes.empty());

  answer(std::vector<fs::path>{dir / "one.mp4"});
  auto [thread, result] = call(R"({"mode":"files"})");
  ASSERT_TRUE(result.ok()) << result.error();
  // The reply arrives on a thread other than the test's, so the wait for the user does not block
  // the caller.
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_NE(result->data.find(R"("name":"one.mp4")"), std::string::npos);
  // The file is registered in the desk's shared registry, not the fixture's.
  EXPECT_TRUE(desk->shared->files.get((*json::parse(result->data))["files"][0]["token"].get<std::string>()).ok());
  // Cleared while the desk still exists, so the context keeps no pointer to it after the desk is
  // destroyed.
  commands::set_context({});
}

TEST_F(Pick, ADropRaisesDroppedWithTheRegisteredFiles) {
  test::EventRecorder events;
  // A folder with a media file inside it dropped with that file: listed
  // twice, with one token.
  cmd::take_dropped(files, {(dir / "clips").string(), (dir / "clips" / "b.mov").string(), "/no/such/file.mp4"});
  // An empty drop still raises the event, with an empty list.
  cmd::take_dropped(files, {});
  auto dropped = events.details("prepare://dropped");
  ASSERT_EQ(dropped.size(), 2u);
  auto detail = json::parse(dropped[0]);
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(names(*detail), (std::vector<std::string>{"A.mp3", "b.mov", "c.jpg", "b.mov"}));
  EXPECT_EQ((*detail)["files"][1]["token"], (*detail)["files"][3]["token"]);
  EXPECT_EQ(dropped[1], R"({"files":[]})");
}

TEST_F(Pick, AtMostFiveHundredDroppedFilesAreTaken) {
  test::EventRecorder events;
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) {
    paths.push_back((dir / ("many" + std::to_string(i) + ".mp4")).string());
    write_file(paths.back(), "1");
  }
  // The missing path at the front takes no place under the cap: the 500 files taken are many0
  // through many499.
  paths.insert(paths.begin(), "/no/such/file.mp4");  // skipped: not among the 500
  cmd::take_dropped(files, paths);
  auto detail = json::parse(events.details("prepare://dropped").at(0));
  ASSERT_EQ((*detail)["files"].size(), 500u);
  EXPECT_EQ((*detail)["files"][0]["name"], "many0.mp4");
  EXPECT_EQ((*detail)["files"][499]["name"], "many499.mp4");
}

TEST_F(Pick, TheDeskTakesDropsOnAThreadOfItsOwn) {
  test::EventRecorder events;
  auto desk = cmd::make_desk(dir / "user", dir / "data", "0.2.0");
  // hand_over delivers the paths to the handler on another thread, so the test polls until the
  // event is seen.
  cmd::install_drop_handler(*desk);
  prepare::drop::hand_over({(dir / "one.mp4").string()});
  ASSERT_TRUE(test::eventually([&] { return !events.details("prepare://dropped").empty(); }));
  // Cleared before the desk goes away, so no later drop reaches it.
  prepare::drop::set_handler(nullptr);
  auto detail = json::parse(events.details("prepare://dropped")[0]);
  auto entry = desk->shared->files.get((*detail)["files"][0]["token"].get<std::string>());
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->name, "one.mp4");
  // Dropped files are registered with the same origin as picked ones.
  EXPECT_EQ(entry->origin, prepare::files::FileOrigin::Picked);
}

}  // namespace
}  // namespace ktl
