/*
 * Implements the helpers declared in support.h: scratch folders and named pipes, waits bounded by
 * the hang limit, readers of /proc, whole-file I/O, an OpenSSL SHA-256 reference, and capture of
 * standard error and of the system log. eventually() polls a predicate under a HangDeadline that
 * each new progress mark restarts. ends_in_time() runs work on a thread and releases a Fifo until
 * that thread can be joined. StderrCapture points descriptor 2 at an unlinked temporary file from
 * construction until text() or its destructor points it back.
 */
#include "support.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/ids.h"
#include "base/log.h"

namespace ktl::test {
namespace fs = std::filesystem;

// mkdtemp replaces the six X's in place with a unique suffix and makes the folder. A failure
// throws, so no test goes on without its folder.
TempDir::TempDir(const fs::path& parent) {
  std::string tmpl = (parent / "ktl-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Every step reports into ec rather than throwing, since a destructor must not throw and removal
// is best effort.
TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take rights away).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added before the iterator's next increment tries to enter the folder, so folders
    // a test locked are entered too. Symlinks to folders are skipped, so nothing outside the tree
    // gets its rights changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator never visits the top folder itself, so its rights are restored here before
  // remove_all.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// mkfifo fails when anything already exists at the path, so the pipe is always a fresh one made
// here.
Fifo::Fifo(fs::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
}

// lstat does not follow links, so a symlink put at the path counts as no longer being the pipe.
bool Fifo::still_a_fifo() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void Fifo::release() const {
  // Opening both ends at once never waits, and wakes an open waiting for
  // either end; closing again leaves a reader at the end of the data.
  int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

bool ends_in_time(const std::function<void()>& work, const Fifo& fifo) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  // The thread captures locals by reference; the join below keeps them alive until it ends.
  std::thread worker([&] {
    work();
    done.set_value();
  });
  // The first wait runs the full hang limit; only when it times out does the loop release the pipe
  // every 100 ms.
  bool in_time = ended.wait_for(kHangLimit) == std::future_status::ready;
  // A waiting open may take more than one release: keep releasing until the
  // work ends.
  while (!in_time && ended.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) fifo.release();
  worker.join();
  return in_time;
}

// The deadline runs from construction, so a wait that never notes a mark still ends `quiet` later.
HangDeadline::HangDeadline(std::chrono::milliseconds quiet)
    : quiet_(quiet), at_(std::chrono::steady_clock::now() + quiet) {}

void HangDeadline::note(std::string_view mark) {
  // Only a change restarts the deadline: noting "3" and then "3" again lets it run out `quiet`
  // after the first "3".
  if (mark == mark_) return;
  mark_ = mark;
  at_ = std::chrono::steady_clock::now() + quiet_;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // SHA256_DIGEST_LENGTH is 32 bytes, which ids::hex turns into text.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return ids::hex(digest);
}

bool eventually(const std::function<bool()>& pred, const ProgressMark& progress) {
  HangDeadline deadline;
  // The starting mark is noted first, so only a later change restarts the deadline.
  if (progress) deadline.note(progress());
  while (!pred()) {
    if (progress) deadline.note(progress());
    // pred is checked once more, so a condition met during the last sleep still counts.
    if (deadline.passed()) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string process_work(int pid) {
  std::error_code error;
  const fs::path path = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(path, error)) return {};
  const std::string stat = read_file(path);
  // The name in field 2 is in parentheses and may itself hold ')' or spaces; the last ')' is where
  // it ends.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  // After the name: the state is field 3; utime, stime, cutime and cstime
  // are fields 14 to 17.
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  std::uint64_t ticks = 0;
  // Summing fields 14 to 17, for example utime 120, stime 30, cutime 5 and cstime 0, gives "155".
  // If the line is short, the sum covers only the fields read.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::to_string(ticks);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::error_code ec;
  // Files in /proc report size 0, so the size only sets the reservation; reading goes on to the
  // end of the file.
  const auto size = fs::file_size(path, ec);
  if (!ec) bytes.reserve(size);
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool shm_apart() {
  struct stat a {}, b {};
  // The two folders lie on different file systems when their device ids differ.
  return ::stat(fs::temp_directory_path().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev;
}

fs::path source_dir() { return KTL_SOURCE_DIR; }

fs::path binary_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

StderrCapture::StderrCapture() {
  // Flushing first keeps output buffered before the capture out of the file.
  std::fflush(stderr);
  char name[] = "/tmp/ktl-stderr-XXXXXX";
  file_ = ::mkstemp(name);
  ::unlink(name);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

// Restores descriptor 2 even when the test never called text().
StderrCapture::~StderrCapture() { (void)text(); }

std::string StderrCapture::so_far() {
  if (done_) return text_;
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  ssize_t n;
  // pread leaves the file offset that descriptor 2 shares untouched, so later writes still land
  // after the text read here.
  for (off_t at = 0; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string StderrCapture::text() {
  if (!done_) {
    // Descriptor 2 is restored before the file is read, so nothing further lands in it; after
    // this, text_ is returned as cached.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    done_ = true;
  }
  return text_;
}

SystemLogLines::SystemLogLines() {
  // The hook appends under lock_, so lines() returns a consistent copy even if messages arrive on
  // other threads.
  log::set_system_log_for_tests([this](const char* message) {
    std::lock_guard g(lock_);
    lines_.emplace_back(message);
  });
}

// The hook is cleared here, so its lambda, which holds this, is not called after the object is
// gone.
SystemLogLines::~SystemLogLines() { log::set_system_log_for_tests(nullptr); }

std::vector<std::string> SystemLogLines::lines() {
  std::lock_guard g(lock_);
  return lines_;
}

}  // namespace ktl::test
