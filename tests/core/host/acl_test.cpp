/*
 * Tests the command access list: the sorted table of declared commands, the allow and deny
 * manifest built from it, check, which decides whether a caller may run a command, and the refusal
 * text in plain and JSON form. In the cases below, a command passes only when the table grants it,
 * the caller is the window named main, it is not local, and its URL has exactly the given origin.
 */
#include "host/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/json.h"

namespace ktl {
namespace {

constexpr std::string_view kOrigin = "https://pravel.kestrelune.app";

TEST(Acl, DeclaresFortyOneAndGrantsThirtySeven) {
  std::set<std::string_view> names;
  int granted = 0;
  for (const auto& d : acl::DECLARED) {
    names.insert(d.name);
    granted += d.granted;
    // A command is granted exactly when its name lacks the debug_ prefix, so 41 declared with 37
    // granted means four debug commands.
    EXPECT_EQ(d.granted, !d.name.starts_with("debug_")) << d.name;
  }
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(granted, 37);
  EXPECT_TRUE(std::is_sorted(acl::DECLARED.begin(), acl::DECLARED.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  auto m = acl::manifest();
  // The manifest holds two entries per command, an allow and then a deny, so 41 commands give 82,
  // with each underscore of the name turned into a hyphen in the identifier.
  ASSERT_EQ(m.size(), 82u);
  EXPECT_EQ(m[0].identifier, "allow-auth-browser-sign-in");
  EXPECT_EQ(m[0].allowed, std::vector<std::string>{"auth_browser_sign_in"});
  EXPECT_EQ(m[1].identifier, "deny-auth-browser-sign-in");
  EXPECT_EQ(m[1].denied, std::vector<std::string>{"auth_browser_sign_in"});
}

struct Case {
  std::string_view command;
  std::string_view window;
  bool local;
  std::string_view url;
  bool allowed;
};

// The host is matched without regard to case and port 443 counts as the default, but any other
// scheme or port, a subdomain, a longer host, user info, or a backslash before an at sign fails.
// The window name and the command name must match exactly, and every refusal carries the same
// text.
TEST(Acl, CheckTable) {
  const std::vector<Case> cases = {
      {"prepare_start", "main", false, "https://pravel.kestrelune.app/", true},
      {"prepare_start", "main", false, "https://pravel.kestrelune.app/studio/x?y=1#z", true},
      {"prepare_start", "main", false, "https://pravel.kestrelune.app:443/a", true},
      {"prepare_start", "main", false, "https://PRAVEL.kestrelune.app/", true},
      {"prepare_start", "main", false, "http://pravel.kestrelune.app/", false},
      {"prepare_start", "main", false, "https://pravel.kestrelune.app:8443/", false},
      {"prepare_start", "main", false, "https://evil.example/", false},
      {"prepare_start", "main", false, "https://sub.pravel.kestrelune.app/", false},
      {"prepare_start", "main", false, "https://pravel.kestrelune.app.evil.example/", false},
      {"prepare_start", "main", false, "https://user:pw@pravel.kestrelune.app/", false},
      {"prepare_start", "main", false, "https://pravel.kestrelune.app\\@evil.example/", false},
      {"prepare_start", "main", false, "", false},
      {"prepare_start", "main", true, "ktl-local://localhost/index.html", false},
      {"prepare_start", "stand-in-1", false, "https://pravel.kestrelune.app/", false},
      {"prepare_start", "Main", false, "https://pravel.kestrelune.app/", false},
      {"debug_log", "main", false, "https://pravel.kestrelune.app/", false},
      {"debug_window", "main", false, "https://pravel.kestrelune.app/", false},
      {"no_such_command", "main", false, "https://pravel.kestrelune.app/", false},
      {"Prepare_start", "main", false, "https://pravel.kestrelune.app/", false},
      {"prepare_start ", "main", false, "https://pravel.kestrelune.app/", false},
  };
  for (const auto& c : cases) {
    auto r = acl::check(c.command, acl::Caller{c.window, c.local, c.url}, kOrigin);
    EXPECT_EQ(r.ok(), c.allowed) << c.command << " " << c.window << " " << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(Acl, EveryGrantedCommandPassesForThePravel) {
  for (const auto& d : acl::DECLARED) {
    auto r = acl::check(d.name, acl::Caller{"main", false, "https://localhost/"}, "https://localhost");
    EXPECT_EQ(r.ok(), d.granted) << d.name;
  }
}

// The JSON form of the refusal says the same as the refusal, and keeps a
// lone surrogate of the name as the escape it was given in.
TEST(Acl, RefusalAsJson) {
  // Names with quotes, a backslash, non-ASCII text, nothing at all, or an embedded NUL (length 4)
  // are each JSON-encoded, given to refusal_json and parsed back, and each must equal
  // refusal(name).
  const std::vector<std::string> names = {"desktop_info", "", "a \"quoted\" \\ name", "caf\u00e9",
                                          std::string("nul\0", 4)};
  for (const std::string& name : names) {
    auto text = json::parse(acl::refusal_json(json::compact(json::Value(name))));
    ASSERT_TRUE(text.ok()) << name;
    EXPECT_EQ(text->get<std::string>(), acl::refusal(name));
  }
  // refusal_json takes the name as JSON string text, quotes included, and answers JSON string
  // text.
  EXPECT_EQ(acl::refusal_json(R"("desktop_info\ud800xyz")"), R"("Command desktop_info\ud800xyz not allowed by ACL")");
}

}  // namespace
}  // namespace ktl
