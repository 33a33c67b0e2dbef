/*
 * Shows the open dialog and takes drops, turning the chosen paths into page forms. prepare_pick
 * copies the installed picker under its lock and hands the shell a PickedSender over a new
 * Channel. It then blocks on the channel's condition variable until the first answer arrives.
 * Holder's destructor answers the empty list, so the wait also ends when the shell drops every
 * sender. Picked and dropped paths both pass through register_picked and write_files_field into
 * {"files": [...]}.
 */
#include "prepare/files/pick.h"

#include <utility>

#include "host/events.h"
#include "prepare/desk/desk.h"
#include "prepare/files/drop.h"

namespace ktl::prepare::commands {
namespace fs = std::filesystem;
namespace {

std::mutex g_picker_lock;
std::shared_ptr<const ShowPicker> g_picker;  // guarded

// Returns a copy of the pointer, so the dialog runs without the lock held and keeps working if
// set_picker replaces it meanwhile.
std::shared_ptr<const ShowPicker> picker() {
  std::lock_guard lock(g_picker_lock);
  return g_picker;
}

// Delivers the paths unless an answer was given already.
void deliver(PickedSender::Channel& channel, std::vector<fs::path> paths) {
  {
    std::lock_guard lock(channel.mutex);
    // Only the first answer is kept; later sends, including the destructor's empty list, change
    // nothing.
    if (channel.paths) return;
    channel.paths = std::move(paths);
  }
  channel.sent.notify_all();
}

json::Value files_reply(const std::vector<json::Value>& forms) {
  json::Value reply = json::Value::object();
  write_files_field(reply, forms);
  return reply;
}

}  // namespace

// The last copy of a sender going away answers the empty list, so that the
// waiting command never waits for a dialog that no longer exists.
struct PickedSender::Holder {
  std::shared_ptr<Channel> channel;
  ~Holder() { deliver(*channel, {}); }
};

// Every copy of the sender shares this one Holder, so only the last copy's destruction delivers.
PickedSender::PickedSender(std::shared_ptr<Channel> channel) : holder_(std::make_shared<Holder>()) {
  holder_->channel = std::move(channel);
}

void PickedSender::send(std::vector<fs::path> paths) const { deliver(*holder_->channel, std::move(paths)); }

Result<PickMode> read_pick_mode(const json::Value& value) {
  auto word = json::read_string(value);
  if (!word) return word.failure();
  if (*word == "files") return PickMode::files;
  if (*word == "folder") return PickMode::folder;
  return fail(json::unknown_variant(*word, {"files", "folder"}));
}

void set_picker(ShowPicker show) {
  // An empty function is stored as null, which prepare_pick treats as no dialog.
  auto next = show ? std::make_shared<const ShowPicker>(std::move(show)) : nullptr;
  std::lock_guard lock(g_picker_lock);
  g_picker = std::move(next);
}

const std::string& picker_unavailable_text() {
  static const std::string text = "The file chooser couldn’t be shown.";
  return text;
}

std::vector<json::Value> register_picked(files::Files& files, const std::vector<fs::path>& paths) {
  std::vector<json::Value> forms;
  for (const auto& path : files::expand(paths)) {
    if (auto form = files.add(path, files::FileOrigin::Picked)) forms.push_back(std::move(*form));
  }
  return forms;
}

void write_files_field(json::Value& object, const std::vector<json::Value>& forms) {
  json::Value list = json::Value::array();
  for (const auto& form : forms) list.push_back(form);
  object["files"] = std::move(list);
}

Result<json::Value> prepare_pick(files::Files& files, PickMode mode) {
  auto show = picker();
  auto channel = std::make_shared<PickedSender::Channel>();
  // When show returns false, the reply is this failure, not the empty list the dropped sender
  // delivers.
  if (!show || !(*show)(mode, PickedSender(channel))) return fail(picker_unavailable_text());
  std::vector<fs::path> chosen;
  {
    std::unique_lock lock(channel->mutex);
    // The predicate also covers an answer sent before the wait began.
    channel->sent.wait(lock, [&] { return channel->paths.has_value(); });
    chosen = std::move(*channel->paths);
  }
  return files_reply(register_picked(files, chosen));
}

void take_dropped(files::Files& files, const std::vector<std::string>& paths) {
  std::vector<fs::path> given(paths.begin(), paths.end());
  events::raise("prepare://dropped", files_reply(register_picked(files, given)));
}

void install_drop_handler(Desk& desk) {
  // Captures the registry by reference, so the desk must outlive every drop.
  drop::set_handler([&files = desk.shared->files](std::vector<std::string> paths) { take_dropped(files, paths); });
}

}  // namespace ktl::prepare::commands
