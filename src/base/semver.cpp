/*
 * Parses semantic version text into a Version, prints one back, and orders two by precedence.
 * parse splits off the build at the first '+', then the pre-release at the first '-' of what is
 * left, then requires exactly three dot-separated numbers. The helpers check the pieces. compare
 * walks the numbers and then the pre-release identifiers, and it never looks at the build.
 */
#include "base/semver.h"

#include <charconv>
#include <vector>

namespace ktl::semver {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Rejects empty text, any non-digit, and a leading zero ("01" fails, "0" passes). from_chars fails
// for values past 2^64-1, so an overflowing number gives nothing instead of a wrapped value.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns at least one part. Empty text gives one empty part, "a..b" gives "a", "" and "b", and a
// trailing separator gives a trailing empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Because split yields empty parts, an empty list or a stray dot fails here: "1.0.0-" and
// "1.0.0-a..b" are rejected. Only the pre-release asks for numeric_rule, so a build may hold "01"
// but a pre-release may not.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

// Empty parts are left out with their sign, so {1, 2, 3, "rc.1", ""} prints "1.2.3-rc.1".
std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<Version> parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // The build is cut off first so that a dash inside it stays there: "1.0.0+x-y" has build "x-y"
  // and no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
  }
  // The first dash starts the pre-release, so later dashes stay in it: "1.0.0-a-b" has pre "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
  }
  auto parts = split(rest, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the same numbers without one: "1.0.0-rc" < "1.0.0".
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  auto x = split(a.pre, '.'), y = split(b.pre, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    // Numeric identifiers compare by length and then by bytes. Without leading zeros, longer means
    // larger, so "9" < "10". A numeric identifier ranks below an alphanumeric one, and
    // alphanumeric ones compare by bytes.
    bool xn = is_digits(x[i]), yn = is_digits(y[i]);
    if (xn && yn) {
      if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
      if (int c = x[i].compare(y[i])) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x[i].compare(y[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the shorter list ranks lower: "1.0.0-a" < "1.0.0-a.1".
  if (x.size() != y.size() && !a.pre.empty()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

}  // namespace ktl::semver
