/*
 * Turns drags over the window into page events and passes dropped file URIs, as local paths, to
 * one registered handler. The handler is kept behind a mutex as a shared pointer. Each drop copies
 * that pointer and runs the handler on a detached thread, so a later set_handler cannot free a
 * body a drop is still running.
 */
#include "prepare/files/drop.h"

#include <glib.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/events.h"
#include "base/json.h"
#include "base/log.h"

namespace ktl::prepare::drop {
namespace {

std::mutex g_lock;
std::shared_ptr<const Handler> g_handler;

std::shared_ptr<const Handler> current() {
  std::lock_guard lock(g_lock);
  return g_handler;
}

}  // namespace

void emit_drag(std::string_view state, double x, double y) {
  json::Value detail;
  detail["state"] = std::string(state);
  detail["x"] = x;
  detail["y"] = y;
  events::raise("prepare://drag", detail);
}

void set_handler(Handler handler) {
  std::lock_guard lock(g_lock);
  g_handler = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
}

void hand_over(std::vector<std::string> paths) {
  auto handler = current();
  if (!handler) {
    log::notice("dropped files ignored: the preparation desk is not ready (paths: " + std::to_string(paths.size()) +
                ")");
    return;
  }
  try {
    // The thread owns its own copy of the shared pointer, and the paths are moved into it, so it
    // relies on nothing in this call's frame.
    std::thread([handler, paths = std::move(paths)]() mutable { (*handler)(std::move(paths)); }).detach();
  } catch (const std::system_error& e) {
    log::notice(std::string("dropped files ignored: no thread could take them: ") + e.what());
  }
}

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    char* host = nullptr;
    // A URI that is not a file URI gives null here and is left out.
    char* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // A file on another machine is not a local path.
    if (path && (!host || g_strcmp0(host, "localhost") == 0)) paths.emplace_back(path);
    g_free(host);
    g_free(path);
  }
  return paths;
}

}  // namespace ktl::prepare::drop
