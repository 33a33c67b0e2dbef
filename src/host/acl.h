// Command grants: which page may call which command.
//
// Forty-one commands are declared; thirty-seven are granted to pages of the
// Pravel origin shown in window "main". The four debug commands are declared
// and never granted. Everything else is refused with
// "Command <name> not allowed by ACL".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ktl::acl {

struct Declared {
  std::string_view name;
  bool granted;
};

// In the manifest's (alphabetical) order.
inline constexpr std::array<Declared, 41> DECLARED = {{
    {"auth_browser_sign_in", true},  {"auth_sign_in_sheet", true},  {"debug_drop", false},
    {"debug_log", false},            {"debug_snapshot", false},     {"debug_window", false},
    {"desktop_info", true},          {"download_abort", true},      {"download_original", true},
    {"file_read", true},             {"file_sha256", true},         {"file_upload_abort", true},
    {"file_upload_part", true},      {"files_clean_up", true},      {"files_folder", true},
    {"files_list", true},            {"files_open_folder", true},   {"files_release", true},
    {"files_reveal", true},          {"files_usage", true},         {"notices_add", true},
    {"notices_dismiss", true},       {"notices_list", true},        {"notices_read", true},
    {"notices_resolve", true},       {"power_keep_awake", true},    {"prepare_cancel", true},
    {"prepare_check", true},         {"prepare_disk", true},        {"prepare_mark_uploaded", true},
    {"prepare_pause", true},         {"prepare_pause_all", true},   {"prepare_pick", true},
    {"prepare_resume", true},        {"prepare_resume_all", true},  {"prepare_reveal", true},
    {"prepare_start", true},         {"prepare_thumbnail", true},   {"settings_get", true},
    {"settings_set", true},          {"youtube_connect_sheet", true},
}};

// One permission of the application's manifest ("allow-x-y" / "deny-x-y").
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};
// The 82 permissions: an allow and a deny for each declared command.
std::vector<Permission> manifest();

// The grant: remote origin (the Pravel origin), window pattern "main".
struct Grant {
  std::string origin;
  std::string window;
};

// Who is calling: the window's label and the page. A page of the program's
// own local origin (the loader) is `local`; otherwise `url` is its address.
struct Caller {
  std::string_view window_label;
  bool local = false;
  std::string_view url;
};

// True for the 37 granted command names (byte-exact).
bool is_granted(std::string_view command);

// True when the address is on the origin: https, the origin's host, the
// default port, no user name or password. Path, query and fragment are free.
bool url_on_origin(std::string_view url, std::string_view origin);

// The refusal text.
std::string refusal(std::string_view command);

// The refusal text as a JSON string, for a command given as a JSON string
// ("\"...\""). JSON keeps what UTF-8 cannot hold, a lone UTF-16 surrogate,
// as an escape, so the refusal names a page's string exactly.
std::string refusal_json(std::string_view command_json);

// Checks one call against the grants of the given Pravel origin.
Result<void> check(std::string_view command, const Caller& caller, std::string_view pravel_origin);

}  // namespace ktl::acl
