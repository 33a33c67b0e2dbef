#include "base/curl_runner.h"

#include <mutex>

namespace ktl::curl_runner {

bool global_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

Runner::Runner() : work_(ending::Work::start()) {
  if (!work_ || !global_ready()) return;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  // Wakes a transfer waiting in curl_multi_poll, which then sees the ending.
  waker_.emplace([multi = multi_] { curl_multi_wakeup(multi); });
}

Runner::~Runner() {
  waker_.reset();  // no wake-up reaches the handle once it is cleaned up
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CURLcode Runner::perform(CURL* easy, const std::function<bool()>& stop) {
  if (multi_ == nullptr) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
    bool done = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if ((stop && stop()) || ending::begun()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Removing a transfer that still runs drops it and its connection.
  curl_multi_remove_handle(multi_, easy);
  return result;
}

}  // namespace ktl::curl_runner
