#include "sign_in/sign_in.h"

#include <curl/curl.h>

#include <memory>

#include "base/ids.h"
#include "host/context.h"
#include "host/events.h"
#include "sign_in/links.h"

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

// Whether a waiting sign-in stored at `since` still counts at `now`.
bool counts(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // Example: for an attempt stored at 0 s, a call at 599 s counts and one at 600 s does not.
  return now < since || now - since < kWaitLimit;
}

json::Value outcome_only(std::string_view outcome) {
  json::Value reply = json::Value::object();
  reply["outcome"] = std::string(outcome);
  return reply;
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
  // The origin is set first, and "/desktop/sign-in" is then resolved against it as a relative
  // reference, replacing any path the origin had. The fragment is added last; if any step fails,
  // the result is kStartFailure.
  if (curl_url_set(url.get(), CURLUPART_URL, origin_text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, "/desktop/sign-in", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, fragment.c_str(), 0) != CURLUE_OK) {
    return fail(std::string(kStartFailure));
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) {
    return fail(std::string(kStartFailure));
  }
  // The text curl hands back must be released with curl_free, so it is owned before being copied.
  std::unique_ptr<char, CurlFree> owned(text);
  return std::string(owned.get());
}

void wait_for(std::string attempt) {
  auto now = clock::steady_now();
  std::lock_guard guard(WAITING.lock);
  // Replaces any earlier waiting attempt, so only the latest browser sign-in can complete.
  WAITING.waiting = Waiting{std::move(attempt), now};
}

std::optional<std::string> returned_code(std::string_view url, std::string_view attempt) {
  auto link = parse_link(url);
  if (!link || !is_return_link(*link, "signed-in") || !is_valid_code(attempt)) return std::nullopt;
  std::optional<std::string> code;
  bool attempt_seen = false;
  // Each key may appear once. A repeated key, any other key, or a code equal to the attempt
  // rejects the whole link. Example: "?code=C&attempt=A" with C a valid code other than A gives C,
  // and "?code=C&code=C&attempt=A" gives nothing.
  for (auto& [key, value] : form_pairs(link->query.value_or(""))) {
    if (key == "code") {
      if (code || !is_valid_code(value) || value == attempt) return std::nullopt;
      code = std::move(value);
    } else if (key == "attempt") {
      if (attempt_seen || value != attempt) return std::nullopt;
      attempt_seen = true;
    } else {
      return std::nullopt;
    }
  }
  if (!attempt_seen) return std::nullopt;
  // A link with the attempt but no code reaches here with `code` empty and gives nothing.
  return code;
}

void on_open_url(const std::vector<std::string>& urls, const std::function<void()>& show_main) {
  for (const auto& url : urls) {
    // One link that does not parse ends the call before the window is shown.
    if (!parse_link(url)) return;
  }
  if (show_main) show_main();
  std::optional<std::pair<std::string, std::string>> returned;  // attempt, code
  {
    std::lock_guard guard(WAITING.lock);
    for (const auto& url : urls) {
      // The clock is read for each link, so the slot can expire partway through the list. Once it
      // is dropped or taken, the remaining links only reach the continue.
      auto now = clock::steady_now();
      if (!WAITING.waiting) continue;
      if (!counts(WAITING.waiting->since, now)) {
        WAITING.waiting.reset();
        continue;
      }
      if (auto code = returned_code(url, WAITING.waiting->attempt)) {
        returned.emplace(std::move(WAITING.waiting->attempt), std::move(*code));
        WAITING.waiting.reset();
        // Only the first matching link is used. Emptying the slot makes a second delivery of the
        // same link find nothing.
        break;
      }
    }
  }
  // The event is raised after the lock is released; the lock covers only reading and taking the
  // slot.
  if (!returned) return;
  json::Value detail = json::Value::object();
  detail["attempt"] = std::move(returned->first);
  detail["code"] = std::move(returned->second);
  events::raise("auth://returned", detail);
}

Result<json::Value> sheet_reply(const web_auth::Outcome& outcome, std::string_view attempt) {
  using Kind = web_auth::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::busy:
      return fail("busy");
    case Kind::unavailable:
      return fail("unavailable");
    case Kind::closed:
      return outcome_only("closed");
    case Kind::timed_out:
      return outcome_only("timedOut");
    case Kind::returned:
      break;
  }
  auto code = returned_code(outcome.url, attempt);
  // A sheet that returned on another address of the scheme, or with the wrong attempt, counts as
  // closed.
  if (!code) return outcome_only("closed");
  json::Value reply = outcome_only("returned");
  reply["code"] = std::move(*code);
  return reply;
}

Result<json::Value> auth_sign_in_sheet(std::string_view attempt, std::string_view challenge) {
  auto page = browser_page(context::pravel_origin_text(), attempt, challenge);
  // A bad attempt, challenge or origin fails here, before any sheet is shown.
  if (!page) return page.failure();
  return sheet_reply(web_auth::run_session(*page), attempt);
}

}  // namespace ktl::sign_in
