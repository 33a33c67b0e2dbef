// Running libcurl transfers so that the program's ending stops them at once.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <optional>

#include "base/ending.h"

namespace ktl::curl_runner {

// The transfers of one thread: a libcurl multi handle, counted as
// ending::Work for the whole of its life, which the ending wakes from any
// wait. Connections are kept in its cache between transfers and closed when
// it goes, so easy handles run through it must be cleaned up before it is
// destroyed. Made once the ending has begun, it is closed: it makes nothing,
// and every transfer ends at once.
class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool open() const { return multi_ != nullptr; }

  // Runs the easy handle's transfer to its end and answers libcurl's result.
  // `stop` (may be empty) is asked whenever the transfer wakes, at least
  // once a second; when it answers true, or once the ending has begun, the
  // transfer is dropped at once and the answer is CURLE_ABORTED_BY_CALLBACK
  // (also at once when the runner is closed).
  CURLcode perform(CURL* easy, const std::function<bool()>& stop = {});

 private:
  std::optional<ending::Work> work_;
  CURLM* multi_ = nullptr;
  std::optional<ending::Waker> waker_;
};

// libcurl's global set-up, once per process; false when it failed.
bool global_ready();

}  // namespace ktl::curl_runner
