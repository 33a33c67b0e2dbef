// The program ending while a part upload or an original download is in
// flight, or while "file_sha256" hashes a large file: SIGTERM (or the menu's
// Quit) stops the work and the exit waits for it, so the process ends with
// status 0 and the sanitizers see nothing, whatever libcurl and OpenSSL were
// doing. The program is this binary again, run as the real program
// (app_main) with the storage's trust of the test (KTL_ENDING_CHILD says
// which work its desk starts once it exists).
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/bus_service.h"
#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/transfers/http.h"
#include "shell/app.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/program.h"
#include "support/storage.h"
#include "support/tls_server.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChild = "KTL_ENDING_CHILD";
// The file "file_sha256" hashes: large enough that the hash still runs when
// the program is told to end.
constexpr off_t kHugeBytes = 8LL << 30;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- the program ----

// Once setup has made the desk: the transfer, through the page's command.
gboolean start_transfer(gpointer) {
  auto* desk = shared_state::find<prepare::commands::Desk>();
  if (desk == nullptr) return G_SOURCE_CONTINUE;
  const std::string host = variable("KTL_ENDING_HOST");
  json::Value args;
  std::string command;
  if (variable(kChild) == "upload") {
    const fs::path file = fs::path(variable("KTL_ENDING_HOME")) / "part.bin";
    write_file(file, std::string(1 << 20, 'k'));
    auto added = desk->shared->files.add(file, prepare::files::FileOrigin::Picked);
    if (!added) std::abort();
    command = "file_upload_part";
    args = {{"token", (*added)["token"]},
            {"offset", 0},
            {"length", 1 << 20},
            {"url", storage_url(host, "stall/part")},
            {"headers", json::Value::object()},
            {"requestId", "part-1"}};
  } else if (variable(kChild) == "hash") {
    // Sparse: read back as zeros, and hashed for real.
    const fs::path file = fs::path(variable("KTL_ENDING_HOME")) / "huge.mov";
    write_file(file, "");
    if (::truncate(file.c_str(), kHugeBytes) != 0) std::abort();
    auto added = desk->shared->files.add(file, prepare::files::FileOrigin::Picked);
    if (!added) std::abort();
    command = "file_sha256";
    args = {{"token", (*added)["token"]}};
  } else {
    command = "download_original";
    args = {{"requestId", "dl-1"},
            {"url", storage_url(host, "stall/original")},
            {"name", "clip.mov"},
            {"sizeBytes", 1000},
            {"sha256", std::string(64, 'a')}};
  }
  commands::invoke_handler(command, commands::Payload::json(args), {}, [](Result<commands::Reply>) {});
  return G_SOURCE_REMOVE;
}

int run_program(char* program) {
  prepare::http::set_test_trust_for_tests(
      prepare::http::TestTrust{variable("KTL_ENDING_CA"), {variable("KTL_ENDING_CONNECT_TO")}});
  g_timeout_add(20, start_transfer, nullptr);
  char* argv[] = {program, nullptr};
  return app_main(1, argv);
}

// ---- the test ----

// The program with its desk's work `kind` and the storage's settings; its
// standard error goes to dir/stderr.
Program start_program(const TempDir& dir, const std::string& kind, const std::string& host,
                      const TestAuthority& ca, const ScriptedServer& storage) {
  const fs::path home = dir / "home";
  fs::create_directories(home / "config");
  write_file(home / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (home / "Videos").string() + "\"\n");
  return Program(fs::read_symlink("/proc/self/exe"),
                 environment_with({std::string(kChild) + "=" + kind, "KTL_ENDING_HOME=" + home.string(),
                                   "KTL_ENDING_HOST=" + host, "KTL_ENDING_CA=" + ca.ca_file().string(),
                                   "KTL_ENDING_CONNECT_TO=" + storage.connect_to(host),
                                   "XDG_DATA_HOME=" + (home / "data").string(),
                                   "XDG_CACHE_HOME=" + (home / "cache").string(),
                                   "XDG_CONFIG_HOME=" + (home / "config").string()}),
                 dir / "stderr");
}

// Ended with status 0, with nothing from the sanitizers, and with every
// piece of work stopped within the bound.
void expect_clean_end(Program& program, const TempDir& dir) {
  EXPECT_EQ(program.wait(kHangLimit), 0) << read_file(dir / "stderr");
  const std::string log = read_file(dir / "stderr");
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not stop"), std::string::npos) << log;
}

TEST(Ending, SigtermDuringAnUploadOrADownloadEndsWithStatusZero) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  for (const std::string kind : {"upload", "download"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    TestAuthority ca(dir.path());
    const TlsIdentity identity = ca.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
    const std::string host = storage_host(21);
    ScriptedServer storage(identity, [](Exchange& ex) {
      ex.drain_body();
      ex.wait_for_close();  // never answers: only the ending stops the transfer
    });
    Program program = start_program(dir, kind, host, ca, storage);
    ASSERT_TRUE(program.spawned());
    // In flight: the storage has the request, and the program waits for its
    // answer inside libcurl.
    const auto end = std::chrono::steady_clock::now() + kHangLimit;
    while (storage.requests().empty() && program.wait(0ms) == -1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(storage.requests().empty()) << read_file(dir / "stderr");
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    expect_clean_end(program, dir);
  }
}

// SIGTERM and the menu's Quit while "file_sha256" hashes a file of 8 GiB:
// the hash stops at its next read and the exit waits for it, so no thread
// is inside OpenSSL when its clean-up runs.
TEST(Ending, SigtermOrQuitDuringAFileHashEndsWithStatusZero) {
  if (!test_build()) GTEST_SKIP() << "needs the test build";
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "Quit");
    TempDir dir;
    TestAuthority ca(dir.path());
    const TlsIdentity identity = ca.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
    const std::string host = storage_host(22);
    ScriptedServer storage(identity, [](Exchange&) {});
    Program program = start_program(dir, "hash", host, ca, storage);
    ASSERT_TRUE(program.spawned());
    // Under way: the program reads the file.
    const fs::path file = dir / "home" / "huge.mov";
    ASSERT_TRUE(eventually([&] { return read_position(program.pid(), file).value_or(0) > 0 || program.wait(0ms) != -1; },
                           [&] { return process_work(program.pid()); }))
        << read_file(dir / "stderr");
    ASSERT_EQ(program.wait(0ms), -1) << read_file(dir / "stderr");
    if (by_signal) {
      ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    } else {
      ASSERT_TRUE(activate_remote_action("com.kestrelune.desktop", "quit"));
    }
    expect_clean_end(program, dir);
  }
}

}  // namespace
}  // namespace ktl::test

int main(int argc, char** argv) {
  if (!ktl::test::variable(ktl::test::kChild).empty()) return ktl::test::run_program(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
