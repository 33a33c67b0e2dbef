// The index's two moving operations, each with "files.json" flushed to disk
// as the program does:
//   - the carry-over of an older "prepared" folder of 200 job folders (two
//     files each, every job with an upload time) into "working";
//   - one output placed in its job folder, written and finished (kept in the
//     working area), with 1,000 other records in the index.
// Each figure is the median of 15 rounds on fresh folders under the system's
// temporary folder. Last line: both medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "prepare/files/outputs.h"

namespace fs = std::filesystem;
using namespace ktl::prepare::outputs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 15;
constexpr int kFolders = 200;

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The older layout: 200 job folders of two files, all listed with an upload time.
void older_layout(const fs::path& data) {
  const fs::path old = data / "prepared";
  fs::create_directories(old);
  std::string index = "{\"jobs\":[";
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = "job" + std::to_string(i);
    fs::create_directories(old / name);
    write(old / name / "Holiday clip (prepared).mp4", std::string(4096, 'v'));
    write(old / name / "Holiday clip thumbnail.jpg", std::string(512, 'j'));
    index += (i ? "," : "") + std::string("{\"dir\":\"") + name + "\",\"uploadedMs\":" +
             std::to_string(1'690'000'000'000ull + static_cast<unsigned>(i)) + "}";
  }
  write(old / "index.json", index + "]}");
}

std::vector<Record> other_records(const fs::path& data, std::size_t n) {
  std::vector<Record> records(n);
  for (std::size_t i = 0; i < n; ++i) {
    Record& r = records[i];
    r.path = data / "working" / ("job" + std::to_string(i % 97)) / ("Clip " + std::to_string(i) + " (prepared).mp4");
    r.kind = Kind::prepared;
    r.source_sha256 = std::string(64, 'a');
    r.created_ms = 1'690'000'000'000u + i;
    r.size_bytes = 123'456'789u + i;
    r.job_id = "0123456789abcdef0123456789abcdef";
  }
  return records;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("ktl-bench-placement-" + std::to_string(::getpid()));
  std::vector<double> migration;
  std::vector<double> placing;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(root);
    {
      Outputs outputs(root / "user", root / "data");
      older_layout(outputs.data_root());
      ::sync();
      const auto start = Clock::now();
      carry_over_legacy(outputs, 1'700'000'000'000ull);
      migration.push_back(ms_since(start));
      auto lock = outputs.lock();
      auto records = read_index(outputs);
      if (!records || records->size() != 2 * kFolders || fs::exists(outputs.data_root() / "prepared")) {
        std::fprintf(stderr, "the carry-over did not complete\n");
        return 1;
      }
    }
    fs::remove_all(root);
    {
      Outputs outputs(root / "user", root / "data");
      {
        auto lock = outputs.lock();
        if (!write_index(outputs, other_records(outputs.data_root(), 1000))) return 1;
      }
      auto folder = job_path(outputs, "0123456789abcdef0123456789abcdef");
      if (!folder) return 1;
      ::sync();
      const auto start = Clock::now();
      auto placed = place_file(outputs, *folder, "unfinished", "Holiday clip", "mp4",
                               UnfinishedInfo{"0123456789abcdef0123456789abcdef", std::string(64, 'b'),
                                              Kind::prepared, false});
      if (!placed) return 1;
      write(*placed, std::string(64 * 1024, 'p'));
      auto finished = outputs.finish(*placed, "Holiday clip", "mp4");
      if (!finished) return 1;
      placing.push_back(ms_since(start));
    }
  }
  fs::remove_all(root);
  const double m = median(migration);
  const double p = median(placing);
  std::printf("carry-over of %d job folders: %.1f ms (median of %d)\n", kFolders, m, kRounds);
  std::printf("place, write and finish one output: %.1f ms (median of %d)\n", p, kRounds);
  std::printf("carry-over of 200 folders %.1f ms; place and finish %.1f ms\n", m, p);
  return 0;
}
