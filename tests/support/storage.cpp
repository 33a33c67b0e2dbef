/*
 * Helpers for transfer tests: reproducible storage host names and URLs, scoped objects that set
 * the transfer client's trust and timing for their lifetime and restore the defaults after, a slow
 * storage handler, and seeded random data.
 */
#include "support/storage.h"

#include <cstring>
#include <random>
#include <thread>

namespace ktl::test {

std::string storage_host(unsigned seed) {
  std::mt19937 gen(seed);
  static constexpr char digits[] = "0123456789abcdef";
  std::string host;
  // Each of the 32 digits comes from the seeded generator, so the same seed always gives the same
  // host.
  for (int i = 0; i < 32; ++i) host += digits[gen() % 16];
  return host + std::string(prepare::http::storage_suffix());
}

std::string storage_url(const std::string& host, const std::string& path) { return "https://" + host + "/" + path; }

StorageTrust::StorageTrust(const std::string& ca_file, std::vector<std::string> connect_to) {
  prepare::http::set_test_trust_for_tests(prepare::http::TestTrust{ca_file, std::move(connect_to)});
}
StorageTrust::~StorageTrust() { prepare::http::set_test_trust_for_tests(std::nullopt); }

TransferTiming::TransferTiming(prepare::http::Timing timing) { prepare::http::set_timing_for_tests(timing); }
TransferTiming::~TransferTiming() { prepare::http::set_timing_for_tests(std::nullopt); }

prepare::http::Timing quick_timing(std::chrono::milliseconds first_backoff) {
  prepare::http::Timing t;
  t.first_backoff = first_backoff;
  return t;
}

void take_part_slowly(Exchange& ex, std::atomic<std::uint64_t>& got) {
  while (ex.body_left() > 0) {
    auto piece = ex.read_body(64 * 1024);
    // An empty read means the connection gave no more, so the handler returns without answering.
    if (piece.empty()) return;
    got += piece.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ex.respond(200, {}, "");
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  // Eight spare bytes keep the last 8-byte copy in bounds: for n = 10, writes at offsets 0 and 8
  // reach byte 16 of 18, then resize trims to 10.
  std::string s(n + 8, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  s.resize(n);
  return s;
}

}  // namespace ktl::test
