/*
 * Decides whether a page may call a command. The manifest is built from DECLARED, and is_granted
 * checks a name against it. url_on_origin parses the caller's address with libcurl. check runs
 * these tests in order: granted, not local, window "main", address on the origin. Each failure
 * gives the same refusal text.
 */
#include "host/acl.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace ktl::acl {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Part of a parsed URL, or nothing when the URL does not have it.
std::unique_ptr<char, CurlFree> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK) return nullptr;
  return std::unique_ptr<char, CurlFree>(out);
}

}  // namespace

// Each declared name gives two permissions, with underscores turned into dashes in the identifier:
// "file_read" gives "allow-file-read" allowing "file_read" and "deny-file-read" denying it. They
// follow DECLARED's order.
std::vector<Permission> manifest() {
  std::vector<Permission> out;
  out.reserve(DECLARED.size() * 2);
  for (const auto& d : DECLARED) {
    std::string dashed(d.name);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    out.push_back(Permission{"allow-" + dashed, {std::string(d.name)}, {}});
    out.push_back(Permission{"deny-" + dashed, {}, {std::string(d.name)}});
  }
  return out;
}

// A byte-exact linear scan. A declared but ungranted name, such as a debug command, gives false
// just as an unknown one does.
bool is_granted(std::string_view command) {
  return std::any_of(DECLARED.begin(), DECLARED.end(),
                     [&](const Declared& d) { return d.granted && d.name == command; });
}

bool url_on_origin(std::string_view url, std::string_view origin) {
  constexpr std::string_view https = "https://";
  if (origin.substr(0, https.size()) != https) return false;
  std::string_view origin_host = origin.substr(https.size());
  // Control characters, space, non-ASCII bytes and backslashes refuse the URL before it reaches
  // the parser.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  std::string text(url);
  // Text that libcurl cannot parse as a URL is refused.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  if (ascii_lower(scheme.get()) != "https") return false;
  if (ascii_lower(host.get()) != origin_host) return false;
  // A user name or password anywhere in the URL refuses it.
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD)) return false;
  // An explicit port passes only as "443". A URL with no port passes.
  if (auto port = part(u.get(), CURLUPART_PORT); port && std::string_view(port.get()) != "443") return false;
  return true;
}

std::string refusal(std::string_view command) {
  std::string s = "Command ";
  s.append(command).append(" not allowed by ACL");
  return s;
}

std::string refusal_json(std::string_view command_json) {
  expect(command_json.size() >= 2 && command_json.front() == '"' && command_json.back() == '"',
         "a command given as JSON is a JSON string");
  std::string s = "\"Command ";
  s.append(command_json.substr(1, command_json.size() - 2)).append(" not allowed by ACL\"");
  return s;
}

// Every failing test returns the same refusal, so the reply does not show which test failed.
Result<void> check(std::string_view command, const Caller& caller, std::string_view pravel_origin) {
  if (!is_granted(command)) return fail(refusal(command));
  if (caller.local) return fail(refusal(command));
  if (caller.window_label != "main") return fail(refusal(command));
  if (!url_on_origin(caller.url, pravel_origin)) return fail(refusal(command));
  return {};
}

}  // namespace ktl::acl
