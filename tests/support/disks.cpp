/*
 * Builds and removes the file systems the disk tests mount, by calling mount and umount2 directly
 * and running the format, loop-device and FUSE-driver programs through GLib's spawn helpers. A
 * TestDisk's constructor makes its disk once and mounts it at its folder. away(), detach(),
 * back(), back_at(), back_read_only() and format_again() then move it between mounted and away,
 * keeping at_mounted_, loop_ and detached_ in step. The destructor unmounts the folder, ends
 * bindfs, unmounts the store and frees the loop device, in that order. Errors are never thrown:
 * fail() records a reason that ok() and why() report. OwnMountTable and the free helpers set up or
 * inspect what the tests see, and own_mounts() must run first so that none of these mounts reach
 * the rest of the machine.
 */
#include "support/disks.h"

#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace ktl::test {
namespace fs = std::filesystem;

namespace {

// statfs's f_type at a folder is compared with this to tell that a FUSE driver's mount now covers
// the folder.
constexpr long kFuseMagic = 0x65735546;

// Runs a program to its end; its standard error, or "" when it succeeded.
// With `output`, its standard output too.
std::string run(const std::vector<std::string>& words, std::string* output = nullptr, const std::string& zone = "") {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  gchar* out_text = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gchar** env = g_get_environ();
  if (!zone.empty()) env = g_environ_setenv(env, "TZ", zone.c_str(), TRUE);
  const bool ran = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out_text, &err,
                                &status, &error);
  g_strfreev(env);
  if (output && out_text) *output = out_text;
  g_free(out_text);
  std::string out;
  if (!ran) {
    out = words.front() + " could not run: " + (error ? error->message : "?");
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    out = words.front() + " failed: " + (err && *err ? err : "no message");
  }
  if (error) g_error_free(error);
  g_free(err);
  return out;
}

// The text of a file of /proc; empty where the process went meanwhile.
std::string proc_text(const fs::path& path) {
  // Reads in chunks until end of file rather than by the file's size, because files of /proc
  // report no size.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; end of file or any other error stops with what was read so
    // far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Returns 0 when statfs fails. 0 never equals kFuseMagic, so the waiting loops keep polling
// instead of taking a missing folder for a mount.
long fs_type(const fs::path& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 ? static_cast<long>(st.f_type) : 0;
}

}  // namespace

// The function-local static runs the lambda once per process, so every later call gets the first
// outcome. After unshare the mounts may still share propagation with the original namespace, so /
// is recursively made private to keep new mounts from leaking out.
bool own_mounts(std::string* why) {
  static const std::string failed = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("its mounts could not be kept to itself: ") + std::strerror(errno);
    }
    return "";
  }();
  if (why) *why = failed;
  return failed.empty();
}

TestDisk::TestDisk(Kind kind, const fs::path& base, std::uint64_t size) : kind_(kind), base_(base), at_(base / "disk") {
  std::error_code ec;
  fs::create_directories(at_, ec);
  if (kind_ == Kind::removable) {
    store_ = base_ / "store";
    fs::create_directories(store_, ec);
    // A memory file system capped at 256 MiB becomes the store. back() then bind-mounts it at the
    // disk folder, so taking that bind away leaves the files intact in the store.
    if (::mount("ktl-test-disk", store_.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0) {
      {
      fail(std::string("a memory file system could not be mounted: ") + std::strerror(errno));
      return;
    }
    }
    store_mounted_ = true;
    back();
    return;
  }
  if (kind_ == Kind::exfat || kind_ == Kind::fat || kind_ == Kind::ntfs || kind_ == Kind::ext4) {
    // An image on a loop device, formatted as a user's disk is.
    const fs::path image = base_ / "disk.img";
    {
      // Creates the empty image, which resize_file then extends to `size`, by default 64 << 20 =
      // 67,108,864 bytes.
      std::ofstream made(image);
    }
    fs::resize_file(image, size, ec);
    if (ec) {
      fail("the image could not be made: " + ec.message());
      return;
    }
    std::vector<std::string> format;
    if (kind_ == Kind::exfat) format = {"mkfs.exfat", image.string()};
    if (kind_ == Kind::fat) format = {"mkfs.vfat", "-F", "32", image.string()};
    if (kind_ == Kind::ntfs) format = {"mkntfs", "-F", "-Q", image.string()};
    if (kind_ == Kind::ext4) format = {"mkfs.ext4", "-q", "-F", image.string()};
    if (auto out = run(format); !out.empty()) {
      fail(out);
      return;
    }
    std::string device;
    if (auto out = run({"losetup", "-f", "--show", image.string()}, &device); !out.empty()) {
      fail(out);
      return;
    }
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    // The trimmed --show output, such as /dev/loop3, is what back() mounts and what driver() looks
    // for in command lines.
    loop_ = device;
    back();
    return;
  }
  // An ext2 image, with inodes too small for birth times.
  const fs::path image = base_ / "ext2.img";
  // For ext2 the image is mounted at the disk folder itself. For fuse it is mounted beside it and
  // becomes the store that bindfs shows at the folder.
  const fs::path ext2 = kind_ == Kind::ext2 ? at_ : base_ / "ext2";
  fs::create_directories(ext2, ec);
  // A fixed size of 16384 blocks of 1024 bytes, that is 16 MiB, whatever `size` says.
  if (auto out = run({"mkfs.ext2", "-q", "-F", "-I", "128", "-b", "1024", image.string(), "16384"}); !out.empty()) {
    {
      fail(out);
      return;
    }
  }
  // mount sets up its own loop device here, so loop_ stays empty, and away(), back(), detach() and
  // format_again() refuse these two kinds.
  if (auto out = run({"mount", "-o", "loop", image.string(), ext2.string()}); !out.empty()) {
      fail(out);
      return;
    }
  if (kind_ == Kind::ext2) {
    at_mounted_ = true;
    return;
  }
  store_ = ext2;
  store_mounted_ = true;
  // bindfs in the foreground, as a child of this process, until unmounted.
  const std::string program = "bindfs";
  std::vector<std::string> words = {program, "-f", store_.string(), at_.string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  // The child is not reaped automatically, so its id stays valid for waitpid both here and in the
  // destructor.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                     &error)) {
    fail("bindfs could not run: " + std::string(error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  bindfs_ = pid;
  HangDeadline deadline;
  // Polls every 10 ms. If waitpid reaps bindfs first, the mount will never come, and bindfs_ is
  // reset so that the destructor does not wait for it.
  while (fs_type(at_) != kFuseMagic) {
    int status = 0;
    if (::waitpid(bindfs_, &status, WNOHANG) == bindfs_) {
      bindfs_ = -1;
      {
      fail("bindfs ended before its folder was mounted");
      return;
    }
    }
    if (deadline.passed()) {
      fail("bindfs did not mount its folder");
      return;
    }
    ::usleep(10'000);
  }
  at_mounted_ = true;
}

TestDisk::~TestDisk() {
  // A busy folder is detached lazily rather than left mounted.
  if (at_mounted_ && ::umount2(at_.c_str(), 0) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);
  if (bindfs_ > 0) {
    // Unmounted, it ends; should it not, it is ended.
    HangDeadline deadline;
    int status = 0;
    // bindfs ends once its folder is unmounted. It gets until the hang deadline before it is
    // killed and reaped. The store is unmounted only after this, because bindfs serves from it.
    while (::waitpid(bindfs_, &status, WNOHANG) == 0) {
      if (deadline.passed()) {
        ::kill(bindfs_, SIGKILL);
        ::waitpid(bindfs_, &status, 0);
        break;
      }
      ::usleep(10'000);
    }
  }
  if (store_mounted_ && ::umount2(store_.c_str(), 0) != 0) (void)::umount2(store_.c_str(), MNT_DETACH);
  if (!loop_.empty()) (void)run({"losetup", "-d", loop_});
}

// An empty reason becomes "?" so that ok(), which tests for an empty why_, still reports the
// failure.
void TestDisk::fail(std::string why) {
  why_ = std::move(why);
  if (why_.empty()) why_ = "?";
}

bool TestDisk::away() {
  // Only a removable disk or a loop-backed disk that is mounted can go away. A plain unmount fails
  // while files on it are open.
  if ((kind_ != Kind::removable && loop_.empty()) || !at_mounted_) return false;
  if (::umount2(at_.c_str(), 0) != 0) {
    fail(std::string("the disk could not be taken away: ") + std::strerror(errno));
    return false;
  }
  at_mounted_ = false;
  return true;
}

bool TestDisk::detach() {
  if (loop_.empty() || !at_mounted_) return false;
  // The driver's id is taken before the lazy unmount so that back() can wait for that process. For
  // ext4 there is no driver process, so detached_ stays -1 and back() waits for nothing.
  const pid_t pid = driver();
  if (::umount2(at_.c_str(), MNT_DETACH) != 0) {
    fail(std::string("the disk could not be taken away: ") + std::strerror(errno));
    return false;
  }
  at_mounted_ = false;
  detached_ = pid;
  return true;
}

pid_t TestDisk::driver() const {
  if (loop_.empty()) return -1;
  std::error_code ec;
  // Entries that are not all digits are skipped. A process that is gone by the time it is read
  // gives empty text and so no words.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = proc_text(it->path() / "cmdline");
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end_at = line.find('\0', at);
      words.push_back(line.substr(at, end_at == std::string::npos ? std::string::npos : end_at - at));
      if (end_at == std::string::npos) break;
      at = end_at + 1;
    }
    // The drivers are run as back() runs them: the loop device, then the folder.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      // The loop device directly followed by the folder, as in "ntfs-3g -o rw /dev/loop3
      // <base>/disk". The first such process found is returned.
      if (words[i] == loop_ && words[i + 1] == at_.string()) return static_cast<pid_t>(std::stol(pid));
    }
  }
  return -1;
}

bool TestDisk::back_at(const fs::path& folder) {
  if (loop_.empty() || at_mounted_) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The new folder is kept even if back() then fails, so later calls use it.
  at_ = folder;
  return back();
}

bool TestDisk::format_again() {
  if (loop_.empty() || at_mounted_) return false;
  std::vector<std::string> format;
  // Formats the loop device rather than the image, with the same programs the constructor used. It
  // runs only while the disk is away.
  if (kind_ == Kind::exfat) format = {"mkfs.exfat", loop_};
  if (kind_ == Kind::fat) format = {"mkfs.vfat", "-F", "32", loop_};
  if (kind_ == Kind::ntfs) format = {"mkntfs", "-F", "-Q", loop_};
  if (kind_ == Kind::ext4) format = {"mkfs.ext4", "-q", "-F", loop_};
  if (auto out = run(format); !out.empty()) {
    fail(out);
    return false;
  }
  return true;
}

bool TestDisk::back_read_only() {
  // Read-only holds for this one call, so a later back() mounts read-write again, whereas zone_
  // persists.
  read_only_ = true;
  const bool done = back();
  read_only_ = false;
  return done;
}

bool TestDisk::back() {
  if (at_mounted_) return false;
  if (detached_ > 0) {
    // Two drivers never serve one disk: the one of the disk taken away
    // lazily ends first, once nothing holds the disk open.
    HangDeadline deadline;
    // kill with signal 0 only probes whether the process exists. The state letter is read after
    // the last ')' because the name may itself hold spaces or ')', as in "1234 (ntfs-3g) Z ...".
    while (::kill(detached_, 0) == 0 && !deadline.passed()) {
      // "pid (name) state ...": a zombie has ended.
      const std::string stat = proc_text("/proc/" + std::to_string(detached_) + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) break;
      ::usleep(10'000);
    }
    // On a timeout detached_ is kept, so the next back() waits for the same driver again.
    if (::kill(detached_, 0) == 0 && deadline.passed()) {
      fail("the driver of the disk taken away lazily did not end");
      return false;
    }
    detached_ = -1;
  }
  if (kind_ == Kind::removable) {
    if (::mount(store_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fail(std::string("the disk could not be put back: ") + std::strerror(errno));
      return false;
    }
  } else if (!loop_.empty()) {
    // The drivers go to the background once their folder is mounted.
    std::vector<std::string> words;
    if (kind_ == Kind::exfat) words = {"mount.exfat-fuse", "-o", read_only_ ? "ro" : "rw", loop_, at_.string()};
    if (kind_ == Kind::fat) words = {"fusefat", "-o", read_only_ ? "ro" : "rw+", loop_, at_.string()};
    if (kind_ == Kind::ntfs) words = {"ntfs-3g", "-o", read_only_ ? "ro" : "rw", loop_, at_.string()};
    if (kind_ == Kind::ext4) words = {"mount", "-t", "ext4", "-o", read_only_ ? "ro" : "rw", loop_, at_.string()};
    // zone_ reaches the driver as TZ, and an empty zone leaves the inherited environment as it is.
    if (auto out = run(words, nullptr, zone_); !out.empty()) {
      fail(out);
      return false;
    }
    // The FUSE drivers return once mounted, so their folder must already show the FUSE type. ext4
    // is mounted by the kernel and has no such type to check.
    if (kind_ != Kind::ext4 && fs_type(at_) != kFuseMagic) {
      fail(words.front() + " did not mount its folder");
      return false;
    }
  } else {
    // ext2 and fuse disks cannot be put back.
    return false;
  }
  at_mounted_ = true;
  return true;
}

OwnMountTable::OwnMountTable(const fs::path& base, const std::vector<fs::path>& points) {
  const fs::path file = base / "fstab";
  std::string text = "# The test's own mount table\n";
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Labels are numbered by position, giving lines such as "LABEL=KTLTEST0 <point> auto
    // noauto,nofail 0 0".
    text += "LABEL=KTLTEST" + std::to_string(i) + " " + points[i].string() + " auto noauto,nofail 0 0\n";
  }
  write_file(file, text);
  // The bind mount covers /etc/fstab only in this mount namespace when own_mounts() has succeeded.
  if (::mount(file.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0) {
    why_ = std::string("the mount table could not be put in place: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

OwnMountTable::~OwnMountTable() {
  if (mounted_) (void)::umount2("/etc/fstab", MNT_DETACH);
}

const char* word_of(TestDisk::Kind kind) {
  switch (kind) {
    case TestDisk::Kind::removable:
      return "removable";
    case TestDisk::Kind::ext2:
      return "ext2";
    case TestDisk::Kind::fuse:
      return "fuse";
    case TestDisk::Kind::exfat:
      return "exfat";
    case TestDisk::Kind::fat:
      return "fat";
    case TestDisk::Kind::ntfs:
      return "ntfs";
    case TestDisk::Kind::ext4:
      return "ext4";
  }
  // Reached only for a value outside the enum's listed members.
  return "";
}

const char* word_of(KeptWay way) {
  switch (way) {
    case KeptWay::into_disk:
      return "Prepared_a_link_into_the_disk";
    case KeptWay::download_into_disk:
      return "Originals_a_link_into_the_disk";
    case KeptWay::to_disk:
      return "Prepared_a_link_to_the_disk_whose_mount_point_goes";
    case KeptWay::at_user_folder:
      return "the_disk_mounted_at_the_user_folder";
  }
  return "";
}

std::set<fs::path> everything_in(const fs::path& top) {
  std::set<fs::path> found;
  std::error_code ec;
  // A read error ends the walk silently, leaving what was found so far. Symbolic links to folders
  // are listed but not followed.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) found.insert(it->path());
  return found;
}

std::vector<fs::path> copies_under(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(".kestrelune-copy-")) found.push_back(it->path());
  }
  return found;
}

std::string made_while_away(KeptWay way, const fs::path& mount) {
  std::error_code ec;
  // symlink_status makes a dangling link count as made too. For the other ways, a folder that
  // cannot be read counts as a finding, not as nothing.
  if (way == KeptWay::to_disk) return fs::exists(fs::symlink_status(mount, ec)) ? "the mount point was made" : "";
  fs::directory_iterator it(mount, ec);
  if (ec) return "the mount point could not be read: " + ec.message();
  return it == fs::directory_iterator() ? "" : "something was made where the disk was mounted: " + it->path().string();
}

bool keeps_birth_times(const fs::path& path) {
  struct statx sx {};
  // A file system without birth times clears STATX_BTIME in stx_mask even when statx succeeds. The
  // final symbolic link is not followed.
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0;
}

}  // namespace ktl::test
