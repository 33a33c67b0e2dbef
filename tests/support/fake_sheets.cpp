/*
 * Plays the platform's sheet service for tests. A worker thread started in the constructor runs
 * posted work in order, the way a main loop would, while begin, cancel and clear record each call
 * as text and keep the current sheet's result sender and address. Tests use the switches to steer
 * the next calls, wait on the shared condition variable for a sheet to show or a clear to start,
 * and end the sheet with report or drop. One mutex guards every field.
 */
#include "support/fake_sheets.h"

namespace ktl::test {

// The worker starts before the object is installed, so anything the platform posts once installed
// has a loop to run it.
FakeSheets::FakeSheets() : main_([this] { loop(); }) { web_auth::set_sheets(this); }

FakeSheets::~FakeSheets() {
  web_auth::set_sheets(nullptr);
  {
    std::lock_guard guard(lock_);
    stop_ = true;
    // Releases a clear that may still be held, so it can return and join below cannot hang on it.
    hold_clear_ = false;
  }
  changed_.notify_all();
  main_.join();
}

void FakeSheets::loop() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stop_ || !queue_.empty(); });
    // Returns only once stop_ is set and the queue is empty, so work posted before destruction
    // still runs.
    if (queue_.empty()) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // Work runs unlocked so it can call back into post, begin or clear without deadlocking on
    // lock_.
    guard.unlock();
    work();
    work = nullptr;  // destroyed here, as the main loop would
    guard.lock();
  }
}

bool FakeSheets::post(std::function<void()> work) {
  {
    std::unique_lock guard(lock_);
    if (refuse_posts_) return false;
    if (drop_posts_) {
      // The dropped work is destroyed with lock_ released, so whatever its destructor runs may
      // take the lock again.
      guard.unlock();
      work = nullptr;
      return true;
    }
    queue_.push_back(std::move(work));
  }
  changed_.notify_all();
  return true;
}

bool FakeSheets::begin(std::uint64_t run, const std::string& url, web_auth::ResultSender result) {
  std::lock_guard guard(lock_);
  calls_.push_back("begin " + std::to_string(run) + " " + url);
  if (fail_begin_) return false;
  sender_.emplace(std::move(result));
  showing_ = url;
  changed_.notify_all();
  return true;
}

void FakeSheets::cancel(std::uint64_t run) {
  std::optional<web_auth::ResultSender> sender;
  {
    std::lock_guard guard(lock_);
    calls_.push_back("cancel " + std::to_string(run));
    // A copy of the sender is taken under the lock and sent after it is released; the sheet stays
    // current until clear.
    if (answer_cancel_ && sender_) sender = sender_;
  }
  if (sender) sender->send({web_auth::SessionResult::Kind::cancelled, {}});
}

void FakeSheets::clear(std::uint64_t run) {
  // Declared before the lock guard, so the sender moved into it is destroyed after lock_ has been
  // released.
  std::optional<web_auth::ResultSender> gone;
  std::unique_lock guard(lock_);
  calls_.push_back("clear " + std::to_string(run));
  clearing_ = true;
  changed_.notify_all();
  // With hold_clear on, the call blocks here with clearing_ true; wait_for_clear sees the clear
  // only during this window, because clearing_ is false again once it returns.
  changed_.wait(guard, [&] { return !hold_clear_; });
  gone = std::move(sender_);
  sender_.reset();
  showing_.reset();
  clearing_ = false;
}

void FakeSheets::refuse_posts(bool on) {
  std::lock_guard guard(lock_);
  refuse_posts_ = on;
}
void FakeSheets::drop_posts(bool on) {
  std::lock_guard guard(lock_);
  drop_posts_ = on;
}
void FakeSheets::fail_begin(bool on) {
  std::lock_guard guard(lock_);
  fail_begin_ = on;
}
void FakeSheets::answer_cancel(bool on) {
  std::lock_guard guard(lock_);
  answer_cancel_ = on;
}
void FakeSheets::hold_clear(bool on) {
  {
    std::lock_guard guard(lock_);
    hold_clear_ = on;
  }
  changed_.notify_all();
}

std::optional<std::string> FakeSheets::wait_for_sheet(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // Returns at once if a sheet is already showing, since showing_ stays set until clear.
  if (!changed_.wait_for(guard, limit, [&] { return showing_.has_value(); })) return std::nullopt;
  return showing_;
}

bool FakeSheets::wait_for_clear(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return clearing_; });
}

void FakeSheets::report(web_auth::SessionResult result) {
  std::optional<web_auth::ResultSender> sender;
  {
    std::lock_guard guard(lock_);
    // The sender is copied and left in place, so a later report or cancel can use it again.
    sender = sender_;
  }
  if (sender) sender->send(std::move(result));
}

void FakeSheets::drop() {
  // Declared before the guard, so the sender is destroyed unsent only after the lock is released.
  std::optional<web_auth::ResultSender> gone;
  std::lock_guard guard(lock_);
  gone = std::move(sender_);
  sender_.reset();
}

std::vector<std::string> FakeSheets::calls() {
  std::lock_guard guard(lock_);
  return calls_;
}

}  // namespace ktl::test
