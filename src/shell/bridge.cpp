#include "shell/bridge.h"

#include <sodium.h>
#include <sys/random.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/tasks.h"
#include "host/acl.h"
#include "host/commands.h"
#include "host/context.h"
#include "host/loader.h"
#include "host/page_scripts.h"
#include "shell/bridge_scripts.h"
#include "shell/main_thread.h"

namespace ktl::bridge {
namespace {

constexpr std::string_view kPageChanged = "eThe page changed before the reply arrived.";

// One reply to send: the message's reply handle and the JavaScript context
// its value is made in. JavaScriptCore's objects belong to the main thread,
// so an answer is made, sent and released there only: completions that
// finish on other threads carry the number under which it waits, never the
// answer itself.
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

  // Sends the tagged text: "j" JSON, "e" failure, "E" failure as a JSON
  // string, "b" Base64 bytes, "s" sliced bytes. Once.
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

// A byte reply too large for one message, kept until the relay has asked for
// every slice or the document goes. Each slice is encoded on the blocking
// pool when it is asked for, so the slices are encoded in parallel.
struct Blob {
  std::shared_ptr<const std::string> bytes;
  std::vector<bool> asked;  // per slice
  std::size_t left = 0;     // slices not yet asked for
};

// What the bridge knows of window "main". Main thread only. Everything here
// belongs to the current document: when it goes, whatever still waits is
// answered at once and dropped.
struct Main {
  WebKitWebView* view = nullptr;  // weak
  gulong load_handler = 0;
  std::string key;            // of the current document; empty before the first commit
  std::string committed_uri;  // recorded at the last commit
  std::map<std::string, Blob> blobs;
  // Answers waiting for a command or a slice, by number.
  std::map<std::uint64_t, std::unique_ptr<Answer>> waiting;
  std::uint64_t next_number = 0;
  // Large replies, sent one per main-loop turn, at the priority of WebKit's
  // own work (its messages from the page and its timers): GLib runs only the
  // ready sources of the highest priority in a turn, so at a higher one the
  // replies would hold WebKit (the page's next messages, its loads) until
  // the last was sent; and GLib runs every ready source of one priority in a
  // turn, so one source sends them one by one.
  std::deque<std::pair<std::unique_ptr<Answer>, std::string>> outbox;
  guint outbox_source = 0;
};
// Never destroyed: answers still waiting when the process ends are left to
// it (WebKit may be gone by then).
Main& g_main = *new Main;

constexpr std::size_t kLargeReply = 64 * 1024;
// WebKit's priority for its main-thread work (G_PRIORITY_HIGH_IDLE).
constexpr int kOutboxPriority = G_PRIORITY_HIGH_IDLE;

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  expect(getrandom(raw.data(), raw.size(), 0) == static_cast<ssize_t>(raw.size()), "the system gives random bytes");
  return ids::hex(raw);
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

gboolean send_one(gpointer) {
  auto [answer, text] = std::move(g_main.outbox.front());
  g_main.outbox.pop_front();
  answer->send(std::move(text));
  if (!g_main.outbox.empty()) return G_SOURCE_CONTINUE;
  g_main.outbox_source = 0;
  return G_SOURCE_REMOVE;
}

void send(std::unique_ptr<Answer> answer, std::string text) {
  if (text.size() <= kLargeReply) {
    answer->send(std::move(text));
    return;
  }
  g_main.outbox.emplace_back(std::move(answer), std::move(text));
  if (g_main.outbox_source == 0) g_main.outbox_source = g_idle_add_full(kOutboxPriority, send_one, nullptr, nullptr);
}

// Keeps the answer until its reply is ready; the number finds it again.
std::uint64_t hold(std::unique_ptr<Answer> answer) {
  const std::uint64_t number = ++g_main.next_number;
  g_main.waiting.emplace(number, std::move(answer));
  return number;
}

// The answer under the number, or nothing when its document went meanwhile
// (it was answered then).
std::unique_ptr<Answer> take(std::uint64_t number) {
  auto it = g_main.waiting.find(number);
  if (it == g_main.waiting.end()) return nullptr;
  auto answer = std::move(it->second);
  g_main.waiting.erase(it);
  return answer;
}

// The document went: everything that waits for it is answered with a short
// failure now (its page can no longer see a reply), and replies still on
// their way are dropped when they arrive.
void drop_document() {
  auto waiting = std::move(g_main.waiting);
  g_main.waiting.clear();
  for (auto& [number, answer] : waiting) answer->send(std::string(kPageChanged));
  auto outbox = std::move(g_main.outbox);
  g_main.outbox.clear();
  if (g_main.outbox_source != 0) {
    g_source_remove(g_main.outbox_source);
    g_main.outbox_source = 0;
  }
  for (auto& [answer, text] : outbox) answer->send(std::string(kPageChanged));
  g_main.blobs.clear();
}

// One string item of the message array, as the page's string holds it.
struct Item {
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() {
    if (value) g_object_unref(value);
  }

  std::string text;
  // False when the string is not well-formed text (it holds a lone UTF-16
  // surrogate): such a string cannot cross to UTF-8 unchanged (the
  // conversion stops at the surrogate), so it is refused, never shortened.
  bool exact = false;
  JSCValue* value = nullptr;
};

// UTF-16 code units of UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// True when the string holds no lone surrogate, and the text made of it has
// as many UTF-16 code units as the string: nothing was cut or replaced. A
// lone surrogate shows in the text as a cut (fewer units), or, where the
// conversion replaced or kept it, as U+FFFD or as bytes that are not UTF-8:
// only then is the string itself asked (a real U+FFFD is text).
bool crossed_exactly(JSCValue* string, std::string_view text) {
  JSCValue* length = jsc_value_object_get_property(string, "length");
  const bool same =
      length && jsc_value_is_number(length) && jsc_value_to_double(length) == static_cast<double>(utf16_units(text));
  if (length) g_object_unref(length);
  if (!same) return false;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
      text.find(kReplacement) == std::string_view::npos) {
    return true;
  }
  JSCValue* formed = jsc_value_object_invoke_method(string, "isWellFormed", G_TYPE_NONE);
  const bool well_formed = formed && jsc_value_is_boolean(formed) && jsc_value_to_boolean(formed);
  if (formed) g_object_unref(formed);
  return well_formed;
}

// The item at the index when it is a string, or nothing.
std::unique_ptr<Item> item(JSCValue* message, unsigned index) {
  JSCValue* value = jsc_value_object_get_property_at_index(message, index);
  if (!value || !jsc_value_is_string(value)) {
    if (value) g_object_unref(value);
    return nullptr;
  }
  auto out = std::make_unique<Item>();
  out->value = value;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (data) out->text.assign(data, size);
  if (bytes) g_bytes_unref(bytes);
  out->exact = crossed_exactly(value, out->text);
  return out;
}

// The refusal of a call, naming the command exactly as the page wrote it.
void refuse(Answer& answer, const Item* command) {
  if (!command || command->exact) {
    answer.send("e" + acl::refusal(command ? command->text : std::string()));
    return;
  }
  // The JSON form keeps a lone surrogate as an escape: the relay turns it
  // back into the page's own string.
  char* name_json = jsc_value_to_json(command->value, 0);
  answer.send("E" + acl::refusal_json(name_json ? name_json : "\"\""));
  g_free(name_json);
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
void deliver(std::uint64_t number, Encoded encoded) {
  auto answer = take(number);
  if (!answer) return;
  if (!encoded.sliced) {
    send(std::move(answer), std::move(encoded.text));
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
  g_main.blobs.emplace(id, Blob{std::move(encoded.sliced), std::vector<bool>(count, false), count});
  answer->send("s" + json::compact(info));
}

void on_call(std::unique_ptr<Answer> answer, const std::string& command, const std::string& args) {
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
  const std::uint64_t number = hold(std::move(answer));
  // May be called on any thread, and released on any thread: it holds
  // nothing of JavaScriptCore's.
  auto done = [number](Result<commands::Reply> result) {
    auto encoded = std::make_shared<Encoded>(encode(std::move(result)));
    if (shell::is_main_thread()) {
      deliver(number, std::move(*encoded));
    } else {
      shell::on_main([number, encoded] { deliver(number, std::move(*encoded)); });
    }
  };
  GtkWidget* toplevel = g_main.view ? gtk_widget_get_toplevel(GTK_WIDGET(g_main.view)) : nullptr;
  commands::Caller caller{toplevel && GTK_IS_WINDOW(toplevel) ? toplevel : nullptr};
  if (!commands::invoke_handler(command, commands::Payload::json(std::move(*payload)), caller, done)) {
    if (auto waiting = take(number)) waiting->send("e" + commands::not_found(command));
  }
}

// Answers one slice request: each slice once, encoded on the blocking pool.
void on_slice(std::unique_ptr<Answer> answer, const std::string& id, const std::string& index_text) {
  auto it = g_main.blobs.find(id);
  std::size_t index = 0;
  bool number =
      !index_text.empty() && index_text.size() < 8 && index_text.find_first_not_of("0123456789") == std::string::npos;
  if (number) index = std::stoul(index_text);
  if (it == g_main.blobs.end() || !number || index >= it->second.asked.size() || it->second.asked[index]) {
    answer->send("eThat reply is no longer available.");
    return;
  }
  Blob& blob = it->second;
  blob.asked[index] = true;
  auto bytes = blob.bytes;
  if (--blob.left == 0) g_main.blobs.erase(it);
  const std::uint64_t waiting = hold(std::move(answer));
  tasks::Runtime::get().spawn_blocking([waiting, bytes = std::move(bytes), index] {
    auto slice = std::string_view(*bytes).substr(index * kSliceBytes, kSliceBytes);
    auto text = std::make_shared<std::string>(bytes_reply(slice));
    shell::on_main([waiting, text] {
      if (auto answer = take(waiting)) send(std::move(answer), std::move(*text));
    });
  });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto answer = std::make_unique<Answer>(reply, jsc_value_get_context(message));
  const bool array = jsc_value_is_array(message);
  auto key = array ? item(message, 0) : nullptr;
  auto kind = array ? item(message, 1) : nullptr;
  auto first = array ? item(message, 2) : nullptr;
  auto second = array ? item(message, 3) : nullptr;
  const Item* command = (kind && kind->exact && kind->text == "call") ? first.get() : nullptr;
  // The key proves that the message comes from the current document of
  // window "main": no other view or document has been given it. Every
  // string must have crossed exactly: a name, key or slice id is matched
  // byte for byte, and a shortened one might match.
  if (!key || !kind || !first || !second || !key->exact || !kind->exact || g_main.key.empty() ||
      key->text != g_main.key || !g_main.view) {
    refuse(*answer, command);
    return TRUE;
  }
  if (kind->text == "call") {
    if (!first->exact) {
      refuse(*answer, command);
    } else if (!second->exact) {
      answer->send("einvalid arguments for command `" + first->text + "`: the arguments are not well-formed text");
    } else {
      on_call(std::move(answer), first->text, second->text);
    }
  } else if (kind->text == "slice") {
    if (first->exact && second->exact) {
      on_slice(std::move(answer), first->text, second->text);
    } else {
      answer->send("eThat reply is no longer available.");
    }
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
  drop_document();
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
  drop_document();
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
  const std::string origin(context::pravel_origin_text());
  const std::string secret = random_hex(16);
  add_script(manager, relay_script(origin, secret), kWorldName);
  add_script(manager, page_script(origin, secret, page_scripts::desktop_global(origin, context::version_text())),
             nullptr);
}

WebKitSettings* popup_settings(WebKitWebView* opener) {
  WebKitSettings* from = webkit_web_view_get_settings(opener);
  WebKitSettings* settings = webkit_settings_new();
  guint count = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(from), &count);
  for (guint i = 0; i < count; ++i) {
    const GParamSpec* spec = specs[i];
    if ((spec->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE || (spec->flags & G_PARAM_CONSTRUCT_ONLY) ||
        (spec->flags & G_PARAM_DEPRECATED)) {
      continue;
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(from), spec->name, &value);
    g_object_set_property(G_OBJECT(settings), spec->name, &value);
    g_value_unset(&value);
  }
  g_free(specs);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    webkit_settings_set_feature_enabled(settings, feature, webkit_settings_get_feature_enabled(from, feature));
  }
  webkit_feature_list_unref(features);
  const std::string agent = std::string(webkit_settings_get_user_agent(from)) + std::string(kPopupAgentMark);
  webkit_settings_set_user_agent(settings, agent.c_str());
  return settings;
}

}  // namespace ktl::bridge
