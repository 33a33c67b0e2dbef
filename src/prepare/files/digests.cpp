/*
 * Computes the SHA-256 of a whole file and of each 8 MiB piece in one pass of 1 MiB reads, and
 * reads slices of a file. Each buffer is hashed piece by piece on the reading thread, then handed
 * to WholeHasher for the whole-file digest. For files over 4 MiB, WholeHasher runs that digest on
 * a helper thread, fed in file order from a small pool of buffers. Sha256 wraps one OpenSSL digest
 * context and is restarted with reset() after each piece.
 */
#include "prepare/files/digests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ending.h"
#include "base/fault_point.h"
#include "base/ids.h"
#include "base/unique_fd.h"

namespace ktl::prepare::upload {
namespace fs = std::filesystem;
namespace {

// Every buffer holds this much, and each read asks for a full buffer; a read may still return
// less, so pieces can end part way through a buffer.
constexpr std::size_t chunk_bytes = 1'048'576;
// Below this size the whole-file digest is computed on the reading thread;
// above it on a helper thread, so that both digests run side by side.
constexpr std::uint64_t helper_threshold = 4 * chunk_bytes;
// When threaded, at most this many buffers exist, so the reader runs at most 4 MiB ahead of the
// helper; take() blocks beyond that.
constexpr std::size_t buffers_in_flight = 4;

using Fd = UniqueFd;

using Buffer = std::vector<unsigned char>;

// Hashes the whole file, either in place or on a helper thread that takes
// filled buffers in order and hands them back when done.
class WholeHasher {
 public:
  // Unthreaded, one buffer is reused: feed() hashes it at once and puts it back.
  explicit WholeHasher(bool threaded) {
    std::size_t count = threaded ? buffers_in_flight : 1;
    for (std::size_t i = 0; i < count; ++i) free_.push_back(std::make_unique<Buffer>(chunk_bytes));
    if (threaded) thread_ = std::thread([this] { run(); });
  }
  ~WholeHasher() { stop(); }
  WholeHasher(const WholeHasher&) = delete;
  WholeHasher& operator=(const WholeHasher&) = delete;

  // A buffer to read into; waits while every buffer is being hashed.
  std::unique_ptr<Buffer> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !free_.empty(); });
    auto b = std::move(free_.front());
    free_.pop_front();
    return b;
  }

  // Gives back a buffer holding `n` bytes of the file, in file order.
  void feed(std::unique_ptr<Buffer> b, std::size_t n) {
    // No helper: only the calling thread touches free_ and sha_, so no lock is taken.
    if (!thread_.joinable()) {
      sha_.update(b->data(), n);
      free_.push_back(std::move(b));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // filled_ is first in, first out and one helper pops its front, so sha_ sees the bytes in
      // file order.
      filled_.push_back({std::move(b), n});
    }
    cv_.notify_all();
  }

  // Hands back an unused buffer.
  void give_back(std::unique_ptr<Buffer> b) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(b));
    }
    cv_.notify_all();
  }

  // stop() joins the helper only after it has drained filled_, so every fed byte is in sha_ before
  // finish().
  PieceDigest result() {
    stop();
    return sha_.finish();
  }

 private:
  struct Filled {
    std::unique_ptr<Buffer> buffer;
    std::size_t bytes;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !filled_.empty(); });
      // The helper leaves only when done_ is set and no filled buffer remains, so stop() never
      // drops queued bytes.
      if (filled_.empty()) return;  // done and drained
      Filled f = std::move(filled_.front());
      filled_.pop_front();
      // Hashing with the lock let go lets the reader take and fill other buffers meanwhile.
      lock.unlock();
      sha_.update(f.buffer->data(), f.bytes);
      lock.lock();
      free_.push_back(std::move(f.buffer));
      cv_.notify_all();
    }
  }

  // The destructor calls this too, so an early return from hash_file still joins the helper after
  // it drains.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Buffer>> free_;
  std::deque<Filled> filled_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  expect(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1, "SHA-256 is available");
}

void Sha256::reset() { expect(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1, "SHA-256 restarts"); }

void Sha256::update(const void* data, std::size_t n) {
  expect(EVP_DigestUpdate(ctx_.get(), data, n) == 1, "SHA-256 takes more bytes");
}

PieceDigest Sha256::finish() {
  PieceDigest d{};
  unsigned int len = 0;
  expect(EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) == 1 && len == d.size(), "SHA-256 gives 32 bytes");
  return d;
}

void Sha256::Free::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

std::string hex(const PieceDigest& d) { return ids::hex(d); }

const std::string& gone_error() {
  static const std::string text = "This file can’t be read any more. It may have been moved or deleted.";
  return text;
}

std::string Digests::pieces_base64() const {
  if (pieces.empty()) return {};
  std::vector<unsigned char> raw;
  raw.reserve(pieces.size() * 32);
  for (const auto& p : pieces) raw.insert(raw.end(), p.begin(), p.end());
  // Four characters per three bytes, rounded up, plus the terminating zero EVP_EncodeBlock writes.
  // For one piece: 4 * 11 + 1 = 45, and n = 44 trims it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), static_cast<int>(raw.size()));
  expect(n >= 0, "Base64 encoding succeeds");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const std::string& stopped_error() {
  static const std::string text = "The file's digests were not computed because Kestrelune is quitting.";
  return text;
}

namespace {

Result<Digests> hash_file(const fs::path& path, bool stop_at_ending) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(gone_error());
  struct stat st {};
  // A failed fstat counts as small; exactly 4,194,304 bytes is not above the threshold and stays
  // unthreaded.
  bool large = ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > helper_threshold;
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  WholeHasher whole(large);
  Digests out;
  Sha256 piece;
  std::uint64_t in_piece = 0;
  bool first = true;
  for (;;) {
    // `whole` joins its helper on the way out, so a stop leaves no hashing
    // behind.
    if (stop_at_ending && ending::begun()) return fail(stopped_error());
    // Taking the buffer before reading keeps memory bounded by the pool.
    auto buffer = whole.take();
    ssize_t n = ::read(fd.get(), buffer->data(), buffer->size());
    if (n < 0) {
      whole.give_back(std::move(buffer));
      // The buffer goes back before the retry, so the pool never runs dry.
      if (errno == EINTR) continue;
      return fail(gone_error());
    }
    if (n == 0) {
      whole.give_back(std::move(buffer));
      break;
    }
    const unsigned char* p = buffer->data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      // Only the room left in the current piece is taken. With 7.5 MiB in the piece, a 1 MiB read
      // finishes it with 0.5 MiB and starts the next with the rest.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_bytes - in_piece));
      piece.update(p, take);
      p += take;
      left -= take;
      in_piece += take;
      if (in_piece == piece_bytes) {
        out.pieces.push_back(piece.finish());
        piece.reset();
        in_piece = 0;
      }
    }
    // Piece hashing must come first: feed() hands the buffer away, and with a helper it may be
    // reused once hashed.
    whole.feed(std::move(buffer), static_cast<std::size_t>(n));
    // Fires once, after the first chunk of a threaded hash.
    if (first && large) fault::point("digests: part way");
    first = false;
  }
  // A trailing partial piece gets its digest; an empty file leaves in_piece at 0 and gets no
  // pieces.
  if (in_piece > 0) out.pieces.push_back(piece.finish());
  out.sha256 = hex(whole.result());
  return out;
}

}  // namespace

Result<Digests> digests(const fs::path& path) { return hash_file(path, false); }

Result<Digests> digests_until_ending(const fs::path& path) {
  // `work` lives until the hash returns. No work can start once the ending has begun, which gives
  // the stopped text.
  auto work = ending::Work::start();
  if (!work) return fail(stopped_error());
  return hash_file(path, true);
}

Result<std::string> read(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(gone_error());
  // The length is checked only after the file is found, so a missing file gives the gone text
  // whatever the length.
  if (length < 1 || length > max_read_bytes) return fail("A read must be between 1 byte and 8 MB.");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset > size) return fail("That read is past the end of the file.");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(gone_error());
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(gone_error());

  // Size 10 and offset 10 give 0 bytes, an empty string, and the loop never runs; offset 4 with
  // length 100 gives 6.
  std::uint64_t want = std::min(size - offset, length);
  std::string bytes(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // Caps each request at the largest int value for the read call.
    std::size_t ask = std::min<std::size_t>(bytes.size() - got, 2'147'483'647);
    ssize_t n = ::read(fd.get(), bytes.data() + got, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(gone_error());
    }
    // End of file before `want` bytes means the file shrank after stat.
    if (n == 0) return fail(gone_error());  // shortened while read
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace ktl::prepare::upload
