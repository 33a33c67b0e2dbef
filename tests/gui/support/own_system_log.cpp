/*
 * Gives the calling process a fresh /dev: a tmpfs with each entry of the machine's /dev bound into
 * it (symbolic links copied), a datagram socket at "log", and the whole bound over /dev. A reader
 * thread stores each datagram in messages_ under mutex_, and messages() and count() read them
 * under the same lock. The constructor stops at the first failing step and records why through
 * fail(). The destructor stops the reader through the eventfd, then undoes only the steps that
 * staged_mounted_ and dev_mounted_ show were done.
 */
#include "gui/support/own_system_log.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/disks.h"

namespace ktl::test {
namespace fs = std::filesystem;

OwnSystemLog::OwnSystemLog() {
  std::string why;
  if (!own_mounts(&why)) {
    fail(why);
    return;
  }
  // mkdtemp fills in the XXXXXX inside the string's own buffer, so staged holds the real folder
  // name afterwards.
  std::string staged = (fs::temp_directory_path() / "ktl-own-dev-XXXXXX").string();
  if (::mkdtemp(staged.data()) == nullptr) {
    fail(std::string("no folder for the new /dev: ") + std::strerror(errno));
    return;
  }
  // staged_ is set only once the folder exists, so the destructor's rmdir never removes a folder
  // it did not make.
  staged_ = staged;
  if (::mount("ktl-own-dev", staged_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    fail(std::string("no memory file system for the new /dev: ") + std::strerror(errno));
    return;
  }
  staged_mounted_ = true;
  // Every entry of the machine's /dev, bound at its name (folders with what
  // is mounted below them: pts, shm), links as they are.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    const fs::path to = fs::path(staged_) / entry.path().filename();
    if (entry.is_symlink(ec)) {
      fs::create_symlink(fs::read_symlink(entry.path(), ec), to, ec);
      continue;
    }
    const bool folder = entry.is_directory(ec);
    if (folder) {
      fs::create_directory(to, ec);
    } else {
      // A bind mount needs an existing target of the same kind, so a device or socket gets an
      // empty file and a folder an empty folder.
      std::ofstream{to};
    }
    if (::mount(entry.path().c_str(), to.c_str(), nullptr, MS_BIND | (folder ? MS_REC : 0), nullptr) != 0) {
      fail("/dev/" + entry.path().filename().string() + " could not be bound: " + std::strerror(errno));
      return;
    }
  }
  if (ec) {
    fail("/dev could not be read: " + ec.message());
    return;
  }
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string log = staged_ + "/log";
  // The path and its terminating zero must fit in sun_path, so a path exactly sizeof sun_path long
  // is refused.
  if (socket_ < 0 || log.size() >= sizeof address.sun_path) {
    fail("no socket for the log");
    return;
  }
  std::memcpy(address.sun_path, log.c_str(), log.size() + 1);
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(std::string("the log's socket could not be bound: ") + std::strerror(errno));
    return;
  }
  ::chmod(log.c_str(), 0666);
  // The socket was bound in the staged folder first, so after this mount it is reachable as
  // /dev/log.
  if (::mount(staged_.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    fail(std::string("the new /dev could not take the place of the old: ") + std::strerror(errno));
    return;
  }
  dev_mounted_ = true;
  // read() polls stop_, so the eventfd must exist before the thread starts.
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { read(); });
}

OwnSystemLog::~OwnSystemLog() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    reader_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  if (socket_ >= 0) ::close(socket_);
  // The machine's /dev again, and the new one gone. Only unmounted and
  // removed if empty: nothing below the folder is ever deleted.
  if (dev_mounted_) ::umount2("/dev", MNT_DETACH);
  if (staged_mounted_) ::umount2(staged_.c_str(), MNT_DETACH);
  if (!staged_.empty()) ::rmdir(staged_.c_str());
}

void OwnSystemLog::fail(std::string why) { why_ = std::move(why); }

void OwnSystemLog::read() {
  // recv() truncates a datagram larger than 64 KiB to the buffer's size.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    pollfd waits[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // A poll interrupted by a signal is retried; any other poll error ends the reader.
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    std::lock_guard lock(mutex_);
    messages_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::vector<std::string> OwnSystemLog::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

int OwnSystemLog::count(std::string_view text) {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Counts messages, not occurrences, so a message that holds the text twice adds 1.
  for (const auto& m : messages_) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace ktl::test
