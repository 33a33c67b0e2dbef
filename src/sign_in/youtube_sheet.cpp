/*
 * Checks and runs the consent sheet. consent_page accepts the authorization address only if it
 * uses https and has a host, no user info, no fragment, and the given state exactly once.
 * run_session then shows it, and sheet_end reads the returned "youtube-connected" link into an
 * End, which reply turns into JSON. The state is checked at both ends, so a link counts only when
 * it carries the state the page was opened with.
 */
#include "sign_in/youtube_sheet.h"

#include "sign_in/links.h"

namespace ktl::youtube_sheet {
namespace {

constexpr std::string_view kStatePrefix = "desktop_";

bool is_base64url_octet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_code_octet(unsigned char c) {
  return is_base64url_octet(c) || c == '.' || c == '/' || c == '~';
}

bool is_error_octet(unsigned char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

template <class Allowed>
bool all_of(std::string_view text, Allowed allowed) {
  for (unsigned char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

End closed() { return End{End::Kind::closed, std::nullopt, std::nullopt}; }

}  // namespace

// A state is "desktop_" followed by 43 base64url octets, 51 octets in all.
bool is_valid_state(std::string_view text) {
  return text.size() == kStatePrefix.size() + 43 && text.starts_with(kStatePrefix) &&
         all_of(text.substr(kStatePrefix.size()), is_base64url_octet);
}

bool is_valid_code(std::string_view text) {
  // Besides base64url, a code may use ".", "/" and "~", and it runs from 1 to 2048 octets.
  return !text.empty() && text.size() <= 2048 && all_of(text, is_code_octet);
}

// An error is 1 to 64 lower-case letters or "_".
bool is_valid_error(std::string_view text) { return !text.empty() && text.size() <= 64 && all_of(text, is_error_octet); }

Result<std::string> consent_page(std::string_view authorization_url, std::string_view state) {
  auto link = sign_in::parse_link(authorization_url);
  if (!link) return fail(std::string(kStartFailure));
  int states = 0;
  bool state_matches = false;
  for (const auto& [key, value] : sign_in::form_pairs(link->query.value_or(""))) {
    if (key != "state") continue;
    ++states;
    // `state_matches` keeps only the last comparison, which suffices because `states == 1` is also
    // required.
    state_matches = value == state;
  }
  bool ok = link->scheme == "https" && link->host && !link->host->empty() && (!link->user || link->user->empty()) &&
            !link->password && !link->fragment && is_valid_state(state) && states == 1 && state_matches;
  if (!ok) return fail(std::string(kStartFailure));
  // The address is returned exactly as given, not rebuilt from its parsed parts.
  return std::string(authorization_url);
}

End sheet_end(const web_auth::Outcome& outcome, std::string_view state) {
  using Kind = web_auth::Outcome::Kind;
  if (outcome.kind == Kind::timed_out) return End{End::Kind::timed_out, std::nullopt, std::nullopt};
  if (outcome.kind != Kind::returned) return closed();
  auto link = sign_in::parse_link(outcome.url);
  // Anything but a well-formed return link on host "youtube-connected" is treated as the user
  // closing the sheet.
  if (!link || !sign_in::is_return_link(*link, "youtube-connected") || !is_valid_state(state)) return closed();
  End end{End::Kind::returned, std::nullopt, std::nullopt};
  bool state_seen = false;
  for (auto& [key, value] : sign_in::form_pairs(link->query.value_or(""))) {
    if (key == "code") {
      if (end.code || !is_valid_code(value)) return closed();
      end.code = std::move(value);
    } else if (key == "state") {
      if (state_seen || value != state) return closed();
      state_seen = true;
    } else if (key == "error") {
      if (end.error || !is_valid_error(value)) return closed();
      end.error = std::move(value);
    } else {
      return closed();
    }
  }
  // The state must appear once, along with exactly one of code and error; both or neither gives
  // closed. Example: "?state=S&error=access_denied" returns with error set and code null.
  if (!state_seen || end.code.has_value() == end.error.has_value()) return closed();
  return end;
}

json::Value reply(const End& end) {
  json::Value out = json::Value::object();
  switch (end.kind) {
    case End::Kind::closed:
      out["outcome"] = "closed";
      break;
    case End::Kind::timed_out:
      out["outcome"] = "timedOut";
      break;
    case End::Kind::returned:
      out["outcome"] = "returned";
      // Whichever of code and error is absent is sent as JSON null, so a returned reply carries
      // both keys.
      out["code"] = end.code ? json::Value(*end.code) : json::Value(nullptr);
      out["error"] = end.error ? json::Value(*end.error) : json::Value(nullptr);
      break;
  }
  return out;
}

Result<json::Value> youtube_connect_sheet(std::string_view authorization_url, std::string_view state) {
  auto page = consent_page(authorization_url, state);
  if (!page) return page.failure();
  auto outcome = web_auth::run_session(*page);
  // Busy and unavailable become failures; every other outcome becomes a reply through sheet_end.
  if (outcome.kind == web_auth::Outcome::Kind::busy) return fail("busy");
  if (outcome.kind == web_auth::Outcome::Kind::unavailable) return fail("unavailable");
  return reply(sheet_end(outcome, state));
}

}  // namespace ktl::youtube_sheet
