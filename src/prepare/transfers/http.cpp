/*
 * Implements the blocking HTTPS exchange on one libcurl easy handle, along with address parsing
 * and the shared timing settings. The Client constructor sets the handle's fixed options once.
 * perform then attaches a per-call Transfer to libcurl's header, body, read and progress
 * callbacks, runs it through the runner, and turns the Transfer's flags into exactly one Ending.
 * The header callback rebuilds a Head from raw lines and hands only the final one to the request's
 * on_head; the progress callback enforces the head and body time limits. Timing and test trust are
 * globals under one mutex, read when a client is made and again at each perform.
 */
#include "prepare/transfers/http.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/ending.h"
#include "base/result.h"
#include "build_config.h"

namespace ktl::prepare::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSuffix = KTL_STORAGE_SUFFIX_TEXT;
// A build whose suffix setting is not 25 characters starting with a full stop fails to compile
// instead of producing wrong host checks.
static_assert(kSuffix.size() == 25 && kSuffix.front() == '.',
              "the storage domain suffix is 25 characters beginning with a full stop");

// How much one body read or write moves at most. Larger buffers mean fewer
// calls and larger TLS writes; 1 MiB is libcurl's limit for uploads.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kSendBuffer = 1024 * 1024;

// One mutex guards both globals; an empty optional means the defaults, or the system's trust
// store.
std::mutex g_settings_mutex;
std::optional<Timing> g_timing;
std::optional<TestTrust> g_trust;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Nothing when libcurl lacks the part (for example no explicit port) or fails; the
// libcurl-allocated text is copied, then freed by the unique_ptr.
std::optional<std::string> get_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(out);
  return std::string(out);
}

// ASCII-only and locale-free: bytes outside A–Z pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = lower(c);
  return s;
}

// Takes an unsigned byte so every non-ASCII byte compares as at least 0x80 and is refused; DEL
// (0x7f) is refused too.
bool refused_character(unsigned char c) { return c == '\\' || c == '@' || c == ' ' || c < 0x20 || c >= 0x7f; }

// Only these statuses count as redirects; 300 or 304, for example, stays an ordinary reply.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Leading side strips only spaces and tabs; trailing side also strips CR and LF, since libcurl
// passes header lines with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// A null return from append means allocation failed and the old list is untouched, so expect stops
// there; an empty vector yields a null list, meaning no extra headers.
Slist make_slist(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    expect(next != nullptr, "a header list can grow");
    list = next;
  }
  return Slist(list);
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  // Points at the caller's request, valid only for the duration of perform.
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Timing limits;

  // Reset at every status line, so fields of an interim or redirect head never mix into the final
  // one.
  Head building;          // the head being received
  Head head;              // the final head
  bool head_done = false;
  bool stopped_at_head = false;
  bool redirect = false;
  bool refused = false;
  bool source_failed = false;
  bool cancelled = false;
  bool timed_out = false;

  std::uint64_t sent = 0;
  bool all_sent = false;
  std::optional<Clock::time_point> body_start;    // PUT: the body began to go out
  std::optional<Clock::time_point> request_sent;  // the whole request is out
  Clock::time_point head_at{};

  // Sticky: once the program's ending or the request's check says stop, every later call returns
  // true.
  bool cancel_now() {
    if (ending::begun() || (request->cancelled && request->cancelled())) cancelled = true;
    return cancelled;
  }
};

// libcurl calls this once per header line, including each status line and the blank line ending
// each head. The status is up to three digits after the first space: "HTTP/1.1 206 Partial" gives
// 206, while "HTTP/1.1 2x6" gives 0.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.building = Head{};
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (line[i] - '0');
      }
    }
    t.building.status = status;
    return n;
  }
  if (trim(line).empty()) {
    // An unparsed status (0) is also skipped here, so no final head is recorded and a finished
    // transfer maps to Ending::failed.
    if (t.building.status < 200) return n;  // an interim reply (100 Continue): the final one follows
    if (t.head_done) return n;              // trailers
    t.head = std::move(t.building);
    t.head_done = true;
    t.head_at = Clock::now();
    // Returning fewer bytes than given makes libcurl abort the transfer; the redirect flag then
    // turns into Ending::failed.
    if (is_redirect(t.head.status)) {
      t.redirect = true;
      return 0;
    }
    if (t.request->on_head && !t.request->on_head(t.head)) {
      t.stopped_at_head = true;
      return 0;
    }
    return n;
  }
  // Lines after the final head are ignored.
  if (t.head_done) return n;
  if ((line.front() == ' ' || line.front() == '\t') && !t.building.fields.empty()) {
    // A folded continuation line.
    auto& value = t.building.fields.back().second;
    value += ' ';
    value += trim(line);
    return n;
  }
  auto colon = line.find(':');
  // A line with no colon is dropped.
  if (colon == std::string_view::npos) return n;
  // Names are lower-cased here, so Head::field must be asked with a lower-case name.
  t.building.fields.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning 0 aborts libcurl with a write error; the cancelled or refused flag tells perform
  // which ending it was.
  if (t.cancel_now()) return 0;
  if (t.request->on_body && !t.request->on_body(data, n)) {
    t.refused = true;
    return 0;
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // With no source the body ends at once.
  if (!t.request->read_body) return 0;
  auto got = t.request->read_body(buffer, size * count);
  if (!got) {
    t.source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t.sent += *got;
  // Reaching body_size starts the head wait in on_progress.
  if (t.sent >= t.request->body_size && !t.all_sent) {
    t.all_sent = true;
    t.request_sent = Clock::now();
  }
  return *got;
}

// libcurl calls this repeatedly, even while the line is idle. It checks three limits: sending a
// PUT body from its first byte, waiting for the head after the request is out, and receiving a GET
// body from the head's arrival.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel_now()) return 1;
  const auto now = Clock::now();
  const bool put = t.request->method == Request::Method::put;
  if (!t.body_start) {
    curl_off_t pre = 0;
    // A non-zero pretransfer time means connecting is over and the request is starting; for a GET
    // that counts as the whole request being sent.
    if (curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
      t.body_start = now;
      if (!put) t.request_sent = now;  // a GET is all head
    }
  }
  if (put && t.body_start && !t.all_sent && now - *t.body_start > t.request->body_timeout) t.timed_out = true;
  if (t.request_sent && !t.head_done && now - *t.request_sent > t.limits.head) t.timed_out = true;
  // Measured from the head over the whole body, not as idle time between reads.
  if (!put && t.head_done && now - t.head_at > t.request->body_timeout) t.timed_out = true;
  return t.timed_out ? 1 : 0;
}

}  // namespace

std::string_view storage_suffix() { return kSuffix; }

// --- Url ---------------------------------------------------------------------

bool has_refused_character(std::string_view text) {
  // The cast keeps negative chars (non-ASCII bytes) from slipping past the range checks.
  return std::any_of(text.begin(), text.end(), [](char c) { return refused_character(static_cast<unsigned char>(c)); });
}

std::optional<Url> Url::parse(std::string_view text) {
  if (has_refused_character(text)) return std::nullopt;
  Url url(curl_url());
  expect(url.url_ != nullptr, "libcurl can make a URL handle");
  const std::string owned(text);
  // Any scheme may parse; only https can be used, because the client restricts protocols.
  if (curl_url_set(url.handle(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (auto host = get_part(url.handle(), CURLUPART_HOST)) {
    // The host is rewritten only when lowering changed it.
    const std::string lowered = lower(*host);
    if (lowered != *host && curl_url_set(url.handle(), CURLUPART_HOST, lowered.c_str(), 0) != CURLUE_OK)
      return std::nullopt;
  }
  if (url.scheme() == "https" && url.port() == std::optional<std::string>("443")) {
    if (curl_url_set(url.handle(), CURLUPART_PORT, nullptr, 0) != CURLUE_OK) return std::nullopt;
  }
  return url;
}

// Each copy owns its own duplicated libcurl handle.
Url::Url(const Url& other) : url_(curl_url_dup(other.handle())) { expect(url_ != nullptr, "a URL handle copies"); }

Url& Url::operator=(const Url& other) {
  if (this != &other) {
    url_.reset(curl_url_dup(other.handle()));
    expect(url_ != nullptr, "a URL handle copies");
  }
  return *this;
}

std::string Url::scheme() const { return lower(get_part(handle(), CURLUPART_SCHEME).value_or("")); }
std::optional<std::string> Url::host() const {
  auto h = get_part(handle(), CURLUPART_HOST);
  if (h) *h = lower(*h);
  return h;
}
std::optional<std::string> Url::port() const { return get_part(handle(), CURLUPART_PORT); }
bool Url::has_user_info() const {
  return get_part(handle(), CURLUPART_USER).has_value() || get_part(handle(), CURLUPART_PASSWORD).has_value();
}
std::string Url::text() const { return get_part(handle(), CURLUPART_URL).value_or(""); }

// --- Settings ------------------------------------------------------------------

Timing timing() {
  std::lock_guard lock(g_settings_mutex);
  return g_timing.value_or(Timing{});
}

// The rate is clamped to at least 1 to avoid dividing by zero, and seconds are capped at 2^40 so
// multiplying by 1000 cannot overflow. With defaults, 8,388,608 bytes / 32,768 = 256 s, above the
// 45 s floor; 1 MiB gives 32 s, so 45 s.
std::chrono::milliseconds body_timeout(std::uint64_t length) {
  const Timing t = timing();
  const std::uint64_t rate = std::max<std::uint64_t>(t.body_rate, 1);
  const std::chrono::milliseconds by_rate(std::min<std::uint64_t>(length / rate, 1ull << 40) * 1000);
  return std::max(t.body_floor, by_rate);
}

void set_timing_for_tests(std::optional<Timing> timing) {
  std::lock_guard lock(g_settings_mutex);
  g_timing = std::move(timing);
}

void set_test_trust_for_tests(std::optional<TestTrust> trust) {
  std::lock_guard lock(g_settings_mutex);
  g_trust = std::move(trust);
}

// Linear scan with exact comparison; returns the first match or null.
const std::string* Head::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return &value;
  return nullptr;
}

// --- Client --------------------------------------------------------------------

Client::Client() {
  // Opening fails only once the ending has begun; easy_ stays null and perform answers cancelled.
  if (!runner_.open()) {
    expect(ending::begun(), "libcurl starts");
    return;  // the program is ending: every exchange ends at once
  }
  easy_ = curl_easy_init();
  expect(easy_ != nullptr, "libcurl can make an easy handle");
  std::optional<TestTrust> trust;
  Timing limits;
  {
    std::lock_guard lock(g_settings_mutex);
    trust = g_trust;
    limits = g_timing.value_or(Timing{});
  }
  // Keeps libcurl from using signals for its timeouts, as a threaded program needs.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string turns off every proxy, including ones named in the environment.
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  if (trust) {
    if (!trust->ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, trust->ca_file.c_str());
    if (!trust->connect_to.empty()) {
      // Released into a raw pointer the Client frees in its destructor, since the handle keeps
      // using the list.
      connect_to_ = make_slist(trust->connect_to).release();
      curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    }
  }
}

Client::~Client() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(connect_to_);
}

Exchange Client::perform(const Url& url, const Request& request) {
  if (easy_ == nullptr) {
    Exchange stopped;
    stopped.ending = Ending::cancelled;
    stopped.code = CURLE_ABORTED_BY_CALLBACK;
    return stopped;
  }
  Transfer t;
  t.request = &request;
  t.easy = easy_;
  t.limits = timing();

  std::vector<std::string> lines = request.header_lines;
  const bool put = request.method == Request::Method::put;
  // An empty "Expect:" line removes libcurl's default Expect header.
  if (put) lines.emplace_back("Expect:");  // no 100-continue round trip
  Slist headers = make_slist(lines);

  curl_easy_setopt(easy_, CURLOPT_CURLU, url.handle());
  if (put) {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(easy_, CURLOPT_READDATA, &t);
    // The handle is reused, so a range left over from an earlier GET must be cleared.
    curl_easy_setopt(easy_, CURLOPT_RANGE, nullptr);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_RANGE, request.range ? request.range->c_str() : nullptr);
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &t);

  Exchange out;
  // The runner also polls cancel_now while the line is quiet.
  out.code = runner_.perform(easy_, [&t] { return t.cancel_now(); });
  // Detaches the header list, which is freed when `headers` goes out of scope, and the caller's
  // URL handle, which only outlives this call.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);

  out.head_seen = t.head_done;
  out.head = std::move(t.head);
  out.timed_out = t.timed_out;
  out.redirect = t.redirect;
  // Precedence matters: cancellation outranks everything, and a redirect or time-out counts as
  // failed even though libcurl was also stopped by a callback.
  if (t.cancelled)
    out.ending = Ending::cancelled;
  else if (t.source_failed)
    out.ending = Ending::source;
  else if (t.redirect || t.timed_out)
    out.ending = Ending::failed;
  else if (t.stopped_at_head)
    out.ending = Ending::head;
  else if (t.refused)
    out.ending = Ending::refused;
  else if (out.code == CURLE_OK && t.head_done)
    out.ending = Ending::complete;
  else
    out.ending = Ending::failed;
  return out;
}

}  // namespace ktl::prepare::http
