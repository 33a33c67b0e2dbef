#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support.h"

namespace ktl {
namespace {

struct SystemLogRecorder {
  std::mutex m;
  std::vector<std::string> lines;
  SystemLogRecorder() {
    log::set_system_log_for_tests([this](const char* msg) {
      std::lock_guard l(m);
      lines.emplace_back(msg);
    });
  }
  ~SystemLogRecorder() { log::set_system_log_for_tests(nullptr); }
};

TEST(LogNotice, WritesLineToStandardErrorAndSystemLog) {
  SystemLogRecorder sys;
  test::StderrCapture err;
  log::notice("update check failed: offline");
  EXPECT_EQ(err.text(), "Kestrelune: update check failed: offline\n");
  ASSERT_EQ(sys.lines.size(), 1u);
  EXPECT_EQ(sys.lines[0], "update check failed: offline");
}

TEST(LogNotice, MessageWithNulGoesToStandardErrorOnly) {
  SystemLogRecorder sys;
  test::StderrCapture err;
  log::notice(std::string_view("a\0b", 3));
  EXPECT_EQ(err.text(), std::string("Kestrelune: a\0b\n", 16));
  EXPECT_TRUE(sys.lines.empty());
}

TEST(LogNotice, EmptyMessage) {
  SystemLogRecorder sys;
  test::StderrCapture err;
  log::notice("");
  EXPECT_EQ(err.text(), "Kestrelune: \n");
  ASSERT_EQ(sys.lines.size(), 1u);
  EXPECT_EQ(sys.lines[0], "");
}

TEST(LogNotice, LinesFromManyThreadsNeverMix) {
  SystemLogRecorder sys;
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
