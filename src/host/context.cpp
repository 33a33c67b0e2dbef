/*
 * Builds the application context from build-time constants: name, identifier, one default window,
 * the content security policy, plugins, package version and the Pravel origin. Test builds may
 * override the update endpoint, key, CA path and launch waits through environment variables, and
 * the version through a file next to the executable. Release builds use the built values only.
 * csp_header then turns the policy and the script hashes into one header string.
 */
#include "host/context.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "build_config.h"

namespace ktl::context {
namespace {

// Test builds: the environment's value when the variable is set.
std::string_view test_setting(const char* variable, std::string_view built) {
  // Release builds never read the environment, so these variables only matter in test builds.
  if (!test_build()) return built;
  const char* value = std::getenv(variable);
  // A variable that is set but empty yields an empty view, not `built`.
  return value != nullptr ? std::string_view(value) : built;
}

std::string read_version() {
  // The test version lives in "test-version" beside the running executable, found through
  // /proc/self/exe.
  if (!test_build()) return KTL_VERSION;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return KTL_VERSION;
  std::ifstream in(exe.parent_path() / "test-version");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Text that does not parse as a semantic version falls back to the built version, so a bad test
  // file cannot stop startup.
  return semver::parse(text) ? text : std::string(KTL_VERSION);
}

// How long a launch waits for each of the running instance's answers: as
// long as GDBus waits for any answer by default.
constexpr std::chrono::milliseconds kLaunchWait{25000};

// Test builds: the whole number of milliseconds above 0 in the environment
// variable when it is set to one; `built` otherwise.
std::chrono::milliseconds test_wait(const char* variable, std::chrono::milliseconds built) {
  const std::string_view text = test_setting(variable, "");
  int ms = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, ms);
  // The whole text must be a positive integer: "1500" gives 1500 ms, while "15x", "0", "-3" or an
  // unset variable give `built`.
  if (text.empty() || error != std::errc() || stop != end || ms <= 0) return built;
  return std::chrono::milliseconds(ms);
}

}  // namespace

bool test_build() { return KTL_TEST_BUILD != 0; }

std::string_view version_text() {
  // Read once on first use and then kept for the life of the process.
  static const std::string version = read_version();
  return version;
}
std::string_view pravel_origin_text() { return KTL_PRAVEL_ORIGIN_TEXT; }
std::string_view update_endpoint_text() { return test_setting("KTL_TEST_UPDATE_ENDPOINT", KTL_UPDATE_ENDPOINT_TEXT); }
std::string_view update_pubkey_text() { return test_setting("KTL_TEST_UPDATE_KEY", KTL_UPDATE_PUBKEY_TEXT); }
std::string_view update_test_ca_path() { return test_setting("KTL_TEST_UPDATE_CA", ""); }
std::string_view test_certificate_path() { return KTL_TEST_CERT_PATH; }

std::chrono::milliseconds hand_over_wait() { return test_wait("KTL_TEST_HAND_OVER_WAIT_MS", kLaunchWait); }

std::chrono::milliseconds registration_wait() {
  // Tests may only shorten this wait; a larger value is capped at 25000 ms, unlike hand_over_wait.
  return std::min(test_wait("KTL_TEST_REGISTRATION_WAIT_MS", kLaunchWait), kLaunchWait);
}

Result<std::string> origin_host(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (origin.substr(0, scheme.size()) != scheme) return fail("the origin is an https address");
  std::string_view host = origin.substr(scheme.size());
  if (host.empty()) return fail("the origin names a host");
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return fail("the origin is https and a lower-case host, nothing else");
  }
  if (host.front() == '.' || host.back() == '.') return fail("the origin's host is well formed");
  return std::string(host);
}

Result<Context> build_context(std::vector<EmbeddedFile> embedded, std::vector<std::string> script_hashes) {
  Context c;
  c.product_name = std::string(PRODUCT_NAME);
  c.identifier = std::string(IDENTIFIER);
  c.windows.push_back(WindowConfig{});
  c.csp = {
      {"base-uri", "'none'"},   {"default-src", "'none'"}, {"form-action", "'none'"},
      {"frame-ancestors", "'none'"}, {"img-src", "'self'"},  {"object-src", "'none'"},
      {"script-src", "'self'"}, {"style-src", "'self'"},
  };
  c.capability = std::string(CAPABILITY);
  c.frontend_folder = "../local";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
  c.external_programs = {"binaries/ffmpeg", "binaries/ffprobe"};
  c.plugins.emplace_back("deep-link",
                         json::Value{{"desktop", {{"schemes", json::Value::array({std::string(DEEP_LINK_SCHEME)})}}}});
  c.plugins.emplace_back("updater", json::Value{{"endpoints", json::Value::array({std::string(update_endpoint_text())})},
                                                {"pubkey", std::string(update_pubkey_text())},
                                                {"requireSignedVersion", true}});
  auto version = semver::parse(version_text());
  // An unparseable version makes the whole context fail rather than ship a default.
  if (!version) return fail("the package version is a semantic version");
  c.package = PackageInfo{std::string(PRODUCT_NAME), *version, "", std::string(DESCRIPTION),
                          std::string(PACKAGE_NAME)};
  auto host = origin_host(pravel_origin_text());
  // The host is only checked here; the full origin text is what gets stored.
  if (!host) return fail("the Pravel origin is a valid URL: " + host.error());
  c.pravel_origin = std::string(pravel_origin_text());
  c.embedded = std::move(embedded);
  c.script_hashes = std::move(script_hashes);
  return c;
}

std::string csp_header(const Context& context) {
  std::string s;
  // Directives are joined with "; " in the order of `csp`, and the hashes follow script-src's own
  // source: with hashes h1 and h2 the result is "script-src 'self' h1 h2".
  for (const auto& [directive, source] : context.csp) {
    if (!s.empty()) s += "; ";
    s += directive + " " + source;
    if (directive == "script-src") {
      for (const auto& h : context.script_hashes) s += " " + h;
    }
  }
  return s;
}

}  // namespace ktl::context
