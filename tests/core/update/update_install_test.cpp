// Installing a package: unpacked into a fresh folder beside the application
// folder and swapped in by one rename. Crafted archives are refused with the
// installed folder untouched, and an install killed at any moment leaves the
// old folder or the new one, whole and runnable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "support.h"
#include "support/update_fixtures.h"
#include "update/availability.h"
#include "update/install.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using Entry = test::ArchiveEntry;
using Type = test::ArchiveEntry::Type;

// Every path under the folder with what it is: file bytes and mode, a link's
// target, or a folder.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Missing folder gives an empty map, so a removed folder compares unequal to any installed one.
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    // lstat does not follow links, so a link is recorded by its target rather than by what it
    // points at.
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    // Relative names keep the map independent of where the folder lives.
    const std::string name = fs::relative(item.path(), folder).string();
    if (S_ISLNK(st.st_mode)) {
      out[name] = "link:" + fs::read_symlink(item.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[name] = "folder";
    } else {
      // Mode bits are printed in decimal: 0755 becomes "file:493:".
      out[name] = "file:" + std::to_string(st.st_mode & 0777) + ":" + test::read_file(item.path());
    }
  }
  return out;
}

// A shell script that prints its version, so running it tells which folder is in place.
std::string program(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// The installed layout: the program, its tools, the desktop file, icons.
void make_installed(const fs::path& app, const std::string& version) {
  fs::create_directories(app / "icons");
  test::write_file(app / "kestrelune", program(version));
  fs::permissions(app / "kestrelune", fs::perms(0755));
  test::write_file(app / "ffmpeg", "tool " + version);
  test::write_file(app / "com.kestrelune.desktop.desktop",
                   "[Desktop Entry]\nName=Kestrelune\nExec=\"" + (app / "kestrelune").string() + "\" %u\n");
  test::write_file(app / "icons" / "32x32.png", "icon " + version);
}

std::vector<Entry> package_entries(const std::string& version) {
  // The program sits at index 1 and the desktop file at index 3; the failure table changes them by
  // these positions.
  return {
      {"./", Type::folder},
      {"./kestrelune", Type::file, program(version), "", 0755},
      {"./ffmpeg", Type::file, "tool " + version, "", 0755},
      {"./com.kestrelune.desktop.desktop", Type::file, "[Desktop Entry]\nName=Kestrelune\nExec=kestrelune %u\n"},
      {"./icons", Type::folder},
      {"./icons/32x32.png", Type::file, "icon " + version},
  };
}

std::string run_installed(const fs::path& app) {
  std::string out;
  // A failure to run or a nonzero exit gives a text no version output can match.
  if (test::run_program({(app / "kestrelune").string()}, &out) != 0) return "not runnable";
  return out;
}

struct Installed {
  // The program lives at dir/lib/kestrelune; dir/outside is two levels above it, which is where
  // "../../outside" from the folder lands.
  Installed() {
    make_installed(app, "0.2.0");
    before = snapshot(app);
    // A file beside the folder that no package may reach.
    test::write_file(dir / "outside", "outside");
  }
  test::TempDir dir;
  fs::path app = dir / "lib" / "kestrelune";
  std::map<std::string, std::string> before;

  // Either sibling folder left behind means an install or cleanup did not finish.
  bool leftovers() const { return fs::exists(update::fresh_folder(app)) || fs::exists(update::old_folder(app)); }
};

TEST(UpdateInstall, APackageReplacesTheFolderWhole) {
  Installed in;
  auto entries = package_entries("0.2.1");
  // Links, a hard link and a folder inside the package must all survive the swap.
  entries.push_back({"./icons/current.png", Type::symlink, "", "32x32.png"});
  entries.push_back({"./bin", Type::folder});
  entries.push_back({"./bin/kestrelune", Type::symlink, "", "../kestrelune"});
  entries.push_back({"./ffprobe", Type::hardlink, "", "./ffmpeg"});
  // Asked for 04777, the file must end up 0755: setuid and write bits for group and others are
  // dropped.
  entries.push_back({"./setuid", Type::file, "x", "", 04777});
  const auto result = update::install_package(test::make_archive(entries), in.app, "kestrelune");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(run_installed(in.app), "0.2.1\n");
  // bin/kestrelune is a link to ../kestrelune, so this runs the new program through the link.
  EXPECT_EQ(run_installed(in.app / "bin"), "0.2.1\n");
  EXPECT_EQ(test::read_file(in.app / "ffprobe"), "tool 0.2.1");
  EXPECT_EQ(fs::read_symlink(in.app / "icons" / "current.png"), "32x32.png");
  EXPECT_EQ(fs::status(in.app / "setuid").permissions(), fs::perms(0755));
  // The desktop file points at the installed program, as the install script
  // writes it.
  EXPECT_EQ(test::read_file(in.app / "com.kestrelune.desktop.desktop"),
            "[Desktop Entry]\nName=Kestrelune\nExec=\"" + (in.app / "kestrelune").string() + "\" %u\n");
  EXPECT_FALSE(in.leftovers());
  // The file beside the folder must be untouched.
  EXPECT_EQ(test::read_file(in.dir / "outside"), "outside");
}

TEST(UpdateInstall, TheArchiveTableIsRefusedAndTheInstalledFolderUntouched) {
  // 2000 bytes of data behind a header claiming 10.
  const std::string junk(2000, 'j');
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& dir)> archive;
  };
  // Adds the extra entries to an otherwise valid package, so each case fails because of its extra
  // entry alone.
  auto with = [](std::vector<Entry> extra) {
    auto entries = package_entries("0.2.1");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return test::make_archive(entries);
  };
  const std::vector<Case> cases = {
      {"an absolute path", [&](const fs::path& dir) { return with({{(dir / "abs").string(), Type::file, "x"}}); }},
      {"\"..\"", [&](const fs::path&) { return with({{"../outside", Type::file, "overwritten"}}); }},
      {"\"..\" inside", [&](const fs::path&) { return with({{"icons/../../../outside", Type::file, "x"}}); }},
      {"an escaping symlink", [&](const fs::path&) { return with({{"up", Type::symlink, "", "../.."}}); }},
      {"a symlink out of a folder", [&](const fs::path&) { return with({{"icons/up", Type::symlink, "", "../../outside"}}); }},
      {"an absolute symlink", [&](const fs::path& dir) { return with({{"abs", Type::symlink, "", dir.string()}}); }},
      {"a symlink through a name and up",
       [&](const fs::path&) {
         // "up" points to "here/..", which resolves through the link "here" (meaning ".") to the
         // folder's parent.
         return with({{"here", Type::symlink, "", "."}, {"up", Type::symlink, "", "here/.."}});
       }},
      {"a file written through a symlink",
       [&](const fs::path& dir) {
         // The file is written beneath a link, and a link to an absolute path is added as well.
         return with({{"icons/link", Type::symlink, "", "."}, {"icons/link/x", Type::file, "x"},
                      {"abs", Type::symlink, "", dir.string()}});
       }},
      {"a hard link outside", [&](const fs::path&) { return with({{"h", Type::hardlink, "", "../../outside"}}); }},
      {"an absolute hard link",
       [&](const fs::path& dir) { return with({{"h", Type::hardlink, "", (dir / "outside").string()}}); }},
      {"a hard link to no file before it", [&](const fs::path&) { return with({{"h", Type::hardlink, "", "later"}}); }},
      {"a file larger than its header says",
       [&](const fs::path&) { return test::make_oversized_archive("kestrelune", 10, junk); }},
      {"no program", [&](const fs::path&) { return test::make_archive({{"ffmpeg", Type::file, "x"}}); }},
      {"a program that does not run",
       [&](const fs::path&) {
         auto entries = package_entries("0.2.1");
         // Mode 0644 leaves the program unable to run.
         entries[1].mode = 0644;
         return test::make_archive(entries);
       }},
      {"no desktop file",
       [&](const fs::path&) {
         auto entries = package_entries("0.2.1");
         // Index 3 is the desktop file.
         entries.erase(entries.begin() + 3);
         return test::make_archive(entries);
       }},
      {"not an archive", [&](const fs::path&) { return std::string("garbage"); }},
      {"a truncated archive",
       [&](const fs::path&) {
         auto a = test::make_archive(package_entries("0.2.1"));
         // Half the archive: its end is missing.
         return a.substr(0, a.size() / 2);
       }},
  };
  for (const auto& c : cases) {
    // A fresh install for each case, so a case that did write something cannot hide a later one.
    Installed in;
    const auto result = update::install_package(c.archive(in.dir.path()), in.app, "kestrelune");
    EXPECT_FALSE(result.ok()) << c.name;
    if (!result.ok()) std::cout << c.name << ": " << result.error() << "\n";
    // A refused package leaves the folder exactly as it was, byte for byte and mode for mode.
    EXPECT_EQ(snapshot(in.app), in.before) << c.name;
    EXPECT_EQ(run_installed(in.app), "0.2.0\n") << c.name;
    EXPECT_FALSE(in.leftovers()) << c.name;
    EXPECT_EQ(test::read_file(in.dir / "outside"), "outside") << c.name;
    // These are where the absolute-path and "../outside" entries would have landed.
    EXPECT_FALSE(fs::exists(in.dir / "abs")) << c.name;
    EXPECT_FALSE(fs::exists(in.dir / "lib" / "outside")) << c.name;
  }
}

TEST(UpdateInstall, LeftoversOfAnInterruptedInstallAreRemoved) {
  Installed in;
  // A half-written fresh folder and an empty old folder stand for an install cut short.
  fs::create_directories(update::fresh_folder(in.app) / "icons");
  test::write_file(update::fresh_folder(in.app) / "kestrelune", "half");
  fs::create_directories(update::old_folder(in.app));
  update::remove_leftovers(in.app);
  EXPECT_FALSE(in.leftovers());
  EXPECT_EQ(snapshot(in.app), in.before);
  // An install starts from a clean slate too.
  fs::create_directories(update::fresh_folder(in.app) / "stale");
  ASSERT_TRUE(update::install_package(test::make_archive(package_entries("0.2.1")), in.app, "kestrelune").ok());
  EXPECT_FALSE(fs::exists(in.app / "stale"));
  EXPECT_FALSE(in.leftovers());
}

TEST(UpdateInstall, ANameThatADesktopFileCannotHoldKeepsThePackagedLine) {
  // A plain path is quoted and followed by " %u".
  EXPECT_EQ(update::desktop_exec("/opt/k/kestrelune"), "\"/opt/k/kestrelune\" %u");
  // In the result, a double quote, "$" and a backtick each get two backslashes before them, a
  // backslash becomes four, and "%" becomes "%%".
  EXPECT_EQ(update::desktop_exec("/opt/a \"b\" $c `d` 50%/x\\y"),
            "\"/opt/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` 50%%/x\\\\\\\\y\" %u");
  // A newline cannot be written at all, so no line is given.
  EXPECT_FALSE(update::desktop_exec("/opt/a\nb"));
}

TEST(UpdateInstall, QuittingInstallsAPendingUpdateWithOneLogLine) {
  std::vector<std::string> lines;
  // The hook captures the local vector, so it is cleared before the vector goes.
  log::set_system_log_for_tests([&](const char* line) { lines.emplace_back(line); });
  using Kind = update::InstallOutcome::Kind;
  // nothing_pending logs nothing; installed and failed each log one line.
  for (const auto& outcome : {update::InstallOutcome{Kind::nothing_pending, "", ""},
                              update::InstallOutcome{Kind::installed, "0.2.1", ""},
                              update::InstallOutcome{Kind::failed, "", "the disk is full"}}) {
    update::set_installer([outcome] { return outcome; });
    update::install_on_quit();
  }
  // With no installer set, quitting logs nothing either, so exactly two lines are expected.
  update::set_installer(nullptr);
  update::install_on_quit();
  log::set_system_log_for_tests(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"update 0.2.1 installed on quit",
                                             "the update could not be installed on quit: the disk is full"}));
}

// A start that loaded the program before an install swapped the folder: the
// file it runs (held open here, as the kernel holds a running program) is no
// longer the one at the path it was started by, which now names the new
// version. Only an installed folder counts, and only a program that is there.
TEST(UpdateInstall, AStartWhoseProgramAnInstallReplacedIsToldTheInstalledProgram) {
  struct Case {
    const char* name;
    bool installed;   // the folder holds the desktop file
    bool by_link;     // started through a link to the program
    bool install;     // an update swaps the folder
    bool remove;      // then the folder goes altogether
    bool expected;
  };
  const Case cases[] = {
      {"nothing changed", true, false, false, false, false},
      {"replaced by an install", true, false, true, false, true},
      {"replaced, started through a link", true, true, true, false, true},
      {"a link, nothing changed", true, true, false, false, false},
      {"not an installed folder", false, false, true, false, false},
      {"the folder is gone", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    // Without the desktop file the folder does not count as installed.
    if (!c.installed) fs::remove(in.app / "com.kestrelune.desktop.desktop");
    const fs::path link = in.dir / "bin" / "kestrelune";
    fs::create_directories(link.parent_path());
    fs::create_symlink(in.app / "kestrelune", link);
    const fs::path launched = c.by_link ? link : in.app / "kestrelune";
    // An open file stands for what a running program keeps mapped; its /proc/self/fd path still
    // reaches that file after the path it was opened by names another one.
    UniqueFd running(::open(launched.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(running.valid());
    const fs::path running_file = "/proc/self/fd/" + std::to_string(running.get());
    if (c.install) {
      if (c.installed) {
        // A real install swaps the whole folder.
        ASSERT_TRUE(update::install_package(test::make_archive(package_entries("0.2.1")), in.app, "kestrelune").ok());
      } else {
        // Replaced as a copy over it would.
        test::write_file(in.app / "kestrelune.new", program("0.2.1"));
        // A rename over the program puts a new file at the same path without an install.
        fs::rename(in.app / "kestrelune.new", in.app / "kestrelune");
      }
    }
    if (c.remove) fs::remove_all(in.app);
    const auto found = update::replaced_by_installed(launched, update::mapped_file(running_file));
    EXPECT_EQ(found.has_value(), c.expected);
    if (found) {
      // The answer is the path the program was started by, even when that path is a link.
      EXPECT_EQ(*found, launched);
    }
  }
  // With no launch path nothing is reported.
  EXPECT_FALSE(update::replaced_by_installed(std::nullopt, update::program_file()));
  // This process: started by the path of its own file, which nothing replaced.
  const auto own = update::launch_path();
  ASSERT_TRUE(own.has_value());
  // This test process was started through the path of its own file.
  EXPECT_EQ(fs::canonical(*own), fs::canonical("/proc/self/exe"));
  EXPECT_FALSE(update::replaced_by_installed());
  // Its code is mapped from its own file.
  ASSERT_TRUE(update::program_file().has_value());
  EXPECT_EQ(update::program_file(), update::mapped_file("/proc/self/exe"));
  // /proc/self is a folder, so it gives no mapped file.
  EXPECT_FALSE(update::mapped_file("/proc/self"));
}

// Runs an install in a child process; SIGKILL after `delay` (none: let it end).
int install_in_child(const std::string& package, const fs::path& app, std::optional<std::chrono::microseconds> delay) {
  // The child runs the install and leaves with _exit, which skips exit handlers, so the test
  // framework's teardown does not run in the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool ok = update::install_package(package, app, "kestrelune").ok();
    ::_exit(ok ? 0 : 1);
  }
  // The child may already have ended before the kill.
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(UpdateInstall, AKillAtAnyMomentLeavesTheOldOrTheNewFolderWholeAndRunnable) {
  // Enough data that unpacking and flushing take a while.
  std::mt19937_64 random(21);
  auto entries = package_entries("0.2.1");
  entries.push_back({"./data", Type::folder});
  // 24 files of 256 KiB of random bytes give 6 MiB, so unpacking and flushing take time.
  for (int i = 0; i < 24; ++i) {
    std::string bytes(256 * 1024, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    entries.push_back({"./data/blob" + std::to_string(i), Type::file, bytes});
  }
  const std::string package = test::make_archive(entries);

  Installed in;
  const auto start = std::chrono::steady_clock::now();
  // An install that is not killed gives both its duration and the snapshot of a finished install.
  ASSERT_EQ(install_in_child(package, in.app, std::nullopt), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const auto after = snapshot(in.app);
  ASSERT_EQ(run_installed(in.app), "0.2.1\n");

  // Kill moments run up to 110% of a whole install: for a 50,000 µs install, up to 55,000 µs, so
  // some kills land after the install has ended.
  std::uniform_int_distribution<long> moment(0, whole.count() * 11 / 10);
  int old_ones = 0, new_ones = 0;
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(in.app);
    make_installed(in.app, "0.2.0");
    const auto delay = std::chrono::microseconds(moment(random));
    install_in_child(package, in.app, delay);
    const auto now = snapshot(in.app);
    const std::string ran = run_installed(in.app);
    // Whatever the moment, the folder must equal one of the two snapshots exactly and run the
    // matching version.
    if (now == in.before) {
      EXPECT_EQ(ran, "0.2.0\n") << "round " << round;
      ++old_ones;
    } else {
      EXPECT_EQ(now, after) << "round " << round << ", killed after " << delay.count() << " µs";
      EXPECT_EQ(ran, "0.2.1\n") << "round " << round;
      ++new_ones;
    }
    // The next start removes what the killed install left.
    update::remove_leftovers(in.app);
    EXPECT_FALSE(in.leftovers());
    EXPECT_EQ(snapshot(in.app), now);
  }
  std::cout << "a whole install took " << whole.count() << " µs; killed installs left the old folder " << old_ones
            << " times and the new one " << new_ones << " times\n";
}

}  // namespace
}  // namespace ktl
