// Where window "main" may go, what leaves for the default browser, what makes
// a pop-up window, and what frames inside the page may load. Pure rules: the
// shell asks them and carries out the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/context.h"
#include "host/loader.h"

namespace ktl::navigation {

// The loader page's own origin is loader::LOCAL_ORIGIN ("ktl-app://localhost").

// A parsed address. Scheme and host are lower case; a port of -1 means none
// was written (the scheme's default applies).
struct Url {
  std::string text;
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // absent, or non-empty
  int port = -1;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute address; nothing when it is not one.
std::optional<Url> parse_url(std::string_view text);

// The origin of the built-in Pravel: every rule below compares against it
// unless a test hands another.
inline std::string_view pravel_origin() { return context::pravel_origin_text(); }

bool has_credentials(const Url& url);
// "mailto", or http(s) with a host and no credentials.
bool is_openable(const Url& url);
// about:blank and about:srcdoc, whatever their query and fragment.
bool is_blank(const Url& url);
// Same scheme, host and port as the Pravel origin, and no credentials. The
// origin is parsed on every call; an origin that does not parse is a broken
// build and stops the program.
bool is_pravel(const Url& url, std::string_view origin = pravel_origin());
// The loader's own address: the loader scheme with the host "localhost".
bool is_loader(const Url& url);

// A navigation of window "main"'s top frame.
enum class MainAnswer { allow, open_in_browser, deny };
MainAnswer on_main_navigation(const Url& url, std::string_view origin = pravel_origin());

// A new window asked for by the page in "main". An empty address (what
// window.open() asks for) counts as about:blank.
enum class NewWindowAnswer { popup, navigate_main, open_in_browser, deny };
NewWindowAnswer on_new_window(const Url& url, std::string_view origin = pravel_origin());

// A navigation of a pop-up window's page. Anything but allow closes it.
enum class PopupAnswer { allow, open_in_browser_and_close, close };
PopupAnswer on_popup_navigation(const Url& url);

// A navigation of a frame inside the page in "main" (the address is absent
// when it did not parse). Downloads are always cancelled.
bool frame_may_load(const std::optional<Url>& url, bool download);

// WebKitGTK asks about a navigation in "main" before telling whether it is
// for the top frame or a frame inside the page. The request is answered by
// what either kind could allow; the response, which knows whether it is for
// the top frame, is checked again.
enum class RequestAnswer { allow, open_in_browser_and_cancel, cancel };
RequestAnswer on_main_request(const std::optional<Url>& url, std::string_view origin = pravel_origin());

// The response of a navigation in "main". `top_frame` tells the top frame's
// main resource from a frame's; `download` is a response that WebKit would
// save rather than show (an attachment or a type it cannot show).
enum class ResponseAnswer { proceed, open_in_browser_and_cancel, cancel };
ResponseAnswer on_main_response(const std::optional<Url>& url, bool top_frame, bool download,
                                std::string_view origin = pravel_origin());

// A download in "main" that came from no top-frame response (the page's
// download links): WebKitGTK does not say which frame started it, so it is
// kept only when the Pravel started it: a blob: address of the Pravel origin,
// or a request whose Referer is on the Pravel origin.
bool keep_download_without_response(std::string_view address, std::string_view referer,
                                    std::string_view origin = pravel_origin());

}  // namespace ktl::navigation
