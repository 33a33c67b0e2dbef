// The embedded loader page: the four files of local/, compiled in
// Brotli-compressed, and how a request on the program's local origin is
// answered.
//
// Window "main" opens on LOCAL_ORIGIN + "/index.html". The local scheme is
// the program's own (the deep-link scheme "kestrelune" is another one).
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/context.h"

namespace ktl::loader {

namespace detail {
// The texts joined into one, at compile time.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto chars = [] {
    std::array<char, (Parts.size() + ...)> out{};
    auto at = out.begin();
    ((at = std::copy(Parts.begin(), Parts.end(), at)), ...);
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size()};
};
inline constexpr std::string_view SEPARATOR = "://";
inline constexpr std::string_view START_PATH = "/index.html";
}  // namespace detail

// The loader's address: the program's own scheme with the host "localhost".
// The loader, the navigation rules and the bridge all take it from here.
inline constexpr std::string_view SCHEME = "ktl-app";
inline constexpr std::string_view LOCAL_HOST = "localhost";
inline constexpr std::string_view LOCAL_ORIGIN = detail::Joined<SCHEME, detail::SEPARATOR, LOCAL_HOST>::value;
inline constexpr std::string_view START_URL = detail::Joined<LOCAL_ORIGIN, detail::START_PATH>::value;

// Generated at build time (cmake/Loader.cmake): the embedded file table, the
// script-hash list (one "'sha256-<Base64>'" source for "/loader.js") and the
// window icon (a 128 × 128 PNG).
std::vector<context::EmbeddedFile> embedded_files();
std::vector<std::string> script_hashes();
std::string_view window_icon_png();

// Decompresses one embedded file; fails when the bytes are not Brotli.
Result<std::string> decompress(std::string_view brotli);

struct Answer {
  std::string key;           // the embedded file served ("/index.html")
  std::string content_type;  // "text/html", "text/javascript", ...
  std::string body;          // the file's bytes
  std::optional<std::string> csp;  // "Content-Security-Policy" for .html files
};

// Answers a request path on the local origin: query and fragment dropped,
// one trailing "/" dropped, percent-decoded; looked up as itself, with
// ".html", with "/index.html", and last as the loader page. Every path gets an
// answer. `context` holds the embedded table and the policy.
Answer answer(const context::Context& context, std::string_view request_path);

}  // namespace ktl::loader
