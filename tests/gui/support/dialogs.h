// Driving the main loop and the program's dialogs from inside a GUI test.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

#include "support.h"

namespace ktl::test {

// Runs the main loop until the condition holds or the time is up; returns the
// condition's last answer. The loop sleeps until something happens and looks
// at the condition at least every 10 ms (other threads may change it).
bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit);
// Runs the main loop for the given time. Only to see that something does
// not happen: what a test waits for, it waits for with run_until.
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
