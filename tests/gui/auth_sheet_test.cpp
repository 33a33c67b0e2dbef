// The account sheet over window "main" of the real application, on a local
// stand-in of the Pravel: how a sheet ends, what it shows, what it keeps from
// its pages; the two sheet commands and the return link of the browser
// sign-in through the page bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <mutex>
#include <optional>

#include "gui/support/app_harness.h"
#include "host/events.h"
#include "gui/support/https_server.h"
#include "shell/auth_sheet.h"
#include "shell/navigation.h"
#include "shell/window.h"
#include "sign_in/web_auth.h"

extern char** environ;

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using End = web_auth::Outcome::Kind;

const std::string kAttempt = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
const std::string kChallenge = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqp987654";
const std::string kCode = "c0dec0dec0dec0dec0dec0dec0dec0dec0dec0de-_c";
const std::string kState = "desktop_" + kChallenge;

// A page to sign in on, that stays.
constexpr const char* kStay = R"(<!doctype html><title>Sign in</title>
<style>body { font: 16px sans-serif; margin: 40px; } input { display: block; margin: 8px 0 16px; width: 100%; }</style>
<h1>Sign in to Kestrelune</h1><label>Email<input type=email></label><label>Password<input type=password></label>
<button>Continue</button>)";

std::string escaped(const std::string& text) {
  char* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// The children of this process that are WebKit web processes.
int web_processes() {
  const int self = std::stoi(fs::read_symlink("/proc/self").string());
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != "WebKitWebProcess") continue;
    std::string stat = read_file(entry.path() / "stat");
    auto after = stat.rfind(')');
    if (after != std::string::npos && std::atoi(stat.c_str() + after + 4) == self) ++n;
  }
  return n;
}

class AuthSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
    set_default_route(true);
    pravel_.page("/", R"(<!doctype html><title>Pravel</title><script>
      window.heard = [];
      for (const name of ["auth://returned", "test://marker"]) {
        addEventListener(name, (e) => window.heard.push([e.type, e.detail]));
      }</script>)");
    pravel_.page("/stay", kStay);
    // The sign-in page sends the browser back by script, with the attempt of
    // its fragment.
    pravel_.page("/desktop/sign-in", R"(<!doctype html><title>sign in</title><script>
      const given = new URLSearchParams(location.hash.slice(1));
      setTimeout(() => { location.href = "kestrelune://signed-in?attempt=" + given.get("attempt") + "&code=)" +
                                           kCode + R"("; }, 50);</script>)");
    pravel_.page("/script", R"(<!doctype html><title>script</title><script>
      location.href = new URLSearchParams(location.search).get("to");</script>)");
    for (auto* server : {&pravel_, &other_}) {
      server->server().Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("to"), 302);
      });
    }
    pravel_.server().Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1/stay", 302);
    });
    other_.page("/stay", kStay);
    other_.server().Get("/consent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("kestrelune://youtube-connected?code=4%2Fabc.DEF&state=" + req.get_param_value("state"), 302);
    });
    ASSERT_TRUE(pravel_.start()) << "port 443 is taken";
    ASSERT_TRUE(other_.start()) << "port 8443 is taken";
    navigation::set_opener_for_tests([this](const std::string& url) {
      std::lock_guard g(m_);
      opened_.push_back(url);
    });
    app_.emplace();
    ASSERT_TRUE(app_->wait_for_page(pravel_.origin() + "/"));
  }
  void TearDown() override {
    navigation::set_opener_for_tests(nullptr);
    web_auth::set_limits_for_tests(web_auth::kTimeLimit, web_auth::kCancelGrace);
  }

  // Starts a sheet over the address on another thread, as the commands do.
  std::future<web_auth::Outcome> start(const std::string& url) {
    return std::async(std::launch::async, [url] { return web_auth::run_session(url); });
  }

  // Waits, turning the main loop, for the run's outcome.
  web_auth::Outcome outcome(std::future<web_auth::Outcome>& run, int timeout_ms = kHangLimitMs) {
    bool ready = pump_until([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                            timeout_ms);
    EXPECT_TRUE(ready) << "the run did not end";
    return ready ? run.get() : web_auth::Outcome{};
  }

  // Waits until a sheet shows a page at an address that starts with `prefix`,
  // loaded.
  bool sheet_at(const std::string& prefix) {
    return pump_until([&] {
      WebKitWebView* view = auth_sheet::view();
      const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
      return uri && std::string(uri).starts_with(prefix) && !webkit_web_view_is_loading(view) &&
             gtk_widget_get_mapped(GTK_WIDGET(auth_sheet::window()));
    });
  }

  json::Value invoke(const std::string& command, const json::Value& args) {
    return eval(app_->view(),
                "try { return { ok: await window.__KTL_IPC__.invoke(" + json::compact(json::Value(command)) + ", " +
                    json::compact(args) + ") }; } catch (e) { return { error: String(e) }; }");
  }

  HttpsServer pravel_;
  HttpsServer other_{8443};
  std::optional<App> app_;
  std::mutex m_;
  std::vector<std::string> opened_;
};

TEST_F(AuthSheet, EndsReturnedByARedirectAScriptOrANewWindow) {
  const std::string back = "kestrelune://signed-in?attempt=" + kAttempt + "&code=" + kCode;
  // A server redirect.
  auto redirected = start(pravel_.origin() + "/redirect?to=" + escaped(back));
  EXPECT_EQ(outcome(redirected), (web_auth::Outcome{End::returned, back}));
  EXPECT_EQ(auth_sheet::window(), nullptr);
  // The page's own script.
  auto scripted = start(pravel_.origin() + "/script?to=" + escaped(back + "&by=script"));
  EXPECT_EQ(outcome(scripted), (web_auth::Outcome{End::returned, back + "&by=script"}));
  // A new window, asked for by the page.
  auto opened = start(other_.origin() + "/stay");
  ASSERT_TRUE(sheet_at(other_.origin() + "/stay"));
  eval(auth_sheet::view(), "window.open(" + json::compact(json::Value(back + "&by=window")) + "); return 1;");
  EXPECT_EQ(outcome(opened), (web_auth::Outcome{End::returned, back + "&by=window"}));
  // A new window to the web goes to the browser; the sheet stays.
  auto stays = start(other_.origin() + "/stay");
  ASSERT_TRUE(sheet_at(other_.origin() + "/stay"));
  eval(auth_sheet::view(), "window.open('https://localhost:8443/terms'); return 1;");
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard g(m_);
    return !opened_.empty();
  }));
  EXPECT_EQ(opened_.back(), "https://localhost:8443/terms");
  ASSERT_NE(auth_sheet::window(), nullptr);
  gtk_button_clicked(auth_sheet::cancel_button());
  EXPECT_EQ(outcome(stays).kind, End::closed);
}

TEST_F(AuthSheet, ClosedTimedOutBusyAndUnavailable) {
  // Cancel, and the window's own close.
  for (int way = 0; way < 2; ++way) {
    auto run = start(pravel_.origin() + "/stay");
    ASSERT_TRUE(sheet_at(pravel_.origin() + "/stay"));
    // One sheet at a time: a second and a third request are busy, and the
    // first keeps its sheet.
    if (way == 0) {
      auto second = start(other_.origin() + "/stay");
      EXPECT_EQ(outcome(second).kind, End::busy);
      auto third = start(other_.origin() + "/stay");
      EXPECT_EQ(outcome(third).kind, End::busy);
      EXPECT_TRUE(std::string(webkit_web_view_get_uri(auth_sheet::view())).starts_with(pravel_.origin()));
    }
    GtkWindow* sheet = auth_sheet::window();
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    EXPECT_EQ(gtk_window_get_transient_for(sheet), app_->window());
    if (way == 0) {
      gtk_button_clicked(auth_sheet::cancel_button());
    } else {
      gtk_window_close(sheet);
    }
    EXPECT_EQ(outcome(run).kind, End::closed) << way;
    EXPECT_EQ(auth_sheet::window(), nullptr);
  }
  // No answer in time.
  web_auth::set_limits_for_tests(std::chrono::milliseconds(1500), web_auth::kCancelGrace);
  auto slow = start(pravel_.origin() + "/stay");
  EXPECT_EQ(outcome(slow).kind, End::timed_out);
  EXPECT_EQ(auth_sheet::window(), nullptr);
  web_auth::set_limits_for_tests(web_auth::kTimeLimit, web_auth::kCancelGrace);
  // An address the sheet cannot take.
  auto bad = start("not an address");
  EXPECT_EQ(outcome(bad).kind, End::unavailable);
  // After each, the next sheet opens.
  auto next = start(pravel_.origin() + "/stay");
  ASSERT_TRUE(sheet_at(pravel_.origin() + "/stay"));
  gtk_button_clicked(auth_sheet::cancel_button());
  EXPECT_EQ(outcome(next).kind, End::closed);
}

TEST_F(AuthSheet, PagesInsideSeeNoBridgeAndTheHeaderShowsTheirHost) {
  // The sheet on the Pravel's own origin: none of main's scripts are there.
  auto run = start(pravel_.origin() + "/stay");
  ASSERT_TRUE(sheet_at(pravel_.origin() + "/stay"));
  auto seen = eval(auth_sheet::view(),
                   "return [typeof window.__KTL_IPC__, typeof window.webkit, typeof window.__KTL_DESKTOP__];");
  EXPECT_EQ(seen, json::parse(R"(["undefined","undefined","undefined"])").value());
  EXPECT_NE(webkit_web_view_get_context(auth_sheet::view()), webkit_web_view_get_context(app_->view()));
  EXPECT_EQ(auth_sheet::host_line(), "localhost");
  // Two frames drawn by the page before the picture.
  eval(auth_sheet::view(), "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
  fs::path shot = snapshot_window(GTK_WIDGET(auth_sheet::window()), "auth-sheet");
  EXPECT_GT(fs::file_size(shot), 2000u);
  // The host line follows the page that shows: after a page's own move...
  eval(auth_sheet::view(), "location.href = 'https://localhost:8443/stay'; return 1;");
  ASSERT_TRUE(sheet_at(other_.origin() + "/stay"));
  EXPECT_EQ(auth_sheet::host_line(), "localhost:8443");
  // ...and after a redirect to another host.
  eval(auth_sheet::view(), "location.href = 'https://localhost/hop'; return 1;");
  ASSERT_TRUE(sheet_at("https://127.0.0.1/stay"));
  EXPECT_EQ(auth_sheet::host_line(), "127.0.0.1");
  gtk_button_clicked(auth_sheet::cancel_button());
  EXPECT_EQ(outcome(run).kind, End::closed);
}

TEST_F(AuthSheet, EachOpenAndCloseCycleLeavesNoWebProcessBehind) {
  // The web processes are counted after every cycle, so a sheet that leaves
  // one behind shows at once; closing by Cancel and by the window take turns.
  const int before = web_processes();
  for (int i = 0; i < 10; ++i) {
    auto run = start(pravel_.origin() + "/stay?" + std::to_string(i));
    ASSERT_TRUE(sheet_at(pravel_.origin() + "/stay?" + std::to_string(i))) << i;
    EXPECT_GT(web_processes(), before) << "the sheet's page runs in a web process of its own (cycle " << i << ")";
    if (i % 2) {
      gtk_button_clicked(auth_sheet::cancel_button());
    } else {
      gtk_window_close(auth_sheet::window());
    }
    ASSERT_EQ(outcome(run).kind, End::closed) << i;
    ASSERT_TRUE(pump_until([&] { return web_processes() <= before; }))
        << "cycle " << i << " left " << web_processes() << " web processes, " << before << " before the sheets";
  }
}

TEST_F(AuthSheet, BothSheetCommandsThroughTheBridge) {
  auto signed_in = invoke("auth_sign_in_sheet", {{"attempt", kAttempt}, {"challenge", kChallenge}});
  EXPECT_EQ(signed_in, (json::Value{{"ok", {{"outcome", "returned"}, {"code", kCode}}}})) << signed_in;
  EXPECT_EQ(auth_sheet::window(), nullptr);
  auto connected = invoke("youtube_connect_sheet", {{"authorizationUrl", other_.origin() + "/consent?x=1&state=" + kState},
                                                    {"state", kState}});
  EXPECT_EQ(connected, json::parse(R"({"ok":{"outcome":"returned","code":"4/abc.DEF","error":null}})").value())
      << connected;
  // A start error comes back as the rejection.
  auto refused = invoke("youtube_connect_sheet", {{"authorizationUrl", "http://localhost/?state=" + kState},
                                                  {"state", kState}});
  EXPECT_EQ(refused, (json::Value{{"error", "This YouTube connection couldn't start. Try again."}}));
}

TEST_F(AuthSheet, ASecondStartWithAReturnLinkRaisesTheEventInThePage) {
  auto started = invoke("auth_browser_sign_in", {{"attempt", kAttempt}, {"challenge", kChallenge}});
  ASSERT_EQ(started, (json::Value{{"ok", nullptr}}));
  gtk_widget_hide(GTK_WIDGET(app_->window()));
  // The program started again with the return link hands it over and ends.
  const std::string program = (binary_dir().parent_path().parent_path() / "app" / "kestrelune").string();
  const std::string link = "kestrelune://signed-in?attempt=" + kAttempt + "&code=" + kCode;
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(link.c_str()), nullptr};
  pid_t second = -1;
  ASSERT_EQ(posix_spawn(&second, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_TRUE(pump_until([&] { return waitpid(second, &status, WNOHANG) == second; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(pump_until([&] { return eval(app_->view(), "return window.heard.length;") == 1; }));
  EXPECT_EQ(eval(app_->view(), "return window.heard;"),
            (json::Value::array({{"auth://returned", {{"attempt", kAttempt}, {"code", kCode}}}})));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(app_->window())); }));
  // Used once: the same link again only brings the window forward. (Events
  // reach the page in the order raised: the marker comes after anything the
  // link raised.)
  gtk_widget_hide(GTK_WIDGET(app_->window()));
  ASSERT_EQ(posix_spawn(&second, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(pump_until([&] { return waitpid(second, &status, WNOHANG) == second; }));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(app_->window())); }));
  events::raise("test://marker", json::Value::object());
  ASSERT_TRUE(pump_until([&] { return eval(app_->view(), "return window.heard.length;") == 2; }));
  EXPECT_EQ(eval(app_->view(), "return window.heard[1][0];"), "test://marker");
}

}  // namespace
}  // namespace ktl::test
