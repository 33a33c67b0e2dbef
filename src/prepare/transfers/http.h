// The blocking HTTPS client of part uploads and original downloads (libcurl).
//
// One `Client` is one easy handle: a transfer makes one and reuses it for all
// of its attempts and pieces, so that the connection is kept between them.
// Its settings: https only, TLS checked against the system's trust store, no
// proxy, no redirects (a redirect reply fails the exchange), HTTP/1.1, 30 s
// to connect, 45 s from the request's end to the reply's head, and a time-out
// per request for sending or receiving the body. Every other HTTP status is a
// reply, never a failure.
//
// Addresses are parsed once: `Url::parse` refuses text holding "\", "@",
// spaces, control or non-ASCII characters before parsing, and the parsed
// handle that the caller checked is the one the request is sent to.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/curl_runner.h"

namespace ktl::prepare::http {

// The object-storage provider's domain under which the service's buckets are
// addressed: 25 characters beginning with "." (a build setting).
std::string_view storage_suffix();

// True when the text holds "\", "@", a space, a control character or a byte
// outside ASCII: such an address is refused before it is parsed.
bool has_refused_character(std::string_view text);

// A parsed address (a libcurl URL handle).
class Url {
 public:
  // Nothing when the text holds "\", "@", a space, a control character or a
  // byte outside ASCII, or when it does not parse as an absolute URL. The
  // host is stored lower-cased and an explicit port 443 of https is dropped,
  // so that what a check reads is what a request uses.
  static std::optional<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url() = default;

  std::string scheme() const;                 // lower case
  std::optional<std::string> host() const;    // lower case
  std::optional<std::string> port() const;    // only when given
  bool has_user_info() const;
  std::string text() const;                   // the whole address as sent

  CURLU* handle() const { return url_.get(); }

 private:
  struct Deleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  explicit Url(CURLU* url) : url_(url) {}
  std::unique_ptr<CURLU, Deleter> url_;
};

// Time limits and waits. Tests may shorten them; the program never does.
struct Timing {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds head{45'000};        // request sent -> reply head
  std::chrono::milliseconds body_floor{45'000};  // the least time for a body
  std::uint64_t body_rate = 32'768;              // bytes per second a body must average
  std::chrono::milliseconds first_backoff{1'000};
};
Timing timing();

// The time allowed for sending or receiving a body of `length` bytes:
// max(45 s, floor(length / 32,768) s).
std::chrono::milliseconds body_timeout(std::uint64_t length);

// Tests only: shorter limits and waits (nullopt restores the defaults), and
// a trust anchor and host mapping for a local server ("host:443:127.0.0.1:port"
// entries of libcurl's connect-to list). Never called by the program.
void set_timing_for_tests(std::optional<Timing> timing);
struct TestTrust {
  std::string ca_file;                  // PEM; empty: the system's store
  std::vector<std::string> connect_to;  // libcurl CURLOPT_CONNECT_TO entries
};
void set_test_trust_for_tests(std::optional<TestTrust> trust);

// The head of a reply: its final status and header fields (names in lower
// case, values trimmed of surrounding white space, in arrival order).
struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // The first field of that (lower-case) name.
  const std::string* field(std::string_view name) const;
};

// What one exchange asks for.
struct Request {
  enum class Method { get, put } method = Method::get;
  // Header lines in libcurl's form ("name: value"; "name;" for an empty value).
  std::vector<std::string> header_lines;
  // GET: "first-last" for a Range request.
  std::optional<std::string> range;
  // PUT: the body's exact size (sent as Content-Length, never chunked) and its
  // source: fills the buffer and returns the count, or nothing to fail the
  // exchange (a read error, or a stop).
  std::uint64_t body_size = 0;
  std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> read_body;
  // Time for sending (PUT) or receiving (GET) the body.
  std::chrono::milliseconds body_timeout{45'000};
  // Called with the head of the final reply; false: the body is not read and
  // the exchange ends with `Ending::head`.
  std::function<bool(const Head&)> on_head;
  // Called with each piece of the reply's body; false ends the exchange
  // (`Ending::refused`).
  std::function<bool(const char* data, std::size_t size)> on_body;
  // Checked often (at every piece of data and about once a second while the
  // line is quiet); true ends the exchange with `Ending::cancelled`. The
  // program's ending ends every exchange that way at once.
  std::function<bool()> cancelled;
};

enum class Ending {
  complete,   // the reply's head and its whole body arrived
  head,       // the reply's head arrived; the caller did not want its body
  refused,    // the body callback ended the exchange
  source,     // the request body's source failed
  cancelled,  // the cancel check said so
  failed,     // connection, TLS, time-out, transfer error, unusable reply, redirect
};

struct Exchange {
  Ending ending = Ending::failed;
  Head head;               // valid from `head` on, and for `complete` and `refused`
  bool head_seen = false;  // a final head arrived (also when the body then failed)
  CURLcode code = CURLE_OK;
  bool timed_out = false;
  bool redirect = false;
};

// While a client lives it counts as work the program's ending waits for;
// one made once the ending has begun ends every exchange at once, cancelled.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request to `url` (which must outlive the call).
  Exchange perform(const Url& url, const Request& request);

 private:
  curl_runner::Runner runner_;  // first made, last gone: it holds the connections
  CURL* easy_ = nullptr;
  curl_slist* connect_to_ = nullptr;  // tests only
};

}  // namespace ktl::prepare::http
