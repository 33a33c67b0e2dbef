// The command table: every page command by name, with its arguments, where it
// runs and how its reply is made.
//
// The bridge hands each granted call to invoke_handler with the command name,
// the payload and the calling window; the reply (compact JSON text or raw
// bytes) or the failure text comes back through the completion. Names are
// matched byte for byte; an unknown name is declined (false) and nothing
// runs.
//
// Where commands run: a few run in place on the calling (main) thread and
// answer before invoke_handler returns. Commands that touch files, the
// network, tools or the user read their arguments in place and run their
// body on the blocking pool. Task commands read their arguments on a worker
// of the runtime and run their body on the blocking pool. The completion is
// called exactly once, on whichever thread finished; the caller moves the
// reply to where it must be sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ktl::settings {
class Store;
}
namespace ktl::notices {
class Notices;
}
namespace ktl::prepare::files {
class Files;
}
namespace ktl::prepare::commands {
struct Desk;
}

namespace ktl::commands {

// What a call carries besides its name: normally a JSON value (an object of
// arguments by key), or raw bytes, from which no argument can be read.
struct Payload {
  static Payload json(json::Value value);
  static Payload bytes(std::string bytes);

  bool is_bytes = false;
  json::Value value;  // the JSON payload
  std::string raw;    // the byte payload
};

// A successful reply: compact JSON text, or raw bytes ("file_read").
struct Reply {
  static Reply json(const json::Value& value);
  static Reply bytes(std::string bytes);

  bool is_bytes = false;
  std::string data;
};

// Called once with the reply or the failure text that rejects the call.
using Completion = std::function<void(Result<Reply>)>;

// The calling window, opaque to the core (the shell's GtkWindow).
struct Caller {
  void* window = nullptr;
};

// The shared states and the shell's services the commands use, handed in by
// setup before window "main" exists. States that are missing make the
// commands that need them fail with a text naming the state.
struct Context {
  settings::Store* store = nullptr;        // "settings_get", "settings_set"
  notices::Notices* notices = nullptr;     // the notice commands
  prepare::files::Files* files = nullptr;  // "file_sha256", "file_read"
  prepare::commands::Desk* desk = nullptr;  // the desk's commands
  // Opens an address in the default browser; any thread, never fails.
  std::function<void(const std::string& url)> open_in_browser;
};

// Installs the context (setup; tests may install another one). Any thread.
void set_context(Context context);

// Runs the call. False when no command has this name (nothing is read or
// run, `done` is not called); true otherwise, the outcome going to `done`.
bool invoke_handler(std::string_view command, Payload payload, Caller caller, Completion done);

// The names of the table, in its order.
std::vector<std::string_view> names();

// The failure the bridge gives for a granted name the table does not have.
std::string not_found(std::string_view command);

}  // namespace ktl::commands
