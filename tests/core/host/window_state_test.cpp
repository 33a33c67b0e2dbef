/*
 * Tests the saved window state. Only the window labelled main is remembered, and Saved round-trips
 * through to_json_text and a strict parse. load and save work on .window-state.json in a
 * directory, setting a damaged file aside and refusing to block on or replace a named pipe. fit
 * and centred place a window inside a work area.
 */
#include "host/window_state.h"

#include <gtest/gtest.h>

#include "support.h"

namespace ktl::window_state {
namespace {

TEST(WindowState, OnlyTheLabelMainIsRemembered) {
  EXPECT_TRUE(state_filter("main"));
  // Exact match only: other case, surrounding spaces, prefixes and longer labels all fail.
  for (const char* other : {"Main", "main ", " main", "mai", "main2", "", "popup"}) {
    EXPECT_FALSE(state_filter(other)) << '"' << other << '"';
  }
}

TEST(WindowState, FileRoundTripsAndRefusesBadShapes) {
  Saved s{1200, 800, Position{-20, 40}, true};
  // Two-space indentation per level, x and y written from the position, and no trailing newline.
  EXPECT_EQ(to_json_text(s),
            "{\n  \"main\": {\n    \"width\": 1200,\n    \"height\": 800,\n    \"x\": -20,\n    \"y\": 40,\n"
            "    \"maximized\": true\n  }\n}");
  EXPECT_EQ(*parse(to_json_text(s)), s);
  Saved no_place{1100, 700, std::nullopt, false};
  EXPECT_EQ(*parse(to_json_text(no_place)), no_place);
  // Keys other than main are ignored, and a missing position reads as nullopt.
  EXPECT_EQ(*parse(R"({"main":{"width":1100,"height":700},"other":{"width":1}})"), no_place);
  // Each of these fails: empty or non-object text, a missing or non-object main, a zero,
  // fractional or string size, x without y, a non-boolean maximized, duplicate keys, leading bytes
  // before the object, and a trailing form feed.
  for (const char* bad : {"", "[]", "{}", R"({"main":[]})", R"({"main":{"width":0,"height":700}})",
                          R"({"main":{"width":1.5,"height":700}})", R"({"main":{"width":"1","height":700}})",
                          R"({"main":{"width":100,"height":700,"x":1}})",
                          R"({"main":{"width":100,"height":700,"maximized":1}})",
                          R"({"main":{"width":100,"width":100,"height":700}})",
                          R"({"main":{"width":100,"height":700},"main":{"width":100,"height":700}})",
                          "\xEF\xBB\xBF{\"main\":{\"width\":100,\"height\":700}}",
                          "{\"main\":{\"width\":100,\"height\":700}}\f"}) {
    EXPECT_FALSE(parse(bad).ok()) << bad;
  }
  using namespace std::string_view_literals;
  // string_view literals keep the embedded NUL, so parse must see the bytes after it rather than
  // stop as a C string would.
  for (std::string_view bad : {"{\"main\":{\"width\":100,\"height\":700}}\0"sv,
                               "{\"main\":{\"width\":100,\"height\":700}}\0{\"x\":"sv}) {
    EXPECT_FALSE(parse(bad).ok()) << bad.size();
  }
  // Only "main" is read: what is kept for other windows is not looked into.
  EXPECT_EQ(*parse(R"({"other":{"a":1,"a":2},"main":{"width":1100,"height":700}})"), no_place);
  // Space, tab, CR and LF around the object are allowed, the whitespace JSON defines, which is why
  // the form feed above fails.
  EXPECT_EQ(*parse(" \t\r\n{\"main\":{\"width\":1100,\"height\":700}}\r\n\t "), no_place);
}

TEST(WindowState, ADamagedFileIsSetAsideAndReadsAsNothingSaved) {
  test::TempDir dir;
  EXPECT_FALSE(load(dir.path()).has_value());
  test::write_file(dir / ".window-state.json", "{not json");
  EXPECT_FALSE(load(dir.path()).has_value());
  // The damaged text is kept beside it as .unreadable, and the save below then writes a fresh
  // file.
  EXPECT_TRUE(std::filesystem::exists(dir / ".window-state.json.unreadable"));
  Saved s{1300, 900, Position{1, 2}, false};
  ASSERT_TRUE(save(dir.path(), s).ok());
  EXPECT_EQ(load(dir.path()), s);
}

TEST(WindowState, ANamedPipeReadsAsNothingSavedAtOnceAndIsNeverReplaced) {
  test::TempDir dir;
  test::Fifo fifo(dir / ".window-state.json");
  test::StderrCapture log;
  std::optional<Saved> loaded = Saved{};
  // ends_in_time fails the test if load blocks, as opening a FIFO to read does until a writer
  // appears; loaded starts non-empty so that a returned nullopt shows.
  ASSERT_TRUE(test::ends_in_time([&] { loaded = load(dir.path()); }, fifo));
  EXPECT_FALSE(loaded.has_value());
  Result<void> saved;
  ASSERT_TRUE(test::ends_in_time([&] { saved = save(dir.path(), Saved{1300, 900, std::nullopt, false}); }, fifo));
  EXPECT_FALSE(saved.ok());
  // save fails rather than replacing the pipe, and load did not set it aside.
  EXPECT_TRUE(fifo.still_a_fifo());
  EXPECT_FALSE(std::filesystem::exists(dir / ".window-state.json.unreadable"));
}

TEST(WindowState, FitShrinksOnlyWhatDoesNotFitAndNeverEnlarges) {
  const Rect work{0, 32, 1920, 1048};
  struct Case {
    Size outer, inner;
    std::optional<Size> expected;
  };
  // The frame is outer minus inner per axis, floored at 0. A side that fits keeps its inner size,
  // one that does not shrinks to the area minus the frame, and nullopt means no change. For
  // example, 3000x2030 outer and 3000x2000 inner give a 30-pixel frame height, so the result is
  // 1048 − 30 = 1018 high and 1920 wide.
  const std::vector<Case> cases = {
      {{1440, 990}, {1440, 960}, std::nullopt},           // fits
      {{1920, 1048}, {1920, 1018}, std::nullopt},         // exactly the work area
      {{3000, 2030}, {3000, 2000}, Size{1920, 1018}},     // too large both ways: minus the frame
      {{2000, 990}, {2000, 960}, Size{1920, 960}},        // too wide only: the height stays
      {{1000, 1100}, {1000, 1070}, Size{1000, 1018}},     // too tall only: never wider
      {{1000, 1100}, {1200, 1200}, Size{1200, 1048}},     // outer below inner: no frame
      {{5000, 5000}, {10, 10}, Size{0, 0}},               // frame larger than the area
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit(work, c.outer, c.inner), c.expected)
        << c.outer.width << "x" << c.outer.height << " / " << c.inner.width << "x" << c.inner.height;
  }
  EXPECT_EQ(centred(work, {1920, 1048}), (Position{0, 32}));
  // (1920 − 1000) / 2 = 460 and 32 + (1048 − 600) / 2 = 256.
  EXPECT_EQ(centred(work, {1000, 600}), (Position{460, 256}));
}

}  // namespace
}  // namespace ktl::window_state
