// Cost of one notices operation on a full store (100 notices): every
// operation reads and parses the whole file, and a change writes it whole
// with its flushes. Prints the medians; the last line is the figure.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/ids.h"
#include "notices/notices.h"

namespace {
using Clock = std::chrono::steady_clock;

template <class F>
double median_us(int runs, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}
}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "ktl-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  ktl::notices::Notices store(dir);
  const std::uint64_t now = ktl::clock::now_ms();
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto id = store.add_pravel("Notice number " + std::to_string(i), std::string(200, 'b'),
                               ktl::notices::Action{"Open", "open", {{"k", "v"}}}, "key:" + std::to_string(i),
                               now + i);
    if (!id.ok()) return 1;
    ids.push_back(*id);
  }
  const double list = median_us(200, [&](int) { (void)store.list(now + 100); });
  const double read = median_us(100, [&](int i) { (void)store.mark_read({ids[i]}, now + 200); });
  const double add = median_us(50, [&](int i) {
    (void)store.add_pravel("More", "", {}, {}, now + 300 + i);
  });
  fs::remove_all(dir);
  std::printf("list (read only): %.0f us median\n", list);
  std::printf("add (read, prune, write): %.0f us median\n", add);
  std::printf("mark_read on a 100-notice store: %.0f us median\n", read);
  return 0;
}
