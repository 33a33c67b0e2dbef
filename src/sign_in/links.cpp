/*
 * Takes apart the addresses that reach the program. parse_link turns text into a Link through
 * GLib's GUri with nothing decoded. form_pairs splits a Link's query into decoded pairs, and
 * is_return_link checks a Link against the program's deep-link scheme and one host.
 * launch_argument escapes the non-UTF-8 bytes of a launched link.
 */
#include "sign_in/links.h"

#include <glib.h>

#include <memory>

#include "base/utf8.h"
#include "host/context.h"

namespace ktl::sign_in {
namespace {

struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

// A null GUri part becomes an absent optional, so an empty part and a missing one stay distinct.
std::optional<std::string> text_of(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space and percent escapes resolved; an escape that is not one
// stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // Example: "%2B" gives 2*16 + 11 = 43, a literal '+' that is not turned into a space; "i +=
      // 2" skips both digits. "%zz", or a "%" with fewer than two characters after it, fails the
      // test and is copied as written.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string launch_argument(std::string_view argument) {
  const std::string owned(argument);
  // Text with no scheme, such as a file's path or an option, comes back unchanged.
  if (g_uri_peek_scheme(owned.c_str()) == nullptr) return owned;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(owned.size());
  utf8::runs(
      owned, [&](const char* first, const char* last) { out.append(first, last); },
      [&](unsigned char byte) {
        // Example: the byte 0xC3 gives kHex[0xC] and kHex[0x3], so it is written as "%C3".
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      });
  return out;
}

std::optional<Link> parse_link(std::string_view text) {
  std::string owned(text);
  // An embedded NUL would cut the text short at c_str(), so such text is refused instead of being
  // parsed in part.
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  // Encoded and non-DNS: no part is decoded, the host included, so what is
  // compared is what was written.
  auto flags = GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS);
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(owned.c_str(), flags, nullptr));
  if (!uri) return std::nullopt;
  Link link;
  link.scheme = g_uri_get_scheme(uri.get());  // GUri gives it in lower case
  link.user = text_of(g_uri_get_user(uri.get()));
  link.password = text_of(g_uri_get_password(uri.get()));
  link.host = text_of(g_uri_get_host(uri.get()));
  if (link.host) {
    // GUri resolves escapes of unreserved characters in the host; look at
    // the authority as written.
    std::size_t start = owned.find("//") + 2;
    std::size_t end = owned.find_first_of("/?#", start);
    std::string_view authority = std::string_view(owned).substr(start, end == std::string::npos ? end : end - start);
    // With no "@", rfind gives npos, and npos + 1 wraps to 0, so the whole authority is searched.
    // Otherwise only the part after the last "@" is searched.
    link.host_escaped = authority.substr(authority.rfind('@') + 1).find('%') != std::string_view::npos;
  }
  link.port = g_uri_get_port(uri.get());
  link.path = g_uri_get_path(uri.get());
  link.query = text_of(g_uri_get_query(uri.get()));
  link.fragment = text_of(g_uri_get_fragment(uri.get()));
  return link;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Example: "a=1&&b" gives ("a","1") and ("b",""). The empty piece between the two "&" is
  // skipped, and a key without "=" gets an empty value.
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

bool is_return_link(const Link& link, std::string_view host) {
  // An escaped host never matches, even when it resolves to `host`, and a port of -1 means none
  // was written. An empty user name is accepted.
  return link.scheme == context::DEEP_LINK_SCHEME && link.host && !link.host_escaped && *link.host == host &&
         (link.path.empty() || link.path == "/") && !link.fragment && (!link.user || link.user->empty()) &&
         !link.password && link.port == -1;
}

}  // namespace ktl::sign_in
