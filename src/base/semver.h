// Semantic versions (major.minor.patch[-pre][+build]).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ktl::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the '-'
  std::string build;  // without the '+'

  std::string text() const;
  bool operator==(const Version&) const = default;
};

std::optional<Version> parse(std::string_view text);

// Precedence order: <0, 0 or >0. Build metadata does not count.
int compare(const Version& a, const Version& b);

}  // namespace ktl::semver
