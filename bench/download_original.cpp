// A 1 GiB original downloaded from a local HTTPS storage stand-in by
// prepare::download::run (8 MiB ranged pieces, each checked against its
// digest, the whole digest, flushed to disk), against `curl -o` of the same
// file from the same server. Last line: the ratio of our throughput to
// curl's (1.0 = as fast; the goal is at least 0.9).
//
// Usage: bench_download_original [folder]   (default: the system's temporary folder)
#include "prepare/files/digests.h"
#include "prepare/transfers/download.h"
#include "prepare/transfers/upload.h"
#include "transfer_bench.h"

namespace fs = std::filesystem;
using namespace ktl;

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  constexpr std::uint64_t size = 1ull << 30;
  bench::Stand stand;
  const std::string content = test::random_bytes(size, 2);
  const fs::path ours_file = folder / "ktl-bench-original.bin";
  const fs::path theirs_file = folder / "ktl-bench-original-curl.bin";
  test::write_file(ours_file, content);
  auto digests = prepare::upload::digests(ours_file);
  if (!digests) return 1;

  test::ScriptedServer server(stand.identity, [&](test::Exchange& ex) {
    auto range = ex.request().range();
    if (!range) {
      ex.respond(200, {}, content);
      return;
    }
    const std::uint64_t last = std::min<std::uint64_t>(range->second, size - 1);
    ex.respond(206,
               {{"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(size)}},
               std::string_view(content).substr(range->first, last - range->first + 1));
  });
  test::StorageTrust trust(stand.ca.ca_file().string(), {server.connect_to(stand.host)});
  const std::string url = test::storage_url(stand.host, "originals/clip.mov");
  auto address = prepare::upload::download_address(url);
  if (!address) return 1;
  const prepare::download::Fetch fetch{*address, size, digests->sha256, digests->pieces};

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    test::write_file(ours_file, "");
    prepare::download::Abort abort;
    auto t = bench::Clock::now();
    auto outcome = prepare::download::run(ours_file, fetch, false, abort, [](std::uint64_t) {}, std::chrono::seconds(1));
    const double s = bench::seconds_since(t);
    if (outcome != prepare::download::Outcome::Done) {
      std::printf("download failed: %d\n", static_cast<int>(outcome));
      return 1;
    }
    ours = std::min(ours, s);

    auto text = bench::run_curl({"-s", "-o", theirs_file.string(), "-w", "%{time_total}", "--cacert",
                                 stand.ca.ca_file().string(), "--connect-to", server.connect_to(stand.host), url});
    if (!text || fs::file_size(theirs_file) != size) {
      std::printf("curl failed\n");
      return 1;
    }
    theirs = std::min(theirs, std::stod(*text));
  }
  fs::remove(ours_file);
  fs::remove(theirs_file);
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("download run: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("curl -o:      %.3f s (%.0f MiB/s)\n", theirs, mib / theirs);
  std::printf("%.2f\n", theirs / ours);
  return 0;
}
