// Driving the main loop and the program's dialogs from inside a GUI test.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

namespace ktl::test {

// Runs the main loop until the condition holds or the time is up; returns the
// condition's last answer.
bool run_until(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
// Runs the main loop for the given time.
void run_for(std::chrono::milliseconds time);

// The first visible message dialog, or nullptr.
GtkMessageDialog* message_dialog();
// Its primary and secondary texts.
std::string primary_text(GtkMessageDialog* dialog);
std::string secondary_text(GtkMessageDialog* dialog);
// The labels of its buttons, in order, joined by "|".
std::string button_labels(GtkDialog* dialog);
// Clicks the dialog's button with that label; false when there is none.
bool click(GtkDialog* dialog, const std::string& label);

}  // namespace ktl::test
