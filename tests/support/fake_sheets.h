// A stand-in of the platform's sheet for headless tests of the sheet runner
// and the commands that use it: a thread of its own plays the main thread,
// the test decides how each sheet ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sign_in/web_auth.h"
#include "support.h"

namespace ktl::test {

class FakeSheets : public web_auth::Sheets {
 public:
  // Installs itself as the platform; the destructor removes it.
  FakeSheets();
  ~FakeSheets() override;

  bool post(std::function<void()> work) override;
  bool begin(std::uint64_t run, const std::string& url, web_auth::ResultSender result) override;
  void cancel(std::uint64_t run) override;
  void clear(std::uint64_t run) override;

  // What the next calls do.
  void refuse_posts(bool on);
  void drop_posts(bool on);     // posts are taken and destroyed unrun, as by a main loop that has ended
  void fail_begin(bool on);
  void answer_cancel(bool on);  // a cancelled sheet reports "cancelled"
  void hold_clear(bool on);     // clear waits until released

  // Waits until a sheet shows; its address.
  std::optional<std::string> wait_for_sheet(std::chrono::milliseconds limit = kHangLimit);
  // Waits until a clear has started (and is held when hold_clear is on).
  bool wait_for_clear(std::chrono::milliseconds limit = kHangLimit);
  // Ends the showing sheet with this result, or drops its sender unsent.
  void report(web_auth::SessionResult result);
  void drop();

  // The platform calls made so far: "begin 3 <url>", "cancel 3", "clear 3".
  std::vector<std::string> calls();

 private:
  void loop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool refuse_posts_ = false;
  bool drop_posts_ = false;
  bool fail_begin_ = false;
  bool answer_cancel_ = true;
  bool hold_clear_ = false;
  bool clearing_ = false;
  std::optional<web_auth::ResultSender> sender_;
  std::optional<std::string> showing_;
  std::vector<std::string> calls_;
  std::thread main_;
};

}  // namespace ktl::test
