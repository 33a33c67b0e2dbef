#include "sign_in/web_auth.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/context.h"
#include "host/navigation_rules.h"
#include "sign_in/links.h"

namespace ktl::web_auth {

// A one-shot channel: holds at most one value; closed when its last sender
// went away.
template <class T>
class Mailbox {
 public:
  void put(T value) {
    {
      std::lock_guard guard(lock_);
      if (value_ || closed_) return;
      value_ = std::move(value);
    }
    changed_.notify_all();
  }

  void close() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  enum class Got { value, closed, time_out };

  // Waits for a value, the close, or (with a limit) the time to run out.
  Got wait(std::optional<std::chrono::milliseconds> limit, std::optional<T>& out) {
    std::unique_lock guard(lock_);
    auto ready = [&] { return value_.has_value() || closed_; };
    if (limit) {
      if (!changed_.wait_for(guard, *limit, ready)) return Got::time_out;
    } else {
      changed_.wait(guard, ready);
    }
    if (!value_) return Got::closed;
    out = std::move(value_);
    value_.reset();
    return Got::value;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool closed_ = false;
};

// The sending end of a mailbox; copies share one holder, and the mailbox
// closes when the last copy goes.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Mailbox<T>> box) : holder_(std::make_shared<Holder>(std::move(box))) {}
  void send(T value) const { holder_->box->put(std::move(value)); }

 private:
  struct Holder {
    explicit Holder(std::shared_ptr<Mailbox<T>> b) : box(std::move(b)) {}
    ~Holder() { box->close(); }
    std::shared_ptr<Mailbox<T>> box;
  };
  std::shared_ptr<Holder> holder_;
};

namespace {

std::atomic<bool> g_open{false};
std::atomic<Sheets*> g_sheets{nullptr};
std::atomic<std::uint64_t> g_runs{0};
std::atomic<std::int64_t> g_limit_ms{std::chrono::milliseconds(kTimeLimit).count()};
std::atomic<std::int64_t> g_grace_ms{std::chrono::milliseconds(kCancelGrace).count()};

// Holds the one-sheet claim of a run and gives it back when the run ends.
class Claim {
 public:
  Claim() : held_(!g_open.exchange(true)) {}
  ~Claim() {
    if (held_) g_open.store(false);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

Outcome failure(Outcome::Kind kind) { return Outcome{kind, {}}; }

// Removes the run's sheet on the main thread and waits until that has
// happened (or the work was dropped unrun, when the main loop is gone).
void clear_and_wait(Sheets& sheets, std::uint64_t run) {
  auto box = std::make_shared<Mailbox<bool>>();
  // The work holds the only sender: dropped unrun, it closes the mailbox.
  bool posted = sheets.post([&sheets, run, done = Sender<bool>(box)] {
    sheets.clear(run);
    done.send(true);
  });
  if (!posted) return;
  std::optional<bool> ignored;
  box->wait(std::nullopt, ignored);
}

}  // namespace

struct ResultSender::Channel : Mailbox<SessionResult> {};

struct ResultSender::Holder {
  explicit Holder(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  ~Holder() { channel->close(); }
  std::shared_ptr<Channel> channel;
};

ResultSender::ResultSender(std::shared_ptr<Channel> channel) : holder_(std::make_shared<Holder>(std::move(channel))) {}

void ResultSender::send(SessionResult result) const { holder_->channel->put(std::move(result)); }

Outcome finished(const std::optional<SessionResult>& result, bool timed_out) {
  if (timed_out) return failure(Outcome::Kind::timed_out);
  if (!result || result->kind == SessionResult::Kind::failed) return failure(Outcome::Kind::unavailable);
  if (result->kind == SessionResult::Kind::cancelled) return failure(Outcome::Kind::closed);
  auto link = sign_in::parse_link(result->url);
  if (!link || link->scheme != context::DEEP_LINK_SCHEME) return failure(Outcome::Kind::closed);
  return Outcome{Outcome::Kind::returned, result->url};
}

std::string host_line(std::string_view address) {
  auto url = navigation::parse_url(address);
  if (!url) return {};
  if (!url->host) return url->scheme + ":";
  std::string line = url->scheme == "https" ? std::string() : url->scheme + "://";
  line += url->host->find(':') == std::string::npos ? *url->host : "[" + *url->host + "]";
  bool default_port = url->port == -1 || (url->scheme == "https" && url->port == 443) ||
                      (url->scheme == "http" && url->port == 80);
  if (!default_port) line += ":" + std::to_string(url->port);
  return line;
}

void set_sheets(Sheets* sheets) { g_sheets.store(sheets); }

void set_limits_for_tests(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
  g_limit_ms.store(limit.count());
  g_grace_ms.store(grace.count());
}

Outcome run_session(const std::string& url) {
  // The claim is given back when this function returns, and every path that
  // showed a sheet returns only after the sheet was removed.
  Claim claim;
  if (!claim.held()) return failure(Outcome::Kind::busy);
  Sheets* sheets = g_sheets.load();
  if (!sheets) return failure(Outcome::Kind::unavailable);
  const std::uint64_t run = ++g_runs;

  auto started_box = std::make_shared<Mailbox<bool>>();
  auto result_box = std::make_shared<ResultSender::Channel>();
  {
    Sender<bool> started(started_box);
    ResultSender result(result_box);
    bool posted = sheets->post([sheets, run, url, started, result] { started.send(sheets->begin(run, url, result)); });
    if (!posted) return failure(Outcome::Kind::unavailable);
  }

  // No sheet was shown: nothing to cancel or remove.
  std::optional<bool> started;
  if (started_box->wait(std::nullopt, started) != Mailbox<bool>::Got::value || !*started) {
    return failure(Outcome::Kind::unavailable);
  }

  std::optional<SessionResult> result;
  bool timed_out = false;
  auto limit = std::chrono::milliseconds(g_limit_ms.load());
  if (result_box->wait(limit, result) == Mailbox<SessionResult>::Got::time_out) {
    timed_out = true;
    if (sheets->post([sheets, run] { sheets->cancel(run); })) {
      result_box->wait(std::chrono::milliseconds(g_grace_ms.load()), result);
    }
  }
  clear_and_wait(*sheets, run);
  return finished(result, timed_out);
}

}  // namespace ktl::web_auth
