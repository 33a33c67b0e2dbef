/*
 * Runs an installer function set from elsewhere, and replaces the application folder with an
 * unpacked package. set_installer and install_pending share one Installer guarded by a mutex, and
 * install_on_quit logs what install_pending reports. install_package clears leftovers and fills a
 * fresh folder, then checks it, adjusts it and flushes it. It swaps the folder in with one
 * exchanging rename, or with two plain renames where the exchange is not supported.
 */
#include "update/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "base/state_file.h"
#include "base/unique_fd.h"
#include "update/availability.h"
#include "update/unpack.h"

namespace ktl::update {
namespace fs = std::filesystem;
namespace {

std::mutex& installer_lock() {
  static std::mutex m;
  return m;
}

Installer& installer() {
  static Installer i;
  return i;
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Flushing the folder itself makes the names created or renamed in it durable. A folder that
// cannot be opened is skipped without a word.
void flush_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// Points every "Exec" line of the desktop file at the program.
Result<void> point_desktop_file(const fs::path& file, const fs::path& program) {
  auto exec = desktop_exec(program);
  if (!exec) return {};  // the packaged line stays
  auto read = state_file::read(file);
  if (read.status != state_file::Read::Status::ok) return fail("the desktop file of the package cannot be read");
  std::istringstream in(read.bytes);
  std::string out;
  // getline drops each line break and the loop adds one back, so the rewritten file always ends in
  // a line break.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Exec=", 0) == 0) line = "Exec=" + *exec;
    out += line + "\n";
  }
  return state_file::write(file, out, false);
}

void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

void set_installer(Installer fn) {
  std::lock_guard lock(installer_lock());
  installer() = std::move(fn);
}

InstallOutcome install_pending() {
  Installer fn;
  {
    std::lock_guard lock(installer_lock());
    // The installer is copied under the lock and run outside it, so an install does not hold the
    // lock, and an installer that calls set_installer does not deadlock.
    fn = installer();
  }
  if (!fn) return {};
  return fn();
}

void install_on_quit() {
  InstallOutcome outcome = install_pending();
  switch (outcome.kind) {
    case InstallOutcome::Kind::nothing_pending:
      return;
    case InstallOutcome::Kind::installed:
      log::notice("update " + outcome.version + " installed on quit");
      return;
    case InstallOutcome::Kind::failed:
      log::notice("the update could not be installed on quit: " + outcome.error);
      return;
  }
}

fs::path fresh_folder(const fs::path& app_folder) {
  // For /opt/app this is /opt/app.update-new. It sits in the same parent, so a rename can move it
  // into place.
  return app_folder.parent_path() / (app_folder.filename().string() + ".update-new");
}

fs::path old_folder(const fs::path& app_folder) {
  return app_folder.parent_path() / (app_folder.filename().string() + ".update-old");
}

void remove_leftovers(const fs::path& app_folder) {
  remove_quietly(fresh_folder(app_folder));
  remove_quietly(old_folder(app_folder));
}

std::optional<std::string> desktop_exec(const fs::path& program) {
  // Inside double quotes '"', '`', '$' and '\' are escaped with '\'; then the
  // value as a whole escapes '\' again, and '%' is doubled.
  std::string quoted;
  // For /opt/a$b%c the value is "/opt/a\\$b%%c" %u.
  for (char c : program.string()) {
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return "\"" + quoted + "\" %u";
}

Result<void> install_package(std::string_view package, const fs::path& app_folder, std::string_view executable_name) {
  const fs::path parent = app_folder.parent_path();
  const fs::path fresh = fresh_folder(app_folder);
  struct stat installed {};
  if (::stat(app_folder.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode)) {
    return fail(system_error("the application folder cannot be examined"));
  }
  // Leftovers are removed first, because mkdir below fails if the fresh folder already exists.
  remove_leftovers(app_folder);
  // Mode 0700 keeps the half-filled folder private. The chmod after the checks gives it the
  // installed folder's permission bits.
  if (::mkdir(fresh.c_str(), 0700) != 0) return fail(system_error("the update folder could not be made"));

  auto done = [&]() -> Result<void> {
    if (auto unpacked = unpack(package, fresh); !unpacked) return unpacked;
    struct stat program {};
    const fs::path executable = fresh / executable_name;
    // lstat refuses a symbolic link in place of the program, and the owner execute bit must be
    // set.
    if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0) {
      return fail("the package holds no program named " + std::string(executable_name));
    }
    const fs::path desktop = fresh / INSTALLED_MARKER;
    struct stat marker {};
    if (::lstat(desktop.c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
      return fail("the package holds no desktop file");
    }
    // The desktop file is pointed at the program's path after the swap, under app_folder, not at
    // its place in the fresh folder.
    if (auto pointed = point_desktop_file(desktop, app_folder / executable_name); !pointed) return pointed;
    if (::chmod(fresh.c_str(), installed.st_mode & 07777) != 0) {
      return fail(system_error("the update folder could not be opened up"));
    }
    flush_folder(fresh);
    flush_folder(parent);
    return {};
  }();
  // Any failure while filling the fresh folder removes it, which leaves the installed folder
  // untouched.
  if (!done) {
    remove_quietly(fresh);
    return done;
  }

  // One rename exchanges the two folders: the installed path holds the new
  // folder, and the fresh path the old one, which is then removed.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, app_folder.c_str(), RENAME_EXCHANGE) != 0) {
    // EINVAL and ENOSYS mean the exchange is not supported here. Any other error gives up.
    if (errno != EINVAL && errno != ENOSYS) {
      auto why = system_error("the update could not be put in place");
      remove_quietly(fresh);
      return fail(why);
    }
    // A file system without the exchange: two renames, the old folder set
    // aside first and put back when the second fails.
    const fs::path old = old_folder(app_folder);
    if (::rename(app_folder.c_str(), old.c_str()) != 0) {
      auto why = system_error("the update could not be put in place");
      remove_quietly(fresh);
      return fail(why);
    }
    if (::rename(fresh.c_str(), app_folder.c_str()) != 0) {
      auto why = system_error("the update could not be put in place");
      ::rename(old.c_str(), app_folder.c_str());
      remove_quietly(fresh);
      return fail(why);
    }
    flush_folder(parent);
    remove_quietly(old);
    return {};
  }
  flush_folder(parent);
  // After the exchange the fresh path holds the old folder, which is removed once the parent has
  // been flushed.
  remove_quietly(fresh);
  return {};
}

}  // namespace ktl::update
