// Fetching the release manifest and the package over https with libcurl:
// TLS verified against the system's trust store, no redirects followed, a
// total time-out, and a cap on the body's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::update {

struct FetchOptions {
  std::chrono::milliseconds timeout{30'000};          // the whole request
  std::chrono::milliseconds connect_timeout{30'000};  // reaching the server
  std::uint64_t max_bytes = 0;  // a longer body fails the fetch as soon as it shows
  bool exact = false;           // the body must be exactly max_bytes long
  std::string ca_file;          // tests only: the certificate authority to trust instead
  std::string user_agent;
};

// The failure of a fetch that the program's ending stopped.
std::string_view stopped_text();

// GETs the address and answers the body of a 200 reply. The address must be
// https with a host, and may not hold "\", "@", spaces, control or non-ASCII
// characters; it is parsed once and that parse is what is sent. Any other
// status, a redirect among them, is a failure. Failure texts are for the log.
// The program's ending stops a fetch at once (stopped_text()); the fetch
// counts as work the ending waits for while it runs.
Result<std::string> fetch(std::string_view url, const FetchOptions& options);

}  // namespace ktl::update
