#include "shell/bridge.h"

#include <sodium.h>
#include <sys/random.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/acl.h"
#include "host/commands.h"
#include "host/context.h"
#include "host/loader.h"
#include "base/json.h"
#include "shell/bridge_scripts.h"
#include "shell/main_thread.h"
#include "base/tasks.h"

namespace ktl::bridge {
namespace {

// A byte reply too large for one message, kept until the relay has asked for
// every slice or the document goes. Each slice is encoded on the blocking
// pool when it is asked for, so the slices are encoded in parallel.
struct Blob {
  std::string key;  // the document's key
  std::shared_ptr<const std::string> bytes;
  std::vector<bool> asked;  // per slice
  std::size_t left = 0;     // slices not yet asked for
};

// What the bridge knows of window "main". Main thread only.
struct Main {
  WebKitWebView* view = nullptr;  // weak
  gulong load_handler = 0;
  std::string key;            // of the current document; empty before the first commit
  std::string committed_uri;  // recorded at the last commit
  std::map<std::string, Blob> blobs;
};
Main g_main;

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  expect(getrandom(raw.data(), raw.size(), 0) == static_cast<ssize_t>(raw.size()), "the system gives random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A byte reply: "b" and the Base64 text of the bytes.
std::string bytes_reply(std::string_view bytes) {
  std::string out(1 + sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  out[0] = 'b';
  sodium_bin2base64(out.data() + 1, out.size() - 1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// One pending reply: the message's reply handle and the context its value is
// made in.
class Answer {
 public:
  Answer(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~Answer() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // Sends the tagged text: "j" JSON, "e" failure, "b" Base64 bytes, "s"
  // sliced bytes. Main thread.
  void send(std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Large replies leave one per main-loop turn: GLib runs every ready source
// of one priority in a single turn, so queued slices sent from sources of
// their own would still hold the loop all together.
constexpr std::size_t kLargeReply = 64 * 1024;
std::deque<std::pair<std::shared_ptr<Answer>, std::string>> g_outbox;  // main thread
guint g_outbox_source = 0;

gboolean send_one(gpointer) {
  auto [answer, text] = std::move(g_outbox.front());
  g_outbox.pop_front();
  answer->send(std::move(text));
  if (!g_outbox.empty()) return G_SOURCE_CONTINUE;
  g_outbox_source = 0;
  return G_SOURCE_REMOVE;
}

void send_large(std::shared_ptr<Answer> answer, std::string text) {
  g_outbox.emplace_back(std::move(answer), std::move(text));
  if (g_outbox_source == 0) g_outbox_source = g_idle_add_full(G_PRIORITY_DEFAULT, send_one, nullptr, nullptr);
}

void refuse(Answer& answer, std::string_view command) { answer.send("e" + acl::refusal(command)); }

// The text of one item of the message array, or nothing.
std::optional<std::string> item(JSCValue* message, unsigned index) {
  JSCValue* value = jsc_value_object_get_property_at_index(message, index);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out = std::string(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (value) g_object_unref(value);
  return out;
}

// The tagged reply text of a finished command: JSON, a failure, or the bytes
// in Base64 (made on the thread that finished, off the main thread). Bytes
// above one slice are kept as they are and fetched in slices.
struct Encoded {
  std::string text;
  std::shared_ptr<const std::string> sliced;
};

Encoded encode(Result<commands::Reply> result) {
  if (!result) return {"e" + result.error(), nullptr};
  if (!result->is_bytes) return {"j" + result->data, nullptr};
  if (result->data.size() <= kSliceBytes) return {bytes_reply(result->data), nullptr};
  return {std::string(), std::make_shared<const std::string>(std::move(result->data))};
}

// Main thread.
void deliver(const std::shared_ptr<Answer>& answer, const std::string& key, Encoded encoded) {
  if (!encoded.sliced) {
    if (encoded.text.size() > kLargeReply) {
      send_large(answer, std::move(encoded.text));
    } else {
      answer->send(std::move(encoded.text));
    }
    return;
  }
  if (key != g_main.key) {  // the document went meanwhile
    answer->send("eThe page changed before the reply arrived.");
    return;
  }
  std::string id = random_hex(16);
  const std::size_t size = encoded.sliced->size();
  const std::size_t count = (size + kSliceBytes - 1) / kSliceBytes;
  json::Value info = json::Value::object();
  info["id"] = id;
  info["size"] = size;
  info["slices"] = count;
  info["sliceBytes"] = kSliceBytes;
  g_main.blobs.emplace(id, Blob{key, std::move(encoded.sliced), std::vector<bool>(count, false), count});
  answer->send("s" + json::compact(info));
}

void on_call(const std::shared_ptr<Answer>& answer, const std::string& command, const std::string& args) {
  // The loader page is the program's own local origin, which is granted nothing.
  bool local = std::string_view(g_main.committed_uri).starts_with(std::string(loader::LOCAL_ORIGIN) + "/");
  auto granted = acl::check(command, acl::Caller{"main", local, g_main.committed_uri}, context::pravel_origin_text());
  if (!granted) {
    answer->send("e" + granted.error());
    return;
  }
  auto payload = json::parse(args);
  if (!payload) {
    answer->send("einvalid arguments for command `" + command + "`: " + payload.error());
    return;
  }
  const std::string key = g_main.key;
  auto done = [answer, key](Result<commands::Reply> result) {
    auto encoded = std::make_shared<Encoded>(encode(std::move(result)));
    if (shell::is_main_thread()) {
      deliver(answer, key, std::move(*encoded));
    } else {
      shell::on_main([answer, key, encoded] { deliver(answer, key, std::move(*encoded)); });
    }
  };
  GtkWidget* toplevel = g_main.view ? gtk_widget_get_toplevel(GTK_WIDGET(g_main.view)) : nullptr;
  commands::Caller caller{toplevel && GTK_IS_WINDOW(toplevel) ? toplevel : nullptr};
  if (!commands::invoke_handler(command, commands::Payload::json(std::move(*payload)), caller, done)) {
    answer->send("e" + commands::not_found(command));
  }
}

// Answers one slice request: each slice once, encoded on the blocking pool.
void on_slice(const std::shared_ptr<Answer>& answer, const std::string& id, const std::string& index_text) {
  auto it = g_main.blobs.find(id);
  std::size_t index = 0;
  bool number =
      !index_text.empty() && index_text.size() < 8 && index_text.find_first_not_of("0123456789") == std::string::npos;
  if (number) index = std::stoul(index_text);
  if (it == g_main.blobs.end() || it->second.key != g_main.key || !number || index >= it->second.asked.size() ||
      it->second.asked[index]) {
    answer->send("eThat reply is no longer available.");
    return;
  }
  Blob& blob = it->second;
  blob.asked[index] = true;
  auto bytes = blob.bytes;
  if (--blob.left == 0) g_main.blobs.erase(it);
  tasks::Runtime::get().spawn_blocking([answer, bytes, index] {
    auto slice = std::string_view(*bytes).substr(index * kSliceBytes, kSliceBytes);
    auto text = std::make_shared<std::string>(bytes_reply(slice));
    shell::on_main([answer, text] { send_large(answer, std::move(*text)); });
  });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(message));
  auto key = jsc_value_is_array(message) ? item(message, 0) : std::nullopt;
  auto kind = jsc_value_is_array(message) ? item(message, 1) : std::nullopt;
  auto first = jsc_value_is_array(message) ? item(message, 2) : std::nullopt;
  auto second = jsc_value_is_array(message) ? item(message, 3) : std::nullopt;
  const std::string command = (kind && *kind == "call" && first) ? *first : std::string();
  // The key proves that the message comes from the current document of
  // window "main": no other view or document has been given it.
  if (!key || !kind || !first || !second || g_main.key.empty() || *key != g_main.key || !g_main.view) {
    refuse(*answer, command);
    return TRUE;
  }
  if (*kind == "call") {
    on_call(answer, *first, *second);
  } else if (*kind == "slice") {
    on_slice(answer, *first, *second);
  } else {
    refuse(*answer, command);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED || view != g_main.view) return;
  const char* uri = webkit_web_view_get_uri(view);
  g_main.committed_uri = uri ? uri : "";
  g_main.key = random_hex(32);
  g_main.blobs.clear();
  if (!acl::url_on_origin(g_main.committed_uri, context::pravel_origin_text())) return;
  std::string script = "window.__ktlBridgeKey = \"" + g_main.key + "\";";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kWorldName, nullptr,
                                      nullptr, nullptr, nullptr);
}

void forget_view(gpointer, GObject* view) {
  if (reinterpret_cast<GObject*>(g_main.view) != view) return;
  g_main.view = nullptr;
  g_main.key.clear();
  g_main.committed_uri.clear();
  g_main.blobs.clear();
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  std::string pattern = std::string(context::pravel_origin_text()) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void install(WebKitUserContentManager* manager, WebKitWebView* main_view) {
  expect(sodium_init() >= 0, "libsodium starts");
  if (g_main.view) {
    g_signal_handler_disconnect(g_main.view, g_main.load_handler);
    g_object_weak_unref(G_OBJECT(g_main.view), forget_view, nullptr);
  }
  forget_view(nullptr, reinterpret_cast<GObject*>(g_main.view));
  g_main.view = main_view;
  g_object_weak_ref(G_OBJECT(main_view), forget_view, nullptr);
  g_main.load_handler = g_signal_connect(main_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  expect(webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, kWorldName),
         "the bridge's message handler registers on window \"main\"'s own content manager");
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), nullptr);
  std::string origin(context::pravel_origin_text());
  add_script(manager, relay_script(origin), kWorldName);
  add_script(manager, page_script(origin), nullptr);
}

}  // namespace ktl::bridge
