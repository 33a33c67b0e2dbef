#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support.h"

namespace ktl {
namespace {

TEST(LogNotice, WritesLineToStandardErrorAndSystemLog) {
  test::SystemLogLines sys;
  test::StderrCapture err;
  log::notice("update check failed: offline");
  EXPECT_EQ(err.text(), "Kestrelune: update check failed: offline\n");
  ASSERT_EQ(sys.lines().size(), 1u);
  EXPECT_EQ(sys.lines()[0], "update check failed: offline");
}

// Whatever a message holds, it is one line in both logs: its control
// characters, the characters that end a line elsewhere and every byte that
// is not well-formed UTF-8 are escaped, and ordinary text in any script is
// written as it is.
TEST(LogNotice, EachMessageIsOneLineWithControlsAndStrayBytesEscaped) {
  struct LoggedText {
    const char* what;
    std::string message;
    std::string written;
  };
  const std::string ordinary = "Vidéos › Été – 日本語 🎬 ÿ\u00a0!";
  const LoggedText cases[] = {
      {"a line feed", "a link came in: a\nKestrelune: forged line", "a link came in: a\\nKestrelune: forged line"},
      {"a carriage return", "progress\r100%", "progress\\r100%"},
      {"a tab", "a\tb", "a\\tb"},
      {"an escape sequence", "name\x1b[31mred", "name\\x1B[31mred"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL and other C0 controls", "\x7f\x01\x1f\x0b\x0c", "\\x7F\\x01\\x1F\\x0B\\x0C"},
      {"a backslash", R"(C:\x41\n)", R"(C:\\x41\\n)"},
      {"C1 controls", "\xc2\x9b" "31m \xc2\x85 \xc2\x80", "\\u009B31m \\u0085 \\u0080"},
      {"line and paragraph separators", "one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u2028two\\u2029"},
      {"stray bytes", "\x80 \xff \xfe", "\\x80 \\xFF \\xFE"},
      {"a sequence cut short", "\xe2\x82x \xf0\x9f\x8e", "\\xE2\\x82x \\xF0\\x9F\\x8E"},
      {"an overlong form", "\xc0\xaf \xe0\x80\xaf", "\\xC0\\xAF \\xE0\\x80\\xAF"},
      {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"ordinary text in several scripts", ordinary, ordinary},
  };
  for (const LoggedText& c : cases) {
    SCOPED_TRACE(c.what);
    test::SystemLogLines sys;
    test::StderrCapture err;
    log::notice(c.message);
    EXPECT_EQ(err.text(), "Kestrelune: " + c.written + "\n");
    EXPECT_EQ(sys.lines(), std::vector<std::string>{c.written});
    EXPECT_EQ(log::escaped(c.message), c.written);
  }
}

// The last words of a launch that ends without running: the line as it is
// on standard error and in the system log, escaped alike, each one line.
TEST(LogLastWords, TheLineGoesToStandardErrorAndTheSystemLogEscaped) {
  test::SystemLogLines sys;
  test::StderrCapture err;
  log::last_words("Kestrelune could not start: held; this link was not handed over: kestrelune://a\n\x1b[31mb");
  const std::string written =
      "Kestrelune could not start: held; this link was not handed over: kestrelune://a\\n\\x1B[31mb";
  EXPECT_EQ(err.text(), written + "\n");
  EXPECT_EQ(sys.lines(), std::vector<std::string>{written});
}

TEST(LogNotice, EmptyMessage) {
  test::SystemLogLines sys;
  test::StderrCapture err;
  log::notice("");
  EXPECT_EQ(err.text(), "Kestrelune: \n");
  ASSERT_EQ(sys.lines().size(), 1u);
  EXPECT_EQ(sys.lines()[0], "");
}

TEST(LogNotice, LinesFromManyThreadsNeverMix) {
  test::SystemLogLines sys;
  test::StderrCapture err;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::notice(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = err.text();
  size_t start = 0, count = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    ASSERT_EQ(line.size(), 112u) << line;
    EXPECT_EQ(line.substr(12), std::string(100, line[12]));
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, 1600u);
}

}  // namespace
}  // namespace ktl
