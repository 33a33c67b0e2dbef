// The program ending while a part upload or an original download is in
// flight: SIGTERM stops the transfer and the exit waits for it, so the
// process ends with status 0 and the sanitizers see nothing, whatever libcurl
// and OpenSSL were doing. The program is this binary again, run as the real
// program (app_main) with the storage's trust of the test (KTL_ENDING_CHILD
// says which transfer its desk starts once it exists).
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/transfers/http.h"
#include "shell/app.h"
#include "support.h"
#include "support/program.h"
#include "support/storage.h"
#include "support/tls_server.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChild = "KTL_ENDING_CHILD";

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
    const fs::path home = dir / "home";
    fs::create_directories(home / "config");
    write_file(home / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (home / "Videos").string() + "\"\n");
    Program program(fs::read_symlink("/proc/self/exe"),
                    environment_with({std::string(kChild) + "=" + kind, "KTL_ENDING_HOME=" + home.string(),
                                      "KTL_ENDING_HOST=" + host, "KTL_ENDING_CA=" + ca.ca_file().string(),
                                      "KTL_ENDING_CONNECT_TO=" + storage.connect_to(host),
                                      "XDG_DATA_HOME=" + (home / "data").string(),
                                      "XDG_CACHE_HOME=" + (home / "cache").string(),
                                      "XDG_CONFIG_HOME=" + (home / "config").string()}),
                    dir / "stderr");
    ASSERT_TRUE(program.spawned());
    // In flight: the storage has the request, and the program waits for its
    // answer inside libcurl.
    const auto end = std::chrono::steady_clock::now() + kHangLimit;
    while (storage.requests().empty() && program.wait(0ms) == -1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(storage.requests().empty()) << read_file(dir / "stderr");
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait(kHangLimit), 0) << read_file(dir / "stderr");
    const std::string log = read_file(dir / "stderr");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not stop"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ktl::test

int main(int argc, char** argv) {
  if (!ktl::test::variable(ktl::test::kChild).empty()) return ktl::test::run_program(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
