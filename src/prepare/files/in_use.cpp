/*
 * Compares paths one component at a time, skipping the empty components that repeated or trailing
 * separators leave; ordering, equality and the prefix test all share this one walker, so "a//b",
 * "a/b/" and "a/b" behave alike in each.
 */
#include "prepare/files/in_use.h"

namespace ktl::prepare {
namespace fs = std::filesystem;
namespace {

// Steps over the components of a path, leaving out the empty ones that
// repeated or trailing separators leave.
class Components {
 public:
  explicit Components(const fs::path& p) : it_(p.begin()), end_(p.end()) { skip(); }
  bool done() const { return it_ == end_; }
  const fs::path& get() const { return *it_; }
  void next() {
    ++it_;
    skip();
  }

 private:
  void skip() {
    while (it_ != end_ && it_->empty()) ++it_;
  }
  fs::path::iterator it_;
  fs::path::iterator end_;
};

// Returns negative, zero or positive by byte order of the first differing component; when one
// path's components run out first, it sorts before, so "a/b" precedes "a/b/c".
int compare(const fs::path& a, const fs::path& b) {
  Components x(a), y(b);
  for (; !x.done() && !y.done(); x.next(), y.next()) {
    int c = x.get().native().compare(y.get().native());
    if (c != 0) return c;
  }
  if (x.done() && y.done()) return 0;
  return x.done() ? -1 : 1;
}

}  // namespace

bool PathLess::operator()(const fs::path& a, const fs::path& b) const { return compare(a, b) < 0; }

bool same_path(const fs::path& a, const fs::path& b) { return compare(a, b) == 0; }

bool path_within(const fs::path& path, const fs::path& root) {
  Components p(path), r(root);
  // A root with no components is within every path; a path that ends before the root does is not
  // within it.
  for (; !r.done(); r.next(), p.next()) {
    if (p.done() || p.get().native() != r.get().native()) return false;
  }
  return true;
}

}  // namespace ktl::prepare
