/*
 * Turns the release manifest's JSON text into a Release and compares versions. parse_manifest
 * checks, in order, the version, the platforms object, this platform's entry, and then its url,
 * size and signature. It fails with a log text naming the first thing wrong. is_newer compares two
 * version texts as semantic versions.
 */
#include "update/manifest.h"

#include "base/json.h"
#include "base/semver.h"

namespace ktl::update {

Result<Release> parse_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("the manifest is not JSON: " + parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return fail("the manifest is not a JSON object");
  Release r;
  auto version = v.find("version");
  if (version == v.end() || !version->is_string()) return fail("the manifest names no version");
  r.version = version->get<std::string>();
  if (!semver::parse(r.version)) return fail("the manifest's version is not a semantic version: " + r.version);

  auto platforms = v.find("platforms");
  if (platforms == v.end() || !platforms->is_object()) return fail("the manifest lists no platforms");
  auto platform = platforms->find(std::string(PLATFORM_KEY));
  if (platform == platforms->end() || !platform->is_object()) {
    return fail("the manifest has no package for " + std::string(PLATFORM_KEY));
  }
  auto url = platform->find("url");
  if (url == platform->end() || !url->is_string()) return fail("the manifest names no package address");
  r.url = url->get<std::string>();
  // Only the prefix is checked here. substr on a text shorter than 8 returns the whole text, which
  // then fails the test.
  if (r.url.substr(0, 8) != "https://") return fail("the package address is not an https address");

  auto size = platform->find("size");
  if (size == platform->end()) return fail("the manifest gives no package size");
  auto bytes = json::read_u64(*size);
  if (!bytes) return fail("the package size is not a whole number: " + bytes.error());
  // The size must lie between 1 and MAX_PACKAGE_BYTES.
  if (*bytes == 0) return fail("the package size is 0");
  if (*bytes > MAX_PACKAGE_BYTES) {
    return fail("the package is larger than " + std::to_string(MAX_PACKAGE_BYTES) + " bytes");
  }
  r.size = *bytes;

  auto signature = platform->find("signature");
  // Only a non-empty signature text is required here.
  if (signature == platform->end() || !signature->is_string() || signature->get<std::string>().empty()) {
    return fail("the manifest gives no package signature");
  }
  r.signature = signature->get<std::string>();
  return r;
}

bool is_newer(std::string_view offered, std::string_view running) {
  auto a = semver::parse(offered);
  auto b = semver::parse(running);
  // A text that does not parse on either side gives false. With 0.2.1 offered and 0.2.0 running
  // the result is true, and equal versions give false.
  return a && b && semver::compare(*a, *b) > 0;
}

}  // namespace ktl::update
