// The application menu and its actions.
//
// A menu bar (GMenu) whose items are actions on the application ("app.<id>"):
// the program's own "quit", "reload", "website", "check-for-updates" and
// "check-for-updates-automatically", the About item, and Linux counterparts
// of the standard Edit, View and Window items.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

namespace ktl::menu {

// The product's web site, opened by the Help menu.
inline constexpr std::string_view WEBSITE = "https://kestrelune.app";

// Builds the menu bar and registers its actions on the application. Called
// once from the application's start-up (it must be registered), before
// window "main" exists. The menu bar shows in GtkApplicationWindow windows.
void build_menu(GtkApplication* app);

// Answers one of the program's own items, by its id; other ids do nothing.
// Main thread.
void on_menu_event(GtkApplication* app, std::string_view id);

// Tests only: where "website" hands the address (nullptr restores the
// browser).
void set_open_in_browser_for_tests(std::function<void(const std::string&)> open);

}  // namespace ktl::menu
