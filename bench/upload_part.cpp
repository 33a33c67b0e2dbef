// A 256 MiB part uploaded to a local HTTPS storage stand-in by
// prepare::upload::upload_part, against `curl -T` of the same bytes to the
// same server. Both read the file from the page cache, and neither waits for
// a "100 Continue" before the body. Last line: the ratio
// of our throughput to curl's (1.0 = as fast; the goal is at least 0.9).
//
// Usage: bench_upload_part [folder]   (default: the system's temporary folder)
#include <atomic>

#include "prepare/transfers/upload.h"
#include "transfer_bench.h"

namespace fs = std::filesystem;
using namespace ktl;

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  constexpr std::uint64_t length = 256ull << 20;
  bench::Stand stand;
  const fs::path file = folder / "ktl-bench-part.bin";
  test::write_file(file, test::random_bytes(length, 1));

  std::atomic<std::uint64_t> received{0};
  test::ScriptedServer server(stand.identity, [&](test::Exchange& ex) {
    received = ex.drain_body();
    ex.respond(200, {{"ETag", "\"bench\""}}, "");
  });
  test::StorageTrust trust(stand.ca.ca_file().string(), {server.connect_to(stand.host)});
  const std::string url = test::storage_url(stand.host, "bucket/part?partNumber=1");

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t = bench::Clock::now();
    auto reply = prepare::upload::upload_part(file, {0, length, url, {{"Content-Type", "video/mp4"}}}, nullptr,
                                              [](std::uint64_t) {});
    const double s = bench::seconds_since(t);
    if (!reply.ok() || reply->status != 200 || received != length) {
      std::printf("upload failed: %s\n", reply.ok() ? "wrong reply" : reply.error().c_str());
      return 1;
    }
    ours = std::min(ours, s);

    received = 0;
    auto text = bench::run_curl({"-s", "-o", "/dev/null", "-w", "%{time_total}", "--cacert",
                                 stand.ca.ca_file().string(), "--connect-to", server.connect_to(stand.host), "-T",
                                 file.string(), "-H", "content-type: video/mp4", "-H", "Expect:", url});
    if (!text || received != length) {
      std::printf("curl failed\n");
      return 1;
    }
    theirs = std::min(theirs, std::stod(*text));
  }
  fs::remove(file);
  const double mib = static_cast<double>(length) / (1 << 20);
  std::printf("upload_part: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("curl -T:     %.3f s (%.0f MiB/s)\n", theirs, mib / theirs);
  std::printf("%.2f\n", theirs / ours);
  return 0;
}
