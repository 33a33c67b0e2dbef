// Part uploads to the service's object storage, and the storage-address rule
// that uploads and original downloads share.
//
// The page uploads a registered file in parts through presigned addresses;
// the program only carries the bytes: one HTTP PUT of exactly `length` bytes
// read on demand from the file at `offset` (the body size is always sent;
// storage refuses chunked uploads), retried on transport failures, with
// progress reports, answering with the storage's status and entity tag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "prepare/transfers/http.h"

namespace ktl::prepare::upload {

// A part is 1 to 5,368,709,120 bytes (5 GiB).
inline constexpr std::uint64_t max_part_bytes = 5'368'709'120;
inline constexpr int max_attempts = 4;
// Progress is reported at most this often (and once more at the last byte).
inline constexpr std::chrono::milliseconds progress_interval{250};

// Texts.
const std::string& invalid_link_text();       // "That upload link isn’t valid."
const std::string& not_storage_text();        // "Uploads only go to Kestrelune’s storage."
const std::string& part_size_text();          // "A part must be between 1 byte and 5368 MB."
const std::string& past_end_text();           // "That part is past the end of the file."
const std::string& header_text();             // "An upload header isn’t valid."
const std::string& stopped_text();            // "The upload was stopped."
const std::string& unreachable_text();        // "The upload couldn’t reach Kestrelune’s storage. Check your connection."
const std::string& download_address_text();   // "Downloads only come from Kestrelune’s storage."

// The service's storage: https, no user name or password, no explicit port,
// and a host of exactly 57 characters: 32 lower-case hexadecimal digits and
// the storage domain suffix (the parsed host is already lower case).
bool is_storage_address(const http::Url& url);

// The checked address of an original download: the parsed handle that the
// download sends its requests to, or download_address_text().
Result<http::Url> download_address(std::string_view text);

using Header = std::pair<std::string, std::string>;

// The page's headers as they will be sent, in order: names in ASCII lower
// case; "host", "connection", "content-length" and "transfer-encoding"
// dropped unchecked; header_text() for any other whose name or value holds
// NUL, CR or LF, or whose name holds ":" or a byte outside 33..126.
Result<std::vector<Header>> filter_headers(const std::vector<Header>& headers);

// What HTTP itself accepts of a kept header: a name that is a token and a
// value without control characters other than tab.
bool is_sendable(const Header& header);

// One part, as the page asks for it.
struct Request {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string url;
  std::vector<Header> headers;  // the page's, in any order
};

// The storage's answer: its HTTP status (4xx and 5xx included) and its
// "etag" header when every byte of it is visible ASCII, space or tab
// (quotes kept).
struct Reply {
  std::uint16_t status = 0;
  std::optional<std::string> etag;
  bool operator==(const Reply&) const = default;
};

// Called with the bytes of the part read for sending in the current attempt.
using Progress = std::function<void(std::uint64_t loaded)>;

// The request body of one attempt: reads the part on demand from the open
// file, positioned at the part's offset.
class Body {
 public:
  Body(int fd, std::uint64_t length, const std::atomic<bool>* stop, const Progress* progress);

  // Fills up to `size` bytes: fails with "stopped" when the stop flag is
  // set, with the system's text on a read error, and when the file ends
  // before the part does; 0 once the whole part was read. Reports progress
  // when 250 ms have passed since the last report, or when this read reached
  // the end of the part.
  Result<std::size_t> read(char* buffer, std::size_t size);

  std::uint64_t sent() const { return sent_; }

 private:
  int fd_;
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  std::uint64_t remaining_;
  const std::atomic<bool>* stop_;
  const Progress* progress_;
  std::chrono::steady_clock::time_point last_report_;
};

// Sends one part. Checks before any traffic, in order: the address parses
// (invalid_link_text(); text with refused characters: not_storage_text()),
// is the storage (not_storage_text()), the file's status (gone-file text),
// the length (part_size_text()), the range (past_end_text()), the headers
// (header_text()). Then up to four attempts with waits of 1, 2 and 4 s
// between them; the stop flag (may be null) ends the upload at the next read
// of the body or during a wait (stopped_text()). Four failed exchanges give
// unreachable_text(). Progress (may be empty) restarts from 0 with each
// attempt.
Result<Reply> upload_part(const std::filesystem::path& path, const Request& request, const std::atomic<bool>* stop,
                          const Progress& progress);

}  // namespace ktl::prepare::upload
