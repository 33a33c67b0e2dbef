// The object storage stand-in of transfer tests: storage addresses, the
// client's trust in a test authority, and short waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "prepare/transfers/http.h"
#include "support/tls_server.h"

namespace ktl::test {

// "<32 hexadecimal digits><storage suffix>", the digits from `seed`.
std::string storage_host(unsigned seed = 1);
// "https://<host>/<path>".
std::string storage_url(const std::string& host, const std::string& path);

// While alive, the transfer client trusts only `ca_file` and sends the given
// connect-to entries' hosts to the local server; afterwards the defaults.
class StorageTrust {
 public:
  StorageTrust(const std::string& ca_file, std::vector<std::string> connect_to);
  ~StorageTrust();
  StorageTrust(const StorageTrust&) = delete;
  StorageTrust& operator=(const StorageTrust&) = delete;
};

// While alive, the transfer limits and waits are the given ones.
class TransferTiming {
 public:
  explicit TransferTiming(prepare::http::Timing timing);
  ~TransferTiming();
  TransferTiming(const TransferTiming&) = delete;
  TransferTiming& operator=(const TransferTiming&) = delete;
};

// Short waits between attempts (the other limits as shipped).
prepare::http::Timing quick_timing(std::chrono::milliseconds first_backoff = std::chrono::milliseconds(5));

// A storage that takes a part slowly: reads the body 64 KiB every 10 ms,
// adding what arrived to `got`, then answers 200 (nothing when the
// connection breaks first).
void take_part_slowly(Exchange& ex, std::atomic<std::uint64_t>& got);

// Reproducible random bytes.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace ktl::test
