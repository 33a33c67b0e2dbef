#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"
#include "update/availability.h"
#include "update/settings.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace std::string_view_literals;

TEST(UpdateSettings, ReadsTheMarkAndCountsEverythingElseAsOn) {
  struct Case {
    const char* text;
    bool on;
  };
  const Case cases[] = {
      {R"({"checkAutomatically":false})", false},
      {R"({"checkAutomatically":true})", true},
      {" \n{ \"checkAutomatically\" : false }\n ", false},
      {R"({"other":1,"checkAutomatically":false,"more":[1]})", false},
      {R"({"checkAutomatically":false} x)", true},
      {R"({"checkAutomatically":false}{})", true},
      {R"({"checkAutomatically":"false"})", true},
      {R"({"checkAutomatically":0})", true},
      {R"({"checkAutomatically":null})", true},
      {R"({"checkAutomatically":false,"checkAutomatically":false})", true},
      // The array form: the one value in key order.
      {R"([false])", false},
      {R"([true])", true},
      {R"([])", true},
      {R"([false,false])", true},
      {R"(["false"])", true},
      {"false", true},
      {"{}", true},
      {"", true},
      {R"({"checkAutomatically":fal)", true},
      // Values of other keys are not looked into; a key twice in the object
      // is an error.
      {R"({"other":{"a":1,"a":2},"checkAutomatically":false})", false},
      {R"({"other":[{"a":1,"a":2}],"checkAutomatically":false})", false},
      {R"({"other":1,"checkAutomatically":false,"other":2})", true},
      // Only space, tab, carriage return and line feed around the object.
      {" \t\r\n{\"checkAutomatically\":false}\r\n\t ", false},
      {"\xEF\xBB\xBF{\"checkAutomatically\":false}", true},
      {"{\"checkAutomatically\":false}\f", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::parse_settings(c.text).check_automatically, c.on) << c.text;
  }
  // A NUL after the object, alone or with more text behind it.
  for (std::string_view text : {"{\"checkAutomatically\":false}\0"sv, "{\"checkAutomatically\":false}\0{\"x\":"sv}) {
    EXPECT_TRUE(update::parse_settings(text).check_automatically) << text.size();
  }
}

TEST(UpdateSettings, WritesCompactBytesThroughAPartialFileAndReadsThemBack) {
  test::TempDir dir;
  const fs::path file = dir / "new" / "folder" / "updates.json";
  EXPECT_TRUE(update::checks_automatically(file));  // missing

  ASSERT_TRUE(update::save_settings(file, {false}).ok());  // makes the folders
  EXPECT_EQ(test::read_file(file), R"({"checkAutomatically":false})");
  EXPECT_FALSE(update::checks_automatically(file));
  ASSERT_TRUE(update::save_settings(file, {true}).ok());
  EXPECT_EQ(test::read_file(file), R"({"checkAutomatically":true})");
  EXPECT_TRUE(update::checks_automatically(file));
  EXPECT_FALSE(fs::exists(file.string() + ".partial"));
}

TEST(UpdateSettings, AFailedWriteLeavesTheSavedFileAsItWas) {
  test::TempDir dir;
  const fs::path file = dir / "updates.json";
  ASSERT_TRUE(update::save_settings(file, {false}).ok());
  fs::create_directory(dir / "updates.json.partial");  // in the way of the new copy
  auto saved = update::save_settings(file, {true});
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("updates.json.partial"), std::string::npos) << saved.error();
  EXPECT_EQ(test::read_file(file), R"({"checkAutomatically":false})");
  EXPECT_FALSE(update::checks_automatically(file));
}

TEST(UpdateSettings, AFileThatCannotBeReadCountsAsOn) {
  test::TempDir dir;
  fs::create_directory(dir / "updates.json");
  EXPECT_TRUE(update::checks_automatically(dir / "updates.json"));
}

TEST(UpdateSettings, ANamedPipeCountsAsOnAtOnceAndIsNeverReplaced) {
  test::TempDir dir;
  test::Fifo fifo(dir / "updates.json");
  bool on = false;
  ASSERT_TRUE(test::ends_in_time([&] { on = update::checks_automatically(fifo.path()); }, fifo));
  EXPECT_TRUE(on);
  Result<void> saved;
  ASSERT_TRUE(test::ends_in_time([&] { saved = update::save_settings(fifo.path(), {false}); }, fifo));
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(fifo.still_a_fifo());
  EXPECT_FALSE(fs::exists(dir / "updates.json.partial"));
}

// The data folder is resolved once per process, so this is the one test that
// uses it.
TEST(UpdateSettings, LivesInTheApplicationDataFolder) {
  test::TempDir dir;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", dir.path().c_str(), 1), 0);
  const fs::path expected = dir / "com.kestrelune.desktop" / "updates.json";
  ASSERT_EQ(update::settings_path(), expected);
  EXPECT_TRUE(update::checks_automatically());
  ASSERT_TRUE(update::save_settings({false}).ok());  // the data folder did not exist yet
  EXPECT_EQ(test::read_file(expected), R"({"checkAutomatically":false})");
  EXPECT_FALSE(update::checks_automatically());
}

// Availability as an ordinary user sees it. The superuser writes anywhere, so
// as root the check runs in a child that has become "nobody".
constexpr uid_t kNobody = 65534;

update::Availability availability_for_user(const fs::path& executable) {
  if (::geteuid() != 0) return update::availability("key", executable);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(static_cast<int>(update::availability("key", executable)));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<update::Availability>(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

TEST(UpdateAvailability, NeedsAKeyAnInstalledFolderAndWriteAccess) {
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path apps = dir / "apps";
  const fs::path installed = apps / "Kestrelune";
  fs::create_directories(installed);
  test::write_file(installed / "Kestrelune", "");
  test::write_file(installed / update::INSTALLED_MARKER, "[Desktop Entry]\n");
  const fs::path loose = dir / "build";
  fs::create_directory(loose);
  if (::geteuid() == 0) {
    for (const auto& folder : {apps, installed}) ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }

  using A = update::Availability;
  EXPECT_EQ(update::availability("", installed / "Kestrelune"), A::no_key);
  EXPECT_EQ(update::availability("key", std::nullopt), A::not_installed);
  EXPECT_EQ(update::availability("key", loose / "Kestrelune"), A::not_installed);
  EXPECT_EQ(update::availability("key", installed / "Kestrelune"), A::available);

  // The folder, and the folder it sits in (where an update is unpacked and
  // swapped in), must both be writable.
  struct Case {
    const char* name;
    fs::path read_only;  // none: both writable
    A expected;
  };
  const Case cases[] = {
      {"both writable", {}, A::available},
      {"the application folder read-only", installed, A::folder_read_only},
      {"the folder it sits in read-only", apps, A::folder_read_only},
  };
  for (const auto& c : cases) {
    if (!c.read_only.empty()) fs::permissions(c.read_only, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(availability_for_user(installed / "Kestrelune"), c.expected) << c.name;
    if (!c.read_only.empty()) fs::permissions(c.read_only, fs::perms::owner_write, fs::perm_options::add);
  }
  // This build has no key.
  EXPECT_EQ(update::availability(), A::no_key);
}

}  // namespace
}  // namespace ktl
