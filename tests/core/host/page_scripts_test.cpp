/*
 * Tests the page-script generators: desktop_global must give the exact five-line origin-guarded
 * property definition with its texts quoted as JSON strings, pravel_only must wrap any body in an
 * origin check, and the two fixed scripts must keep their line counts and key lines.
 */
#include "host/page_scripts.h"

#include <gtest/gtest.h>

namespace ktl::page_scripts {
namespace {

TEST(PageScripts, DesktopGlobalIsFiveExactLines) {
  EXPECT_EQ(desktop_global("https://pravel.kestrelune.app", "0.2.0"),
            "if (window.location.origin === \"https://pravel.kestrelune.app\") {\n"
            "  Object.defineProperty(window, \"__KTL_DESKTOP__\", {\n"
            "    value: Object.freeze({ version: \"0.2.0\", platform: \"linux\" }),\n"
            "  });\n"
            "}\n");
  // Texts are written as JSON strings.
  EXPECT_NE(desktop_global("https://a.b", "1.0.0-\"x\"").find("version: \"1.0.0-\\\"x\\\"\""), std::string::npos);
}

TEST(PageScripts, PravelOnlyIndentsEveryLineOfTheBody) {
  EXPECT_EQ(pravel_only("https://pravel.kestrelune.app", "a;\nb;"),
            "if (window.location.origin === \"https://pravel.kestrelune.app\") {\n"
            "  a;\n"
            "  b;\n"
            "}\n");
  // An empty body is still one line, so it comes out as a line holding only the two-space indent.
  EXPECT_EQ(pravel_only("https://x.y", ""), "if (window.location.origin === \"https://x.y\") {\n  \n}\n");
}

TEST(PageScripts, FixesHaveTheirLineCounts) {
  // Counts newlines plus one, so an n-line text without a trailing newline gives n; the checks
  // below make sure that newline is absent.
  auto lines = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  EXPECT_EQ(lines(WINDOW_OPEN), 4);
  EXPECT_EQ(lines(PLAYER_FRAMES), 19);
  EXPECT_NE(WINDOW_OPEN.back(), '\n');
  EXPECT_NE(PLAYER_FRAMES.back(), '\n');
  EXPECT_NE(WINDOW_OPEN.find(
                "  return open.call(this, url === undefined || url === \"\" ? \"about:blank\" : url, ...rest);"),
            std::string::npos);
  EXPECT_EQ(PLAYER_FRAMES.substr(0, PLAYER_FRAMES.find('\n')),
            "const players = [\"https://www.youtube-nocookie.com/\", \"https://www.youtube.com/\"];");
}

}  // namespace
}  // namespace ktl::page_scripts
