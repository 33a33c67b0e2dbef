#include "host/context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/acl.h"

namespace ktl {
namespace {

TEST(Context, Values) {
  auto c = context::build_context({}, {"'sha256-abc='"});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->product_name, "Kestrelune");
  EXPECT_EQ(c->identifier, "com.kestrelune.desktop");
  EXPECT_EQ(c->identifier.size(), 22u);
  EXPECT_EQ(c->package.version.text(), "0.2.0");
  EXPECT_EQ(context::version_text(), "0.2.0");
  EXPECT_EQ(c->package.name, "Kestrelune");
  EXPECT_EQ(c->package.package_name, "ktl-desktop-app");
  EXPECT_EQ(c->package.authors, "");
  EXPECT_EQ(c->package.description, "Kestrelune for Linux: the live Pravel in its own window");
  ASSERT_EQ(c->windows.size(), 1u);
  const auto& w = c->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kestrelune");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 960);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.create);
  EXPECT_TRUE(w.drag_drop);
  EXPECT_EQ(c->capability, "pravel");
  EXPECT_EQ(c->external_programs, (std::vector<std::string>{"binaries/ffmpeg", "binaries/ffprobe"}));
  EXPECT_EQ(c->pravel_origin, context::pravel_origin_text());
}

TEST(Context, PluginSettingsHaveTheirExactShapes) {
  auto c = context::build_context({}, {});
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->plugins.size(), 2u);
  EXPECT_EQ(c->plugins[0].first, "deep-link");
  EXPECT_EQ(json::compact(c->plugins[0].second), R"({"desktop":{"schemes":["kestrelune"]}})");
  EXPECT_EQ(c->plugins[1].first, "updater");
  const auto& u = c->plugins[1].second;
  ASSERT_EQ(u["endpoints"].size(), 1u);
  std::string endpoint = u["endpoints"][0].get<std::string>();
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/desktop/stable/latest.json"));
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
  EXPECT_TRUE(u["pubkey"].is_string());
  EXPECT_EQ(u["requireSignedVersion"], true);
}

TEST(Context, ContentSecurityPolicyCarriesTheScriptHash) {
  auto c = context::build_context({}, {"'sha256-abc='"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(context::csp_header(*c),
            "base-uri 'none'; default-src 'none'; form-action 'none'; frame-ancestors 'none'; "
            "img-src 'self'; object-src 'none'; script-src 'self' 'sha256-abc='; style-src 'self'");
}

TEST(Context, OriginCheck) {
  EXPECT_EQ(*context::origin_host("https://pravel.kestrelune.app"), "pravel.kestrelune.app");
  EXPECT_EQ(std::string("https://pravel.kestrelune.app").size(), 29u);
  EXPECT_EQ(*context::origin_host("https://localhost"), "localhost");
  for (std::string_view bad : {"http://pravel.kestrelune.app", "https://pravel.kestrelune.app/",
                               "https://pravel.kestrelune.app:443", "https://", "https://Pravel.app",
                               "https://a@b", "pravel.kestrelune.app"}) {
    EXPECT_FALSE(context::origin_host(bad).ok()) << bad;
  }
}

// How long a launch waits for the running instance's answers: 25 s each. A
// test build's settings stand in for them; the registration's never waits
// past GDBus's own bound on that answer. Other builds read no setting.
TEST(Context, TheLaunchsWaitsForTheRunningInstance) {
  struct Row {
    const char* value;  // nullptr: not set
    long long hand_over_ms;
    long long registration_ms;
  };
  const Row rows[] = {
      {nullptr, 25000, 25000}, {"1500", 1500, 1500}, {"60000", 60000, 25000}, {"0", 25000, 25000},
      {"-5", 25000, 25000},    {"12x", 25000, 25000}, {"", 25000, 25000},
  };
  const char* const variables[] = {"KTL_TEST_HAND_OVER_WAIT_MS", "KTL_TEST_REGISTRATION_WAIT_MS"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value != nullptr ? row.value : "not set");
    for (const char* variable : variables) {
      if (row.value != nullptr) {
        ASSERT_EQ(::setenv(variable, row.value, 1), 0);
      } else {
        ASSERT_EQ(::unsetenv(variable), 0);
      }
    }
    const bool read = context::test_build();
    EXPECT_EQ(context::hand_over_wait().count(), read ? row.hand_over_ms : 25000);
    EXPECT_EQ(context::registration_wait().count(), read ? row.registration_ms : 25000);
  }
  for (const char* variable : variables) ::unsetenv(variable);
}

TEST(Semver, ParseAndOrder) {
  auto v = semver::parse("1.2.3-beta.2+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "1.2.3-beta.2+build.5");
  for (std::string_view bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c", "1.2.3.4"}) {
    EXPECT_FALSE(semver::parse(bad)) << bad;
  }
  auto lt = [](std::string_view a, std::string_view b) { return semver::compare(*semver::parse(a), *semver::parse(b)) < 0; };
  EXPECT_TRUE(lt("0.2.0", "0.2.1"));
  EXPECT_TRUE(lt("0.2.0-rc.1", "0.2.0"));
  EXPECT_TRUE(lt("1.0.0-alpha", "1.0.0-alpha.1"));
  EXPECT_TRUE(lt("1.0.0-alpha.1", "1.0.0-alpha.beta"));
  EXPECT_TRUE(lt("1.0.0-beta.2", "1.0.0-beta.11"));
  EXPECT_EQ(semver::compare(*semver::parse("1.0.0+a"), *semver::parse("1.0.0+b")), 0);
}

}  // namespace
}  // namespace ktl
