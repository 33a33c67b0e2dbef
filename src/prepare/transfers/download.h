// Resumable, verified download of originals from the service's storage.
//
// The file is fetched in ranged requests of one 8 MiB piece each. When the
// page gives the piece digests, each piece is checked as it arrives and only
// a piece that checks is written (at its own offset), so a bad piece is
// fetched again alone and a piece once verified is never fetched again. A
// download that stopped part-way resumes with the pieces still missing. The whole file's SHA-256 is compared at the end, after the file was
// flushed to stable storage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "prepare/files/digests.h"
#include "prepare/transfers/http.h"

namespace ktl::prepare::outputs {
class Outputs;
}
namespace ktl::prepare::files {
class Files;
}

namespace ktl::prepare::download {

inline constexpr std::uint64_t piece_bytes = upload::piece_bytes;  // 8 MiB
inline constexpr int max_attempts = 4;
// Room kept free beside a download.
inline constexpr std::uint64_t headroom_bytes = 300'000'000;

enum class Outcome : std::uint8_t {
  Stopped = 0,      // aborted
  Mismatch = 1,     // a piece or the whole file did not match its digest
  Expired = 2,      // 401 or 403
  Gone = 3,         // 404 or 410
  Unreachable = 4,  // four retryable failures of one piece
  Unexpected = 5,   // a reply that cannot be used
  NotSaved = 6,     // a local file error
  Done = 7,         // the whole file is on disk and matches
};

// The text a download ending this way fails with; empty for Done.
const std::string& text_of(Outcome outcome);

// What a download is asked for.
struct Fetch {
  http::Url url;        // a checked storage address (upload::download_address)
  std::uint64_t size = 0;
  std::string sha256;   // 64 hexadecimal digits
  std::optional<std::vector<upload::PieceDigest>> pieces;  // one per piece
};

// The page's pieces form: strict standard Base64 ("=" padding required and
// canonical, no stray bits) of exactly 32 bytes per piece of a file of
// `size` bytes. Nothing otherwise.
std::optional<std::vector<upload::PieceDigest>> parse_pieces(std::string_view text, std::uint64_t size);

// The abort pair: one flag under a mutex, and a condition variable the
// download waits on between attempts, so that an abort ends a wait at once.
class Abort {
 public:
  // Sets the flag and wakes every waiter.
  void abort();
  bool aborted() const;
  // Waits `wait` (spurious wake-ups wait on); true when aborted.
  bool wait_for(std::chrono::milliseconds wait);

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::condition_variable changed_;
};

inline bool is_aborted(const Abort& abort) { return abort.aborted(); }

// Called with the bytes of the original on disk or received so far: once at
// the start, at most every 250 ms during a body, and after each piece.
using Progress = std::function<void(std::uint64_t loaded)>;

// Downloads into the existing file at `path`. Unless `restart` is set, what
// the file already holds is kept as far as it is right: with piece digests,
// every whole piece that matches (only the others are fetched); without,
// the whole file when it is long enough, else its length down to a piece
// boundary. Each piece gets four attempts with waits of `first_backoff`,
// twice that and four times that; an abort ends the download within one read
// or at once during a wait. The file is flushed before its whole digest is
// compared.
Outcome run(const std::filesystem::path& path, const Fetch& fetch, bool restart, Abort& abort,
            const Progress& progress, std::chrono::milliseconds first_backoff);

// --- The order of the page ---------------------------------------------------

// "This download can’t start. Try again."
const std::string& cannot_start_text();
// "The download couldn’t be saved in the Kestrelune folder."
const std::string& not_registered_text();

// A download the page asked for, checked.
struct Order {
  std::string request_id;
  Fetch fetch;  // sha256 lower-cased
  std::string name;
  bool keep = false;
};

// The checks of "download_original" before anything else: the request id is
// 1 to 100 bytes and the SHA-256 64 hexadecimal digits, and the pieces (when
// given) parse, else cannot_start_text(); the address is the storage's, else
// upload::download_address_text().
Result<Order> check_order(std::string request_id, std::string_view url, std::string name, std::uint64_t size_bytes,
                          std::string_view sha256, std::optional<std::string_view> pieces, bool keep);

// The bytes a download needs free: what is still missing plus the headroom,
// saturating instead of wrapping.
std::uint64_t needed_bytes(std::uint64_t size, std::uint64_t have);
// "Not enough free space for this download: {} needed, {} free."
std::string free_space_text(std::uint64_t needed, std::uint64_t free);

// How the blocking part of a download meets its caller.
struct Hooks {
  // Called once the destination file is known (before any transfer).
  std::function<void(const std::filesystem::path&)> destination;
  Progress progress;
  std::chrono::milliseconds first_backoff{1'000};
};

// The blocking part of "download_original", but for the keep-awake hold and
// the desk's download slot: reuses a verified original already recorded
// (no request), resumes an unfinished one, or starts afresh in the working
// area; checks the free space; runs the download; gives the file its final
// name and registers it. Answers the registered file's page form, or the
// failure text.
Result<json::Value> fetch_original(outputs::Outputs& outputs, files::Files& files, const Order& order, Abort& abort,
                                   const Hooks& hooks);

}  // namespace ktl::prepare::download
