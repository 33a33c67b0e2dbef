/*
 * Checks the application menu that menu::build_menu puts on a registered GtkApplication: the
 * menubar's labels, actions and accelerators, and what each action does. The Menu fixture installs
 * the desk hooks, counting calls to stop_at_exit in stops_, and resets every hook in TearDown
 * because the hooks are process-wide and capture the fixture. Tests then activate actions by name
 * and follow the results through message dialogs, a test browser opener, the update settings file
 * and the system log lines gathered by LogLines. main points XDG_DATA_HOME at a fresh temporary
 * folder before any test runs, so the settings file lives there.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "gui/support/dialogs.h"
#include "base/log.h"
#include "prepare/desk/desk_hooks.h"
#include "shell/leave.h"
#include "shell/menu.h"
#include "support.h"
#include "update/settings.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;

// Log lines, as the system log receives them.
class LogLines {
 public:
  // Sends system log lines into this object for as long as it lives; the mutex is there because
  // the callback may run on other threads.
  LogLines() {
    log::set_system_log_for_tests([this](const char* m) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(m);
    });
  }
  // Removing the sink on destruction keeps later log lines from reaching a destroyed object.
  ~LogLines() { log::set_system_log_for_tests(nullptr); }
  // Hands back the lines gathered so far and empties the buffer, so each check sees only the lines
  // logged since the previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Menu : public ::testing::Test {
 protected:
  // gtk_init_check fails without a display, which stops the test here instead of crashing later;
  // set_busy(nullptr) starts every test with no busy hook.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Registered, as the application is when its start-up builds the menu.
    app_ = gtk_application_new("com.kestrelune.test.menu", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    prepare::desk_hooks::set_busy(nullptr);
    prepare::desk_hooks::set_stop_at_exit([this] { ++stops_; });
  }
  // A dialog left open would satisfy the next test's wait for a dialog, so it is destroyed here.
  void TearDown() override {
    if (GtkMessageDialog* d = test::message_dialog()) gtk_widget_destroy(GTK_WIDGET(d));
    prepare::desk_hooks::set_stop_at_exit(nullptr);
    prepare::desk_hooks::set_busy(nullptr);
    menu::set_open_in_browser_for_tests(nullptr);
    g_object_unref(app_);
  }
  // Looks the action up by its bare name in the application's action map; a missing action fails
  // the test.
  void activate(const char* name) {
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), name);
    ASSERT_NE(action, nullptr) << name;
    g_action_activate(action, nullptr);
  }
  // g_action_get_state returns a new reference, which is released once the boolean has been read.
  bool mark() {
    GVariant* state = g_action_get_state(g_action_map_lookup_action(G_ACTION_MAP(app_), "check-for-updates-automatically"));
    bool on = g_variant_get_boolean(state);
    g_variant_unref(state);
    return on;
  }
  GtkApplication* app_ = nullptr;
  int stops_ = 0;
};

// Gives "" when the item has no such attribute or the attribute is not a string ("s"); the string
// GLib allocates is copied and then freed.
std::string attribute(GMenuModel* model, int index, const char* name) {
  gchar* value = nullptr;
  if (!g_menu_model_get_item_attribute(model, index, name, "s", &value)) return "";
  std::string s = value;
  g_free(value);
  return s;
}

// One line per item, "label -> action [accel]", and "--" between sections.
void describe_items(GMenuModel* menu, std::string& out) {
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    if (GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION)) {
      if (i > 0) out += "--\n";
      describe_items(section, out);
      g_object_unref(section);
      continue;
    }
    out += attribute(menu, i, "label") + " -> " + attribute(menu, i, "action");
    std::string accel = attribute(menu, i, "accel");
    if (!accel.empty()) out += " [" + accel + "]";
    out += "\n";
  }
}

TEST_F(Menu, HasTheProgramsItemsAndTheLinuxStandardOnes) {
  menu::build_menu(app_);
  GMenuModel* bar = gtk_application_get_menubar(app_);
  ASSERT_NE(bar, nullptr);
  std::string text;
  // Every top-level item must have a submenu, which is listed under a "# label" header.
  for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
    text += "# " + attribute(bar, i, "label") + "\n";
    GMenuModel* sub = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
    ASSERT_NE(sub, nullptr);
    describe_items(sub, text);
    g_object_unref(sub);
  }
  EXPECT_EQ(text,
            "# Kestrelune\n"
            "About Kestrelune -> app.about\n"
            "Check for Updates\u2026 -> app.check-for-updates\n"
            "Check for Updates Automatically -> app.check-for-updates-automatically\n"
            "--\n"
            "Quit Kestrelune -> app.quit\n"
            "# Edit\n"
            "Undo -> app.undo [<Primary>z]\n"
            "Redo -> app.redo [<Primary><Shift>z]\n"
            "--\n"
            "Cut -> app.cut [<Primary>x]\n"
            "Copy -> app.copy [<Primary>c]\n"
            "Paste -> app.paste [<Primary>v]\n"
            "Select All -> app.select-all [<Primary>a]\n"
            "# View\n"
            "Reload -> app.reload\n"
            "--\n"
            "Full Screen -> app.full-screen\n"
            "# Window\n"
            "Minimize -> app.minimize\n"
            "Zoom -> app.zoom\n"
            "--\n"
            "Close Window -> app.close-window\n"
            "# Help\n"
            "Kestrelune website -> app.website\n");

  struct Accel {
    const char* action;
    const char* accel;
  };
  // These four shortcuts are not in the items' accel attributes, so they are read from the
  // application; each action must have exactly one, which is why accels[1] must be null.
  for (const Accel& a : {Accel{"app.quit", "<Primary>q"}, Accel{"app.reload", "<Primary>r"},
                         Accel{"app.full-screen", "F11"}, Accel{"app.close-window", "<Primary>w"}}) {
    gchar** accels = gtk_application_get_accels_for_action(app_, a.action);
    ASSERT_NE(accels[0], nullptr) << a.action;
    EXPECT_STREQ(accels[0], a.accel);
    EXPECT_EQ(accels[1], nullptr);
    g_strfreev(accels);
  }
  // Every item of the menu has its action.
  for (const char* name : {"about", "check-for-updates", "check-for-updates-automatically", "quit", "undo", "redo",
                           "cut", "copy", "paste", "select-all", "reload", "full-screen", "minimize", "zoom",
                           "close-window", "website"}) {
    EXPECT_NE(g_action_map_lookup_action(G_ACTION_MAP(app_), name), nullptr) << name;
  }
}

TEST_F(Menu, EachOwnItemReachesItsHandler) {
  menu::build_menu(app_);
  std::vector<std::string> opened;
  menu::set_open_in_browser_for_tests([&](const std::string& url) { opened.push_back(url); });
  activate("website");
  EXPECT_EQ(opened, std::vector<std::string>{"https://kestrelune.app"});

  // This build has no update key.
  activate("check-for-updates");
  // With no update key, "Check for Updates" shows an information dialog whose only button is OK
  // and which has no secondary text.
  ASSERT_TRUE(test::run_until([] { return test::message_dialog() != nullptr; }));
  GtkMessageDialog* info = test::message_dialog();
  EXPECT_EQ(test::primary_text(info), "This build of Kestrelune doesn't update itself.");
  EXPECT_EQ(test::secondary_text(info), "");
  EXPECT_EQ(test::button_labels(GTK_DIALOG(info)), "_OK");
  ASSERT_TRUE(test::click(GTK_DIALOG(info), "_OK"));
  EXPECT_TRUE(test::run_until([] { return test::message_dialog() == nullptr; }));

  // Quit and Reload go through the leave confirmation: with work in progress
  // they ask, and "Stay" does nothing.
  prepare::desk_hooks::set_busy([] { return true; });
  for (auto [name, title] : {std::pair{"quit", "Quit Kestrelune?"}, std::pair{"reload", "Reload Pravel?"}}) {
    activate(name);
    ASSERT_TRUE(test::run_until([] { return test::message_dialog() != nullptr; })) << name;
    EXPECT_EQ(test::primary_text(test::message_dialog()), title);
    ASSERT_TRUE(test::click(GTK_DIALOG(test::message_dialog()), "Stay"));
    EXPECT_TRUE(test::run_until([] { return test::message_dialog() == nullptr; }));
  }
  EXPECT_EQ(stops_, 0);

  // Ids that are not the program's own do nothing.
  menu::on_menu_event(app_, "about");
  menu::on_menu_event(app_, "");
  test::run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::message_dialog(), nullptr);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Menu, QuitEndsTheRunWithStatusZeroAndStopsTheConverter) {
  menu::build_menu(app_);
  // The hold keeps g_application_run from returning for lack of windows before quit runs; the run
  // must then end with status 0 and call the stop hook once.
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication* app, gpointer) {
                     g_application_hold(G_APPLICATION(app));
                     g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
                   }),
                   nullptr);
  char name[] = "menu_test";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(g_application_run(G_APPLICATION(app_), 1, argv), 0);
  EXPECT_EQ(stops_, 1);
}

TEST_F(Menu, TheCheckItemWritesTheSettingAndBack) {
  // With the settings folder removed there is no file, and the mark starts on.
  const fs::path file = *update::settings_path();
  fs::remove_all(file.parent_path());
  LogLines log;
  menu::build_menu(app_);
  EXPECT_TRUE(mark());  // no file: on

  activate("check-for-updates-automatically");
  EXPECT_FALSE(mark());
  EXPECT_EQ(test::read_file(file), R"({"checkAutomatically":false})");
  activate("check-for-updates-automatically");
  EXPECT_TRUE(mark());
  EXPECT_EQ(test::read_file(file), R"({"checkAutomatically":true})");
  // Each toggle writes the whole setting and logs one line.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"automatic update checks off", "automatic update checks on"}));

  // A write that fails leaves the file, and puts the mark back to it.
  fs::create_directory(file.string() + ".partial");
  activate("check-for-updates-automatically");
  EXPECT_TRUE(mark());
  EXPECT_EQ(test::read_file(file), R"({"checkAutomatically":true})");
  EXPECT_EQ(log.take(), std::vector<std::string>{"the update setting was not saved: could not create " +
                                                 file.string() + ".partial: Is a directory"});
  fs::remove(file.string() + ".partial");

}

TEST_F(Menu, TheCheckMarkStartsFromTheFile) {
  // The file is written before the menu is built, so the mark must start from the saved false.
  ASSERT_TRUE(update::save_settings({false}).ok());
  menu::build_menu(app_);
  EXPECT_FALSE(mark());
}

TEST_F(Menu, AboutShowsTheProgramsIdentity) {
  menu::build_menu(app_);
  activate("about");
  GtkAboutDialog* about = nullptr;
  // The about dialog is found among the visible toplevels; g_list_free releases only the list, not
  // the windows.
  ASSERT_TRUE(test::run_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) about = GTK_ABOUT_DIALOG(w->data);
    }
    g_list_free(windows);
    return about != nullptr;
  }));
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Kestrelune");
  EXPECT_STREQ(gtk_about_dialog_get_version(about), "0.2.0");
  EXPECT_STREQ(gtk_about_dialog_get_comments(about), "Kestrelune for Linux: the live Pravel in its own window");
  EXPECT_EQ(gtk_about_dialog_get_copyright(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_website(about), nullptr);
  gtk_widget_destroy(GTK_WIDGET(about));
}

TEST_F(Menu, EditItemsActOnTheFocusedField) {
  menu::build_menu(app_);
  GtkWidget* window = gtk_application_window_new(app_);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  gtk_entry_set_text(GTK_ENTRY(entry), "copy me");
  // Edit actions act on the focus of the active window, so the test window must be the active one
  // first.
  ASSERT_EQ(gtk_application_get_active_window(app_), GTK_WINDOW(window));

  activate("select-all");
  int start = -1, end = -1;
  ASSERT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end));
  EXPECT_EQ(start, 0);
  // "copy me" is 7 characters, so select-all selects 0 to 7.
  EXPECT_EQ(end, 7);
  activate("cut");
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
  activate("paste");
  // Paste reads the clipboard asynchronously, so the text is waited for instead of checked at
  // once.
  EXPECT_TRUE(test::run_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "copy me"; }));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace ktl

// The application data folder is resolved once per process: point it at a
// folder of this run's own before anything asks.
int main(int argc, char** argv) {
  // The folder must outlive RUN_ALL_TESTS, and XDG_DATA_HOME is set (overwriting any existing
  // value) before any test can resolve the data folder.
  ktl::test::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
