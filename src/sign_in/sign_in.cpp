#include "sign_in/sign_in.h"

#include <curl/curl.h>

#include <memory>

#include "base/ids.h"

namespace ktl::sign_in {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

bool is_code_octet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

WaitingSlot WAITING;

bool is_valid_code(std::string_view text) {
  if (text.size() != 43) return false;
  for (unsigned char c : text) {
    if (!is_code_octet(c)) return false;
  }
  return true;
}

Result<std::string> browser_page(std::string_view origin, std::string_view attempt, std::string_view challenge) {
  if (!is_valid_code(attempt) || !is_valid_code(challenge) || attempt == challenge) {
    return fail(std::string(kStartFailure));
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail(std::string(kStartFailure));
  std::string origin_text(origin);
  std::string fragment = "attempt=" + std::string(attempt) + "&challenge=" + std::string(challenge);
  if (curl_url_set(url.get(), CURLUPART_URL, origin_text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, "/desktop/sign-in", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, fragment.c_str(), 0) != CURLUE_OK) {
    return fail(std::string(kStartFailure));
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) {
    return fail(std::string(kStartFailure));
  }
  std::unique_ptr<char, CurlFree> owned(text);
  return std::string(owned.get());
}

void wait_for(std::string attempt) {
  auto now = clock::steady_now();
  std::lock_guard guard(WAITING.lock);
  WAITING.waiting = Waiting{std::move(attempt), now};
}

}  // namespace ktl::sign_in
