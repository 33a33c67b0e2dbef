// Files in and out through the real bridge: the Pravel stand-in in window
// "main" lists the program's files, reads the user folder, usage and free
// space, opens folders and has files shown by a stand-in file manager on the
// test's bus (and, once it is gone, by opening their folder); it picks files
// and a folder in the open dialog (driven through its widgets) and cancels
// one; and a real drop of two files and a folder made with xdotool reaches
// it as "prepare://dropped" with the files' tokens.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>

#include "base/shared_state.h"
#include "gui/support/app_harness.h"
#include "gui/support/dialogs.h"
#include "gui/support/drags.h"
#include "gui/support/file_manager.h"
#include "gui/support/https_server.h"
#include "gui/support/private_display.h"
#include "prepare/desk/desk.h"
#include "prepare/files/outputs.h"
#include "shell/file_services.h"
#include "support.h"

namespace ktl::test {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;

std::string uri_of(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

std::vector<std::string> names_of(const json::Value& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f["name"]);
  return out;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_build()) GTEST_SKIP() << "needs the test build's Pravel origin";
    set_default_route(true);
    pravel.page("/", "<!doctype html><title>Pravel</title>");
    ASSERT_TRUE(pravel.start());
  }

  // Starts the program and waits for the Pravel in window "main".
  void start(const std::function<void(const fs::path&)>& prepare = {}) {
    app = std::make_unique<App>(prepare);
    ASSERT_TRUE(app->wait_for_page(pravel.origin() + "/"));
  }
  json::Value page(const std::string& script) { return eval(app->view(), script); }

  HttpsServer pravel;
  std::unique_ptr<App> app;
};

TEST_F(Files, ThePageListsItsFilesAndHasThemShown) {
  std::unique_ptr<FolderHandler> folders;
  fs::path user, kept, work, download;
  start([&](const fs::path& root) {
    // The housekeeping of the start would tidy these old records; this test
    // looks at the listing alone.
    write_file(root / "settings.json", R"({"autoClean":false})");
    folders = std::make_unique<FolderHandler>();
    user = root.parent_path().parent_path() / "Videos" / "Kestrelune";
    kept = user / "Prepared" / "Holiday (prepared).mp4";
    work = root / "working" / "job1" / "Talk (prepared).mp4";
    download = root / "working" / "originals" / "Big (downloading).mov";
    fs::create_directories(kept.parent_path());
    fs::create_directories(work.parent_path());
    fs::create_directories(download.parent_path());
    write_file(kept, "12345");
    write_file(work, "123");
    write_file(download, "");
    write_file(root / "working" / "job1" / "thumb.jpg", "12");
    auto record = [](const fs::path& path, Place place, Kind kind, std::uint64_t created) {
      Record r;
      r.path = path;
      r.place = place;
      r.kind = kind;
      r.created_ms = created;
      return r;
    };
    std::vector<Record> rs = {
        record(kept, Place::user, Kind::prepared, 100),
        record(work, Place::working, Kind::prepared, 300),
        record(download, Place::working, Kind::unfinished, 200),
        record(root / "working" / "job1" / "thumb.jpg", Place::working, Kind::helper, 400),
        record(root / "working" / "job1" / "deleted.mp4", Place::working, Kind::prepared, 500),
    };
    rs[0].media_id = "m-1";
    rs[0].uploaded = true;
    rs[2].becomes = Kind::original;
    Outputs outputs(user, root);
    auto lock = outputs.lock();
    ASSERT_TRUE(write_index(outputs, rs).ok());
  });
  ASSERT_EQ(user, app->user_folder());
  FakeFileManager manager;
  ASSERT_TRUE(manager.start());

  // The listing, newest first; helpers and files that are gone are not there.
  json::Value listed = page(invoke_script("files_list"));
  ASSERT_TRUE(listed.contains("files")) << listed;
  const json::Value& files = listed["files"];
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"Talk (prepared).mp4", "Big (downloading).mov",
                                                       "Holiday (prepared).mp4"}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]["mediaId"], "m-1");
  EXPECT_EQ(files[2]["uploaded"], true);
  EXPECT_EQ(files[2]["place"], "user");
  EXPECT_EQ(files[2]["sizeBytes"], 5);
  EXPECT_EQ(files[1]["kind"], "unfinished");
  EXPECT_FALSE(files[0].contains("mediaId"));
  const std::string t_work = files[0]["token"];
  const std::string t_kept = files[2]["token"];
  EXPECT_EQ(page(invoke_script("files_list"))["files"][0]["token"], t_work);

  // The user folder, usage and free space.
  EXPECT_EQ(page(invoke_script("files_folder")),
            json::Value({{"path", user.string()}, {"display", "Videos › Kestrelune"}}));
  json::Value usage = page(invoke_script("files_usage"));  // the thumbnail counts
  EXPECT_EQ(usage["groups"], json::parse(R"([{"group":"working","bytes":5,"count":3},)"
                                         R"({"group":"prepared","bytes":5,"count":1},)"
                                         R"({"group":"originals","bytes":0,"count":0}])")
                                 .value())
      << usage;
  EXPECT_GT(usage["freeBytes"].get<double>(), 0);
  EXPECT_GT(page(invoke_script("prepare_disk"))["freeBytes"].get<double>(), 0);

  // Folders open with the default handler of folders; "Originals" is made
  // first.
  EXPECT_EQ(page(invoke_script("files_open_folder")), json::Value::object());
  EXPECT_EQ(page(invoke_script("files_open_folder", "{group: 'originals'}")), json::Value::object());
  EXPECT_TRUE(fs::is_directory(user / "Originals"));
  EXPECT_TRUE(pump_until([&] { return folders->opened().size() == 2; })) << folders->opened().size();
  // Each open reaches the folder handler on its own over the bus: on a busy
  // machine the second may arrive first.
  std::vector<std::string> opened = folders->opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{user.string(), (user / "Originals").string()}));
  EXPECT_EQ(page(invoke_script("files_open_folder", "{group: 'working'}")),
            json::Value({{"error", "invalid argument `group` for command `files_open_folder`: unknown variant "
                                   "`working`, expected one of `prepared`, `originals`"}}));

  // Files are shown by the file manager on the bus.
  EXPECT_EQ(page(invoke_script("files_reveal", "{token: '" + t_kept + "'}")), json::Value::object());
  EXPECT_EQ(page(invoke_script("prepare_reveal", "{token: '" + t_work + "'}")), json::Value::object());
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{uri_of(fs::canonical(kept)), uri_of(fs::canonical(work))}));
  EXPECT_EQ(page(invoke_script("files_reveal", "{token: '" + t_work + "'}")),
            json::Value({{"error", "Only copies you keep are in the Kestrelune folder."}}));

  // With no file manager on the bus, the file's folder opens instead.
  manager.stop();
  EXPECT_EQ(page(invoke_script("prepare_reveal", "{token: '" + t_work + "'}")), json::Value::object());
  EXPECT_TRUE(pump_until([&] { return folders->opened().size() == 3; }));
  EXPECT_EQ(folders->opened().back(), fs::canonical(work.parent_path()).string());
  EXPECT_EQ(manager.shown().size(), 2u);
  // The opener never opens a file itself.
  EXPECT_FALSE(shell::open_folder(kept));
}

// The open dialog of the running pick, once it shows.
GtkFileChooserDialog* file_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooserDialog* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER_DIALOG(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// The dialog's list of the files of its folder.
GtkTreeView* file_list(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
  GtkTreeView* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next) found = file_list(GTK_WIDGET(c->data));
    g_list_free(children);
  }
  return found;
}

std::vector<std::string> chosen(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) out.emplace_back(static_cast<char*>(n->data));
  g_slist_free_full(names, g_free);
  return out;
}

TEST_F(Files, ThePagePicksFilesAFolderOrNothing) {
  TempDir media;
  fs::create_directories(media / "pair");
  write_file(media / "pair" / "a.mp4", "1");
  write_file(media / "pair" / "b.mov", "12");
  fs::create_directories(media / "clips");
  write_file(media / "clips" / "c.m4a", "123");
  write_file(media / "clips" / "notes.txt", "x");
  ASSERT_NO_FATAL_FAILURE(start());

  // Starts a pick; its answer lands in window.picked.
  auto pick = [&](const char* mode) {
    EXPECT_EQ(page(std::string("window.picked = undefined; window.__KTL_IPC__.invoke('prepare_pick', {mode: '") +
                   mode + "'}).then((r) => { window.picked = r; }, (e) => { window.picked = {error: String(e)}; });"
                          " return true;"),
              true);
    GtkFileChooserDialog* dialog = nullptr;
    EXPECT_TRUE(run_until([&] { return (dialog = file_dialog()) != nullptr; })) << "the dialog shows";
    return dialog;
  };
  auto answer = [&] {
    json::Value got;
    EXPECT_TRUE(pump_until([&] {
      got = page("return window.picked ?? null;");
      return !got.is_null();
    }));
    return got;
  };
  auto press = [](GtkFileChooserDialog* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
  };

  // Two files: a modal dialog over window "main" that takes several.
  GtkFileChooserDialog* dialog = pick("files");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), app->window());
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  // One file chosen by name, then every file of its folder, as Ctrl+A does in
  // the list.
  gtk_file_chooser_select_filename(chooser, (media / "pair" / "a.mp4").c_str());
  ASSERT_TRUE(run_until([&] { return chosen(chooser).size() == 1; })) << "the folder loaded, the file selected";
  GtkTreeView* list = file_list(GTK_WIDGET(dialog));
  ASSERT_NE(list, nullptr);
  gtk_tree_selection_select_all(gtk_tree_view_get_selection(list));
  ASSERT_TRUE(run_until([&] { return chosen(chooser).size() == 2; })) << "both selected";
  press(dialog, GTK_RESPONSE_ACCEPT);
  json::Value got = answer();
  ASSERT_TRUE(got.contains("files")) << got;
  EXPECT_EQ(names_of(got["files"]), (std::vector<std::string>{"a.mp4", "b.mov"}));
  const std::string token = got["files"][0]["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(got["files"][1]["kind"], "video");
  ASSERT_TRUE(run_until([] { return file_dialog() == nullptr; })) << "the dialog went";

  // One folder: its media files.
  dialog = pick("folder");
  ASSERT_NE(dialog, nullptr);
  chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_file_chooser_select_filename(chooser, (media / "clips").c_str());
  ASSERT_TRUE(run_until([&] { return chosen(chooser) == std::vector<std::string>{(media / "clips").string()}; }));
  press(dialog, GTK_RESPONSE_ACCEPT);
  got = answer();
  EXPECT_EQ(names_of(got["files"]), std::vector<std::string>{"c.m4a"}) << got;
  ASSERT_TRUE(run_until([] { return file_dialog() == nullptr; }));

  // Cancelled: nothing, and no error.
  dialog = pick("files");
  ASSERT_NE(dialog, nullptr);
  press(dialog, GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answer(), json::Value({{"files", json::Value::array()}}));

  // A pick's files are the user's own: the page cannot have them shown.
  EXPECT_EQ(page(invoke_script("prepare_reveal", "{token: '" + token + "'}")),
            json::Value({{"error", "Only prepared files can be shown in the file manager."}}));
  EXPECT_EQ(page(invoke_script("prepare_pick", "{mode: 'any'}")),
            json::Value({{"error", "invalid argument `mode` for command `prepare_pick`: unknown variant `any`, "
                                   "expected one of `files`, `folder`"}}));
}

TEST_F(Files, ADropOfTwoFilesAndAFolderArrivesAsDroppedWithTokens) {
  // Drags move the display's one pointer: a display of their own.
  PrivateDisplay display;
  ASSERT_TRUE(display.start());
  TempDir media;
  write_file(media / "one.mp4", "1");
  write_file(media / "two takes.mov", "22");
  fs::create_directories(media / "more" / ".hidden");
  write_file(media / "more" / "three.mp4", "333");
  write_file(media / "more" / "four.m4a", "4444");
  write_file(media / "more" / "notes.txt", "x");
  write_file(media / "more" / ".hidden" / "five.mp4", "5");
  ASSERT_NO_FATAL_FAILURE(start());
  page(R"(window.seen = []; window.dropped = [];
    addEventListener("prepare://drag", (e) => window.seen.push(e.detail.state));
    addEventListener("prepare://dropped", (e) => { window.seen.push("dropped"); window.dropped.push(e.detail); });)");

  // Window "main" to the right of the drag source (its menu bar above the
  // page).
  gtk_window_move(app->window(), 400, 0);
  gtk_window_resize(app->window(), 800, 600);
  DragSource source({uri_of(media / "one.mp4"), uri_of(media / "two takes.mov"), uri_of(media / "more")});
  int view_x = -1, view_y = -1;
  ASSERT_TRUE(run_until([&] {
    int x = -1, y = -1;
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app->window()))) gdk_window_get_origin(w, &x, &y);
    if (GdkWindow* v = gtk_widget_get_window(GTK_WIDGET(app->view()))) gdk_window_get_origin(v, &view_x, &view_y);
    return x == 400 && y == 0 && view_x >= 400 && source.mapped();
  })) << "main at 400,0";
  const std::string over_x = std::to_string(view_x + 200);
  const std::string over_y = std::to_string(view_y + 200);
  const std::string next_x = std::to_string(view_x + 220);
  const std::string next_y = std::to_string(view_y + 230);

  auto drags = [&] { return page("return window.seen.length;").get<int>(); };
  ASSERT_TRUE(xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "130", "130"}));
  ASSERT_TRUE(run_until([&] { return source.began(); })) << "the drag began";
  // Each move waits until the page heard of it.
  for (auto [x, y] : {std::pair{over_x, over_y}, std::pair{next_x, next_y}}) {
    const int before = drags();
    ASSERT_TRUE(xdotool({"mousemove", x, y}));
    ASSERT_TRUE(pump_until([&] { return drags() > before; })) << "the page heard of the move to " << x << "," << y;
  }
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(pump_until([&] { return page("return window.dropped.length;") == 1; })) << "the drop arrived";

  // The two files in the order dropped, then the folder's media files in
  // name order (hidden ones and others left out), each with its token.
  json::Value dropped = page("return window.dropped[0];");
  EXPECT_EQ(names_of(dropped["files"]),
            (std::vector<std::string>{"one.mp4", "two takes.mov", "four.m4a", "three.mp4"}));
  auto* desk = shared_state::find<prepare::commands::Desk>();
  ASSERT_NE(desk, nullptr);
  for (const auto& f : dropped["files"]) {
    auto entry = desk->shared->files.get(f["token"].get<std::string>());
    ASSERT_TRUE(entry.ok()) << f;
    EXPECT_EQ(entry->name, f["name"]);
    EXPECT_EQ(entry->size, f["size"].get<std::uint64_t>());
    EXPECT_EQ(entry->origin, prepare::files::FileOrigin::Picked);
  }
  // The page heard the drag come in, move and leave once, then the drop.
  std::vector<std::string> seen = page("return window.seen;");
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "enter");
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"leave", "dropped"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "leave"), 1);
  ASSERT_TRUE(run_until([&] { return source.ended(); }));
}

}  // namespace
}  // namespace ktl::test
