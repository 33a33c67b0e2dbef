#include "prepare/files/drop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/events.h"
#include "support.h"

namespace ktl::prepare::drop {
namespace {

// An event sink that keeps every raised name and detail in order.
struct Recorder : events::Sink {
  std::vector<std::pair<std::string, std::string>> raised;
  void raise(std::string name, std::string detail) override { raised.emplace_back(std::move(name), std::move(detail)); }
};

TEST(Drop, DragReportsCarryCoordinatesWithAFractionPart) {
  Recorder recorder;
  events::set_sink(&recorder);
  emit_drag("enter", 100, 50);
  emit_drag("over", 100.5, 0.25);
  emit_drag("leave", 0, 0);
  // The sink is unset before the recorder goes out of scope, so no later event reaches a dead
  // object.
  events::set_sink(nullptr);
  ASSERT_EQ(recorder.raised.size(), 3u);
  EXPECT_EQ(recorder.raised[0], std::make_pair(std::string("prepare://drag"),
                                               std::string(R"({"state":"enter","x":100.0,"y":50.0})")));
  EXPECT_EQ(recorder.raised[1].second, R"({"state":"over","x":100.5,"y":0.25})");
  EXPECT_EQ(recorder.raised[2].second, R"({"state":"leave","x":0.0,"y":0.0})");
}

TEST(Drop, FileUrisBecomeLocalPaths) {
  std::vector<std::string> uris = {
      "file:///home/u/Videos/clip.mp4",
      "file:///home/u/two%20words%20%C3%A9.mov",
      "file://localhost/srv/take.mkv",
      "file://otherhost/srv/remote.mkv",
      "https://example.com/clip.mp4",
      "not a uri",
  };
  // Escapes are decoded ("%20" gives a space, "%C3%A9" gives é), and "localhost" counts as local.
  EXPECT_EQ(paths_from_uris(uris),
            (std::vector<std::string>{"/home/u/Videos/clip.mp4", "/home/u/two words é.mov", "/srv/take.mkv"}));
}

TEST(Drop, TheHandlerTakesThePathsOnAThreadOfItsOwn) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::thread::id thread;
  bool done = false;
  set_handler([&](std::vector<std::string> paths) {
    std::lock_guard lock(m);
    got = std::move(paths);
    thread = std::this_thread::get_id();
    done = true;
    cv.notify_all();
  });
  hand_over({"/a.mp4", "/b.mov"});
  {
    std::unique_lock lock(m);
    // kHangLimit bounds the wait, so a handler that is never called fails the test instead of
    // hanging it.
    ASSERT_TRUE(cv.wait_for(lock, test::kHangLimit, [&] { return done; }));
    EXPECT_EQ(got, (std::vector<std::string>{"/a.mp4", "/b.mov"}));
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  // The handler captures locals of this test, so it is cleared before they go away.
  set_handler(nullptr);
}

TEST(Drop, WithoutADeskTheDropIsLoggedAndIgnored) {
  set_handler(nullptr);
  test::StderrCapture capture;
  // With no handler, the paths are logged with their count, not their names.
  hand_over({"/a.mp4"});
  EXPECT_EQ(capture.text(), "Kestrelune: dropped files ignored: the preparation desk is not ready (paths: 1)\n");
}

}  // namespace
}  // namespace ktl::prepare::drop
