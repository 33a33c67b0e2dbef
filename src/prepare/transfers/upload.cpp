/*
 * Carries one part of a registered file to the storage as a single HTTP PUT. The address, the
 * file, the range and the headers are all checked before any traffic. Each attempt then reopens
 * the file, seeks to the offset and streams exactly length bytes through Body, which the HTTP
 * client pulls from on demand. A stop comes from the page's flag or from the program's ending, and
 * Body::read, the client's cancel check and the backoff waits all look at it. Any reply head ends
 * the upload with its status; only transport failures are retried, with waits that double each
 * time.
 */
#include "prepare/transfers/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include "base/ending.h"
#include "prepare/files/digests.h"

namespace ktl::prepare::upload {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr would also match the string's terminating NUL when c is 0, hence the separate c != 0
  // test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// The page's stop, or the program's ending.
bool stopped(const std::atomic<bool>* stop) { return ending::begun() || (stop != nullptr && stop->load()); }

// Waits for `wait`, ending early when the stop flag is set (looked at every
// 20 ms) or at once when the program's ending begins.
void wait_unless_stopped(std::chrono::milliseconds wait, const std::atomic<bool>* stop) {
  const auto end = Clock::now() + wait;
  while (!stopped(stop)) {
    const auto now = Clock::now();
    if (now >= end) return;
    // The wait sleeps in steps of at most 20 ms, so a set flag is seen within about one step; a
    // 1000 ms wait is about 50 steps.
    const auto step = std::min<Clock::duration>(end - now, std::chrono::milliseconds(20));
    // Rounding up means a remainder under a millisecond still sleeps 1 ms instead of 0, which
    // would spin.
    ending::sleep_unless_ending(std::chrono::ceil<std::chrono::milliseconds>(step));
  }
}

std::optional<std::string> etag_of(const http::Head& head) {
  const std::string* value = head.field("etag");
  if (value == nullptr) return std::nullopt;
  for (unsigned char c : *value)
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  return *value;
}

}  // namespace

const std::string& invalid_link_text() {
  static const std::string text = "That upload link isn’t valid.";
  return text;
}
const std::string& not_storage_text() {
  static const std::string text = "Uploads only go to Kestrelune’s storage.";
  return text;
}
const std::string& part_size_text() {
  // Integer division: 5,368,709,120 / 1,000,000 gives 5368, so the text reads "5368 MB".
  static const std::string text = "A part must be between 1 byte and " + std::to_string(max_part_bytes / 1'000'000) + " MB.";
  return text;
}
const std::string& past_end_text() {
  static const std::string text = "That part is past the end of the file.";
  return text;
}
const std::string& header_text() {
  static const std::string text = "An upload header isn’t valid.";
  return text;
}
const std::string& stopped_text() {
  static const std::string text = "The upload was stopped.";
  return text;
}
const std::string& unreachable_text() {
  static const std::string text = "The upload couldn’t reach Kestrelune’s storage. Check your connection.";
  return text;
}
const std::string& download_address_text() {
  static const std::string text = "Downloads only come from Kestrelune’s storage.";
  return text;
}

bool is_storage_address(const http::Url& url) {
  if (url.scheme() != "https" || url.has_user_info() || url.port()) return false;
  const auto host = url.host();
  const std::string_view suffix = http::storage_suffix();
  // The length is checked first, so begin() + 32 and substr(32) stay in range; the host must be
  // exactly 32 characters plus the suffix.
  if (!host || host->size() != 32 + suffix.size()) return false;
  if (!std::all_of(host->begin(), host->begin() + 32, is_hex_lower)) return false;
  return std::string_view(*host).substr(32) == suffix;
}

Result<http::Url> download_address(std::string_view text) {
  auto url = http::Url::parse(text);
  if (!url || !is_storage_address(*url)) return fail(download_address_text());
  return std::move(*url);
}

Result<std::vector<Header>> filter_headers(const std::vector<Header>& headers) {
  std::vector<Header> kept;
  for (const auto& [name, value] : headers) {
    std::string lower(name.size(), '\0');
    std::transform(name.begin(), name.end(), lower.begin(), ascii_lower);
    // These four are dropped by their lowered name before any byte check, so bad bytes in them
    // never cause a failure.
    if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "transfer-encoding") continue;
    auto bad_byte = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
    if (std::any_of(name.begin(), name.end(), bad_byte) || std::any_of(value.begin(), value.end(), bad_byte))
      return fail(header_text());
    for (unsigned char c : name)
      if (c == ':' || c < 33 || c > 126) return fail(header_text());
    // The lowered name is what gets sent; the value is kept as the page gave it.
    kept.emplace_back(std::move(lower), value);
  }
  return kept;
}

bool is_sendable(const Header& header) {
  const auto& [name, value] = header;
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// --- Body --------------------------------------------------------------------

Body::Body(int fd, std::uint64_t length, const std::atomic<bool>* stop, const Progress* progress)
    : fd_(fd), total_(length), remaining_(length), stop_(stop), progress_(progress), last_report_(Clock::now()) {}

Result<std::size_t> Body::read(char* buffer, std::size_t size) {
  if (stopped(stop_)) return fail("stopped");
  std::size_t count = 0;
  if (remaining_ > 0) {
    // The read is also capped at INT_MAX, so a single ::read never asks for more than that, even
    // when size and remaining are both larger.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({size, remaining_, INT_MAX}));
    ssize_t n;
    do n = ::read(fd_, buffer, want);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(std::strerror(errno));
    // If the file shrank after stat, a zero-byte read while bytes are still owed becomes an error
    // instead of a body that ends short.
    if (n == 0 && want > 0) return fail("the file ended before the part");
    count = static_cast<std::size_t>(n);
    remaining_ -= count;
  }
  // Once remaining reaches 0, count stays 0 and the returned 0 tells the client the body is over.
  sent_ += count;
  const auto now = Clock::now();
  // The report at the last byte goes out even within 250 ms of the one before; count > 0 keeps the
  // trailing zero-length read from repeating it.
  if (now - last_report_ >= progress_interval || (count > 0 && sent_ == total_)) {
    last_report_ = now;
    if (progress_ != nullptr && *progress_) (*progress_)(sent_);
  }
  return count;
}

// --- The upload ------------------------------------------------------------------

Result<Reply> upload_part(const fs::path& path, const Request& request, const std::atomic<bool>* stop,
                          const Progress& progress) {
  auto url = http::Url::parse(request.url);
  // Text the URL parser refuses for its characters reads as not-storage rather than as an invalid
  // link.
  if (!url) return fail(http::has_refused_character(request.url) ? not_storage_text() : invalid_link_text());
  if (!is_storage_address(*url)) return fail(not_storage_text());

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(gone_error());
  if (request.length < 1 || request.length > max_part_bytes) return fail(part_size_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The overflow test comes first: with offset = UINT64_MAX - 1 and length = 5 the sum would wrap
  // and pass the range test.
  if (request.offset > UINT64_MAX - request.length || request.offset + request.length > size)
    return fail(past_end_text());
  auto kept = filter_headers(request.headers);
  if (!kept) return kept.failure();
  // This is worked out once here, but acted on only inside the loop after the file opens, so a
  // gone-file error takes precedence over a bad header.
  const bool sendable = std::all_of(kept->begin(), kept->end(), is_sendable);

  std::vector<std::string> lines;
  // An empty value is written as the name followed by ";" instead of "name: ".
  for (const auto& [name, value] : *kept) lines.push_back(value.empty() ? name + ";" : name + ": " + value);

  http::Client client;
  const auto timing = http::timing();
  auto backoff = timing.first_backoff;
  for (int attempt = 1;; ++attempt) {
    // The file is reopened on each attempt, so every attempt starts at the offset with a fresh
    // Body whose sent count restarts at 0.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(gone_error());
    if (::lseek(fd.get(), static_cast<off_t>(request.offset), SEEK_SET) < 0) return fail(gone_error());
    ::posix_fadvise(fd.get(), static_cast<off_t>(request.offset), static_cast<off_t>(request.length),
                    POSIX_FADV_SEQUENTIAL);
    if (!sendable) return fail(header_text());

    Body body(fd.get(), request.length, stop, &progress);
    http::Request put;
    put.method = http::Request::Method::put;
    put.header_lines = lines;
    put.body_size = request.length;
    put.body_timeout = http::body_timeout(request.length);
    put.read_body = [&body](char* buffer, std::size_t n) -> std::optional<std::size_t> {
      auto got = body.read(buffer, n);
      if (!got) return std::nullopt;
      return *got;
    };
    put.on_head = [](const http::Head&) { return false; };  // the reply's body is not read
    // A stop ends the attempt while the part is still being sent; once the
    // whole part is out, the storage's reply is waited for and given back.
    put.cancelled = [stop, &body, length = request.length] { return body.sent() < length && stopped(stop); };

    const http::Exchange exchange = client.perform(*url, put);
    // Any head counts as the storage's answer, 4xx and 5xx included, and is never retried.
    if (exchange.ending == http::Ending::head || exchange.ending == http::Ending::complete)
      return Reply{static_cast<std::uint16_t>(exchange.head.status), etag_of(exchange.head)};

    // Stop is checked before the attempt count, so a stopped upload reports stopped_text() and not
    // unreachable_text().
    if (stopped(stop)) return fail(stopped_text());
    if (attempt == max_attempts) return fail(unreachable_text());
    wait_unless_stopped(backoff, stop);
    if (stopped(stop)) return fail(stopped_text());
    // With a first backoff of 1 s, the waits after attempts 1, 2 and 3 are 1, 2 and 4 s; if
    // attempt 4 fails, the upload returns at once with no wait.
    backoff *= 2;
  }
}

}  // namespace ktl::prepare::upload
