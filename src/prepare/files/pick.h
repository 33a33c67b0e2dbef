// Files reaching the desk: the open dialog of "prepare_pick" and files
// dropped on window "main". Both expand the chosen paths into media files
// (files::expand), register each as the user's own (FileOrigin::Picked) and
// give the page their page forms: the reply {"files": [...]} of the pick, and
// the page event "prepare://dropped" with the same detail for a drop.
//
// The dialog itself belongs to the shell, which installs it (set_picker); it
// runs on the main thread while the command waits for its answer on the
// blocking pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "prepare/files/files.h"

namespace ktl::prepare::commands {

struct Desk;

// "mode" of "prepare_pick": any number of files, or one folder.
enum class PickMode : std::uint8_t { files, folder };
Result<PickMode> read_pick_mode(const json::Value& value);

// The one answer of one open dialog: the chosen paths, empty when the user
// cancelled. The first send counts; when every copy of the sender is gone
// without one, the answer is the empty list.
class PickedSender {
 public:
  struct Channel {
    std::mutex mutex;
    std::condition_variable sent;
    std::optional<std::vector<std::filesystem::path>> paths;
  };
  explicit PickedSender(std::shared_ptr<Channel> channel);
  void send(std::vector<std::filesystem::path> paths) const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
};

// The shell's open dialog: shows it for the mode over window "main" (on the
// main thread) and sends the answer through the sender. Called on the
// blocking pool; false when the main loop takes no more work (the sender is
// then dropped).
using ShowPicker = std::function<bool(PickMode mode, PickedSender sender)>;
void set_picker(ShowPicker show);

// "The file chooser couldn’t be shown."
const std::string& picker_unavailable_text();

// Expands the paths and registers each file as the user's own, in order;
// paths that do not register are left out. The page forms.
std::vector<json::Value> register_picked(files::Files& files, const std::vector<std::filesystem::path>& paths);

// Writes "files": [page forms] into the object (an empty list as []).
void write_files_field(json::Value& object, const std::vector<json::Value>& forms);

// "prepare_pick": shows the dialog, waits for the user without a time limit,
// then registers what was chosen. Replies {"files": [...]} ([] when
// cancelled); fails only with picker_unavailable_text().
Result<json::Value> prepare_pick(files::Files& files, PickMode mode);

// The body of a drop's own thread: registers the dropped paths as a pick
// does and raises "prepare://dropped" with {"files": [...]}, also when
// nothing registered.
void take_dropped(files::Files& files, const std::vector<std::string>& paths);

// Makes take_dropped on this desk's registry the drop handler of window
// "main" (prepare::drop::set_handler). The desk must live for the rest of the
// process.
void install_drop_handler(Desk& desk);

}  // namespace ktl::prepare::commands
