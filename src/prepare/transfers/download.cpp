/*
 * Downloads an original file from the library into the outputs folder, piece by piece with HTTP
 * range requests, and resumes from what is already on disk. fetch_original looks for an existing
 * copy or an unfinished download, checks free space, picks the path and calls run. run keeps the
 * valid pieces on disk and fetches the rest with fetch_piece into one of two buffers while
 * PieceWriter writes and hashes the other. It then compares the whole-file SHA-256 with the
 * expected one. When piece digests are given, PieceHasher checks each piece as it arrives, and
 * Abort lets another thread stop the work and cut waits short.
 */
#include "prepare/transfers/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "prepare/files/digests.h"
#include "prepare/files/files.h"
#include "prepare/files/folders.h"
#include "prepare/files/outputs.h"
#include "prepare/media/rules.h"
#include "prepare/transfers/upload.h"

namespace ktl::prepare::download {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using upload::PieceDigest;
using upload::Sha256;
using upload::hex;

constexpr std::size_t kCheckRead = 65'536;  // reads of the pieces already on disk
// Progress is raised at most this often while a piece arrives, and once more after each piece.
constexpr std::chrono::milliseconds kProgressInterval{250};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An ASCII-only comparison, used for hex digests, where case carries no meaning.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `n` bytes at the file's position; false on an error or an
// early end of the file.
bool read_exact(int fd, unsigned char* out, std::size_t n, std::size_t step) {
  std::size_t done = 0;
  while (done < n) {
    // Reads at most `step` bytes per call and repeats an interrupted call; a zero return (end of
    // file) fails like an error.
    ssize_t got = ::read(fd, out + done, std::min(step, n - done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Like read_exact, but at an absolute offset through pread, so the file position is left
// untouched.
bool read_exact_at(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Retries ftruncate when a signal interrupts it.
bool truncate_to(int fd, std::uint64_t length) {
  int rc;
  do rc = ::ftruncate(fd, static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Loops because pwrite may write fewer bytes than asked; any failure other than EINTR, or a zero
// write, gives false.
bool write_all_at(int fd, const unsigned char* data, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Hashes the bytes of one piece on a helper thread while they arrive, so that
// the check of a piece costs no time on the receiving thread.
class PieceHasher {
 public:
  // The helper thread starts at once and sleeps in loop() until bytes arrive or the destructor
  // sets stop_.
  PieceHasher() : thread_([this] { loop(); }) {}
  ~PieceHasher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // A new piece arrives into `buffer`.
  void start(const unsigned char* buffer) {
    std::unique_lock lock(mutex_);
    // Waits until the helper is no longer reading the previous buffer, then resets the digest and
    // counters; this also throws away a partly hashed failed attempt before a retry.
    done_.wait(lock, [this] { return !busy_; });
    sha_.reset();
    buffer_ = buffer;
    filled_ = hashed_ = told_ = 0;
  }
  // The first `filled` bytes of the buffer are in place.
  void arrived(std::size_t filled) {
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      filled_ = filled;
      // The helper is woken only after each further 256 KiB, so small body chunks don't each cost
      // a wake-up; finish picks up the tail.
      if (filled_ - told_ >= kHashStep) {
        told_ = filled_;
        tell = true;
      }
    }
    if (tell) wake_.notify_one();
  }
  // The digest of the first `total` bytes (all of them arrived).
  PieceDigest finish(std::size_t total) {
    std::unique_lock lock(mutex_);
    // Setting told_ together with filled_ hands the helper the tail below the 256 KiB step. The
    // wait ends only when every byte is hashed and the helper is idle.
    filled_ = told_ = total;
    wake_.notify_one();
    done_.wait(lock, [this, total] { return hashed_ == total && !busy_; });
    // loop waits for a non-null buffer, so clearing it keeps the helper away from the buffer once
    // this returns.
    buffer_ = nullptr;
    return sha_.finish();
  }

 private:
  static constexpr std::size_t kHashStep = 256 * 1024;

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Hashes everything that has arrived past hashed_ in one update, outside the lock, so
      // arrived() can go on recording bytes meanwhile; busy_ lets start and finish wait for it.
      wake_.wait(lock, [this] { return stop_ || (buffer_ != nullptr && hashed_ < filled_); });
      if (stop_) return;
      const unsigned char* from = buffer_ + hashed_;
      const std::size_t n = filled_ - hashed_;
      busy_ = true;
      lock.unlock();
      sha_.update(from, n);
      lock.lock();
      busy_ = false;
      hashed_ += n;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // work for the helper
  std::condition_variable done_;  // the helper caught up
  const unsigned char* buffer_ = nullptr;
  std::size_t filled_ = 0, hashed_ = 0, told_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  Sha256 sha_;
  std::thread thread_;
};

// Writes checked pieces at their offsets and feeds the whole-file digest,
// each on a helper thread of its own, one piece at a time, while the next
// piece is fetched. Each write starts the kernel's write-back at once, so
// that the final flush has little left to do.
class PieceWriter {
 public:
  // Both threads run loop(): `true` makes the one that writes, `false` the one that feeds `whole`.
  PieceWriter(int fd, Sha256& whole)
      : fd_(fd), whole_(whole), writer_([this] { loop(true); }), hasher_([this] { loop(false); }) {}
  // Finishes the piece handed over last: everything fetched and checked
  // stays on disk, whatever ends the download.
  ~PieceWriter() {
    {
      std::unique_lock lock(mutex_);
      // Waits for the last piece to be both written and hashed before stopping the threads.
      changed_.wait(lock, [this] { return idle(); });
      stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
    hasher_.join();
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Hands over n bytes of `data` for `offset` (written unless `hash_only`),
  // after the piece handed over before is done. The data must stay untouched
  // until the next call of submit() or finish() returns. False once a write
  // failed.
  bool submit(const unsigned char* data, std::size_t n, std::uint64_t offset, bool hash_only) {
    std::unique_lock lock(mutex_);
    // Once this wait ends, the piece before is fully written and hashed, so the caller may refill
    // its buffer.
    changed_.wait(lock, [this] { return idle(); });
    if (failed_) return false;
    job_ = Job{data, n, offset, hash_only};
    // The new serial tells each thread there is a job. Setting written_ to hash_only makes a
    // hash-only piece count as already written, so the write thread skips it.
    ++serial_;
    written_ = hash_only;
    hashed_ = false;
    changed_.notify_all();
    return true;
  }
  // Waits until every piece is done; false when a write failed.
  bool finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return idle(); });
    return !failed_;
  }

 private:
  struct Job {
    const unsigned char* data = nullptr;
    std::size_t n = 0;
    std::uint64_t offset = 0;
    bool hash_only = false;
  };

  // No job yet, or both threads have finished the current one.
  bool idle() const { return job_.data == nullptr || (written_ && hashed_); }

  void loop(bool writing) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      // Each thread takes every serial once, and only while its own flag is still false.
      changed_.wait(lock, [&] { return stop_ || (serial_ != seen && !(writing ? written_ : hashed_)); });
      if (stop_) return;
      seen = serial_;
      const Job job = job_;
      // After a failed write, later jobs are neither written nor hashed. Their flags are still
      // set, so idle() becomes true and submit can return false.
      const bool skip = failed_;
      lock.unlock();
      bool ok = true;
      if (!skip) {
        if (writing) {
          ok = write_all_at(fd_, job.data, job.n, job.offset);
          // Starts write-back of just this range without waiting for it.
          if (ok) ::sync_file_range(fd_, static_cast<off_t>(job.offset), static_cast<off_t>(job.n), SYNC_FILE_RANGE_WRITE);
        } else {
          whole_.update(job.data, job.n);
        }
      }
      lock.lock();
      if (!ok) failed_ = true;
      (writing ? written_ : hashed_) = true;
      changed_.notify_all();
    }
  }

  int fd_;
  Sha256& whole_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_;
  std::uint64_t serial_ = 0;
  // Both start true, so the writer is idle before the first submit.
  bool written_ = true;
  bool hashed_ = true;
  bool failed_ = false;
  bool stop_ = false;
  std::thread writer_;
  std::thread hasher_;
};

// One decimal number of a Content-Range, with optional white space around it
// and an optional leading "+".
std::optional<std::uint64_t> range_number(std::string_view s) {
  // Only spaces and tabs are trimmed.
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Overflow guard: v*10 + d fits only when v ≤ (UINT64_MAX − d) / 10, so a number that is too
    // long gives nothing instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// True only for "bytes first-last/total" with exactly the expected numbers; for example, "bytes
// 0-1023/4096" matches first 0, last 1023 and total 4096. A missing field, a byte outside
// printable ASCII and tab, or a total that is not a number fails.
bool content_range_matches(const std::string* field, std::uint64_t first, std::uint64_t last, std::uint64_t total) {
  if (field == nullptr) return false;
  std::string_view v = *field;
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  // The slash is searched after the first dash, which splits the first number from the second.
  const auto slash = v.find('/', dash + 1);
  if (slash == std::string_view::npos) return false;
  auto a = range_number(v.substr(0, dash));
  auto b = range_number(v.substr(dash + 1, slash - dash - 1));
  auto c = range_number(v.substr(slash + 1));
  return a && b && c && *a == first && *b == last && *c == total;
}

// Timeouts, rate limits and server errors earn another attempt.
bool retryable_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Fetches one piece into `buffer` (its first `length` bytes), with its
// attempts and waits; progress counts `base` bytes done before it. Nothing
// when the piece arrived (and matched its digest).
std::optional<Outcome> fetch_piece(http::Client& client, const Fetch& fetch, std::uint64_t index, std::uint64_t base,
                                   std::vector<unsigned char>& buffer, PieceHasher* hasher, Abort& abort,
                                   const Progress& progress, std::chrono::milliseconds first_backoff) {
  // Every piece is piece_bytes long except the last, which holds the remainder; `last` is
  // inclusive. With a piece size of 4 and a size of 10, piece 2 starts at 8 with length 2 and last
  // 9.
  const std::uint64_t start = index * piece_bytes;
  const std::uint64_t length = std::min(piece_bytes, fetch.size - start);
  const std::uint64_t last = start + length - 1;
  auto backoff = first_backoff;
  for (int attempt = 1;; ++attempt) {
    if (abort.aborted()) return Outcome::Stopped;

    bool accepted = false;
    std::uint64_t got = 0;
    Clock::time_point last_report{};
    // Restarting the hasher on each attempt throws away the bytes hashed in a failed one.
    if (hasher) hasher->start(buffer.data());

    http::Request get;
    get.method = http::Request::Method::get;
    get.range = std::to_string(start) + "-" + std::to_string(last);
    get.body_timeout = http::body_timeout(length);
    // A 200 is accepted only when this piece is the whole file, since its body starts at byte 0. A
    // 206 must name exactly this range and the file's size.
    get.on_head = [&](const http::Head& head) {
      if (head.status == 200)
        accepted = start == 0 && length == fetch.size;
      else if (head.status == 206)
        accepted = content_range_matches(head.field("content-range"), start, last, fetch.size);
      last_report = Clock::now();
      return accepted;
    };
    get.on_body = [&](const char* data, std::size_t n) {
      // A body longer than the piece is refused instead of overrunning the buffer.
      if (n > length - got) return false;  // more than the piece
      std::memcpy(buffer.data() + got, data, n);
      got += n;
      if (hasher) hasher->arrived(static_cast<std::size_t>(got));
      const auto now = Clock::now();
      // Progress counts the bytes of earlier pieces plus this piece's so far.
      if (now - last_report >= kProgressInterval) {
        last_report = now;
        if (progress) progress(base + got);
      }
      return true;
    };
    // Lets the client stop mid-transfer once abort is called.
    get.cancelled = [&abort] { return abort.aborted(); };

    const http::Exchange exchange = client.perform(fetch.url, get);
    bool retry = false;
    switch (exchange.ending) {
      case http::Ending::cancelled:
        return Outcome::Stopped;
      case http::Ending::head: {
        const long status = exchange.head.status;
        // Expired and Gone, like any other status that isn't retryable, end the piece without
        // further attempts.
        if (status == 401 || status == 403) return Outcome::Expired;
        if (status == 404 || status == 410) return Outcome::Gone;
        if (!retryable_status(status)) return Outcome::Unexpected;
        retry = true;
        break;
      }
      case http::Ending::complete:
        // A complete exchange is still retried when fewer bytes than the piece arrived.
        retry = got != length;  // a short body
        break;
      case http::Ending::refused:  // a long body
      case http::Ending::source:
        retry = true;
        break;
      case http::Ending::failed:
        // A failure that comes with an abort counts as a stop.
        if (abort.aborted()) return Outcome::Stopped;
        retry = true;
        break;
    }
    if (!retry) {
      // Without digests a full body is enough; with them the piece must match its digest. A
      // mismatch is retried until the last attempt.
      if (!hasher || hasher->finish(static_cast<std::size_t>(length)) == (*fetch.pieces)[index]) return std::nullopt;
      if (attempt == max_attempts) return Outcome::Mismatch;
    } else if (attempt == max_attempts) {
      return Outcome::Unreachable;
    }
    // Waits and doubles the backoff, so a first wait of 1 s gives waits of 1, 2 and 4 s. An abort
    // during a wait ends the piece at once.
    if (abort.wait_for(backoff)) return Outcome::Stopped;
    backoff *= 2;
  }
}

// The standard alphabet; anything else, '=' included, gives -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard Base64: padded, canonical, nothing else.
std::optional<std::string> decode_base64(std::string_view text) {
  // Only whole four-character groups are accepted, and '=' is allowed only in places 2 and 3 of
  // the last group.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool final_group = at + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=' && final_group && i >= 2) {
        v[i] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[i] = base64_value(c);
      if (v[i] < 0) return std::nullopt;
    }
    if (pad == 1 && text[at + 3] != '=') return std::nullopt;
    if (pad == 2 && (text[at + 2] != '=' || text[at + 3] != '=')) return std::nullopt;
    // Each group gives 24 bits; one pad drops the last byte and two pads drop the last two.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Canonical: the bits the padding stands for are zero.
    if (pad == 1 && (v[2] & 0x3) != 0) return std::nullopt;
    if (pad == 2 && (v[1] & 0xf) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace

const std::string& text_of(Outcome outcome) {
  // Indexed by the Outcome's value, so the order of these texts must follow the enum's.
  static const std::string texts[] = {
      "The download was stopped.",
      "The download didn’t match the file in your library.",
      "The download link expired. Try again.",
      "This file isn’t in your library any more.",
      "The download couldn’t reach your library. Check your connection and try again.",
      "The download couldn’t continue. Try again.",
      "The download couldn’t be saved in the Kestrelune folder.",
      "",
  };
  return texts[static_cast<std::size_t>(outcome)];
}

const std::string& cannot_start_text() {
  static const std::string text = "This download can’t start. Try again.";
  return text;
}

// Uses the same text as a failed save.
const std::string& not_registered_text() { return text_of(Outcome::NotSaved); }

std::optional<std::vector<PieceDigest>> parse_pieces(std::string_view text, std::uint64_t size) {
  auto raw = decode_base64(text);
  if (!raw) return std::nullopt;
  // Ceiling division gives one digest per piece, counting a short last one. A size of zero gives
  // no pieces and so needs an empty text.
  const std::uint64_t count = size / piece_bytes + (size % piece_bytes != 0 ? 1 : 0);
  // Each digest is 32 bytes, so the decoded length must be exactly 32 times the piece count.
  if (raw->size() != count * 32) return std::nullopt;
  std::vector<PieceDigest> out(count);
  for (std::uint64_t i = 0; i < count; ++i) std::memcpy(out[i].data(), raw->data() + i * 32, 32);
  return out;
}

// --- Abort -------------------------------------------------------------------

void Abort::abort() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a thread in wait_for cannot miss it between its check and its
    // wait.
    aborted_ = true;
  }
  changed_.notify_all();
}

bool Abort::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

bool Abort::wait_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Returns early when abort() is called; the result is true when an abort ended the wait and
  // false after the full wait.
  changed_.wait_until(lock, Clock::now() + wait, [this] { return aborted_; });
  return aborted_;
}

// --- The download -------------------------------------------------------------

Outcome run(const fs::path& path, const Fetch& fetch, bool restart, Abort& abort, const Progress& progress,
            std::chrono::milliseconds first_backoff) {
  // Opened without O_CREAT, so the file must already exist; fetch_original made it or found it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return Outcome::NotSaved;
  const std::uint64_t size = fetch.size;
  const std::uint64_t count = size / piece_bytes + (size % piece_bytes != 0 ? 1 : 0);
  // The digest list must hold exactly one entry per piece.
  if (fetch.pieces && fetch.pieces->size() != count) return Outcome::Unexpected;
  auto piece_length = [&](std::uint64_t i) {
    return static_cast<std::size_t>(std::min(piece_bytes, size - i * piece_bytes));
  };

  // One piece's worth, or the whole file when it is smaller than a piece.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(size, piece_bytes)));
  std::vector<bool> good(count, false);  // pieces on disk that stay
  std::uint64_t done = 0;                // their bytes, then those of every piece written
  std::uint64_t next = 0;                // the first piece not yet in the whole-file digest
  std::uint64_t reported = 0;
  Sha256 whole;                          // the whole file, fed in file order

  // restart throws away everything on disk, so every piece is fetched again.
  if (restart) {
    if (!truncate_to(fd.get(), 0)) return Outcome::NotSaved;
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Outcome::NotSaved;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (fetch.pieces) {
      // Every whole piece on disk that matches its digest stays, wherever it
      // lies; the others are fetched again.
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Outcome::NotSaved;
      // The scan goes in file order. Only the unbroken run of good pieces from the start feeds
      // `whole` and moves `next`; good pieces after a gap join the digest later, in order, in the
      // fetch loop.
      Sha256 piece;
      bool leading = true;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t n = piece_length(i);
        // The first piece the file doesn't hold completely ends the scan, so it and every later
        // piece are fetched.
        if (i * piece_bytes + n > length) break;
        if (!read_exact(fd.get(), buffer.data(), n, kCheckRead)) return Outcome::NotSaved;
        piece.reset();
        piece.update(buffer.data(), n);
        good[i] = piece.finish() == (*fetch.pieces)[i];
        if (!good[i]) {
          leading = false;
          continue;
        }
        done += n;
        if (leading) {
          whole.update(buffer.data(), n);
          next = i + 1;
        }
      }
      // Bytes past the expected size are cut off. A shorter file keeps its length, and the missing
      // pieces are written at their offsets.
      if (length > size && !truncate_to(fd.get(), size)) return Outcome::NotSaved;
      reported = done;
    } else {
      // Without digests: the whole file when it is long enough, else what it
      // holds down to a piece boundary; the piece holding the first byte not
      // kept is fetched again (the last one when the file was kept whole).
      const std::uint64_t kept = length >= size ? size : length / piece_bytes * piece_bytes;
      // With a piece size of 4 and a size of 10, 7 bytes on disk keep 4, so next is 1 and pieces 1
      // and 2 are fetched. 12 bytes on disk keep all 10, so next is 2 and only the last piece is
      // fetched again.
      if (!truncate_to(fd.get(), kept)) return Outcome::NotSaved;
      next = kept / piece_bytes;
      done = std::min(next * piece_bytes, size);
      for (std::uint64_t i = 0; i < next; ++i) good[i] = true;
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Outcome::NotSaved;
      // Feeds the kept bytes to the whole-file digest one buffer at a time.
      for (std::uint64_t at = 0; at < done;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), done - at));
        if (!read_exact(fd.get(), buffer.data(), n, 1 << 20)) return Outcome::NotSaved;
        whole.update(buffer.data(), n);
        at += n;
      }
      reported = kept;
    }
  }
  // One report before any fetch, so the page sees the amount resumed.
  if (progress) progress(reported);

  if (next < count) {
    // Two buffers: one piece is fetched into one while the other is written.
    std::vector<unsigned char> second(count - next > 1 ? buffer.size() : 0);
    // The second buffer is empty when only one piece remains, since it is then never used.
    std::vector<unsigned char>* buffers[2] = {&buffer, &second};
    int current = 0;
    std::optional<http::Client> client;
    std::optional<PieceHasher> hasher;
    // Declared after the buffers, so on any early return its destructor finishes the last piece
    // while the buffers still exist.
    PieceWriter writer(fd.get(), whole);
    for (std::uint64_t i = next; i < count; ++i) {
      auto& into = *buffers[current];
      const std::uint64_t start = i * piece_bytes;
      const std::size_t n = piece_length(i);
      if (good[i]) {
        // A piece kept behind one fetched again: its bytes join the digest.
        if (!read_exact_at(fd.get(), into.data(), n, start)) return Outcome::NotSaved;
        if (!writer.submit(into.data(), n, start, true)) return Outcome::NotSaved;
        // Switches buffers so the next piece doesn't overwrite the one still being written and
        // hashed.
        current ^= 1;
        continue;
      }
      // The client is made only once a piece must be fetched, and the hasher only when digests
      // exist.
      if (!client) client.emplace();
      if (fetch.pieces && !hasher) hasher.emplace();
      // `done` is the byte count before this piece and serves as the base of its progress. Any
      // outcome ends the download, and the pieces already handed over stay on disk.
      if (auto ended = fetch_piece(*client, fetch, i, done, into, hasher ? &*hasher : nullptr, abort, progress,
                                   first_backoff))
        return *ended;
      if (!writer.submit(into.data(), n, start, false)) return Outcome::NotSaved;
      current ^= 1;
      // Counts the piece once it is handed over, though it may still be being written.
      done += n;
      if (progress) progress(done);
    }
    if (!writer.finish()) return Outcome::NotSaved;
  }

  int rc;
  // Flushes to disk before the file counts as finished, retrying on EINTR.
  do rc = ::fsync(fd.get());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Outcome::NotSaved;
  fd.reset();
  // An abort after the last piece still counts as a stop.
  if (abort.aborted()) return Outcome::Stopped;
  // Case is ignored when comparing the hex digest with the expected one.
  return same_ignoring_case(hex(whole.finish()), fetch.sha256) ? Outcome::Done : Outcome::Mismatch;
}

// --- The order ------------------------------------------------------------------

Result<Order> check_order(std::string request_id, std::string_view url, std::string name, std::uint64_t size_bytes,
                          std::string_view sha256, std::optional<std::string_view> pieces, bool keep) {
  // The request id must be 1 to 100 characters and the digest 64 hex digits; these failures, like
  // a bad piece list, all give the same start text.
  if (request_id.empty() || request_id.size() > 100) return fail(cannot_start_text());
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(), is_hex)) return fail(cannot_start_text());
  std::optional<std::vector<PieceDigest>> digests;
  if (pieces) {
    digests = parse_pieces(*pieces, size_bytes);
    if (!digests) return fail(cannot_start_text());
  }
  // The address check returns its own failure.
  auto address = upload::download_address(url);
  if (!address) return address.failure();
  std::string lowered(sha256);
  // Stored lower-case, so later lookups and equality checks by digest see one spelling.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  return Order{std::move(request_id), Fetch{std::move(*address), size_bytes, std::move(lowered), std::move(digests)},
               std::move(name), keep};
}

// Bytes still to fetch plus headroom_bytes, saturating at UINT64_MAX. A size of 100 with 30 on
// disk needs 70 plus the headroom, and having more than the size counts as having all of it.
std::uint64_t needed_bytes(std::uint64_t size, std::uint64_t have) {
  const std::uint64_t missing = size - std::min(size, have);
  return missing > UINT64_MAX - headroom_bytes ? UINT64_MAX : missing + headroom_bytes;
}

std::string free_space_text(std::uint64_t needed, std::uint64_t free) {
  return "Not enough free space for this download: " + rules::size_text(needed) + " needed, " +
         rules::size_text(free) + " free.";
}

Result<json::Value> fetch_original(outputs::Outputs& outputs, files::Files& files, const Order& order, Abort& abort,
                                   const Hooks& hooks) {
  const auto [stem, extension] = commands::split_name(order.name);
  const Fetch& fetch = order.fetch;

  // Looks for a previous output with the same digest: a finished original or an unfinished
  // download.
  auto found = outputs.original(fetch.sha256);
  if (!found) return found.failure();
  std::optional<fs::path> resume;
  std::uint64_t have = 0;
  bool restart = false;
  if (const auto& record = *found) {
    if (record->kind == outputs::Kind::original) {
      // With keep, a copy in the working place is not reused, and the download goes ahead.
      const bool pass_over = order.keep && record->place == outputs::Place::working;
      struct stat st {};
      // A copy of the right size whose digest matches is registered and returned with no download
      // at all.
      if (!pass_over && ::stat(record->path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == fetch.size) {
        auto digests = upload::digests(record->path);
        if (digests && digests->sha256 == fetch.sha256) {
          auto entry = files.add(record->path, files::FileOrigin::Downloaded);
          if (!entry) return fail(not_registered_text());
          return std::move(*entry);
        }
      }
    } else if (record->kind == outputs::Kind::unfinished) {
      // An unfinished download resumes on the same path. A recorded mismatch makes run start again
      // from zero.
      resume = record->path;
      struct stat st {};
      const std::uint64_t length = ::stat(record->path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      have = std::min(length, fetch.size);
      restart = record->mismatch;
    }
  }

  // An unknown free size counts as zero. With keep, the user's disk must also have room, so the
  // smaller of the two counts.
  std::uint64_t free = paths::free_bytes(outputs.disk(outputs::Place::working)).value_or(0);
  if (order.keep) free = std::min(free, paths::free_bytes(outputs.disk(outputs::Place::user)).value_or(0));
  const std::uint64_t needed = needed_bytes(fetch.size, have);
  if (free < needed) return fail(free_space_text(needed, free));

  fs::path path;
  if (resume) {
    path = *resume;
    // Records the current keep choice on the file being resumed.
    if (auto kept = outputs.set_keep(path, order.keep); !kept) return kept.failure();
  } else {
    auto made = outputs.start_download(order.keep, stem, extension, fetch.sha256);
    if (!made) return made.failure();
    path = std::move(*made);
  }
  // Called before run, so the caller knows the path for the whole download.
  if (hooks.destination) hooks.destination(path);

  const Outcome outcome = run(path, fetch, restart, abort, hooks.progress, hooks.first_backoff);
  if (outcome == Outcome::Done) {
    // The path that outputs.finish gives back is the one registered as the downloaded file.
    auto final_path = outputs.finish(path, stem, extension);
    if (!final_path) return final_path.failure();
    auto entry = files.add(*final_path, files::FileOrigin::Downloaded);
    if (!entry) return fail(not_registered_text());
    return std::move(*entry);
  }
  if (outcome == Outcome::Mismatch) {
    // Without piece digests nothing on disk can be trusted any more; with
    // them every kept piece is checked again next time.
    (void)outputs.set_mismatch(path, !fetch.pieces.has_value());
  }
  return fail(text_of(outcome));
}

}  // namespace ktl::prepare::download
