/*
 * Maps each page command name to an entry that reads and checks its arguments, then runs the
 * resulting body. invoke_handler finds the entry in TABLE and takes a snapshot of the current
 * Context, which set_context replaces whole. It then either reads in place or hands the reading to
 * a worker. read_and_run gives the completion either the first argument failure or the body's
 * reply, and it sends the body to the thread its Runs value names. Args puts the command and key
 * into each argument failure. Helpers such as desk_state keep state checks alike across commands.
 */
#include "host/commands.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "host/context.h"
#include "notices/notices.h"
#include "host/power.h"
#include "prepare/desk/check.h"
#include "prepare/desk/desk.h"
#include "prepare/files/file_commands.h"
#include "prepare/files/files.h"
#include "prepare/files/finished_work.h"
#include "prepare/files/folders.h"
#include "prepare/files/housekeeping.h"
#include "prepare/files/pick.h"
#include "prepare/desk/thumbnails.h"
#include "prepare/files/storage_summary.h"
#include "prepare/transfers/transfer_commands.h"
#include "settings/settings.h"
#include "sign_in/sign_in.h"
#include "sign_in/youtube_sheet.h"
#include "base/tasks.h"

namespace ktl::commands {
namespace {

// ---------------------------------------------------------------------------
// Argument reading

// Reads one call's arguments: state arguments from the context, page
// arguments from the payload by key. Every failure names the command and,
// for page arguments, the key.
class Args {
 public:
  // Holds references: the command name and the payload must outlive the Args. read_and_run keeps
  // both alive for as long as the reading takes.
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  template <class T>
  Result<T*> state(T* value, std::string_view key, std::string_view type) const {
    // A null pointer means setup never registered that state. The text reads, for example,
    // "Command notices_list needs the state `notices` (notices::Notices), which setup did not
    // register."
    if (value) return value;
    std::string s = "Command ";
    s.append(command_).append(" needs the state `").append(key).append("` (").append(type);
    s.append("), which setup did not register.");
    return fail(std::move(s));
  }

  // A required argument read with `reader`.
  template <class T>
  Result<T> get(std::string_view key, Result<T> (*reader)(const json::Value&)) const {
    // A byte payload has no keys, so every required argument of such a call is refused.
    if (payload_.is_bytes) return refuse(key, "a raw byte payload carries no arguments");
    const json::Value* v = given(key);
    // An absent key and a null value are reported the same way, with json::missing_field's text
    // for the key.
    if (!v) return refuse(key, json::missing_field(key));
    auto r = reader(*v);
    // The reader's text is wrapped as "invalid argument `id` for command `notices_dismiss`:
    // <reader text>".
    if (!r) return refuse(key, r.error());
    return std::move(*r);
  }

  // An optional argument: absent or null gives nothing.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key, Result<T> (*reader)(const json::Value&)) const {
    if (payload_.is_bytes) return refuse(key, "a raw byte payload carries no arguments");
    const json::Value* v = given(key);
    // An absent or null key gives an empty optional, but a value that is present and fails to read
    // still refuses the call.
    if (!v) return std::optional<T>();
    auto r = reader(*v);
    if (!r) return refuse(key, r.error());
    return std::optional<T>(std::move(*r));
  }

 private:
  // The value under the key; nothing when absent, null, or when the payload
  // is not an object.
  const json::Value* given(std::string_view key) const {
    // A payload that is not an object, such as an array, has no keys, so get reports the key as
    // missing.
    if (!payload_.value.is_object()) return nullptr;
    auto it = payload_.value.find(key);
    if (it == payload_.value.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Failure refuse(std::string_view key, std::string_view explanation) const {
    std::string s = "invalid argument `";
    s.append(key).append("` for command `").append(command_).append("`: ").append(explanation);
    return fail(std::move(s));
  }

  std::string_view command_;
  const Payload& payload_;
};

// A notice action: an object with "label", "name" and "data" (text map,
// empty when absent; other keys ignored), or an array of two or three items
// in that order.
Result<notices::Action> read_action(const json::Value& v) {
  // Label and name are both required text, read in that order, so a call missing both reports the
  // label.
  auto fields = json::Fields::open(v, "struct Action", {"label", "name", "data"}, 2);
  if (!fields) return fields.failure();
  notices::Action action;
  // Each key is paired with the field it fills, so both required strings go through one path.
  for (auto [key, target] : {std::pair{"label", &action.label}, std::pair{"name", &action.name}}) {
    auto value = fields->require(key);
    if (!value) return value.failure();
    auto text = json::read_string(**value);
    if (!text) return text.failure();
    *target = std::move(*text);
  }
  if (const json::Value* data = fields->find("data")) {
    auto map = json::read_string_map(*data);
    if (!map) return map.failure();
    // Each read entry is moved into action.data under its own key.
    for (auto& [key, value] : *map) action.data[key] = std::move(value);
  }
  return action;
}

// ---------------------------------------------------------------------------
// The table

// A command's body with its arguments bound, run after the reading.
using Body = std::function<Result<Reply>()>;

// Each TABLE entry picks one of these values, and invoke_handler and read_and_run switch on it.
enum class Runs : std::uint8_t {
  main,      // in place, on the calling thread
  blocking,  // arguments in place, the body on the blocking pool
  task,      // arguments on a worker, the body on the blocking pool
  // Arguments in place, the body on the runtime's one ordered thread: for
  // commands a page sends by the thousand, each a short write of the
  // outputs index, so that a storm of them holds one thread.
  ordered,
};

// read checks the arguments and state, then returns a body that has captured what it needs. A
// failure from read goes straight to the completion, and the body never runs.
struct Entry {
  std::string_view name;
  Runs runs;
  Result<Body> (*read)(const Args&, const Context&);
};

// Turns a body's JSON result into a reply.
Result<Reply> json_reply(Result<json::Value> result) {
  // A body failure passes through unchanged. Success is compacted into a JSON reply.
  if (!result) return result.failure();
  return Reply::json(*result);
}

// The storage figures "notices_dismiss" passes on; without a desk they
// carry nothing (byte total 0).
prepare::commands::StorageSummary dismiss_summary(const Context& ctx) {
  // When storage_summary gives nothing, a default StorageSummary is passed on.
  return prepare::commands::storage_summary(ctx.desk, ctx.store).value_or(prepare::commands::StorageSummary{});
}

// Takes no arguments. The object {"app", "version", "platform"} is built when the body runs.
Result<Body> desktop_info(const Args&, const Context&) {
  return Body([] {
    json::Value reply = json::Value::object();
    reply["app"] = "Kestrelune";
    reply["version"] = std::string(context::version_text());
    reply["platform"] = "linux";
    return Result<Reply>(Reply::json(reply));
  });
}

Result<Body> settings_get(const Args& args, const Context& ctx) {
  auto store = args.state(ctx.store, "store", "settings::Store");
  if (!store) return store.failure();
  // The body captures the store pointer itself, not the Result. It may run on another thread after
  // read has returned.
  return Body([store = *store] { return Result<Reply>(Reply::json(settings::invoke_settings_get(*store))); });
}

Result<Body> settings_set(const Args& args, const Context& ctx) {
  auto store = args.state(ctx.store, "store", "settings::Store");
  if (!store) return store.failure();
  // All three settings are optional. An absent or null key gives the setter an empty optional for
  // it.
  auto notify = args.optional("notifyWhenHidden", json::read_bool);
  if (!notify) return notify.failure();
  auto clean = args.optional("autoClean", json::read_bool);
  if (!clean) return clean.failure();
  auto limit = args.optional("workingLimitGb", json::read_number);
  if (!limit) return limit.failure();
  return Body([store = *store, notify = *notify, clean = *clean, limit = *limit] {
    return json_reply(settings::invoke_settings_set(*store, notify, clean, limit));
  });
}

// Shared by the five notices commands, so each reports the same key and type when the store is
// missing.
Result<notices::Notices*> notices_state(const Args& args, const Context& ctx) {
  return args.state(ctx.notices, "notices", "notices::Notices");
}

Result<Body> notices_list(const Args& args, const Context& ctx) {
  auto store = notices_state(args, ctx);
  if (!store) return store.failure();
  return Body([store = *store] { return Result<Reply>(Reply::json(notices::notices_list(*store))); });
}

Result<Body> notices_add(const Args& args, const Context& ctx) {
  auto store = notices_state(args, ctx);
  if (!store) return store.failure();
  auto title = args.get("title", json::read_string);
  if (!title) return title.failure();
  auto body = args.get("body", json::read_string);
  if (!body) return body.failure();
  // The action is read with read_action: an object or a two- or three-item array.
  auto action = args.optional("action", read_action);
  if (!action) return action.failure();
  auto resolve_key = args.optional("resolveKey", json::read_string);
  if (!resolve_key) return resolve_key.failure();
  return Body([store = *store, title = std::move(*title), body = std::move(*body), action = std::move(*action),
               resolve_key = std::move(*resolve_key)] {
    return json_reply(notices::notices_add(*store, title, body, action, resolve_key));
  });
}

Result<Body> notices_read(const Args& args, const Context& ctx) {
  auto store = notices_state(args, ctx);
  if (!store) return store.failure();
  auto ids = args.get("ids", json::read_string_list);
  if (!ids) return ids.failure();
  return Body([store = *store, ids = std::move(*ids)] { return json_reply(notices::notices_read(*store, ids)); });
}

Result<Body> notices_dismiss(const Args& args, const Context& ctx) {
  auto store = notices_state(args, ctx);
  if (!store) return store.failure();
  auto id = args.get("id", json::read_string);
  if (!id) return id.failure();
  auto snooze_days = args.optional("snoozeDays", json::read_u32);
  if (!snooze_days) return snooze_days.failure();
  // ctx is captured by reference. The run lambda in read_and_run holds the shared_ptr to this
  // Context until the body has returned.
  return Body([store = *store, id = std::move(*id), snooze_days = *snooze_days, &ctx] {
    // The summary takes and releases its own locks before the notices' lock.
    auto summary = dismiss_summary(ctx);
    // The summary is taken first and handed in as a value.
    return json_reply(notices::notices_dismiss(*store, id, snooze_days, summary));
  });
}

Result<Body> notices_resolve(const Args& args, const Context& ctx) {
  auto store = notices_state(args, ctx);
  if (!store) return store.failure();
  auto key = args.get("resolveKey", json::read_string);
  if (!key) return key.failure();
  return Body([store = *store, key = std::move(*key)] { return json_reply(notices::notices_resolve(*store, key)); });
}

// Needs no state: only the "on" flag is read.
Result<Body> power_keep_awake(const Args& args, const Context&) {
  auto on = args.get("on", json::read_bool);
  if (!on) return on.failure();
  return Body([on = *on] {
    power::power_keep_awake(on);
    return Result<Reply>(Reply::json(json::Value::object()));
  });
}

Result<Body> auth_browser_sign_in(const Args& args, const Context& ctx) {
  auto attempt = args.get("attempt", json::read_string);
  if (!attempt) return attempt.failure();
  auto challenge = args.get("challenge", json::read_string);
  if (!challenge) return challenge.failure();
  // mutable so that attempt can be moved into wait_for after browser_page has used it. ctx is
  // captured by reference and kept alive by read_and_run's run lambda.
  return Body([attempt = std::move(*attempt), challenge = std::move(*challenge), &ctx]() mutable {
    auto page = sign_in::browser_page(context::pravel_origin_text(), attempt, challenge);
    // A page that cannot be built fails before any wait is set up.
    if (!page) return Result<Reply>(page.failure());
    // The wait is set up before the browser is asked to open the page.
    sign_in::wait_for(std::move(attempt));
    // When no open_in_browser handler is set, nothing opens, and the reply is still null.
    if (ctx.open_in_browser) ctx.open_in_browser(*page);
    return Result<Reply>(Reply::json(nullptr));
  });
}

// The two account sheets wait for the user on the blocking pool; the sheet
// itself lives on the main thread.
Result<Body> auth_sign_in_sheet(const Args& args, const Context&) {
  // Runs as a task: the strings are read on a worker, and the sheet's wait runs on the blocking
  // pool.
  auto attempt = args.get("attempt", json::read_string);
  if (!attempt) return attempt.failure();
  auto challenge = args.get("challenge", json::read_string);
  if (!challenge) return challenge.failure();
  return Body([attempt = std::move(*attempt), challenge = std::move(*challenge)] {
    return json_reply(sign_in::auth_sign_in_sheet(attempt, challenge));
  });
}

// Both keys are required text, passed to the sheet unchanged.
Result<Body> youtube_connect_sheet(const Args& args, const Context&) {
  auto address = args.get("authorizationUrl", json::read_string);
  if (!address) return address.failure();
  auto state = args.get("state", json::read_string);
  if (!state) return state.failure();
  return Body([address = std::move(*address), state = std::move(*state)] {
    return json_reply(youtube_sheet::youtube_connect_sheet(address, state));
  });
}

// The desk's commands. The six job commands change only the job table and
// answer at once, in the order the page called them; checks and thumbnails
// probe and convert, on the blocking pool.
Result<prepare::commands::Desk*> desk_state(const Args& args, const Context& ctx) {
  // Shared by every desk-bound command, so a missing desk is reported the same way for each.
  return args.state(ctx.desk, "desk", "prepare::commands::Desk");
}

// Runs on the calling thread: the job requests are read and started there, and the reply comes
// before invoke_handler returns.
Result<Body> prepare_start(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto jobs = args.get("jobs", prepare::commands::read_job_requests);
  if (!jobs) return jobs.failure();
  return Body([desk = *desk, jobs = std::move(*jobs)] {
    return json_reply(prepare::commands::invoke_prepare_start(*desk, jobs));
  });
}

// "prepare_pause", "prepare_resume", "prepare_cancel": {jobId}.
template <Result<json::Value> (*Command)(prepare::commands::Desk&, std::string_view)>
Result<Body> job_command(const Args& args, const Context& ctx) {
  // One reader serves pause, resume and cancel. The desk call is fixed at compile time by the
  // template argument.
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto id = args.get("jobId", json::read_string);
  if (!id) return id.failure();
  return Body([desk = *desk, id = std::move(*id)] { return json_reply(Command(*desk, id)); });
}

// "prepare_pause_all", "prepare_resume_all": no arguments.
template <json::Value (*Command)(prepare::commands::Desk&)>
Result<Body> desk_command(const Args& args, const Context& ctx) {
  // These desk calls return a plain value that cannot fail, so it is wrapped directly.
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  return Body([desk = *desk] { return Result<Reply>(Reply::json(Command(*desk))); });
}

// Tokens and target are read on a worker. The check runs on the blocking pool against the desk's
// shared part.
Result<Body> prepare_check(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto tokens = args.get("tokens", json::read_string_list);
  if (!tokens) return tokens.failure();
  auto target = args.get("target", prepare::types::read_target);
  if (!target) return target.failure();
  return Body([desk = *desk, tokens = std::move(*tokens), target = std::move(*target)] {
    return json_reply(prepare::commands::check_and_report(*desk->shared, tokens, target));
  });
}

Result<prepare::files::Files*> files_state(const Args& args, const Context& ctx) {
  return args.state(ctx.files, "files", "prepare::files::Files");
}

// The token is read on a worker, and hashing runs on the blocking pool.
Result<Body> file_sha256(const Args& args, const Context& ctx) {
  auto files = files_state(args, ctx);
  if (!files) return files.failure();
  auto token = args.get("token", json::read_string);
  if (!token) return token.failure();
  return Body([files = *files, token = std::move(*token)] {
    return json_reply(prepare::commands::file_sha256(*files, token));
  });
}

// Offset and length are both required unsigned 64-bit numbers. The reply is the raw bytes, not
// JSON.
Result<Body> file_read(const Args& args, const Context& ctx) {
  auto files = files_state(args, ctx);
  if (!files) return files.failure();
  auto token = args.get("token", json::read_string);
  if (!token) return token.failure();
  auto offset = args.get("offset", json::read_u64);
  if (!offset) return offset.failure();
  auto length = args.get("length", json::read_u64);
  if (!length) return length.failure();
  return Body([files = *files, token = std::move(*token), offset = *offset, length = *length] {
    auto bytes = prepare::commands::file_read(*files, token, offset, length);
    if (!bytes) return Result<Reply>(bytes.failure());
    // Reply::bytes marks the reply as bytes, so it is not compacted as JSON.
    return Result<Reply>(Reply::bytes(std::move(*bytes)));
  });
}

// All arguments are read on a worker. requestId is optional, and every other key is required.
Result<Body> file_upload_part(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto token = args.get("token", json::read_string);
  if (!token) return token.failure();
  auto offset = args.get("offset", json::read_u64);
  if (!offset) return offset.failure();
  auto length = args.get("length", json::read_u64);
  if (!length) return length.failure();
  auto url = args.get("url", json::read_string);
  if (!url) return url.failure();
  auto headers = args.get("headers", json::read_string_map);
  if (!headers) return headers.failure();
  auto id = args.optional("requestId", json::read_string);
  if (!id) return id.failure();
  // The part is assembled before the body, so the body captures one value.
  prepare::commands::UploadPart part{std::move(*token), {*offset, *length, std::move(*url), std::move(*headers)},
                                     std::move(*id)};
  return Body([desk = *desk, part = std::move(part)] {
    return json_reply(prepare::commands::file_upload_part(*desk, part));
  });
}

// Six keys are required and two are optional. Any one failure refuses the whole call.
Result<Body> download_original(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto id = args.get("requestId", json::read_string);
  if (!id) return id.failure();
  auto url = args.get("url", json::read_string);
  if (!url) return url.failure();
  auto name = args.get("name", json::read_string);
  if (!name) return name.failure();
  auto size = args.get("sizeBytes", json::read_u64);
  if (!size) return size.failure();
  auto sha256 = args.get("sha256", json::read_string);
  if (!sha256) return sha256.failure();
  auto pieces = args.optional("pieces", json::read_string);
  if (!pieces) return pieces.failure();
  auto keep = args.optional("keep", json::read_bool);
  if (!keep) return keep.failure();
  // An absent or null "keep" becomes false.
  prepare::commands::DownloadRequest request{
      std::move(*id), std::move(*url), std::move(*name), *size, std::move(*sha256), std::move(*pieces),
      keep->value_or(false)};
  return Body([desk = *desk, request = std::move(request)] {
    return json_reply(prepare::commands::download_original(*desk, request));
  });
}

// "file_upload_abort" and "download_abort": {"requestId"}, answered in place.
template <json::Value (*abort)(prepare::commands::Desk&, std::string_view)>
Result<Body> transfer_abort(const Args& args, const Context& ctx) {
  // Runs on the calling thread. The abort call returns a value that cannot fail.
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto id = args.get("requestId", json::read_string);
  if (!id) return id.failure();
  return Body([desk = *desk, id = std::move(*id)] { return Result<Reply>(Reply::json(abort(*desk, id))); });
}

// The files commands: the open dialog waits for the user on the blocking
// pool; the others read "files.json", the registry or the disk, or open the
// file manager, off the main thread too.
Result<Body> prepare_pick(const Args& args, const Context& ctx) {
  // The desk is checked, but the pick uses only its shared files part.
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto mode = args.get("mode", prepare::commands::read_pick_mode);
  if (!mode) return mode.failure();
  return Body([desk = *desk, mode = *mode] {
    return json_reply(prepare::commands::prepare_pick(desk->shared->files, mode));
  });
}

// "files_list", "files_usage", "prepare_disk" and "files_folder": no
// arguments.
template <Result<json::Value> (*Command)(prepare::commands::DeskShared&)>
Result<Body> files_command(const Args& args, const Context& ctx) {
  // Serves the no-argument commands that act on the desk's shared part.
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  return Body([desk = *desk] { return json_reply(Command(*desk->shared)); });
}

// Named here so that files_command can take it as a template argument.
Result<json::Value> prepare_disk(prepare::commands::DeskShared& shared) { return prepare::commands::prepare_disk(shared); }

// Adapts files_folder, which takes only the outputs, to the DeskShared& signature files_command
// expects.
Result<json::Value> files_folder(prepare::commands::DeskShared& shared) {
  return prepare::commands::files_folder(shared.outputs);
}

// An absent or null "group" gives an empty optional to the open call.
Result<Body> files_open_folder(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto group = args.optional("group", prepare::commands::read_folder_group);
  if (!group) return group.failure();
  return Body([desk = *desk, group = *group] {
    return json_reply(prepare::commands::invoke_files_open_folder(*desk->shared, group));
  });
}

// "files_reveal", "prepare_reveal" and "prepare_thumbnail": {token}.
template <Result<json::Value> (*Command)(prepare::commands::DeskShared&, std::string_view)>
Result<Body> token_command(const Args& args, const Context& ctx) {
  // Reads the one required token and passes it with the desk's shared part.
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto token = args.get("token", json::read_string);
  if (!token) return token.failure();
  return Body([desk = *desk, token = std::move(*token)] { return json_reply(Command(*desk->shared, token)); });
}

// Clean-up and upload marking: the states the housekeeping passes they
// start use.
prepare::commands::Services services_of(const Context& ctx) { return {ctx.desk, ctx.store, ctx.notices}; }

// Both keys are required.
Result<Body> files_clean_up(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto group = args.get("group", prepare::commands::read_group);
  if (!group) return group.failure();
  auto confirm = args.get("confirm", json::read_bool);
  if (!confirm) return confirm.failure();
  // The notices pointer is taken from the context as it is, without the state check that
  // desk_state gives the desk.
  return Body([desk = *desk, notices = ctx.notices, group = *group, confirm = *confirm] {
    return json_reply(prepare::commands::files_clean_up(*desk, notices, group, confirm));
  });
}

// Runs on the ordered thread, so release calls run one at a time, in the order they came.
Result<Body> files_release(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto token = args.get("token", json::read_string);
  if (!token) return token.failure();
  // services_of is evaluated when the body is built, on the thread that read the arguments.
  return Body([desk = *desk, token = std::move(*token), services = services_of(ctx)] {
    return json_reply(prepare::commands::files_release(*desk, token, services));
  });
}

// All three identifiers are optional, and an absent or null one gives an empty optional.
Result<Body> prepare_mark_uploaded(const Args& args, const Context& ctx) {
  auto desk = desk_state(args, ctx);
  if (!desk) return desk.failure();
  auto token = args.optional("token", json::read_string);
  if (!token) return token.failure();
  auto output_token = args.optional("outputToken", json::read_string);
  if (!output_token) return output_token.failure();
  auto media_id = args.optional("mediaId", json::read_string);
  if (!media_id) return media_id.failure();
  return Body([desk = *desk, token = std::move(*token), output_token = std::move(*output_token),
               media_id = std::move(*media_id), services = services_of(ctx)] {
    return json_reply(prepare::commands::prepare_mark_uploaded(*desk, token, output_token, media_id, services));
  });
}

// Every command whose body exists. Commands that touch files, the network or
// the user run "blocking" where the page would expect them in place.
constexpr std::array<Entry, 37> TABLE = {{
    {"file_read", Runs::task, file_read},
    {"file_sha256", Runs::task, file_sha256},
    {"notices_add", Runs::blocking, notices_add},
    {"desktop_info", Runs::main, desktop_info},
    {"notices_list", Runs::blocking, notices_list},
    {"notices_read", Runs::blocking, notices_read},
    {"settings_get", Runs::blocking, settings_get},
    {"settings_set", Runs::blocking, settings_set},
    {"notices_dismiss", Runs::blocking, notices_dismiss},
    {"notices_resolve", Runs::blocking, notices_resolve},
    {"power_keep_awake", Runs::main, power_keep_awake},
    {"auth_browser_sign_in", Runs::blocking, auth_browser_sign_in},
    {"auth_sign_in_sheet", Runs::task, auth_sign_in_sheet},
    {"youtube_connect_sheet", Runs::task, youtube_connect_sheet},
    {"prepare_start", Runs::main, prepare_start},
    {"prepare_pause", Runs::main, job_command<prepare::commands::invoke_prepare_pause>},
    {"prepare_resume", Runs::main, job_command<prepare::commands::invoke_prepare_resume>},
    {"prepare_cancel", Runs::main, job_command<prepare::commands::invoke_prepare_cancel>},
    {"prepare_pause_all", Runs::main, desk_command<prepare::commands::invoke_prepare_pause_all>},
    {"prepare_resume_all", Runs::main, desk_command<prepare::commands::invoke_prepare_resume_all>},
    {"prepare_check", Runs::task, prepare_check},
    {"prepare_thumbnail", Runs::task, token_command<prepare::commands::prepare_thumbnail>},
    {"file_upload_part", Runs::task, file_upload_part},
    {"file_upload_abort", Runs::main, transfer_abort<prepare::commands::file_upload_abort>},
    {"download_original", Runs::task, download_original},
    {"download_abort", Runs::main, transfer_abort<prepare::commands::download_abort>},
    {"prepare_pick", Runs::task, prepare_pick},
    {"files_list", Runs::blocking, files_command<prepare::commands::invoke_files_list>},
    {"files_folder", Runs::main, files_command<files_folder>},
    {"files_open_folder", Runs::blocking, files_open_folder},
    {"files_reveal", Runs::blocking, token_command<prepare::commands::invoke_files_reveal>},
    {"prepare_reveal", Runs::blocking, token_command<prepare::commands::prepare_reveal>},
    {"prepare_disk", Runs::blocking, files_command<prepare_disk>},
    {"files_usage", Runs::blocking, files_command<prepare::commands::invoke_files_usage>},
    {"files_clean_up", Runs::blocking, files_clean_up},
    {"files_release", Runs::ordered, files_release},
    {"prepare_mark_uploaded", Runs::ordered, prepare_mark_uploaded},
}};

// ---------------------------------------------------------------------------
// The context

std::mutex g_context_lock;
// Starts as a default Context until set_context replaces it. Read and written only under
// g_context_lock.
std::shared_ptr<const Context> g_context = std::make_shared<const Context>();  // guarded

// Copies the pointer under the lock, so a call keeps its snapshot even when set_context replaces
// it meanwhile.
std::shared_ptr<const Context> current_context() {
  std::lock_guard guard(g_context_lock);
  return g_context;
}

// Reads the arguments here and runs the body where `runs` says (task: on
// the blocking pool).
void read_and_run(const Entry& entry, const Payload& payload, std::shared_ptr<const Context> ctx, Runs runs,
                  Completion done) {
  // args refers to payload, so the reading must finish here, before any hand-off.
  Args args(entry.name, payload);
  // On success, the body holds everything it needs. On failure, the completion gets the text at
  // once.
  auto body = entry.read(args, *ctx);
  if (!body) {
    done(body.failure());
    return;
  }
  // Body and completion both run on this thread, before read_and_run returns.
  if (runs == Runs::main) {
    done((*body)());
    return;
  }
  // run owns the body, the completion and the context pointer. Bodies that captured the Context by
  // reference (notices_dismiss, auth_browser_sign_in) rely on this pointer staying alive until
  // they return.
  auto run = [body = std::move(*body), ctx = std::move(ctx), done = std::move(done)] { done(body()); };
  // Ordered work goes to the one ordered thread. Blocking work, including task bodies that arrive
  // here as blocking, goes to the blocking pool.
  if (runs == Runs::ordered) {
    tasks::Runtime::get().spawn_ordered(std::move(run));
  } else {
    tasks::Runtime::get().spawn_blocking(std::move(run));
  }
}

}  // namespace

// is_bytes stays false, so Args looks up keys in the value.
Payload Payload::json(json::Value value) {
  Payload p;
  p.value = std::move(value);
  return p;
}

// The value is left default, and Args refuses every argument of such a payload.
Payload Payload::bytes(std::string bytes) {
  Payload p;
  p.is_bytes = true;
  p.raw = std::move(bytes);
  return p;
}

// The value is compacted to text, with is_bytes false. Reply::bytes sets it true and keeps the
// bytes.
Reply Reply::json(const json::Value& value) { return Reply{false, json::compact(value)}; }
Reply Reply::bytes(std::string bytes) { return Reply{true, std::move(bytes)}; }

// The new Context is built outside the lock and swapped in under it. The old one goes when the
// last snapshot taken by current_context is dropped.
void set_context(Context context) {
  auto next = std::make_shared<const Context>(std::move(context));
  std::lock_guard guard(g_context_lock);
  g_context = std::move(next);
}

// Returns false for a name not in TABLE. Otherwise it dispatches, and the reply comes later
// through done.
bool invoke_handler(std::string_view command, Payload payload, Caller, Completion done) {
  const Entry* entry = nullptr;
  // A linear scan over the 37 entries, whose names are all distinct.
  for (const auto& e : TABLE) {
    if (e.name == command) entry = &e;
  }
  if (!entry) return false;
  // The snapshot is taken before dispatch, so a task reads its arguments against the context
  // current at call time.
  auto ctx = current_context();
  switch (entry->runs) {
    case Runs::main:
    case Runs::blocking:
    case Runs::ordered:
      read_and_run(*entry, payload, std::move(ctx), entry->runs, std::move(done));
      break;
    case Runs::task:
      // The payload is moved into the worker lambda, whose copy outlives this call. The arguments
      // are read on the worker, and the body is then sent to the blocking pool. mutable lets ctx
      // and done be moved on.
      tasks::Runtime::get().spawn(
          [entry, payload = std::move(payload), ctx = std::move(ctx), done = std::move(done)]() mutable {
            read_and_run(*entry, payload, std::move(ctx), Runs::blocking, std::move(done));
          });
      break;
  }
  // True means dispatched, not finished. For main commands, done has already run; for the others,
  // it runs on another thread.
  return true;
}

// Gives the names in TABLE's order.
std::vector<std::string_view> names() {
  std::vector<std::string_view> out;
  for (const auto& e : TABLE) out.push_back(e.name);
  return out;
}

// For example, "Command x not found".
std::string not_found(std::string_view command) {
  std::string s = "Command ";
  s.append(command).append(" not found");
  return s;
}

}  // namespace ktl::commands
