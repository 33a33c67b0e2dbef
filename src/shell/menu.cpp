/*
 * Builds the application's menu bar and the actions behind it. build_menu registers every item as
 * an action on the application, binds four shortcuts and assembles the bar from submenus and
 * sections. The program's own items go through on_menu_event, which hands quitting and reloading
 * to leave, opens the web site, starts an update check or saves the automatic-check setting. The
 * standard items act directly on the active window or its focused widget. The automatic-check item
 * keeps its on/off mark as the action's boolean state, which on_check_item flips before the
 * setting is saved from it.
 */
#include "shell/menu.h"

#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "host/context.h"
#include "base/log.h"
#include "shell/leave.h"
#include "shell/navigation.h"
#include "shell/update_menu.h"
#include "update/settings.h"

namespace ktl::menu {
namespace {

// One name serves as the action's name, the menu event id and the item's target, so on_menu_event
// and save_check_setting both find the same action.
constexpr const char* kCheckAutomatically = "check-for-updates-automatically";

// Empty until a test sets it; while it is empty, "website" opens the real browser. As a
// function-local static it is made on first use.
std::function<void(const std::string&)>& browser_for_tests() {
  static std::function<void(const std::string&)> open;
  return open;
}

// ---- the program's own items ----

void on_own_item(GSimpleAction* action, GVariant*, gpointer app) {
  on_menu_event(GTK_APPLICATION(app), g_action_get_name(G_ACTION(action)));
}

// The menu flips the mark before the item is answered, so the mark is the new
// setting.
void on_check_item(GSimpleAction* action, GVariant*, gpointer app) {
  // The state is a boolean set when the action was made. It is read, inverted and stored before
  // on_menu_event runs, so save_check_setting reads the new value: off becomes on, and
  // Settings{true} is saved.
  GVariant* state = g_action_get_state(G_ACTION(action));
  const bool on = g_variant_get_boolean(state);
  g_variant_unref(state);
  g_simple_action_set_state(action, g_variant_new_boolean(!on));
  on_menu_event(GTK_APPLICATION(app), kCheckAutomatically);
}

// Saves the item's mark as the update setting and logs the outcome. Nothing happens when the
// action is missing or its state is absent or not boolean, and only a successful save keeps the
// new mark.
void save_check_setting(GtkApplication* app) {
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app), kCheckAutomatically);
  if (action == nullptr) return;
  GVariant* state = g_action_get_state(action);
  if (state == nullptr) return;
  const bool is_bool = g_variant_is_of_type(state, G_VARIANT_TYPE_BOOLEAN);
  const bool on = is_bool && g_variant_get_boolean(state);
  g_variant_unref(state);
  if (!is_bool) return;
  auto saved = update::save_settings(update::Settings{on});
  if (saved) {
    log::notice(std::string("automatic update checks ") + (on ? "on" : "off"));
    return;
  }
  log::notice("the update setting was not saved: " + saved.error());
  // The mark shows what the next launch will read.
  g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(update::checks_automatically()));
}

// ---- the standard items ----

GtkWindow* active_window(gpointer app) { return gtk_application_get_active_window(GTK_APPLICATION(app)); }

// A new dialog is made on each activation and set over the active window when there is one. Its
// logo is the icon named by the application's identifier.
void on_about(GSimpleAction*, GVariant*, gpointer app) {
  const std::string name(context::PRODUCT_NAME);
  const std::string version(context::version_text());
  const std::string description(context::DESCRIPTION);
  GtkWidget* about = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), version.c_str());
  gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), description.c_str());
  gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), context::IDENTIFIER.data());
  if (GtkWindow* parent = active_window(app)) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  // Every response, closing the dialog included, destroys it, so it never lingers hidden.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

// Edit items act on the focused widget of the active window: the web view
// through its editing commands, a text field through its clipboard calls.
void edit(gpointer app, const char* webkit_command, void (*editable)(GtkEditable*)) {
  // Nothing happens with no active window, no focused widget, or a focused widget that is neither
  // a web view nor editable. Undo and redo pass no editable call, so in a text field they do
  // nothing here.
  GtkWindow* window = active_window(app);
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (focus == nullptr) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), webkit_command);
  } else if (GTK_IS_EDITABLE(focus) && editable != nullptr) {
    editable(GTK_EDITABLE(focus));
  }
}

void on_undo(GSimpleAction*, GVariant*, gpointer app) { edit(app, WEBKIT_EDITING_COMMAND_UNDO, nullptr); }
void on_redo(GSimpleAction*, GVariant*, gpointer app) { edit(app, WEBKIT_EDITING_COMMAND_REDO, nullptr); }
void on_cut(GSimpleAction*, GVariant*, gpointer app) { edit(app, WEBKIT_EDITING_COMMAND_CUT, gtk_editable_cut_clipboard); }
void on_copy(GSimpleAction*, GVariant*, gpointer app) {
  edit(app, WEBKIT_EDITING_COMMAND_COPY, gtk_editable_copy_clipboard);
}
void on_paste(GSimpleAction*, GVariant*, gpointer app) {
  edit(app, WEBKIT_EDITING_COMMAND_PASTE, gtk_editable_paste_clipboard);
}
void on_select_all(GSimpleAction*, GVariant*, gpointer app) {
  // Selecting from 0 to -1 covers the whole text, -1 standing for its end.
  edit(app, WEBKIT_EDITING_COMMAND_SELECT_ALL, [](GtkEditable* e) { gtk_editable_select_region(e, 0, -1); });
}

bool window_state_has(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that has not been realized has no GdkWindow, so it counts as lacking every state
  // flag.
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

void on_full_screen(GSimpleAction*, GVariant*, gpointer app) {
  GtkWindow* window = active_window(app);
  if (window == nullptr) return;
  // Toggles: a full-screen window leaves full screen and any other enters it, including one whose
  // state cannot be read yet.
  if (window_state_has(window, GDK_WINDOW_STATE_FULLSCREEN)) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

void on_minimize(GSimpleAction*, GVariant*, gpointer app) {
  if (GtkWindow* window = active_window(app)) gtk_window_iconify(window);
}

void on_zoom(GSimpleAction*, GVariant*, gpointer app) {
  GtkWindow* window = active_window(app);
  if (window == nullptr) return;
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

void on_close_window(GSimpleAction*, GVariant*, gpointer app) {
  if (GtkWindow* window = active_window(app)) gtk_window_close(window);
}

// ---- building ----

using Activate = void (*)(GSimpleAction*, GVariant*, gpointer);

// Each plain action takes no parameter and passes the application to its handler. The action map
// keeps the action after the local reference is dropped.
void add_action(GtkApplication* app, const char* name, Activate activate) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(activate), app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

// An item that runs "app.<name>". `accel` is shown beside it; a bound
// shortcut is set on the application instead (see bind()).
void add_item(GMenu* section, const std::string& label, const char* name, const char* accel = nullptr) {
  const std::string detailed = std::string("app.") + name;
  GMenuItem* item = g_menu_item_new(label.c_str(), detailed.c_str());
  if (accel != nullptr) g_menu_item_set_attribute(item, "accel", "s", accel);
  g_menu_append_item(section, item);
  g_object_unref(item);
}

void bind(GtkApplication* app, const char* name, const char* accel) {
  const std::string detailed = std::string("app.") + name;
  // The accelerator list must end with nullptr; setting it replaces any accelerators the action
  // had before.
  const char* accels[] = {accel, nullptr};
  gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
}

GMenu* submenu(GMenu* bar, const std::string& title) {
  GMenu* menu = g_menu_new();
  g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(menu));
  // The parent keeps the new menu alive, so the returned pointer stays valid after this reference
  // is dropped; section relies on the same.
  g_object_unref(menu);
  return menu;
}

GMenu* section(GMenu* menu) {
  GMenu* s = g_menu_new();
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(s));
  g_object_unref(s);
  return s;
}

}  // namespace

void build_menu(GtkApplication* app) {
  const std::string product(context::PRODUCT_NAME);

  add_action(app, "about", on_about);
  add_action(app, "check-for-updates", on_own_item);
  // The automatic-check action is stateful, starts from the saved setting, and is wired to
  // on_check_item instead of add_action's plain handler.
  GSimpleAction* check =
      g_simple_action_new_stateful(kCheckAutomatically, nullptr, g_variant_new_boolean(update::checks_automatically()));
  g_signal_connect(check, "activate", G_CALLBACK(on_check_item), app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(check));
  g_object_unref(check);
  add_action(app, "quit", on_own_item);
  add_action(app, "undo", on_undo);
  add_action(app, "redo", on_redo);
  add_action(app, "cut", on_cut);
  add_action(app, "copy", on_copy);
  add_action(app, "paste", on_paste);
  add_action(app, "select-all", on_select_all);
  add_action(app, "reload", on_own_item);
  add_action(app, "full-screen", on_full_screen);
  add_action(app, "minimize", on_minimize);
  add_action(app, "zoom", on_zoom);
  add_action(app, "close-window", on_close_window);
  add_action(app, "website", on_own_item);

  // Only these four shortcuts are bound on the application; every other accelerator in the bar is
  // a label.
  bind(app, "quit", "<Primary>q");
  bind(app, "reload", "<Primary>r");
  bind(app, "full-screen", "F11");
  bind(app, "close-window", "<Primary>w");

  GMenu* bar = g_menu_new();

  GMenu* app_menu = submenu(bar, product);
  GMenu* about = section(app_menu);
  add_item(about, "About " + product, "about");
  add_item(about, "Check for Updates\u2026", "check-for-updates");
  add_item(about, "Check for Updates Automatically", kCheckAutomatically);
  // Quit sits in a section of its own, set apart from the about and update items.
  add_item(section(app_menu), "Quit " + product, "quit");

  // The text fields and the page handle these keys themselves; the menu only
  // shows them.
  GMenu* edit_menu = submenu(bar, "Edit");
  GMenu* history = section(edit_menu);
  add_item(history, "Undo", "undo", "<Primary>z");
  add_item(history, "Redo", "redo", "<Primary><Shift>z");
  GMenu* clipboard = section(edit_menu);
  add_item(clipboard, "Cut", "cut", "<Primary>x");
  add_item(clipboard, "Copy", "copy", "<Primary>c");
  add_item(clipboard, "Paste", "paste", "<Primary>v");
  add_item(clipboard, "Select All", "select-all", "<Primary>a");

  GMenu* view_menu = submenu(bar, "View");
  add_item(section(view_menu), "Reload", "reload");
  add_item(section(view_menu), "Full Screen", "full-screen");

  GMenu* window_menu = submenu(bar, "Window");
  GMenu* sizes = section(window_menu);
  add_item(sizes, "Minimize", "minimize");
  add_item(sizes, "Zoom", "zoom");
  add_item(section(window_menu), "Close Window", "close-window");

  GMenu* help_menu = submenu(bar, "Help");
  add_item(help_menu, product + " website", "website");

  // The application holds the bar from here on; the local reference is dropped.
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// Quit and reload may ask the user first, through leave. The website goes to the test hook when
// one is set, and otherwise to navigation::open_in_browser. Ids such as "about" or the edit items
// are not handled here, since their actions have handlers of their own.
void on_menu_event(GtkApplication* app, std::string_view id) {
  if (id == "quit") {
    leave::leave(app, leave::Leave::quit);
  } else if (id == "reload") {
    leave::leave(app, leave::Leave::reload);
  } else if (id == "website") {
    const std::string address(WEBSITE);
    if (browser_for_tests()) {
      browser_for_tests()(address);
    } else {
      navigation::open_in_browser(address);
    }
  } else if (id == "check-for-updates") {
    update::check_from_menu(app);
  } else if (id == kCheckAutomatically) {
    save_check_setting(app);
  }
}

// Passing an empty function clears the hook, and "website" opens the browser again.
void set_open_in_browser_for_tests(std::function<void(const std::string&)> open) {
  browser_for_tests() = std::move(open);
}

}  // namespace ktl::menu
