// The navigation policy of window "main" and its new windows, in the real
// web view against the local Pravel (https://localhost) and a second origin
// (https://localhost:8443).
#include <gtest/gtest.h>

#include <thread>

#include "gui/support/main_harness.h"
#include "base/json.h"
#include "host/navigation_rules.h"
#include "shell/navigation.h"
#include "shell/popups.h"
#include "support.h"

namespace ktl {
namespace {

using namespace std::chrono_literals;
using test::MainHarness;

constexpr char PRAVEL_HOME[] = "https://localhost/";

const char* pravel_page() {
  return "<title>pravel</title>"
         "<a id=blank target=_blank href='about:blank'>blank</a>"
         "<a id=outside target=_blank href='https://localhost:8443/x'>outside</a>"
         "<a id=inside target=_blank href='https://localhost/next'>inside</a>";
}

class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::local_pravel_build()) GTEST_SKIP() << "needs the test build's local Pravel";
    h.pravel().page("/", pravel_page());
    h.pravel().page("/next", "<title>next</title>");
    h.other().page("/x", "<title>outside</title>");
    ASSERT_TRUE(h.start());
  }

  // The address the page in "main" itself is on.
  std::string page_address() {
    auto text = h.eval("location.href");
    auto value = json::parse(text.value_or("null"));
    return value.ok() && value->is_string() ? value->get<std::string>() : "?";
  }

  MainHarness h;
};

std::string js_text(const std::string& s) { return "'" + s + "'"; }

// Rows of the navigation of "main": where the page sends its top frame.
TEST_F(Navigation, MainGoesOnlyToThePravelTheLoaderAndBlankPages) {
  enum Outcome { loads, opens, stays };
  struct Row {
    std::string address;
    Outcome outcome;
  };
  const Row rows[] = {
      {"https://localhost/next", loads},            // same origin
      {"https://localhost:8443/x", opens},          // another origin, answered on its response
      {"http://localhost:8080/x", opens},           // the Pravel host over http, unreachable
      {"https://127.0.0.1/next", opens},            // the Pravel's server under another host
      {"mailto:someone@example.com", opens},        // the mail handler
      {"https://user:pw@localhost/next", stays},    // credentials: neither Pravel nor openable
      {"ftp://localhost/x", stays},                 // another scheme
      {"data:text/html,<title>data</title>", stays},
      {"ktl-app://elsewhere/index.html", stays},        // the loader scheme needs the host localhost
      {"about:blank#top", loads},
      {"ktl-app://localhost/index.html", loads},     // the loader's own address
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    ASSERT_TRUE(h.load(PRAVEL_HOME));
    auto opened_before = h.opened().size();
    auto hits_before = h.pravel_hits().size();
    h.eval("location.href = " + js_text(row.address) + "; 1");
    switch (row.outcome) {
      case loads:
        EXPECT_TRUE(h.wait_until([&] {
          const char* uri = webkit_web_view_get_uri(h.view());
          return uri && row.address == uri && !webkit_web_view_is_loading(h.view());
        }));
        EXPECT_EQ(page_address(), row.address);
        break;
      case opens:
        EXPECT_TRUE(h.wait_until([&] { return h.opened().size() > opened_before; }));
        h.settle(200ms);
        ASSERT_EQ(h.opened().size(), opened_before + 1);
        EXPECT_EQ(h.opened().back(), row.address);
        EXPECT_EQ(page_address(), PRAVEL_HOME);
        break;
      case stays:
        h.settle(500ms);
        EXPECT_EQ(h.opened().size(), opened_before);
        EXPECT_EQ(page_address(), PRAVEL_HOME);
        EXPECT_EQ(h.pravel_hits().size(), hits_before);  // no request reached the Pravel
        break;
    }
  }
}

TEST_F(Navigation, TheLoaderLeadsToThePravel) {
  ASSERT_TRUE(h.load("ktl-app://localhost/index.html"));
  h.eval("location.href = 'https://localhost/'; 1");
  EXPECT_TRUE(h.wait_until([&] { return h.eval("document.title") == "\"pravel\""; }));
  EXPECT_TRUE(h.opened().empty());
}

// Rows of new windows asked for by the page in "main".
TEST_F(Navigation, NewWindowsBecomePopupsMainNavigationsOrTheBrowser) {
  enum Outcome { popup, main_goes, opens, nothing };
  struct Row {
    std::string script;
    Outcome outcome;
    std::string address;
  };
  const Row rows[] = {
      {"window.open()", popup, ""},
      {"window.open('')", popup, ""},
      {"window.open('about:blank')", popup, ""},
      {"window.open('about:srcdoc')", popup, ""},
      {"document.getElementById('blank').click()", popup, ""},
      {"window.open('https://localhost/next')", main_goes, "https://localhost/next"},
      {"document.getElementById('inside').click()", main_goes, "https://localhost/next"},
      {"window.open('https://localhost:8443/x')", opens, "https://localhost:8443/x"},
      {"document.getElementById('outside').click()", opens, "https://localhost:8443/x"},
      {"window.open('mailto:someone@example.com')", opens, "mailto:someone@example.com"},
      {"window.open('data:text/html,x')", nothing, ""},
      {"window.open(URL.createObjectURL(new Blob(['x'])))", nothing, ""},
      {"window.open('ftp://localhost/x')", nothing, ""},
      {"window.open('https://user:pw@localhost/next')", nothing, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    ASSERT_TRUE(h.load(PRAVEL_HOME));
    auto opened_before = h.opened().size();
    // What window.open gave the page: a window or nothing (a click gives nothing).
    auto got = h.eval("String(!!(" + row.script + "))");
    bool opens_window = row.script.rfind("window.open", 0) == 0;
    switch (row.outcome) {
      case popup: {
        if (opens_window) {
          EXPECT_EQ(got, "\"true\"");  // the page holds a working window
        }
        auto labels = window::popup_labels();
        ASSERT_EQ(labels.size(), 1u);
        GtkWindow* w = window::find_popup(labels[0]);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
        EXPECT_STREQ(gtk_window_get_title(w), "Kestrelune");
        break;
      }
      case main_goes:  // the page may be gone before its answer comes back
        EXPECT_TRUE(h.wait_until([&] { return h.eval("location.href") == "\"" + row.address + "\""; }));
        break;
      case opens:
        EXPECT_EQ(got, "\"false\"");
        EXPECT_TRUE(h.wait_until([&] { return h.opened().size() > opened_before; }));
        ASSERT_FALSE(h.opened().empty());
        EXPECT_EQ(h.opened().back(), row.address);
        break;
      case nothing:
        EXPECT_EQ(got, "\"false\"");
        break;
    }
    if (row.outcome != main_goes) {
      h.settle(100ms);
      EXPECT_EQ(page_address(), PRAVEL_HOME);
    }
    if (row.outcome != opens) {
      EXPECT_EQ(h.opened().size(), opened_before);
    }
  }
}

TEST_F(Navigation, EachEmptyWindowReplacesTheOneBeforeAndLivesItsTime) {
  constexpr auto lifetime = 2000ms;
  window::set_popup_lifetime_for_tests(lifetime);
  ASSERT_TRUE(h.load(PRAVEL_HOME));
  // The pop-ups there are, noted as soon as each new one is made: the note
  // runs before the loop can turn to a lifetime's end, however slow the
  // page's answer to the test is.
  std::vector<std::vector<std::string>> made;
  guint create = g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW);
  gulong hook = g_signal_add_emission_hook(
      create, 0,
      +[](GSignalInvocationHint*, guint, const GValue*, gpointer out) -> gboolean {
        g_idle_add_full(
            G_PRIORITY_HIGH,
            +[](gpointer out) -> gboolean {
              static_cast<std::vector<std::vector<std::string>>*>(out)->push_back(window::popup_labels());
              return G_SOURCE_REMOVE;
            },
            out, nullptr);
        return TRUE;
      },
      &made, nullptr);
  h.eval("window.first = window.open(); 1");
  ASSERT_TRUE(h.wait_until([&] { return made.size() == 1; }));
  auto first = made[0];
  auto asked = std::chrono::steady_clock::now();  // the second one is made after this
  h.eval("window.second = window.open(); 1");
  ASSERT_TRUE(h.wait_until([&] { return made.size() == 2; }));
  g_signal_remove_emission_hook(create, hook);
  auto second = made[1];
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(first[0].rfind("stand-in-", 0), 0u);
  EXPECT_EQ(std::stoull(second[0].substr(9)), std::stoull(first[0].substr(9)) + 1);
  EXPECT_EQ(window::find_popup(first[0]), nullptr);
  EXPECT_EQ(h.eval("window.first.closed"), "true");

  // Alive for its time, then closed; the first one's timer finds nothing.
  EXPECT_TRUE(h.wait_until([&] { return window::find_popup(second[0]) == nullptr; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, lifetime);
  EXPECT_TRUE(h.wait_until([&] { return h.eval("window.second.closed") == "true"; }));
  window::set_popup_lifetime_for_tests(600s);
}

TEST_F(Navigation, APopupHasNoBridgeAndNoScriptsOfItsOwn) {
  ASSERT_TRUE(h.load(PRAVEL_HOME));
  h.eval("window.w = window.open(); w.document.title = 'in the pop-up'; 1");
  auto labels = window::popup_labels();
  ASSERT_EQ(labels.size(), 1u);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window::find_popup(labels[0]))));
  EXPECT_NE(webkit_web_view_get_user_content_manager(view), webkit_web_view_get_user_content_manager(h.view()));
  EXPECT_EQ(h.eval("document.title", view), "\"in the pop-up\"");  // the page's window object is this view
  EXPECT_EQ(h.eval("typeof window.webkit + ' ' + typeof window.__KTL_IPC__ + ' ' + typeof window.__KTL_DESKTOP__", view),
            "\"undefined undefined undefined\"");
  // A pop-up asks for no windows of its own.
  EXPECT_EQ(h.eval("String(window.open('about:blank'))", view), "\"null\"");
  EXPECT_EQ(window::popup_labels(), labels);
  // window.close() from the page closes it as usual.
  h.eval("w.close(); 1");
  EXPECT_TRUE(h.wait_until([&] { return window::popup_labels().empty(); }));
}

// Where a pop-up's page is sent: blank stays, an outside or Pravel address
// goes to the browser and closes it, anything else only closes it.
TEST_F(Navigation, APopupSentAnywhereButBlankCloses) {
  struct Row {
    std::string address;
    bool opens;
  };
  const Row rows[] = {
      {"https://localhost:8443/x", true},
      {"https://localhost/next", true},  // the Pravel too: never inside a pop-up
      {"ftp://localhost/x", false},
      {"itms-apps://apps.example/app", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    ASSERT_TRUE(h.load(PRAVEL_HOME));
    auto opened_before = h.opened().size();
    auto hits_before = h.pravel_hits().size();
    h.eval("window.w = window.open(); w.location.href = 'about:blank#still'; 1");
    auto labels = window::popup_labels();
    ASSERT_EQ(labels.size(), 1u);
    h.settle(100ms);
    ASSERT_NE(window::find_popup(labels[0]), nullptr);  // blank stays
    h.eval("w.location.href = " + js_text(row.address) + "; 1");
    EXPECT_TRUE(h.wait_until([&] { return window::find_popup(labels[0]) == nullptr; }));
    EXPECT_EQ(h.opened().size(), opened_before + (row.opens ? 1 : 0));
    if (row.opens) {
      EXPECT_EQ(h.opened().back(), row.address);
    }
    EXPECT_EQ(page_address(), PRAVEL_HOME);
    EXPECT_EQ(h.pravel_hits().size(), hits_before);
  }
}

TEST_F(Navigation, TheDefaultBrowserOpensFromAnyThreadAndFailsWithOneLine) {
  navigation::set_opener_for_tests(nullptr);
  test::StderrCapture capture;
  // No handler exists for this scheme anywhere.
  std::thread([] { navigation::open_in_browser("ktl-test-unhandled:nothing"); }).join();
  const std::string line = "Kestrelune: the default browser could not be opened\n";
  EXPECT_TRUE(h.wait_until([&] { return capture.so_far().find(line) != std::string::npos; }));
  std::string text = capture.text();
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;  // one line
}

}  // namespace
}  // namespace ktl
