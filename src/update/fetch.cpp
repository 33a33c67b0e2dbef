/*
 * Downloads one https address into memory with libcurl. fetch screens the text, parses it once
 * with the URL API and checks that parse, then gives the same parsed handle to the easy handle, so
 * the checked form is what gets requested. on_data collects the body into a Body capped at
 * max_bytes. The result is then judged in order: stopped by the ending, too long, transfer error,
 * status, exact length.
 */
#include "update/fetch.h"

#include <curl/curl.h>

#include <memory>

#include "base/curl_runner.h"
#include "base/ending.h"

namespace ktl::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

bool plain_ascii(std::string_view url) {
  for (unsigned char c : url) {
    // Controls and space (bytes up to 0x20), DEL and non-ASCII bytes, backslash and '@' are
    // refused before libcurl sees the text. An empty address is refused too.
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '@') return false;
  }
  return !url.empty();
}

struct Body {
  std::string bytes;
  std::uint64_t max = 0;
  bool too_long = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // With a max of 100, chunks of 60 then 50 fail on the second, since 110 > 100. The default max
  // of 0 refuses any body. Returning less than n makes libcurl stop with a write error, which
  // fetch tells apart through too_long.
  if (body->bytes.size() + n > body->max) {
    body->too_long = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

std::string_view stopped_text() { return "stopped: Kestrelune is quitting"; }

Result<std::string> fetch(std::string_view url, const FetchOptions& options) {
  if (!plain_ascii(url)) return fail("the address holds characters that are not allowed");
  // Counted as work the program's ending waits for, from before the first
  // call into libcurl until after the last; declared first, it goes last.
  curl_runner::Runner runner;
  if (!runner.open()) {
    return fail(std::string(ending::begun() ? stopped_text() : "the network library could not start"));
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail("the address is not a valid URL");
  }
  // curl_url_get hands over a copy that curl_free must release. A part the address lacks comes
  // back as an empty string.
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    curl_url_get(parsed.get(), which, &value, 0);
    std::unique_ptr<char, TextDeleter> owned(value);
    return owned ? std::string(owned.get()) : std::string();
  };
  if (part(CURLUPART_SCHEME) != "https") return fail("the address is not an https address");
  if (part(CURLUPART_HOST).empty()) return fail("the address names no host");
  if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty()) {
    return fail("the address holds a user name");
  }

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("the network library could not start");
  CURL* c = curl.get();
  Body body;
  body.max = options.max_bytes;
  // A body of known size is received in place, without copies as it grows.
  if (options.exact) body.bytes.reserve(options.max_bytes);
  char error[CURL_ERROR_SIZE] = {};
  // The easy handle reads the URL from parsed. parsed is declared before curl, so it is destroyed
  // after it.
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // With redirects off, a 3xx reply arrives as its own status and fails the 200 test below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Lets libcurl refuse a reply that announces a larger size early, with CURLE_FILESIZE_EXCEEDED.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());

  const CURLcode code = runner.perform(c);
  if (code == CURLE_ABORTED_BY_CALLBACK && ending::begun()) return fail(std::string(stopped_text()));
  if (body.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("the server sent more than the expected " + std::to_string(options.max_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    std::string why = curl_easy_strerror(code);
    if (error[0] != '\0') why += " (" + std::string(error) + ")";
    return fail(why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail("the server answered with status " + std::to_string(status));
  // A body shorter than the exact size fails here, since on_data only catches longer ones.
  if (options.exact && body.bytes.size() != options.max_bytes) {
    return fail("the server sent " + std::to_string(body.bytes.size()) + " bytes, not the expected " +
                std::to_string(options.max_bytes));
  }
  return std::move(body.bytes);
}

}  // namespace ktl::update
