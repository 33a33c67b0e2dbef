// Reading the addresses that come back to the program: the return links of
// the "kestrelune" scheme and the consent pages the account sheets show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ktl::sign_in {

// An absolute address taken apart. The scheme is lower case (schemes ignore
// case); every other part is as written, percent escapes included, except
// that escapes of letters, digits, "-", ".", "_" and "~" in the host are
// resolved (`host_escaped` tells that the host was written with escapes).
struct Link {
  std::string scheme;
  std::optional<std::string> user;      // absent: no "@" at all
  std::optional<std::string> password;  // absent: no ":" in the user info
  std::optional<std::string> host;      // absent: no "//" authority
  bool host_escaped = false;
  int port = -1;                        // -1: none written
  std::string path;
  std::optional<std::string> query;     // absent: no "?"
  std::optional<std::string> fragment;  // absent: no "#"
};

// Parses an absolute address; nothing when the text is not one.
std::optional<Link> parse_link(std::string_view text);

// The query read as application/x-www-form-urlencoded, in order: pairs split
// at "&" (empty pieces skipped), key and value split at the first "=", "+"
// read as a space, percent escapes resolved.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// A launch's argument as the program takes it in. An argument that the
// program reads as a link (it begins with a scheme and ":", as GIO reads a
// command line) has each byte that is not part of well-formed UTF-8 written
// as its percent escape ("\xC3" becomes "%C3"); anything else (a file's path,
// an option) is returned as it is. The link means what it meant: parse_link
// already gives such a byte in any part as its escape. Being text, it can be
// handed to the running instance over the session bus, which carries only
// well-formed UTF-8; the first launch takes its links in this form too, so a
// link reads the same whichever launch brings it to the instance.
std::string launch_argument(std::string_view argument);

// A link of the "kestrelune" scheme with exactly this host (as written, no
// escapes), the path empty
// or "/", and no user name, password, port or fragment.
bool is_return_link(const Link& link, std::string_view host);

}  // namespace ktl::sign_in
