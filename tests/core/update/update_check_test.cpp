// The update check against a local https server whose certificate comes from
// a test authority, with a package and keys made at test time: the version
// rule, the once-a-day rule, the size cap, the signature, time-outs, and the
// check thread's log lines, dialogs and busy wait.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "support.h"
#include "support/update_fixtures.h"
#include "update/updates.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = update::CheckOutcome::Kind;

// Fixed clock in milliseconds, handed to the check through config.now_ms so the once-a-day
// comparisons and the "atMs" value in the record are the same on every run; a download always
// records exactly this value.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// One hour in milliseconds, so the once-a-day cases can be offset from kNow: 23 * kHour is
// 82,800,000 ms, which is under a day, and 25 * kHour is over it.
constexpr std::uint64_t kHour = 3'600'000;

// Lines given to the log while alive.
class LogLines {
 public:
  // The hook appends under the lock because a check started by start_check logs from its own
  // thread while the test thread may read the lines.
  LogLines() {
    log::set_system_log_for_tests([this](const char* line) {
      std::lock_guard lock(lock_);
      lines_.emplace_back(line);
    });
  }
  // Clears the hook on destruction, since the installed lambda captures this and must not be
  // called after the object is gone.
  ~LogLines() { log::set_system_log_for_tests(nullptr); }
  // Returns a copy taken under the lock, so the caller compares a stable list while logging goes
  // on.
  std::vector<std::string> lines() {
    std::lock_guard lock(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class UpdateCheck : public ::testing::Test {
 protected:
  // Builds the test authority, the key, the package and its signature once for the whole suite.
  // The heap objects outlive each fixture instance and are freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    // The authority and the key are both given paths under this folder, so it is created first.
    material = new test::TempDir;
    ca = new test::TestCa(material->path());
    key = new test::MinisignKey(material->path() / "key");
    package = test::make_archive({{"kestrelune", test::ArchiveEntry::Type::file, "#!/bin/sh\necho 0.2.1\n", "", 0755},
                                  {"com.kestrelune.desktop.desktop", test::ArchiveEntry::Type::file, "[Desktop Entry]\n"}});
    // The trusted comment names version 0.2.1, the version reset() serves; tests that serve
    // another version sign again with a matching "version:" field, and the failure table shows a
    // mismatch is refused as "signed as version ...".
    signature = new std::string(key->sign(package, "timestamp:1700000000\tfile:k.tar.gz\tversion:0.2.1"));
  }
  // Frees in reverse order of creation, with the folder that the other objects were given paths in
  // going last.
  static void TearDownTestSuite() {
    delete signature;
    delete key;
    delete ca;
    delete material;
  }

  // What the server serves and the check is given, as at the start.
  void reset() {
    // The baseline serves 0.2.1 to a program running 0.2.0, so an unchanged check finds a newer
    // release, and the advertised size and signature match the real package bytes.
    served_version = "0.2.1";
    served_size = package.size();
    served_package = package;
    served_signature = *signature;
    package_path = "/k.tar.gz";
    manifest_delay = package_delay = 0ms;
    // The endpoint points at the local https server, and ca_file names the test authority's
    // certificate so that server's certificate can be checked.
    config.endpoint = server.url("/latest.json");
    config.key = key->setting();
    config.running_version = "0.2.0";
    config.data_root = data.path();
    config.ca_file = ca->ca_cert.string();
    // duration_cast truncates the hang limit to whole seconds, the unit manifest_timeout takes.
    config.manifest_timeout = std::chrono::duration_cast<std::chrono::seconds>(test::kHangLimit);
    config.download_timeout = 1800s;
    config.now_ms = [] { return kNow; };
    std::error_code ec;
    // The error_code overload keeps a missing record from throwing; without this removal a record
    // left by an earlier case could make an automatic check skip.
    fs::remove(data / "update-downloaded.json", ec);
  }

  // Handlers are registered before the server starts; reset() runs after start, and since the
  // handlers read the fixture's fields on every request, a test can change what is served between
  // checks.
  void SetUp() override {
    auto& s = server.server();
    s.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the delay and the gate, so a test can see that a request arrived while the
      // gate still holds it.
      ++manifest_hits;
      // Used by the time-out case: 3000 ms here against a manifest_timeout of 1 s makes the client
      // give up first.
      if (manifest_delay.count() > 0) std::this_thread::sleep_for(manifest_delay);
      {
        // Holds the request here while gate_open is false; the menu-check test uses this to keep
        // the first check in flight while it starts a second.
        std::unique_lock lock(gate_lock);
        gate_wait.wait(lock, [this] { return gate_open; });
      }
      // The manifest is built from the fields at request time, so size and signature can be made
      // to disagree with the package body, which is always served_package.
      json::Value m = {{"version", served_version},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", server.url(package_path)}, {"size", served_size}, {"signature", served_signature}}}}}};
      res.set_content(json::compact(m), "application/json");
    });
    // Serves the package body as it stands; only served_size in the manifest changes what the
    // client is told to expect.
    s.Get("/k.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++package_hits;
      if (package_delay.count() > 0) std::this_thread::sleep_for(package_delay);
      res.set_content(served_package, "application/gzip");
    });
    s.Get("/chunked.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++package_hits;
      // Chunked transfer sends no length up front, so this path makes sure the size cap holds even
      // when it cannot be checked against a header.
      res.set_chunked_content_provider("application/gzip", [this](size_t, httplib::DataSink& sink) {
        sink.write(served_package.data(), served_package.size());
        sink.done();
        return true;
      });
    });
    // Answers with a redirect to the real manifest; the failure table expects "status 302" and no
    // new manifest hit, which shows the redirect is not followed.
    s.Get("/moved.json", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/latest.json"); });
    // ASSERT in SetUp ends the test here if the server cannot start.
    ASSERT_TRUE(server.start());
    reset();
  }

  // Writes a once-a-day record directly; the ASSERT can only return from this helper, not from the
  // calling test.
  void record(const std::string& version, std::uint64_t at) {
    ASSERT_TRUE(update::write_downloaded(data.path(), {version, at}).ok());
  }
  // The raw text, so tests compare the record's exact JSON form.
  std::string recorded() { return test::read_file(data / "update-downloaded.json"); }

  static inline test::TempDir* material = nullptr;
  static inline test::TestCa* ca = nullptr;
  static inline test::MinisignKey* key = nullptr;
  static inline std::string package;
  static inline std::string* signature = nullptr;

  // Each test gets its own data folder, so records never carry over between tests.
  test::TempDir data;
  update::Config config;
  std::string served_version;
  std::uint64_t served_size = 0;
  std::string served_package;
  std::string served_signature;
  std::string package_path;
  // Atomic because handlers run on server threads while the test thread reads the counts.
  std::atomic<int> manifest_hits{0};
  std::atomic<int> package_hits{0};
  std::chrono::milliseconds manifest_delay{0};
  std::chrono::milliseconds package_delay{0};
  // gate_lock guards gate_open; gate_wait is what the manifest handler waits on until gate_open is
  // set again.
  std::mutex gate_lock;
  std::condition_variable gate_wait;
  bool gate_open = true;
  // Last, so that it goes first: its handlers, which read the members above,
  // have ended before those members go.
  test::TlsServer server{*ca};
};

// The second argument is the automatic flag (see the once-a-day table); with no earlier record an
// automatic check downloads, returns the signed package, and records version and kNow.
TEST_F(UpdateCheck, ANewerReleaseIsDownloadedVerifiedAndRecorded) {
  auto outcome = update::check_and_download(config, true);
  ASSERT_EQ(outcome.kind, Kind::downloaded) << outcome.error;
  EXPECT_EQ(outcome.version, "0.2.1");
  EXPECT_EQ(outcome.package.version, "0.2.1");
  EXPECT_EQ(outcome.package.data, package);
  EXPECT_EQ(outcome.package.signature, *signature);
  EXPECT_EQ(recorded(), R"({"version":"0.2.1","atMs":1700000000000})");
  EXPECT_FALSE(fs::exists(data / "update-downloaded.json.partial"));
}

// Manual checks: the same version, the same version with build metadata, an older one and a
// pre-release of the running version all rank no higher than 0.2.0, so none is downloaded.
TEST_F(UpdateCheck, OnlyAStrictlyNewerVersionIsDownloaded) {
  for (const char* version : {"0.2.0", "0.2.0+build2", "0.1.9", "0.2.0-rc.1"}) {
    served_version = version;
    EXPECT_EQ(update::check_and_download(config, false).kind, Kind::no_update) << version;
  }
  // No case above may have fetched the package; only the manifest is read.
  EXPECT_EQ(package_hits, 0);
  served_version = "0.3.0-beta.1";
  // Signed again so the signature's version field matches the served pre-release; a pre-release of
  // 0.3.0 still ranks above 0.2.0.
  served_signature = key->sign(package, "version:0.3.0-beta.1");
  EXPECT_EQ(update::check_and_download(config, false).kind, Kind::downloaded);
}

// An automatic check skips only when the record names the same version and lies less than a day
// before now; a record in the future, another version or a manual check all download again.
TEST_F(UpdateCheck, TheOnceADayTable) {
  struct Case {
    const char* name;
    std::string version;
    std::uint64_t at;
    bool automatic;
    Kind expected;
  };
  const Case cases[] = {
      {"automatic, the same version 23 h ago", "0.2.1", kNow - 23 * kHour, true, Kind::skipped},
      {"automatic, the same version 25 h ago", "0.2.1", kNow - 25 * kHour, true, Kind::downloaded},
      {"automatic, a record in the future", "0.2.1", kNow + kHour, true, Kind::downloaded},
      {"automatic, another version 1 h ago", "0.2.2", kNow - kHour, true, Kind::downloaded},
      {"manual, the same version 1 h ago", "0.2.1", kNow - kHour, false, Kind::downloaded},
  };
  for (const auto& c : cases) {
    record(c.version, c.at);
    // package_hits adds up across the loop, so each case measures its own difference.
    const int hits = package_hits;
    auto outcome = update::check_and_download(config, c.automatic);
    EXPECT_EQ(outcome.kind, c.expected) << c.name << " " << outcome.error;
    EXPECT_EQ(package_hits - hits, c.expected == Kind::downloaded ? 1 : 0) << c.name;
    // A download rewrites the record to 0.2.1 at kNow; a skip must leave the case's own record
    // untouched, compared through downloaded_text of that same record.
    EXPECT_EQ(recorded(), c.expected == Kind::downloaded ? R"({"version":"0.2.1","atMs":1700000000000})"
                                                         : update::downloaded_text({c.version, c.at}))
        << c.name;
  }
}

// Every failure must end in an error whose message holds the given part, and must leave no record
// behind.
TEST_F(UpdateCheck, FailuresEndTheCheckWithNothingRecorded) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error_part;
  };
  const Case cases[] = {
      {"the package is larger than the manifest says", [&] { served_size = package.size() - 1; },
       "sent more than the expected"},
      {"a chunked package larger than the manifest says",
       [&] {
         // One byte under the real size, served through the chunked path, where the client has to
         // stop counting bytes as they arrive.
         served_size = package.size() - 1;
         package_path = "/chunked.tar.gz";
       },
       "sent more than the expected"},
      {"the package is shorter than the manifest says", [&] { served_size = package.size() + 1; }, "not the expected"},
      {"a flipped byte",
       [&] { served_package[served_package.size() / 2] ^= 0x01; }, "the update package was refused"},
      {"signed as another version", [&] { served_signature = key->sign(package, "version:0.2.0"); },
       "signed as version 0.2.0"},
      {"signed with another key",
       [&] { served_signature = test::MinisignKey(data / "other").sign(package, "version:0.2.1"); },
       "another key"},
      {"a legacy signature", [&] { served_signature = key->sign(package, "version:0.2.1", true); }, "legacy"},
      {"a certificate the system does not trust", [&] { config.ca_file.clear(); }, "could not be fetched"},
      {"an http endpoint", [&] { config.endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json"; },
       "not an https address"},
      {"a redirect is not followed", [&] { config.endpoint = server.url("/moved.json"); }, "status 302"},
      {"a missing manifest", [&] { config.endpoint = server.url("/nothing.json"); }, "status 404"},
      {"an address with a user", [&] { config.endpoint = "https://user@127.0.0.1/latest.json"; }, "not allowed"},
      {"a manifest that outlasts its time-out",
       [&] {
         // The 3000 ms delay runs before the gate, so it is the client's 1 s time-out that ends
         // the request.
         manifest_delay = 3000ms;
         config.manifest_timeout = 1s;
       },
       "could not be fetched"},
      {"a package that outlasts its time-out",
       [&] {
         // The same for the package: a 3000 ms delay against a 1 s download time-out.
         package_delay = 3000ms;
         config.download_timeout = 1s;
       },
       "could not be downloaded"},
      {"no update key", [&] { config.key.clear(); }, "update key"},
  };
  for (const auto& c : cases) {
    // Each case starts from the baseline and then changes one thing.
    reset();
    c.arrange();
    // Read before the check, so the redirect case can show the check made no request to
    // /latest.json; /moved.json is not counted.
    const int before = manifest_hits;
    auto outcome = update::check_and_download(config, false);
    EXPECT_EQ(outcome.kind, Kind::error) << c.name;
    EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << c.name << ": " << outcome.error;
    EXPECT_FALSE(fs::exists(data / "update-downloaded.json")) << c.name;
    if (std::string(c.name) == "a redirect is not followed") {
      EXPECT_EQ(manifest_hits, before);
    }
  }
}

// The check thread's side: records what it shows and asks, and sleeps
// without waiting.
struct Recorder {
  // Guards every field, since hooks run on the check thread in the start_check test.
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> questions;
  // Only counted: the sleep hook returns at once, so a wait of hours runs in no time.
  int sleeps = 0;
  int busy_for = 0;  // looks that answer busy; -1: always

  // The hooks capture this, so the Recorder must outlive every check that uses them.
  update::Hooks hooks(update::Updates* updates = nullptr, bool answer_meanwhile = false) {
    update::Hooks h;
    h.show_message = [this](const std::string& t, const std::string& b) {
      std::lock_guard l(lock);
      messages.emplace_back(t, b);
    };
    h.ask_to_restart = [this](const std::string& v) {
      std::lock_guard l(lock);
      questions.push_back(v);
    };
    h.busy = [this] {
      std::lock_guard l(lock);
      if (busy_for < 0) return true;
      // Post-decrement: with busy_for = 3 the looks answer busy three times (seen as 3, 2, 1) and
      // then not busy (seen as 0).
      return busy_for-- > 0;
    };
    h.sleep = [this, updates, answer_meanwhile](std::chrono::seconds s) {
      // Every wait between looks is expected to be 60 s.
      EXPECT_EQ(s, 60s);
      std::lock_guard l(lock);
      ++sleeps;
      // Stands for a question answered from the menu during the wait: asked is set, so the check
      // must not ask again.
      if (answer_meanwhile && updates) updates->asked = true;
    };
    return h;
  }
};

TEST_F(UpdateCheck, TheCheckThreadLogsAndShowsByOutcome) {
  LogLines log;
  {
    // A manual check that fails: the line and the dialog.
    update::Updates u;
    Recorder r;
    // Both flags are set as start_check would leave them; run_check must clear both when it ends.
    u.checking = true;
    u.manual = true;
    config.endpoint = server.url("/nothing.json");
    // A 404 manifest in a manual run gives the failure dialog.
    update::run_check(u, config, true, r.hooks());
    EXPECT_FALSE(u.checking);
    EXPECT_FALSE(u.manual);
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, std::string>>{
                              {"Couldn't check for updates", "Check your internet connection and try again."}}));
    // An automatic one: the line only.
    Recorder quiet;
    // The same failure on an automatic run is logged but shows nothing.
    update::run_check(u, config, false, quiet.hooks());
    EXPECT_TRUE(quiet.messages.empty());
    config.endpoint = server.url("/latest.json");
  }
  {
    update::Updates u;
    Recorder r;
    // The served version equals the running one, so the manual run shows "up to date" and the
    // automatic one stays silent.
    served_version = "0.2.0";
    u.manual = true;
    update::run_check(u, config, true, r.hooks());
    EXPECT_EQ(r.messages,
              (std::vector<std::pair<std::string, std::string>>{{"Kestrelune is up to date (version 0.2.0).", ""}}));
    Recorder quiet;
    update::run_check(u, config, false, quiet.hooks());
    EXPECT_TRUE(quiet.messages.empty());
    served_version = "0.2.1";
  }
  {
    update::Updates u;
    Recorder r;
    // A record of the same version an hour old makes the automatic run skip: no dialog, no
    // question, nothing pending.
    record("0.2.1", kNow - kHour);
    update::run_check(u, config, false, r.hooks());
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.questions.empty());
    EXPECT_FALSE(u.pending_version());
  }
  {
    // Manual: asked at once, busy or not.
    update::Updates u;
    Recorder r;
    // Always busy, yet a manual check asks at once and never sleeps.
    r.busy_for = -1;
    u.manual = true;
    u.asked = true;
    update::run_check(u, config, true, r.hooks());
    EXPECT_EQ(r.questions, std::vector<std::string>{"0.2.1"});
    EXPECT_EQ(r.sleeps, 0);
    EXPECT_EQ(u.pending_version(), "0.2.1");
    EXPECT_FALSE(u.asked);  // a new download clears it; the question sets it again
  }
  // Every run logs exactly one line, whether manual or automatic, and in this order; the
  // comparison is for whole lines.
  const auto lines = log.lines();
  const std::vector<std::string> expected_prefixes = {
      "update check failed: the release manifest could not be fetched: the server answered with status 404",
      "update check failed: the release manifest could not be fetched: the server answered with status 404",
      "no update: 0.2.0 is the latest",
      "no update: 0.2.0 is the latest",
      "update 0.2.1 was downloaded less than a day ago; not again until then",
      "update 0.2.1 downloaded and verified",
  };
  EXPECT_EQ(lines, expected_prefixes);
}

TEST_F(UpdateCheck, AnAutomaticCheckWaitsWhileMediaWorkRuns) {
  {
    // Busy for three looks: three sleeps of 60 s, then the question.
    reset();  // no record of an earlier download
    update::Updates u;
    Recorder r;
    // Three busy looks give three 60 s sleeps, then the question.
    r.busy_for = 3;
    update::run_check(u, config, false, r.hooks());
    EXPECT_EQ(r.sleeps, 3);
    EXPECT_EQ(r.questions, std::vector<std::string>{"0.2.1"});
  }
  {
    // Asked meanwhile (from the menu): no second question.
    reset();  // no record of an earlier download
    update::Updates u;
    Recorder r;
    // One busy look; during that sleep the hook sets asked, so the next look finds the question
    // already answered.
    r.busy_for = 1;
    update::run_check(u, config, false, r.hooks(&u, true));
    EXPECT_EQ(r.sleeps, 1);
    EXPECT_TRUE(r.questions.empty());
  }
  {
    // Busy for good: 240 sleeps, one last look, the line, and the update
    // stays pending for the quit.
    LogLines log;
    reset();  // no record of an earlier download
    update::Updates u;
    Recorder r;
    // Always busy: 240 sleeps of 60 s add up to 14,400 s, the 4 hours named in the log line, after
    // which the update stays pending.
    r.busy_for = -1;
    update::run_check(u, config, false, r.hooks());
    EXPECT_EQ(r.sleeps, 240);
    EXPECT_TRUE(r.questions.empty());
    EXPECT_EQ(u.pending_version(), "0.2.1");
    // Only the last line is checked, since it is logged when the waiting ends.
    EXPECT_EQ(log.lines().back(),
              "update 0.2.1 not asked about: still busy after 4 hours; it installs when Kestrelune quits");
  }
}

TEST_F(UpdateCheck, AMenuCheckDuringARunningCheckStartsNothingButMakesItManual) {
  update::Updates u;
  Recorder r;
  served_version = "0.2.0";
  {
    // Closing the gate keeps the first check inside its manifest request.
    std::lock_guard lock(gate_lock);
    gate_open = false;
  }
  update::start_check(u, config, false, r.hooks());
  // Waits for that request to arrive; exactly one must have.
  test::eventually([&] { return manifest_hits != 0; });
  ASSERT_EQ(manifest_hits, 1);
  // A menu check while one runs starts no second check but marks the running one manual.
  update::start_check(u, config, true, r.hooks());
  EXPECT_TRUE(u.manual);
  {
    std::lock_guard lock(gate_lock);
    // The gate opens under the lock, then all waiters are woken.
    gate_open = true;
  }
  gate_wait.notify_all();
  // The first check ends and, now manual, shows "up to date", still after only one manifest
  // request.
  EXPECT_TRUE(test::eventually([&] { return !u.checking; }));
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard l(r.lock);
    return !r.messages.empty();
  }));
  EXPECT_EQ(manifest_hits, 1);
  std::lock_guard l(r.lock);
  EXPECT_EQ(r.messages,
            (std::vector<std::pair<std::string, std::string>>{{"Kestrelune is up to date (version 0.2.0).", ""}}));
  EXPECT_FALSE(u.manual);
}

TEST_F(UpdateCheck, APendingUpdateIsCheckedAgainAndInstalledOnce) {
  test::TempDir apps;
  const fs::path app = apps / "kestrelune";
  fs::create_directories(app);
  test::write_file(app / "kestrelune", "#!/bin/sh\necho 0.2.0\n");
  test::write_file(app / "com.kestrelune.desktop.desktop", "[Desktop Entry]\n");
  update::Updates u;
  // Nothing has been stored yet, so there is nothing to install.
  EXPECT_EQ(update::install_pending(u, config, app / "kestrelune").kind, update::InstallOutcome::Kind::nothing_pending);

  // Tampered with after the download: refused, and gone.
  u.store({"0.2.1", *signature, package + "x"});
  auto refused = update::install_pending(u, config, app / "kestrelune");
  EXPECT_EQ(refused.kind, update::InstallOutcome::Kind::failed);
  EXPECT_NE(refused.error.find("refused"), std::string::npos) << refused.error;
  EXPECT_EQ(test::read_file(app / "kestrelune"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(update::install_pending(u, config, app / "kestrelune").kind, update::InstallOutcome::Kind::nothing_pending);

  // The untouched package installs, replaces the program and clears the pending version.
  u.store({"0.2.1", *signature, package});
  auto installed = update::install_pending(u, config, app / "kestrelune");
  EXPECT_EQ(installed.kind, update::InstallOutcome::Kind::installed) << installed.error;
  EXPECT_EQ(installed.version, "0.2.1");
  EXPECT_EQ(test::read_file(app / "kestrelune"), "#!/bin/sh\necho 0.2.1\n");
  EXPECT_FALSE(u.pending_version());
}

}  // namespace
}  // namespace ktl
