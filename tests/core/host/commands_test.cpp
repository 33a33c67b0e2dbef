/*
 * Tests the command table that invoke_handler dispatches to by exact name. The fixture installs an
 * event sink that records names and a context holding a settings store, notices and a file
 * registry in a temporary folder, plus a browser opener that records URLs; TearDown clears both.
 * call wraps invoke_handler with a completion that records whether it ran before invoke_handler
 * returned and on which thread, which tells commands answered in place from those run as tasks.
 * The cases cover argument decoding and its error texts, reply shapes, the state each command
 * needs, and side effects such as events, stored notices and opened pages.
 */
#include "host/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "host/acl.h"
#include "host/context.h"
#include "host/events.h"
#include "base/ids.h"
#include "notices/notices.h"
#include "host/power.h"
#include "prepare/files/files.h"
#include "settings/settings.h"
#include "sign_in/sign_in.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using commands::Payload;
using commands::Reply;

// Keeps only event names, under a lock, since commands run as tasks may raise events from other
// threads.
struct RecordingSink : events::Sink {
  std::mutex m;
  std::vector<std::string> names;
  void raise(std::string name, std::string) override {
    std::lock_guard g(m);
    names.push_back(std::move(name));
  }
  std::size_t count() {
    std::lock_guard g(m);
    return names.size();
  }
};

struct Outcome {
  bool handled = false;
  // False for a command run as a task, whose completion comes after invoke_handler has returned.
  bool answered_in_place = false;  // before invoke_handler returned
  std::thread::id thread;
  // Stays empty when handled is false: an unknown name never calls the completion.
  std::optional<Result<Reply>> result;
};

Payload json_payload(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // A text that fails to parse fails the test but still yields a payload holding a default value,
  // so the caller goes on.
  return Payload::json(v.ok() ? *v : json::Value());
}

class CommandTable : public ::testing::Test {
 protected:
  // The sink goes in before the context, and the context points at fixture members that live until
  // TearDown clears it.
  void SetUp() override {
    events::set_sink(&sink_);
    commands::Context ctx;
    ctx.store = &store_;
    ctx.notices = &notices_;
    ctx.files = &files_;
    ctx.open_in_browser = [this](const std::string& url) {
      std::lock_guard g(m_);
      opened_.push_back(url);
    };
    commands::set_context(std::move(ctx));
  }
  void TearDown() override {
    // Both are cleared, so no command after this test reaches this fixture's members.
    events::set_sink(nullptr);
    commands::set_context({});
  }

  Outcome call(std::string_view name, Payload payload) {
    // Shared with the completion, which may still be returning when the
    // answer has been taken.
    struct Shared {
      std::mutex m;
      bool returned = false;
      bool in_place = false;
      std::thread::id thread;
      std::promise<Result<Reply>> answered;
    };
    // The completion holds its own copy of the shared pointer, so the state lives on even when the
    // completion runs after call has returned.
    auto shared = std::make_shared<Shared>();
    auto future = shared->answered.get_future();
    Outcome out;
    out.handled = commands::invoke_handler(name, std::move(payload), {}, [shared](Result<Reply> r) {
      {
        std::lock_guard g(shared->m);
        // in_place is true only when the completion runs before returned is set below, that is,
        // inside invoke_handler on the calling thread.
        shared->in_place = !shared->returned;
        shared->thread = std::this_thread::get_id();
      }
      shared->answered.set_value(std::move(r));
    });
    {
      std::lock_guard g(shared->m);
      // Set under the same lock the completion reads, so in_place is decided without a race.
      shared->returned = true;
    }
    // An unhandled name never calls the completion, so there is nothing to wait for.
    if (!out.handled) return out;
    EXPECT_EQ(future.wait_for(test::kHangLimit), std::future_status::ready) << name;
    out.result = future.get();
    std::lock_guard g(shared->m);
    // The completion wrote these under the lock, and it may still hold the lock after the value
    // was set.
    out.answered_in_place = shared->in_place;
    out.thread = shared->thread;
    return out;
  }
  Outcome call(std::string_view name, std::string_view json_text) { return call(name, json_payload(json_text)); }

  // The compact JSON reply, or "failed: <text>".
  std::string reply(std::string_view name, std::string_view json_text) {
    auto out = call(name, json_text);
    EXPECT_TRUE(out.handled) << name;
    if (!out.result) return "unanswered";
    if (!out.result->ok()) return "failed: " + out.result->error();
    // The commands read through reply answer JSON text, so a byte reply here fails the test.
    EXPECT_FALSE((*out.result)->is_bytes);
    return (*out.result)->data;
  }

  // The list as of now, so notices are seen as the store would show them at this moment.
  std::vector<notices::Notice> stored_notices() { return notices_.list(clock::now_ms()); }
  std::vector<std::string> opened() {
    std::lock_guard g(m_);
    return opened_;
  }

  test::TempDir dir_;
  // Members start in the order declared, so dir_ exists before the store and the notices take its
  // path; reordering them would hand over an unset folder.
  settings::Store store_{dir_.path()};
  notices::Notices notices_{dir_.path()};
  prepare::files::Files files_;
  RecordingSink sink_;
  std::mutex m_;
  std::vector<std::string> opened_;
};

TEST_F(CommandTable, MatchesNamesByteForByte) {
  // Names that differ from a real one by case, a space, a hyphen or a letter, the debug commands,
  // and the empty name are all unhandled: the completion never runs and no event is raised.
  for (std::string_view name : {"Desktop_info", "DESKTOP_INFO", "desktop_info ", " desktop_info", "desktop_infos",
                                "desktop_inf", "", "prepare-start", "debug_log", "notices-list"}) {
    bool called = false;
    EXPECT_FALSE(
        commands::invoke_handler(name, Payload::json(json::Value::object()), {}, [&](Result<Reply>) { called = true; }))
        << "'" << name << "'";
    EXPECT_FALSE(called) << name;
  }
  EXPECT_EQ(sink_.count(), 0u);
  EXPECT_TRUE(call("desktop_info", "{}").handled);
}

TEST_F(CommandTable, EveryEntryIsGrantedAndNoDebugCommandIsThere) {
  auto names = commands::names();
  // The table's 37 entries match the 37 commands the access list grants; handled only says a
  // handler exists, and with a byte payload the result may well be a failure.
  EXPECT_EQ(names.size(), 37u);
  for (auto name : names) {
    EXPECT_TRUE(acl::is_granted(name)) << name;
    EXPECT_TRUE(call(name, Payload::bytes("x")).handled) << name;
  }
}

TEST_F(CommandTable, DesktopInfoAnswersTheSameWhateverThePayload) {
  const std::string expected =
      R"({"app":"Kestrelune","version":")" + std::string(context::version_text()) + R"(","platform":"linux"})";
  for (auto payload : {json_payload("{}"), json_payload("[1,2]"), json_payload("null"),
                       json_payload(R"({"app":"other"})"), Payload::bytes(std::string("\0\1\2", 3))}) {
    auto out = call("desktop_info", payload);
    ASSERT_TRUE(out.result && out.result->ok());
    EXPECT_EQ((*out.result)->data, expected);
    // desktop_info answers the same reply in place, on the calling thread, whatever the payload,
    // raw bytes included.
    EXPECT_TRUE(out.answered_in_place);
    EXPECT_EQ(out.thread, std::this_thread::get_id());
  }
}

TEST_F(CommandTable, SnoozeDaysIsReadAsAnOptionalU32) {
  struct Case {
    const char* snooze;   // JSON text, or nullptr for an absent key
    const char* failure;  // nullptr: dismissed
  };
  // The texts follow one pattern: 1e1 is reported as the float 10.0, 4294967296 is 2^32, one past
  // the largest u32, and null counts the same as an absent key.
  const Case cases[] = {
      {"7.5", "invalid type: floating point `7.5`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1e1", "invalid type: floating point `10.0`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"null", nullptr},
      {"7", nullptr},
      {"0", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snooze ? c.snooze : "absent");
    // Each round adds a fresh notice, and each failing round dismisses it below, so front() is
    // always this round's notice.
    ASSERT_TRUE(notices_.add_pravel("Title", "", {}, {}, clock::now_ms()).ok());
    auto id = stored_notices().front().id;
    std::string payload = R"({"id":")" + id + "\"";
    if (c.snooze) payload += std::string(R"(,"snoozeDays":)") + c.snooze;
    payload += "}";
    std::size_t events_before = sink_.count();
    std::string got = reply("notices_dismiss", payload);
    if (c.failure) {
      EXPECT_EQ(got, std::string("failed: invalid argument `snoozeDays` for command `notices_dismiss`: ") + c.failure);
      ASSERT_EQ(stored_notices().size(), 1u);
      // A failed decode changes nothing: the notice stays and no event is raised; a success raises
      // exactly one.
      EXPECT_EQ(sink_.count(), events_before);
      ASSERT_TRUE(notices_.dismiss(id, {}, 0, clock::now_ms()).ok());
    } else {
      EXPECT_EQ(got, "{}");
      EXPECT_TRUE(stored_notices().empty());
      EXPECT_EQ(sink_.count(), events_before + 1);
    }
  }
}

TEST_F(CommandTable, DismissOfAnUnknownIdAnswersEmptyAndRaisesNothing) {
  EXPECT_EQ(reply("notices_dismiss", R"({"id":"0123456789abcdef0123456789abcdef"})"), "{}");
  EXPECT_EQ(sink_.count(), 0u);
  // An unknown id is no error, but a missing id is an argument failure.
  EXPECT_EQ(reply("notices_dismiss", R"({})"),
            "failed: invalid argument `id` for command `notices_dismiss`: missing field `id`");
}

TEST_F(CommandTable, DismissWithoutADeskSnoozesAtZeroBytes) {
  notices::Store s;
  notices::Notice reminder;
  reminder.id = ids::new_id();
  reminder.kind = notices::NoticeKind::clean_up;
  reminder.title = "Clean up";
  reminder.created_ms = clock::now_ms();
  s.notices.push_back(reminder);
  // The store is written directly with a clean_up reminder, so the command finds it at its next
  // read.
  ASSERT_TRUE(notices::Store::write(dir_.path(), s).ok());
  EXPECT_EQ(reply("notices_dismiss", R"({"id":")" + reminder.id + R"(","snoozeDays":7})"), "{}");
  auto after = notices::Store::read(dir_.path()).store;
  EXPECT_TRUE(after.notices.empty());
  ASSERT_TRUE(after.clean_up.snoozed_at_bytes.has_value());
  // Dismissing the reminder with snoozeDays removes it and records snoozed_at_bytes, which is 0
  // here.
  EXPECT_EQ(*after.clean_up.snoozed_at_bytes, 0u);
}

TEST_F(CommandTable, NoticeActionIsReadFromAnObjectOrAnArray) {
  struct Case {
    const char* action;
    const char* failure;  // nullptr: stored
    std::optional<notices::Action> stored;
  };
  // An action is an object with label, name and optional data, or an array of two or three items;
  // unknown keys are ignored, data must map strings to strings, and the empty failure marks the
  // duplicate-key case.
  const Case cases[] = {
      {R"({"label":"Open","name":"open","data":{"a":"1"}})", nullptr, notices::Action{"Open", "open", {{"a", "1"}}}},
      {R"({"label":"Open","name":"open","extra":5})", nullptr, notices::Action{"Open", "open", {}}},
      {R"(["Open","open"])", nullptr, notices::Action{"Open", "open", {}}},
      {R"(["Open","open",{"k":"v"}])", nullptr, notices::Action{"Open", "open", {{"k", "v"}}}},
      {"null", nullptr, std::nullopt},
      {R"({"label":"Open","name":"open","data":null})", "invalid type: null, expected a map", std::nullopt},
      {R"({"label":"Open","name":"open","data":{"a":1}})", "invalid type: integer `1`, expected a string",
       std::nullopt},
      {R"({"label":"Open"})", "missing field `name`", std::nullopt},
      {R"({"label":"Open","label":"Again","name":"n"})", "", std::nullopt},  // refused by the JSON reader
      {R"(["Open"])", "invalid length 1, expected struct Action with 2 to 3 elements", std::nullopt},
      {R"(["Open","open",{},"x"])", "invalid length 4, expected struct Action with 2 to 3 elements", std::nullopt},
      {R"("Open")", "invalid type: string \"Open\", expected struct Action", std::nullopt},
      {R"([1,"open"])", "invalid type: integer `1`, expected a string", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::string payload = std::string(R"({"title":"T","body":"B","action":)") + c.action + "}";
    auto parsed = json::parse(payload);
    if (!parsed) {  // a key given twice never becomes a payload
      EXPECT_STREQ(c.failure, "");
      continue;
    }
    std::string got = reply("notices_add", payload);
    auto list = stored_notices();
    if (c.failure) {
      EXPECT_EQ(got, std::string("failed: invalid argument `action` for command `notices_add`: ") + c.failure);
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(got, R"({"id":")" + list.front().id + R"("})");
    EXPECT_EQ(list.front().action, c.stored);
    // The stored notice is dismissed, so the next case starts from an empty list.
    ASSERT_TRUE(notices_.dismiss(list.front().id, {}, 0, clock::now_ms()).ok());
  }
}

TEST_F(CommandTable, KeepAwakeNeedsABooleanOn) {
  // The keep-awake state is process-wide, so it is read under its own lock.
  const auto& state = power::shared_state();
  auto keep_awake = [&] {
    std::lock_guard g(state->lock);
    return state->keep_awake;
  };
  // Missing, numeric, string, null and array values of on are all refused and leave keep_awake
  // false.
  for (const char* payload : {"{}", R"({"on":1})", R"({"on":"true"})", R"({"on":null})", "[true]"}) {
    SCOPED_TRACE(payload);
    std::string got = reply("power_keep_awake", payload);
    EXPECT_EQ(got.rfind("failed: invalid argument `on` for command `power_keep_awake`: ", 0), 0u) << got;
    EXPECT_FALSE(keep_awake());
  }
  // A byte payload has its own refusal text, since it carries no arguments at all.
  auto bytes = call("power_keep_awake", Payload::bytes("on"));
  ASSERT_TRUE(bytes.result && !bytes.result->ok());
  EXPECT_EQ(bytes.result->error(),
            "invalid argument `on` for command `power_keep_awake`: a raw byte payload carries no arguments");
  auto on = call("power_keep_awake", R"({"on":true})");
  ASSERT_TRUE(on.result && on.result->ok());
  EXPECT_EQ((*on.result)->data, "{}");
  EXPECT_TRUE(on.answered_in_place);
  EXPECT_TRUE(keep_awake());
  EXPECT_EQ(reply("power_keep_awake", R"({"on":false})"), "{}");
  EXPECT_FALSE(keep_awake());
}

TEST_F(CommandTable, SettingsCommands) {
  // Defaults come back before any file exists, and settings_get creates none; settings_set with no
  // keys writes the file.
  EXPECT_EQ(reply("settings_get", "{}"), R"({"notifyWhenHidden":true,"autoClean":true,"workingLimitGb":50})");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_EQ(reply("settings_set", "{}"), R"({"notifyWhenHidden":true,"autoClean":true,"workingLimitGb":50})");
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
  // 1.2e1 is read as 12, and a null notifyWhenHidden leaves the value at true.
  EXPECT_EQ(reply("settings_set", R"({"autoClean":false,"workingLimitGb":1.2e1,"notifyWhenHidden":null})"),
            R"({"notifyWhenHidden":true,"autoClean":false,"workingLimitGb":12})");
  EXPECT_EQ(reply("settings_set", R"({"workingLimitGb":"12"})"),
            "failed: invalid argument `workingLimitGb` for command `settings_set`: invalid type: string \"12\", "
            "expected f64");
  // A limit of 4 is refused with kLimitFailure, and the next get still shows 12; a get ignores its
  // payload, even an array.
  EXPECT_EQ(reply("settings_set", R"({"workingLimitGb":4})"), "failed: " + std::string(settings::kLimitFailure));
  EXPECT_EQ(reply("settings_get", "[]"), R"({"notifyWhenHidden":true,"autoClean":false,"workingLimitGb":12})");
}

TEST_F(CommandTable, NoticeCommandsReplyShapes) {
  EXPECT_EQ(reply("notices_list", "{}"), R"({"notices":[]})");
  // notices_add answers the new id, notices_read takes an array of ids and sets read_ms, and
  // notices_resolve removes every notice with that resolveKey.
  auto added = reply("notices_add", R"({"title":"Hello","body":"World","resolveKey":"k1"})");
  auto list = stored_notices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(added, R"({"id":")" + list[0].id + R"("})");
  EXPECT_EQ(reply("notices_read", R"({"ids":[")" + list[0].id + R"("]})"), "{}");
  EXPECT_TRUE(stored_notices()[0].read_ms.has_value());
  EXPECT_EQ(reply("notices_read", R"({"ids":"x"})"),
            "failed: invalid argument `ids` for command `notices_read`: invalid type: string \"x\", expected a "
            "sequence");
  EXPECT_EQ(reply("notices_resolve", R"({"resolveKey":"k1"})"), "{}");
  EXPECT_TRUE(stored_notices().empty());
  // A title of spaces alone is refused with kNoticeFailure; a missing title is an argument
  // failure.
  EXPECT_EQ(reply("notices_add", R"({"title":"  ","body":""})"), "failed: " + std::string(notices::kNoticeFailure));
  EXPECT_EQ(reply("notices_add", R"({"body":"x"})"),
            "failed: invalid argument `title` for command `notices_add`: missing field `title`");
}

TEST_F(CommandTable, MissingStateIsNamed) {
  // With an empty context, each command that needs state fails, naming the field and its type,
  // while desktop_info needs none and still answers.
  commands::set_context({});
  EXPECT_EQ(reply("notices_list", "{}"),
            "failed: Command notices_list needs the state `notices` (notices::Notices), which setup did not "
            "register.");
  EXPECT_EQ(reply("settings_set", R"({"autoClean":"no"})"),
            "failed: Command settings_set needs the state `store` (settings::Store), which setup did not "
            "register.");
  EXPECT_EQ(reply("desktop_info", "{}").rfind("{\"app\"", 0), 0u);
}

TEST_F(CommandTable, BrowserSignInStoresTheAttemptAndOpensThePage) {
  const std::string a1(43, 'A'), a2(43, 'B'), challenge(43, 'c');
  {
    // WAITING is process-wide, so it is cleared first and read only under its lock.
    std::lock_guard g(sign_in::WAITING.lock);
    sign_in::WAITING.waiting.reset();
  }
  auto waiting = [] {
    std::lock_guard g(sign_in::WAITING.lock);
    return sign_in::WAITING.waiting ? sign_in::WAITING.waiting->attempt : std::string("none");
  };
  std::string payload1 = R"({"attempt":")" + a1 + R"(","challenge":")" + challenge + R"("})";
  // The reply is null, the attempt waits, and the page opened is the context origin followed by
  // /desktop/sign-in#attempt=<attempt>&challenge=<challenge>.
  EXPECT_EQ(reply("auth_browser_sign_in", payload1), "null");
  EXPECT_EQ(waiting(), a1);
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(opened()[0],
            std::string(context::pravel_origin_text()) + "/desktop/sign-in#attempt=" + a1 + "&challenge=" + challenge);
  EXPECT_EQ(reply("auth_browser_sign_in", R"({"attempt":")" + a2 + R"(","challenge":")" + challenge + R"("})"), "null");
  // A second valid start replaces the waiting attempt and opens a second page.
  EXPECT_EQ(waiting(), a2);
  // A malformed attempt leaves the waiting one and opens nothing.
  EXPECT_EQ(reply("auth_browser_sign_in", R"({"attempt":"short","challenge":")" + challenge + R"("})"),
            "failed: This sign-in couldn't start. Try again.");
  EXPECT_EQ(reply("auth_browser_sign_in", R"({"attempt":")" + a1 + R"(","challenge":")" + a1 + R"("})"),
            "failed: This sign-in couldn't start. Try again.");
  EXPECT_EQ(reply("auth_browser_sign_in", R"({"attempt":")" + a1 + R"("})"),
            "failed: invalid argument `challenge` for command `auth_browser_sign_in`: missing field `challenge`");
  // A short attempt, a challenge equal to the attempt, and a missing challenge all fail, keep a2
  // waiting and open nothing more.
  EXPECT_EQ(waiting(), a2);
  EXPECT_EQ(opened().size(), 2u);
}

TEST_F(CommandTable, AccountSheetsRunAsTasks) {
  const std::string attempt(43, 'A'), challenge(43, 'c');
  const std::string state = "desktop_" + std::string(43, 's');
  // No sheet platform in this process: no sheet can be shown.
  auto sheet = call("auth_sign_in_sheet", R"({"attempt":")" + attempt + R"(","challenge":")" + challenge + R"("})");
  // The sheet commands run as tasks: the failure comes from another thread, after invoke_handler
  // has returned.
  ASSERT_TRUE(sheet.result && !sheet.result->ok());
  EXPECT_EQ(sheet.result->error(), "unavailable");
  EXPECT_FALSE(sheet.answered_in_place);
  EXPECT_NE(sheet.thread, std::this_thread::get_id());
  EXPECT_EQ(reply("youtube_connect_sheet",
                  R"({"authorizationUrl":"https://consent.test/?state=)" + state + R"(","state":")" + state + R"("})"),
            "failed: unavailable");
  // Start errors and argument errors.
  EXPECT_EQ(reply("auth_sign_in_sheet", R"({"attempt":")" + attempt + R"(","challenge":")" + attempt + R"("})"),
            "failed: This sign-in couldn't start. Try again.");
  EXPECT_EQ(reply("auth_sign_in_sheet", R"({"attempt":")" + attempt + R"(","challenge":7})"),
            "failed: invalid argument `challenge` for command `auth_sign_in_sheet`: invalid type: integer `7`, "
            "expected a string");
  // An authorization URL using http is refused as a start error, not an argument error.
  EXPECT_EQ(reply("youtube_connect_sheet", R"({"authorizationUrl":"http://consent.test/?state=)" + state +
                                               R"(","state":")" + state + R"("})"),
            "failed: This YouTube connection couldn't start. Try again.");
  EXPECT_EQ(reply("youtube_connect_sheet", R"({"state":")" + state + R"("})"),
            "failed: invalid argument `authorizationUrl` for command `youtube_connect_sheet`: missing field "
            "`authorizationUrl`");
}

TEST_F(CommandTable, FileCommandsRunAsTasks) {
  std::string bytes;
  // A repeatable byte pattern: i = 300 gives 2100 + 1 = 2101, stored as 2101 mod 256 = 53.
  for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
  test::write_file(dir_ / "clip.mp4", bytes);
  auto added = files_.add(dir_ / "clip.mp4", prepare::files::FileOrigin::Picked);
  ASSERT_TRUE(added.has_value());
  std::string token = (*added)["token"].get<std::string>();

  // A byte reply holding bytes 1000 to 200999, sent from a task thread.
  auto read = call("file_read", R"({"token":")" + token + R"(","offset":1000,"length":200000})");
  ASSERT_TRUE(read.result && read.result->ok());
  EXPECT_TRUE((*read.result)->is_bytes);
  EXPECT_EQ((*read.result)->data, bytes.substr(1000, 200000));
  EXPECT_FALSE(read.answered_in_place);
  EXPECT_NE(read.thread, std::this_thread::get_id());

  // A refused argument still goes through the task.
  auto refused = call("file_read", R"({"token":")" + token + R"(","offset":-1,"length":1})");
  ASSERT_TRUE(refused.result && !refused.result->ok());
  EXPECT_EQ(refused.result->error(),
            "invalid argument `offset` for command `file_read`: invalid value: integer `-1`, expected u64");
  EXPECT_NE(refused.thread, std::this_thread::get_id());

  EXPECT_EQ(reply("file_read", R"({"token":"nope","offset":0,"length":1})"),
            "failed: " + prepare::files::unknown_token_text());
  auto sha = reply("file_sha256", R"({"token":")" + token + R"("})");
  // Only the reply's shape is checked: a sha256 field followed by a pieces field.
  EXPECT_EQ(sha.rfind(R"({"sha256":")", 0), 0u) << sha;
  EXPECT_NE(sha.find(R"(","pieces":")"), std::string::npos) << sha;
}

TEST_F(CommandTable, CommandsThatTouchFilesAnswerFromAnotherThread) {
  // Both touch files, so they run as tasks and answer from another thread.
  for (const char* name : {"settings_get", "notices_list"}) {
    auto out = call(name, "{}");
    ASSERT_TRUE(out.result && out.result->ok());
    EXPECT_NE(out.thread, std::this_thread::get_id()) << name;
  }
  // Their argument failures come at once.
  auto refused = call("notices_read", "{}");
  // notices_read without ids fails while decoding, before any task starts.
  EXPECT_TRUE(refused.answered_in_place);
}

}  // namespace
}  // namespace ktl
