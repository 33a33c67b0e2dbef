// What the desk asks of the desktop for files: the open dialog of
// "prepare_pick", the file manager that opens folders and shows files, and
// the taking of files dropped on window "main".
#pragma once

#include <filesystem>

namespace ktl::prepare::commands {
struct Desk;
}

namespace ktl::shell {

// Installs the three for this desk (once, from setup): the open dialog is a
// GtkFileChooserNative over window "main" (several files, or one folder),
// shown on the main thread; files dropped on window "main" are registered
// in the desk's registry and announced to the page.
void install_file_services(prepare::commands::Desk& desk);

// The file manager, through GIO and the session bus; never a command line,
// and never the file itself opened. Any thread but the main one: both wait
// for their answer.
//
// Opens the folder with the default handler of folders.
bool open_folder(const std::filesystem::path& folder);
// Asks the file manager (org.freedesktop.FileManager1.ShowItems) to show the
// file selected; when no file manager answers, opens the folder that holds it.
bool reveal(const std::filesystem::path& file);

}  // namespace ktl::shell
