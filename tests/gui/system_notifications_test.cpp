// The program posts a system notification through GNotification when a
// batch of preparations took a minute or more while window "main" was hidden
// (none at 59 s), to a small notification service on the test's bus; the
// page hears "notices://changed"; clicking the notification shows "main".
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/ids.h"
#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/fake_notifications.h"
#include "gui/support/https_server.h"
#include "notices/notices.h"
#include "prepare/desk/desk.h"
#include "prepare/files/housekeeping.h"
#include "prepare/files/outputs.h"
#include "support.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using prepare::jobs::JobOutput;
using prepare::jobs::JobProgress;
using prepare::jobs::JobState;

// The real wall clock; a monotonic clock that stands still until moved, so
// that a batch lasts exactly as long as the test says.
class StillClock : public clock::Source {
 public:
  StillClock() { clock::set_source_for_tests(this); }
  ~StillClock() override { clock::set_source_for_tests(nullptr); }
  std::uint64_t now_ms() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard guard(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard guard(mutex_);
    now_ += by;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Runs one batch through the desk's progress emitter: the jobs start, the
// clock moves on, and they end done, the last one with the output.
void run_batch(prepare::commands::Desk& desk, StillClock& clock, const std::vector<std::string>& job_ids,
               std::chrono::seconds lasting, const std::string& output_token) {
  for (const auto& id : job_ids) {
    (*desk.emit)(JobProgress{id, "source", JobState::queued, 0, std::nullopt, std::nullopt, std::nullopt});
  }
  clock.advance(lasting);
  for (const auto& id : job_ids) {
    JobOutput output;
    output.output_token = output_token;
    output.name = "clip (prepared).mp4";
    output.size = 1;
    output.content_type = "video/mp4";
    (*desk.emit)(JobProgress{id, "source", JobState::done, 100, std::nullopt, std::nullopt,
                             id == job_ids.back() ? std::optional(output) : std::nullopt});
  }
}

// Runs what the main loop has waiting (a post is queued there), then asks the
// service a question over the program's own connection: messages of one
// connection arrive in order, so every Notify sent before has arrived.
void reach_service(GtkApplication* app) {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  ASSERT_NE(bus, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "GetServerInformation", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

std::vector<notices::Notice> prepared_notices(notices::Notices& store) {
  std::vector<notices::Notice> out;
  for (auto& n : store.list(clock::now_ms())) {
    if (n.kind == notices::NoticeKind::prepared) out.push_back(n);
  }
  return out;
}

TEST(SystemNotifications, ALongBatchWhileMainIsHiddenIsPostedAndItsClickShowsMain) {
  if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
  set_default_route(true);
  HttpsServer pravel;
  pravel.page("/", "<!doctype html><title>Pravel</title>");
  ASSERT_TRUE(pravel.start());
  FakeNotifications service;

  App app;
  ASSERT_TRUE(app.wait_for_page(pravel.origin() + "/"));
  auto* desk = shared_state::find<prepare::commands::Desk>();
  auto* notices = shared_state::find<notices::Notices>();
  ASSERT_TRUE(desk && notices);
  prepare::outputs::Outputs& index = desk->shared->outputs;
  // The housekeeping pass of the start is done.
  ASSERT_TRUE(pump_until([] { return prepare::commands::a_pass_ended_for_tests(); }));
  eval(app.view(), R"(window.changes = 0; addEventListener("notices://changed", () => window.changes++);)");

  // A kept output of the batches.
  fs::create_directories(index.prepared_folder());
  write_file(index.prepared_folder() / "clip (prepared).mp4", "x");
  auto added = desk->shared->files.add(index.prepared_folder() / "clip (prepared).mp4",
                                       prepare::files::FileOrigin::Made);
  ASSERT_TRUE(added.has_value());
  const std::string output = (*added)["token"].get<std::string>();
  // A released working file: its removal tells that the thread of a batch's
  // one job (which decides on the notification first) has run its
  // housekeeping. (Each job's final event has a thread of its own, so the
  // batches here hold one job each.)
  const fs::path marker = index.working_folder() / "marker" / "released.mp4";
  auto mark_released = [&] {
    fs::create_directories(marker.parent_path());
    write_file(marker, "x");
    ASSERT_TRUE(index
                    .update([&](std::vector<prepare::outputs::Record>& records) -> Result<bool> {
                      auto r = prepare::outputs::new_record(fs::canonical(marker), prepare::outputs::Kind::prepared,
                                                            std::nullopt);
                      r.released = true;
                      records.push_back(r);
                      return true;
                    })
                    .ok());
  };

  gtk_widget_hide(GTK_WIDGET(app.window()));
  StillClock clock;

  // 59 s: a notice, no notification.
  mark_released();
  run_batch(*desk, clock, {ids::new_id()}, std::chrono::seconds(59), output);
  ASSERT_TRUE(pump_until([&] { return !fs::exists(marker); }));
  reach_service(app.application());
  EXPECT_TRUE(service.received().empty());
  ASSERT_EQ(prepared_notices(*notices).size(), 1u);
  EXPECT_EQ(prepared_notices(*notices)[0].title, "1 file prepared");

  // 60 s: a notice and a notification.
  run_batch(*desk, clock, {ids::new_id()}, std::chrono::seconds(60), output);
  ASSERT_TRUE(pump_until([&] { return !service.received().empty(); }));
  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].summary, "1 file prepared.");
  EXPECT_EQ(received[0].body, "Saved in Kestrelune › Prepared.");
  EXPECT_EQ(received[0].app_name, "Kestrelune");
  EXPECT_EQ(received[0].hints.at("desktop-entry"), "com.kestrelune.desktop");
  ASSERT_GE(received[0].actions.size(), 2u);
  EXPECT_EQ(received[0].actions[0], "default");
  ASSERT_TRUE(pump_until([&] { return eval(app.view(), "return window.changes;") == json::Value(2); }));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(app.window())));

  // The click brings window "main" back.
  service.click(received[0].id);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(app.window())); }));

  // Shown again: a long batch posts nothing more.
  mark_released();
  run_batch(*desk, clock, {ids::new_id()}, std::chrono::seconds(600), output);
  ASSERT_TRUE(pump_until([&] { return !fs::exists(marker); }));
  reach_service(app.application());
  EXPECT_EQ(service.received().size(), 1u);
  EXPECT_EQ(prepared_notices(*notices).size(), 3u);
}

}  // namespace
}  // namespace ktl::test
