// Reading and rewriting "files.json" (one lock, read, write cycle, as every
// index operation does) at 1,000, 10,000 and 50,000 records. Last line: the
// time of one cycle at 50,000 records.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "prepare/files/outputs.h"

namespace fs = std::filesystem;
using namespace ktl::prepare::outputs;
using Clock = std::chrono::steady_clock;

int main() {
  // The process id in the name keeps two runs at once from sharing a folder.
  fs::path root = fs::temp_directory_path() / ("ktl-bench-index-" + std::to_string(::getpid()));
  double last = 0;
  for (std::size_t n : {1'000u, 10'000u, 50'000u}) {
    // Each size starts with empty folders, so no index is left over from the previous size.
    fs::remove_all(root);
    Outputs outputs(root / "user", root / "data");
    std::vector<Record> records(n);
    for (std::size_t i = 0; i < n; ++i) {
      Record& r = records[i];
      // Paths are spread over 97 job folders but no files are created; only the index text is
      // measured.
      r.path = root / "data" / "working" / ("job" + std::to_string(i % 97)) / ("Holiday clip " + std::to_string(i) + " (prepared).mp4");
      r.place = i % 3 == 0 ? Place::user : Place::working;
      r.kind = Kind::prepared;
      r.source_sha256 = std::string(64, 'a');
      r.uploaded = i % 2 == 0;
      if (r.uploaded) r.uploaded_ms = 1'700'000'000'000u + i;
      r.created_ms = 1'690'000'000'000u + i;
      r.size_bytes = 123'456'789u + i;
      r.job_id = "0123456789abcdef0123456789abcdef";
    }
    {
      // The lock is held only for the scope of this first write, which sets up the index the
      // rounds then read.
      auto lock = outputs.lock();
      if (!write_index(outputs, records).ok()) return 1;
    }
    // 50,000 records get 5 rounds and smaller sizes 10; the best round counts.
    const int rounds = n >= 50'000 ? 5 : 10;
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      // The timed span covers taking the lock, the read and the rewrite: one whole cycle.
      auto t = Clock::now();
      auto lock = outputs.lock();
      auto read = read_index(outputs);
      if (!read.ok() || read->size() != n) return 1;
      if (!write_index(outputs, std::move(*read)).ok()) return 1;
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::printf("%6zu records (%.1f MB): read + rewrite %.1f ms\n", n,
                static_cast<double>(fs::file_size(outputs.index_file())) / 1e6, best);
    // The sizes run in increasing order, so after the loop this holds the 50,000-record figure.
    last = best;
  }
  fs::remove_all(root);
  std::printf("read + rewrite at 50000 records: %.1f ms\n", last);
  return 0;
}
