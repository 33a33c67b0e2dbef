// The release manifest: a JSON document at the update endpoint naming the
// newest release and, for this platform, where its package is, how large it
// is and its minisign signature:
//
//   {"version": "0.2.1",
//    "platforms": {"linux-x86_64": {"url": "https://...", "size": 31457280,
//                                   "signature": "untrusted comment: ..."}}}
//
// Other keys are ignored. The signature is the text of the ".minisig" file,
// or standard Base64 of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::update {

// The platform key this program reads.
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";

// No package is accepted above this size, whatever the manifest says.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 512ULL * 1024 * 1024;
// Nor a manifest above this one.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;

struct Release {
  std::string version;    // as the manifest writes it
  std::string url;        // the package, https
  std::uint64_t size = 0;  // the package's exact size in bytes
  std::string signature;  // minisign signature text
};

// Reads the manifest. The version must be a semantic version, the package
// address an https address, and the size from 1 byte to MAX_PACKAGE_BYTES.
// The failure texts are for the log.
Result<Release> parse_manifest(std::string_view text);

// Whether the offered version is strictly newer than the running one (build
// metadata does not count; a pre-release comes before its release). A text
// that is not a semantic version is never newer.
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace ktl::update
