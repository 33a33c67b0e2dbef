// The update dialogs in the real toolkit: why a copy cannot update itself,
// the restart question and its two answers, the failed install's message,
// and the update-mode line.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/shared_state.h"
#include "gui/support/dialogs.h"
#include "shell/update_menu.h"
#include "shell/updates.h"
#include "update/install.h"
#include "update/updates.h"

namespace ktl {
namespace {
using namespace std::chrono_literals;
using update::Availability;

std::mutex log_lock;
std::vector<std::string> log_lines;

std::vector<std::string> logged() {
  std::lock_guard lock(log_lock);
  return log_lines;
}

class UpdatePrompts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    log::set_system_log_for_tests([](const char* line) {
      std::lock_guard lock(log_lock);
      log_lines.emplace_back(line);
    });
    ::unsetenv("KTL_TEST_UPDATE_KEY");
    app = gtk_application_new("com.kestrelune.test.updates", G_APPLICATION_NON_UNIQUE);
    shell::start_updates(app);
  }
  static void TearDownTestSuite() { log::set_system_log_for_tests(nullptr); }

  void TearDown() override {
    while (GtkMessageDialog* d = test::message_dialog()) gtk_widget_destroy(GTK_WIDGET(d));
    ::unsetenv("KTL_TEST_UPDATE_KEY");
  }

  static GtkMessageDialog* shown() {
    test::run_until([] { return test::message_dialog() != nullptr; });
    return test::message_dialog();
  }
  static std::string title(GtkMessageDialog* d) {
    const char* t = gtk_window_get_title(GTK_WINDOW(d));
    return t ? t : "";
  }

  static inline GtkApplication* app = nullptr;
};

TEST_F(UpdatePrompts, TheModeLineAtStartNamesWhatKeepsUpdatesOff) {
  EXPECT_EQ(logged().front(), "version 0.2.0; updates are off: this build has no update key");
  struct Case {
    Availability availability;
    bool automatic;
    const char* line;
  };
  const Case cases[] = {
      {Availability::available, true, "version 0.2.0; updates are on, checked at launch"},
      {Availability::available, false, "version 0.2.0; updates are on, checked from the menu only"},
      {Availability::no_key, true, "version 0.2.0; updates are off: this build has no update key"},
      {Availability::not_installed, false,
       "version 0.2.0; updates are off: not running from an installed application folder"},
      {Availability::folder_read_only, true, "version 0.2.0; updates are off: running from a read-only place"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::update_mode_line("0.2.0", c.availability, c.automatic), c.line);
}

TEST_F(UpdatePrompts, TheMenuSaysWhyThisCopyCannotUpdateItself) {
  update::check_from_menu(app);
  GtkMessageDialog* d = shown();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(test::primary_text(d), "This build of Kestrelune doesn't update itself.");
  EXPECT_EQ(test::secondary_text(d), "");
  EXPECT_EQ(title(d), "This build of Kestrelune doesn't update itself.");
  ASSERT_TRUE(test::click(GTK_DIALOG(d), test::button_labels(GTK_DIALOG(d))));
  test::run_until([] { return test::message_dialog() == nullptr; });

  // With a key, the test binary is still not an installed copy.
  ::setenv("KTL_TEST_UPDATE_KEY", "a key", 1);
  update::check_from_menu(app);
  d = shown();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(test::primary_text(d), "This development build of Kestrelune doesn't update itself.");
}

TEST_F(UpdatePrompts, TheRestartQuestionLaterKeepsTheUpdateAndRestartInstallsIt) {
  auto& updates = shared_state::get<update::Updates>();
  updates.store({"0.2.1", "signature", "package"});
  updates.asked = false;
  shell::check_manually(app);
  GtkMessageDialog* d = shown();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(test::primary_text(d), "A new version of Kestrelune is ready");
  EXPECT_EQ(test::secondary_text(d),
            "Restart Kestrelune to start using version 0.2.1. If you choose Later, it updates when you quit.");
  EXPECT_EQ(test::button_labels(GTK_DIALOG(d)), "Later|Restart");
  EXPECT_TRUE(updates.asked);

  // Later: nothing more; the update stays for the quit.
  ASSERT_TRUE(test::click(GTK_DIALOG(d), "Later"));
  ASSERT_TRUE(test::run_until([] { return test::message_dialog() == nullptr; }));
  test::run_for(200ms);
  EXPECT_EQ(test::message_dialog(), nullptr);
  EXPECT_EQ(updates.pending_version(), "0.2.1");

  // The menu asks again at once, with no new check.
  shell::check_manually(app);
  d = shown();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(test::primary_text(d), "A new version of Kestrelune is ready");
  EXPECT_FALSE(updates.checking);

  // Restart: the leave flow installs it; this one cannot be installed (this
  // build has no key to check it with), so the program says so and runs on.
  const auto lines = logged().size();
  ASSERT_TRUE(test::click(GTK_DIALOG(d), "Restart"));
  GtkMessageDialog* failed = nullptr;
  ASSERT_TRUE(test::run_until([&] {
    failed = test::message_dialog();
    return failed != nullptr && test::primary_text(failed) == "Kestrelune couldn't update";
  }));
  EXPECT_EQ(test::secondary_text(failed),
            "Choose Check for Updates\u2026 in the Kestrelune menu to try again. You can keep working as usual.");
  EXPECT_FALSE(updates.pending_version());
  const auto after = logged();
  ASSERT_GT(after.size(), lines);
  EXPECT_EQ(after[lines].rfind("the update could not be installed: ", 0), 0u) << after[lines];

  // Nothing is left to install on quit, and no line says otherwise.
  update::install_on_quit();
  EXPECT_EQ(logged().size(), after.size());
}

}  // namespace
}  // namespace ktl
