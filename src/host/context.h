// The application context: everything the shell starts from, fixed when the
// program is built.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/semver.h"

namespace ktl::context {

inline constexpr std::string_view PRODUCT_NAME = "Kestrelune";
inline constexpr std::string_view EXECUTABLE_NAME = "Kestrelune";
inline constexpr std::string_view IDENTIFIER = "com.kestrelune.desktop";
inline constexpr std::string_view DEEP_LINK_SCHEME = "kestrelune";
inline constexpr std::string_view PACKAGE_NAME = "ktl-desktop-app";
inline constexpr std::string_view DESCRIPTION = "Kestrelune for Linux: the live Pravel in its own window";
inline constexpr std::string_view PLATFORM = "linux";
inline constexpr std::string_view CAPABILITY = "pravel";

// The package version, from the build (the one source of the version). In a
// test build, a file "test-version" beside the executable holding a semantic
// version stands in for it, so that tests can package an "update" of the same
// program.
std::string_view version_text();

// The Pravel origin as built in: "https://" and the host, no trailing slash.
std::string_view pravel_origin_text();
// The update manifest address and the update key (Base64 of the minisign
// public-key text; empty: this build does not update itself). In a test build
// the environment variables KTL_TEST_UPDATE_ENDPOINT and KTL_TEST_UPDATE_KEY
// stand in for them when set.
std::string_view update_endpoint_text();
std::string_view update_pubkey_text();
// Test builds only: a certificate authority file (KTL_TEST_UPDATE_CA) that
// update downloads trust instead of the system's; empty otherwise.
std::string_view update_test_ca_path();
// The longest a launch waits for the running instance to answer the hand-over
// of its links: 25 s, as long as GDBus lets the launch's registration wait
// for that instance's answer. In a test build the environment variable
// KTL_TEST_HAND_OVER_WAIT_MS (a whole number of milliseconds above 0) stands
// in for it when set.
std::chrono::milliseconds hand_over_wait();
// The longest a launch waits for the running instance to answer its
// registration, for an instance that went away to let go of the
// application's name, and for one on its way out to let go of the data
// folder: 25 s, GDBus's own bound on that answer. In a test
// build the environment variable KTL_TEST_REGISTRATION_WAIT_MS (a whole
// number of milliseconds above 0) shortens it when set; GDBus's bound holds
// beyond.
std::chrono::milliseconds registration_wait();
// Whether this is a test build (made with a test certificate).
bool test_build();
// Test builds only: a PEM certificate the web views accept for the Pravel host.
std::string_view test_certificate_path();

struct WindowConfig {
  std::string label = "main";
  std::string title = "Kestrelune";
  std::string url = "index.html";
  double width = 1440;
  double height = 960;
  double min_width = 1024;
  double min_height = 700;
  bool center = true;
  bool visible = false;
  bool create = false;
  bool drag_drop = true;
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One file of the embedded loader page, Brotli-compressed.
struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view content_type;
  std::string_view brotli;
};

struct Context {
  std::string product_name;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Content-security policy: directive and its one source, in a fixed order.
  std::vector<std::pair<std::string, std::string>> csp;
  std::string capability;
  std::string frontend_folder;
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
  // Plugin name → settings ("deep-link", "updater").
  std::vector<std::pair<std::string, json::Value>> plugins;
  PackageInfo package;
  std::string pravel_origin;
  std::vector<EmbeddedFile> embedded;
  std::vector<std::string> script_hashes;  // "'sha256-...'" sources
};

// Builds the context from the constants and the embedded loader files. Fails
// only when a constant does not parse (a build defect).
Result<Context> build_context(std::vector<EmbeddedFile> embedded, std::vector<std::string> script_hashes);

// The content-security policy header value: the directives in order, the
// script hashes added to "script-src".
std::string csp_header(const Context& context);

// Checks an origin text: "https://" + host, no port, path, query, fragment or
// user info. Returns the host.
Result<std::string> origin_host(std::string_view origin);

}  // namespace ktl::context
