// The jobs and files that clean-up must not touch at this moment.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace ktl::prepare {

// Orders paths component by component, so that "a//b" and "a/b/" name the
// same path as "a/b". Nothing is resolved: "." and ".." stay components.
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// True when the two paths have the same components (see PathLess).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `root`'s components begin `path`'s (the root itself included).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace ktl::prepare

namespace ktl::prepare::commands {

struct InUse {
  // Job ids named by records of "files.json" whose jobs are not active.
  std::set<std::string> settled;
  // Files no removal may touch now.
  std::set<std::filesystem::path, PathLess> paths;
};

}  // namespace ktl::prepare::commands
