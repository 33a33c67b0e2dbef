/*
 * Unpacks a gzip-compressed tar into a folder with libarchive. The work runs on a thread whose own
 * working folder is moved into the target folder. unpack starts that thread and joins it.
 * unpack_here first reads the whole compressed stream through check_compression, then handles the
 * entries one at a time. For each it makes the path plain, refuses disallowed types and links,
 * caps the entry count and declared bytes, and narrows the permissions before libarchive's disk
 * writer lays it down. Hard-link targets are tracked in a set of regular files already written,
 * and flush_tree finally syncs everything written to disk.
 */
#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace ktl::update {
namespace fs = std::filesystem;
namespace {

// These deleters let unique_ptr free the reader and writer on every early return.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Example: "./a//b/" gives {"a", "b"}. ".." is kept so that callers can refuse it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string s;
  for (auto p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

// An entry's path made plain ("./a//b" is "a/b"); empty for the folder itself.
Result<std::string> plain_path(const char* path) {
  if (path == nullptr) return fail("an entry of the package has no name");
  std::string_view p(path);
  // Checked before splitting, because components drops the leading empty part and "/etc" would
  // turn into "etc".
  if (!p.empty() && p.front() == '/') return fail("the package holds an absolute path: " + std::string(p));
  auto parts = components(p);
  for (auto part : parts) {
    // Any ".." is refused, even one that stays inside, such as "a/../b".
    if (part == "..") return fail("the package holds a path with \"..\": " + std::string(p));
  }
  return join(parts);
}

// A symbolic link's target may climb out of the link's own folder with
// leading ".." components, as long as it stays inside the unpacked folder;
// a ".." after a name could pass through another link, so it is refused.
Result<void> check_link_target(const std::string& link, const char* target) {
  // A non-empty target is required, because front() below needs at least one character.
  if (target == nullptr || *target == '\0') return fail("the package holds a link without a target: " + link);
  std::string_view t(target);
  if (t.front() == '/') return fail("the package holds a link that leaves its folder: " + link);
  // Example: link "a/b/l" has 3 components and so depth 2. "../../x" passes, while "../../../x"
  // takes depth to -1 and fails. A link at the top has depth 0, so any ".." fails.
  long depth = static_cast<long>(components(link).size()) - 1;  // folders above the link
  bool named = false;
  for (auto part : components(t)) {
    if (part == "..") {
      if (named || --depth < 0) return fail("the package holds a link that leaves its folder: " + link);
    } else {
      named = true;
    }
  }
  return {};
}

std::string archive_problem(archive* a, const char* what) {
  const char* e = archive_error_string(a);
  // archive_error_string may return null, in which case only the caller's text is given.
  return std::string(what) + (e ? ": " + std::string(e) : std::string());
}

void flush_tree(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status does not follow links, so links and special files are skipped and only real
    // files and folders are synced.
    const auto type = it->symlink_status(ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
  }
  // The recursive iterator does not visit the top folder, so its own entries are synced here,
  // after everything below it.
  UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.valid()) ::fsync(top.get());
}

// The whole gzip stream decompresses, its checksums hold and nothing is cut
// off (the tar reader alone stops quietly where a cut falls between entries).
Result<void> check_compression(std::string_view data) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (!in) return fail("the package could not be opened");
  archive_read_support_filter_gzip(in.get());
  // The raw format exposes the decompressed stream as a single entry. A filter count of 2 with
  // gzip at index 0 means exactly one gzip layer over the memory source.
  archive_read_support_format_raw(in.get());
  archive_entry* entry = nullptr;
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK ||
      archive_read_next_header(in.get(), &entry) != ARCHIVE_OK || archive_filter_count(in.get()) != 2 ||
      archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return fail(archive_problem(in.get(), "the package is not a whole gzip-compressed file"));
  }
  // The decompressed bytes are discarded. Reading to the end makes the gzip reader reach its
  // trailer, so a truncated or corrupt stream shows up as a negative count.
  std::vector<char> scratch(1 << 16);
  for (;;) {
    const la_ssize_t n = archive_read_data(in.get(), scratch.data(), scratch.size());
    if (n == 0) return {};
    if (n < 0) return fail(archive_problem(in.get(), "the package is damaged"));
  }
}

// Runs on a thread of its own whose working folder is the target folder, so
// the archive's relative paths land there (and nowhere else in the process
// does the working folder change).
Result<void> unpack_here(std::string_view data, const fs::path& folder) {
  if (auto whole = check_compression(data); !whole) return whole;
  // unshare(CLONE_FS) gives this thread its own working folder, so the fchdir below moves no other
  // thread.
  if (::unshare(CLONE_FS) != 0) return fail("the unpacking thread could not get a working folder of its own");
  // O_NOFOLLOW makes the open fail when the folder itself is a symbolic link.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || ::fchdir(dir.get()) != 0) return fail("the update folder could not be opened");

  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("the package could not be opened");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The secure options make libarchive refuse "..", writing through links, and absolute paths on
  // its own as well. Owner options are absent, so files belong to the running user;
  // ARCHIVE_EXTRACT_TIME restores modification times.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail(archive_problem(in.get(), "the package is not a gzip-compressed tar"));
  }

  std::set<std::string> files;  // regular files unpacked so far, for hard links
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archive_problem(in.get(), "the package is damaged"));
    // The count is raised before the entry is looked at, so header number MAX_ENTRIES + 1 fails.
    if (++entries > MAX_ENTRIES) return fail("the package holds too many entries");

    auto path = plain_path(archive_entry_pathname(entry));
    if (!path) return path.failure();
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // An empty plain path comes from "." or "./"; only a folder entry that is not a hard link is
    // skipped.
    if (path->empty()) {
      if (type == AE_IFDIR && hardlink == nullptr) continue;  // "./", the folder itself
      return fail("an entry of the package names the folder itself");
    }
    // The writer gets the plain path, so the folder layout is decided by what was checked.
    archive_entry_set_pathname(entry, path->c_str());

    if (hardlink != nullptr) {
      auto target = plain_path(hardlink);
      if (!target) return target.failure();
      // The target must be a regular file written earlier and not replaced since; the bookkeeping
      // at the end of the loop keeps that set current.
      if (files.count(*target) == 0) return fail("the package holds a hard link to no file before it: " + *path);
      archive_entry_set_hardlink(entry, target->c_str());
    } else if (type == AE_IFLNK) {
      if (auto ok = check_link_target(*path, archive_entry_symlink(entry)); !ok) return ok;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("the package holds a special file: " + *path);
    }

    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) {
      return fail("an entry of the package has no size: " + *path);
    }
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    total += size;
    // total is at most 4 GiB before each addition and a size is at most 2^63 - 1, so the sum
    // cannot wrap.
    if (total > MAX_UNPACKED_BYTES) return fail("the package unpacks to more than its limit");
    // Owner, group and the set-id bits are never taken over.
    archive_entry_set_perm(entry, (type == AE_IFDIR ? 0755 : archive_entry_perm(entry) & 0755) | 0600);

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(archive_problem(out.get(), ("an entry of the package could not be unpacked: " + *path).c_str()));
    }
    if (type == AE_IFREG || hardlink != nullptr) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &block, &length, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return fail(archive_problem(in.get(), "the package is damaged"));
        // Example: with size 100, a 64-byte block at offset 64 ends at 128 > 100 and is refused.
        if (offset < 0 || static_cast<std::uint64_t>(offset) + length > size) {
          return fail("a file in the package is larger than its header says: " + *path);
        }
        if (archive_write_data_block(out.get(), block, length, offset) != ARCHIVE_OK) {
          return fail(archive_problem(out.get(), ("a file of the package could not be written: " + *path).c_str()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(archive_problem(out.get(), ("a file of the package could not be written: " + *path).c_str()));
    }
    // A regular file becomes a valid hard-link target. A folder or link written over the same path
    // removes it, and a hard link changes nothing.
    if (type == AE_IFREG && hardlink == nullptr) {
      files.insert(*path);
    } else if (hardlink == nullptr) {
      files.erase(*path);
    }
  }
  // Closing the writer applies the fixups libarchive defers to the end, such as folder times, so
  // it comes before the flush.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail(archive_problem(out.get(), "the package could not be unpacked"));
  }
  flush_tree(folder);
  return {};
}

}  // namespace

Result<void> unpack(std::string_view tar_gz, const fs::path& folder) {
  // The result starts as a failure so that it always holds a value; the thread overwrites it.
  Result<void> result = fail("the package could not be unpacked");
  // Capturing by reference is sound because join() returns only after the thread has finished.
  std::thread worker([&] { result = unpack_here(tar_gz, folder); });
  worker.join();
  return result;
}

}  // namespace ktl::update
