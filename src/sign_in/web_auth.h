// The web-authentication sheet: a page shown over window "main" until it
// sends the browser to an address of the program's own scheme, the user
// closes it, or its time runs out.
//
// This part is the runner. It lets one sheet exist at a time across the
// program, starts the sheet on the main thread through the platform's
// `Sheets`, waits for it off the main thread, enforces the time limit and
// turns what the sheet reports into one Outcome. What the returned address
// means is the callers' business (sign_in, youtube_sheet).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ktl::web_auth {

// How long a sheet waits for an answer before it is cancelled.
inline constexpr std::chrono::seconds kTimeLimit{600};
// How long a cancelled sheet is given to report before the run ends anyway.
inline constexpr std::chrono::seconds kCancelGrace{5};

// What the sheet reports when it ends.
struct SessionResult {
  enum class Kind {
    callback,   // it was sent to an address of the program's scheme: `url`
    cancelled,  // the user closed it (or it was cancelled)
    failed,     // it ended in an error
  };
  Kind kind = Kind::failed;
  std::string url;
};

// The result of one run.
struct Outcome {
  enum class Kind {
    returned,     // ended on `url`, an address of the "kestrelune" scheme
    closed,       // closed by the user, or ended on an address that is not one
    timed_out,    // no answer within the time limit; the sheet was cancelled
    busy,         // another run owns the sheet (failure)
    unavailable,  // no sheet could be shown, or it ended in an error (failure)
  };
  Kind kind = Kind::unavailable;
  std::string url;

  bool operator==(const Outcome&) const = default;
};

// Turns what the sheet reported (nothing: it went away without a word) into
// the outcome of the run.
Outcome finished(const std::optional<SessionResult>& result, bool timed_out);

// One-shot channel of the result: the first send counts, later ones are
// dropped. When every copy is gone without a send, the run sees a sheet that
// ended without a result. Copies may be sent and dropped on any thread.
class ResultSender {
 public:
  struct Channel;
  explicit ResultSender(std::shared_ptr<Channel> channel);
  void send(SessionResult result) const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
};

// The platform's sheet. begin, cancel and clear are only ever called on the
// main thread, through post; `run` names the run each call belongs to, so
// that a late call of an ended run never touches a newer run's sheet.
class Sheets {
 public:
  virtual ~Sheets() = default;
  // Runs the work on the main thread. Any thread. False when the main loop
  // takes no more work. Work that is dropped unrun is destroyed.
  virtual bool post(std::function<void()> work) = 0;
  // Shows the sheet over window "main" on the address. False when no sheet
  // could be shown (no window "main", an address that does not parse); the
  // sender is then dropped.
  virtual bool begin(std::uint64_t run, const std::string& url, ResultSender result) = 0;
  // Cancels the run's sheet when it is still showing: it reports cancelled.
  virtual void cancel(std::uint64_t run) = 0;
  // Removes the run's sheet and everything it holds; nothing when the sheet
  // on screen belongs to another run.
  virtual void clear(std::uint64_t run) = 0;
};

// Installs the platform (the shell does, at setup; tests install fakes).
// Without one every run is unavailable. The object must outlive every run.
void set_sheets(Sheets* sheets);

// Runs one sheet over the address and waits for its outcome: busy at once
// when another run owns the sheet; unavailable when no sheet could be shown
// or it ended in an error; otherwise returned, closed or timed out. The
// claim on the sheet is released only after the sheet has been removed on
// the main thread. Blocks: never call it on the main thread.
Outcome run_session(const std::string& url);

// The sheet's header line for the address of the page it shows: the host
// (with a port that is not the scheme's default) for https; the scheme, "://"
// and the host for other addresses with a host; the scheme and ":" for
// addresses without one ("about:", "data:").
std::string host_line(std::string_view address);

// Tests only: the time limit and the grace after a cancel (kTimeLimit and
// kCancelGrace unless changed).
void set_limits_for_tests(std::chrono::milliseconds limit, std::chrono::milliseconds grace);

}  // namespace ktl::web_auth
