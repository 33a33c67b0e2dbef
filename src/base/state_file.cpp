#include "base/state_file.h"

#include "base/fault_point.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ktl::state_file {
namespace fs = std::filesystem;
namespace {

std::string describe_errno(std::string_view what, const fs::path& p, int err) {
  std::string s(what);
  s.append(" ").append(p.string()).append(": ").append(std::strerror(err));
  return s;
}

using Fd = UniqueFd;

}  // namespace

Result<void> write(const fs::path& file, std::string_view bytes, bool create_folder) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (create_folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("could not create " + folder.string() + ": " + ec.message());
  }
  // Only a regular file is ever replaced: anything else in its place (a
  // folder, a named pipe, a device) is left as it is.
  struct stat existing {};
  if (::stat(file.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return fail(file.string() + " is not a regular file and is left as it is");
  }
  fs::path partial = file;
  partial += ".partial";
  // A fresh partial file every time: whatever an earlier write left under
  // that name (a named pipe would block the open, a link would be followed)
  // is removed first; a folder stays and fails the open.
  (void)::unlink(partial.c_str());
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(describe_errno("could not create", partial, errno));
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0 || !S_ISREG(made.st_mode)) {
    return fail(partial.string() + " is not a regular file and is left as it is");
  }
  if (!write_all(fd.get(), bytes)) {
    int err = errno;
    ::unlink(partial.c_str());
    return fail(describe_errno("could not write", partial, err));
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return fail(describe_errno("could not flush", partial, err));
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return fail(describe_errno("could not close", partial, err));
  }
  fault::point("state file: before its rename");
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return fail(describe_errno("could not replace", file, err));
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    // The new name is in place; a folder that cannot be flushed (some file
    // systems refuse) does not undo that.
    (void)::fsync(dir.get());
  }
  return {};
}

Read read(const fs::path& file) {
  Read r;
  // Without O_NONBLOCK, opening a named pipe waits for a writer.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      r.status = Read::Status::missing;
    } else {
      r.status = Read::Status::unreadable;
      r.problem = describe_errno("could not open", file, errno);
    }
    return r;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    r.status = Read::Status::unreadable;
    r.problem = describe_errno("could not look at", file, errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.status = Read::Status::unreadable;
    r.problem = file.string() + " is not a regular file";
    return r;
  }
  // A regular file: reads block as usual.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.status = Read::Status::unreadable;
      r.problem = describe_errno("could not read", file, errno);
      return r;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  r.status = Read::Status::ok;
  r.bytes = std::move(out);
  return r;
}

NoReplace rename_no_replace(const fs::path& from, const fs::path& to) {
  NoReplace r;
  long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0) {
    r.ok = true;
    return r;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // No exclusive rename on this file system: a hard link fails when the
    // target exists, then the old name goes. An old name that cannot go fails
    // the rename, and the new link is taken back, so that the file is never
    // left under two names.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) {
        r.ok = true;
        return r;
      }
      err = errno;
      ::unlink(to.c_str());
    } else {
      err = errno;
    }
  }
  r.exists = err == EEXIST;
  r.error = err;
  return r;
}

Result<fs::path> set_aside(const fs::path& file) {
  for (int n = 1; n < 1000; ++n) {
    fs::path target = file;
    target += ".unreadable";
    if (n > 1) target += "." + std::to_string(n);
    NoReplace r = rename_no_replace(file, target);
    if (r.ok) return target;
    if (!r.exists) return fail(describe_errno("could not set aside", file, r.error));
  }
  return fail("could not set aside " + file.string() + ": too many unreadable copies");
}

}  // namespace ktl::state_file
