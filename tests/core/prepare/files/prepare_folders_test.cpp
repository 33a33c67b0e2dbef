// The files listing and the folder commands on fixtures of "files.json":
// what is listed and in which order, the user folder's path and label,
// opening folders and showing files through a recording file manager, usage
// and free space, the split of download names, and where the command table
// runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/fault_point.h"
#include "host/commands.h"
#include "prepare/desk/desk.h"
#include "prepare/files/folders.h"
#include "prepare/files/outputs.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
namespace cmd = prepare::commands;
using test::write_file;
using prepare::files::FileOrigin;
using namespace prepare::outputs;

// A file manager that notes what it was asked and answers as told.
struct FileManager {
  // Guards `calls`, because the command table may run the opener on a thread other than the
  // test's, as the FilesTable tests show for the commands that touch the disk.
  std::mutex mutex;
  std::vector<std::string> calls;  // "open <path>" or "reveal <path>"
  // What the open and reveal callbacks answer; the tests set these to false to make the file
  // manager fail and then set them back.
  bool opens = true;
  bool reveals = true;

  void install() {
    // Both callbacks capture `this`, so the fixture's destructor installs an empty opener before
    // this member is destroyed.
    cmd::set_opener({[this](const fs::path& p) { return note("open ", p, opens); },
                     [this](const fs::path& p) { return note("reveal ", p, reveals); }});
  }
  // Notes the request as "open <path>" or "reveal <path>" under the lock and hands back the answer
  // chosen for that kind of call.
  bool note(const char* what, const fs::path& p, bool answer) {
    std::lock_guard lock(mutex);
    calls.push_back(what + p.string());
    return answer;
  }
  // std::exchange returns what was noted and leaves the list empty, so each check sees only the
  // calls made since the previous one.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// Each test gets a fresh temporary tree: the user folder with its Prepared and Originals
// subfolders, a working area under the desk's data folder with "job1" and "originals", a desk
// built on both, and the recording file manager installed as the opener.
class Folders : public ::testing::Test {
 protected:
  Folders() {
    fs::create_directories(user / "Prepared");
    fs::create_directories(user / "Originals");
    fs::create_directories(working / "job1");
    fs::create_directories(working / "originals");
    desk = cmd::make_desk(user, dir / "data", "0.2.0");
    manager.install();
  }
  // Clears the opener so that no later command calls into this fixture's FileManager after it is
  // gone.
  ~Folders() override { cmd::set_opener({}); }

  cmd::DeskShared& shared() { return *desk->shared; }

  // A record of a file written with `bytes` (no file when bytes is null).
  Record record(const fs::path& path, Place place, Kind kind, std::uint64_t created, const char* bytes = "12345") {
    // A null `bytes` leaves the path without a file, to stand for a recorded file that is gone; an
    // empty string still writes a file, of 0 bytes.
    if (bytes) write_file(path, bytes);
    Record r;
    r.path = path;
    r.place = place;
    r.kind = kind;
    r.created_ms = created;
    r.size_bytes = 999;  // stale on purpose: the listing reads the file
    return r;
  }
  void save(const std::vector<Record>& rs) {
    // The index is written while the outputs lock is held, the same way the other tests here write
    // or read it.
    auto lock = shared().outputs.lock();
    ASSERT_TRUE(write_index(shared().outputs, rs).ok());
  }
  json::Value listed() {
    // On failure the EXPECT records the error and an empty value comes back, so `names` then
    // yields no names and the comparison fails visibly instead of crashing.
    auto reply = cmd::invoke_files_list(shared());
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error());
    return reply.ok() ? (*reply)["files"] : json::Value();
  }
  static std::vector<std::string> names(const json::Value& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f["name"]);
    return out;
  }
  // Registers the path with the given origin and returns the entry's token; the listing test shows
  // that registering a path that is already registered with the same origin gives back the token
  // the listing holds.
  std::string token_of(const fs::path& path, FileOrigin origin) {
    return (*shared().files.add(path, origin))["token"];
  }

  test::TempDir dir;
  // `user` and `working` are built from `dir`, so they must stay declared after it: members are
  // initialised in declaration order.
  fs::path user = dir / "Videos" / "Kestrelune";
  fs::path working = dir / "data" / "working";
  std::unique_ptr<cmd::Desk> desk;
  FileManager manager;
};

// Holds the start's settling at its write of "files.json" until let go.
struct HeldWrite {
  // State shared between the thread that runs the start's settling (inside the hook) and the test
  // thread, all guarded by `mutex`; `go` stays true after let_go, so every later write point
  // passes straight through.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool reached = false;
  static inline bool go = false;
  // The fault hook is called at every named point; only the index's "before a write" point is
  // held, where it reports that it was reached and then blocks until let_go.
  static void at(const char* point) {
    if (std::string_view(point) != "index: before a write") return;
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    // The wait releases the mutex while blocked, which lets let_go take it and set `go`.
    changed.wait(lock, [] { return go; });
  }
  static void let_go() {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
};

TEST_F(Folders, AListingRightAfterTheStartAnswersWithTheSettledFiles) {
  // A kept output whose copy into the user folder had ended whole when the
  // program was stopped, before its working file went.
  const fs::path job = fs::canonical(working / "job1");
  // The parent is made canonical because the file does not exist yet; the record compares it with
  // canonical paths.
  const fs::path kept = fs::canonical(user / "Prepared") / "clip (prepared).mp4";
  write_file(job / "clip (unfinished).mp4", "prepared bytes");
  write_file(kept, "prepared bytes");
  // The record says the working file becomes a prepared output kept in the user folder at `kept`,
  // and both copies already hold the same bytes, so settling only has to finish the move.
  Record r = new_record(job / "clip (unfinished).mp4", Kind::unfinished, "job1");
  r.becomes = Kind::prepared;
  r.keep = true;
  r.moving_to = kept;
  save({r});

  // The hook goes in before settling starts so that its first index write is held.
  fault::set_hook_for_tests(&HeldWrite::at);
  // This returns while the settling goes on elsewhere: were it to run here, the hook would block
  // this thread before the wait below could begin.
  settle_at_start(shared().outputs);
  {
    std::unique_lock lock(HeldWrite::mutex);
    // Bounded by the hang limit so the test fails instead of hanging if the write point is never
    // reached.
    ASSERT_TRUE(HeldWrite::changed.wait_for(lock, test::kHangLimit, [] { return HeldWrite::reached; }));
  }
  // The listing comes while the settling runs: it waits for it.
  auto listing = std::async(std::launch::async, [&] { return listed(); });
  // Proves the listing is queued behind the settling before the write is let go, so the result
  // below shows that it waited rather than ran afterwards.
  EXPECT_TRUE(test::eventually([&] { return shared().outputs.waiting_for_settling() >= 1; }));
  HeldWrite::let_go();
  json::Value files = listing.get();
  // Removes the hook so that later index writes in this process are not held.
  fault::set_hook_for_tests(nullptr);
  EXPECT_EQ(names(files), std::vector<std::string>{"clip (prepared).mp4"});
  EXPECT_EQ(files[0]["place"], "user");
  EXPECT_EQ(files[0]["kind"], "prepared");
  // The working file went once the move was settled, and the kept copy kept its bytes.
  EXPECT_FALSE(fs::exists(job / "clip (unfinished).mp4"));
  EXPECT_EQ(test::read_file(kept), "prepared bytes");
}

TEST_F(Folders, TheListingShowsTheFilesThatAreThereNewestFirst) {
  std::vector<Record> rs;
  // Oldest of the listed files (created 100), so it comes last; it is also the one checked key by
  // key below.
  rs.push_back(record(user / "Prepared" / "kept (prepared).mp4", Place::user, Kind::prepared, 100));
  rs.back().media_id = "media-1";
  rs.back().uploaded = true;
  // Three bytes, which the listing reports as sizeBytes 3 in place of the stale 999.
  rs.push_back(record(working / "job1" / "work (prepared).mp4", Place::working, Kind::prepared, 300, "123"));
  // Recorded with the newest time of its group, but with no file, so it is left out.
  rs.push_back(record(working / "job1" / "gone (prepared).mp4", Place::working, Kind::prepared, 400, nullptr));
  // A link in place of a recorded file is not listed, nor is its target.
  write_file(dir / "elsewhere.mp4", "x");
  fs::create_symlink(dir / "elsewhere.mp4", working / "job1" / "link.mp4");
  rs.push_back(record(working / "job1" / "link.mp4", Place::working, Kind::prepared, 500, nullptr));
  // Helpers and an unfinished file that becomes a helper are not in the expected names, whatever
  // their time (600 here).
  rs.push_back(record(working / "job1" / "thumb.jpg", Place::working, Kind::helper, 600));
  rs.back().owner = working / "job1" / "work (prepared).mp4";
  rs.push_back(record(working / "job1" / "clip.jpg", Place::working, Kind::unfinished, 600));
  rs.back().becomes = Kind::helper;
  // A download under way and one being prepared are listed as unfinished.
  rs.push_back(record(working / "originals" / "big (downloading).mov", Place::working, Kind::unfinished, 250, ""));
  rs.back().becomes = Kind::original;
  rs.push_back(record(working / "job1" / "next (unfinished).mp4", Place::working, Kind::unfinished, 250, "1"));
  rs.back().becomes = Kind::prepared;
  rs.push_back(record(user / "Originals" / "orig.mov", Place::user, Kind::original, 200, "1234567"));
  // Equal times keep their order in the file.
  rs.push_back(record(user / "Prepared" / "same a.mp4", Place::user, Kind::prepared, 150));
  rs.push_back(record(user / "Prepared" / "same b.mp4", Place::user, Kind::prepared, 150));
  rs.push_back(record(user / "Prepared" / "same c.mp4", Place::user, Kind::prepared, 150));
  save(rs);

  json::Value files = listed();
  // Newest first by createdMs: work 300, then big and next (both 250, in file order), orig 200,
  // the three at 150, and kept at 100; gone, link, thumb and clip.jpg are missing.
  EXPECT_EQ(names(files), (std::vector<std::string>{"work (prepared).mp4", "big (downloading).mov",
                                                    "next (unfinished).mp4", "orig.mov", "same a.mp4", "same b.mp4",
                                                    "same c.mp4", "kept (prepared).mp4"}));
  ASSERT_EQ(files.size(), 8u);
  // Every key in its order; mediaId only where the record has one; the size
  // is the file's.
  const std::string kept_token = token_of(user / "Prepared" / "kept (prepared).mp4", FileOrigin::Made);
  // Keys come in a fixed order, and sizeBytes is 5, the length of "12345", not the record's 999.
  EXPECT_EQ(json::compact(files[7]), R"({"token":")" + kept_token +
                                         R"(","name":"kept (prepared).mp4","place":"user","kind":"prepared",)"
                                         R"("uploaded":true,"sizeBytes":5,"createdMs":100,"mediaId":"media-1"})");
  // A record with no media id gives no mediaId key at all, not an empty one.
  EXPECT_EQ(json::compact(files[0]).find("mediaId"), std::string::npos);
  EXPECT_EQ(files[0]["sizeBytes"], 3);
  EXPECT_EQ(files[0]["place"], "working");
  EXPECT_EQ(files[1]["kind"], "unfinished");
  EXPECT_EQ(files[1]["sizeBytes"], 0);
  EXPECT_EQ(files[3]["kind"], "original");

  // Originals and downloads becoming one are registered as downloaded, the
  // rest as made; listing again keeps every token.
  const std::map<std::string, FileOrigin> origins = {{"big (downloading).mov", FileOrigin::Downloaded},
                                                     {"orig.mov", FileOrigin::Downloaded},
                                                     {"next (unfinished).mp4", FileOrigin::Made},
                                                     {"work (prepared).mp4", FileOrigin::Made}};
  for (const auto& f : files) {
    // Every listed file is registered, so its token resolves to an entry whose origin can be
    // checked.
    auto entry = shared().files.get(f["token"].get<std::string>());
    ASSERT_TRUE(entry.ok());
    if (origins.count(f["name"])) {
      EXPECT_EQ(entry->origin, origins.at(f["name"])) << f["name"];
    }
  }
  // A second listing must give back the same token for each file, in the same order.
  json::Value again = listed();
  ASSERT_EQ(again.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(again[i]["token"], files[i]["token"]);

  // The listing wrote nothing.
  auto lock = shared().outputs.lock();
  EXPECT_EQ(read_index(shared().outputs)->size(), rs.size());
}

TEST_F(Folders, TheListingKeepsTheNewestThousandFilesThatAreThere) {
  std::vector<Record> rs;
  // 1,200 files created at 1000 to 2199, so f1199 is the newest and the newest thousand run down
  // to f200.
  for (int i = 0; i < 1'200; ++i) {
    rs.push_back(record(working / "job1" / ("f" + std::to_string(i) + ".mp4"), Place::working, Kind::prepared,
                        1'000 + static_cast<std::uint64_t>(i), "1"));
  }
  save(rs);
  json::Value files = listed();
  ASSERT_EQ(files.size(), 1'000u);
  EXPECT_EQ(files.front()["name"], "f1199.mp4");
  EXPECT_EQ(files.back()["name"], "f200.mp4");

  // The newest files gone: the thousand are the newest that are there.
  fs::remove(working / "job1" / "f1199.mp4");
  fs::remove(working / "job1" / "f1000.mp4");
  files = listed();
  ASSERT_EQ(files.size(), 1'000u);
  EXPECT_EQ(files.front()["name"], "f1198.mp4");
  EXPECT_EQ(files.back()["name"], "f198.mp4");
}

TEST_F(Folders, AnEmptyMissingOrUnreadableIndexListsAndCountsNothing) {
  // No index has been written yet, so the listing is empty.
  EXPECT_EQ(json::compact(*cmd::invoke_files_list(shared())), R"({"files":[]})");
  save({});
  EXPECT_EQ(json::compact(*cmd::invoke_files_list(shared())), R"({"files":[]})");
  // Not JSON: set aside, and the list is empty.
  write_file(dir / "data" / "files.json", "{not json");
  EXPECT_EQ(json::compact(*cmd::invoke_files_list(shared())), R"({"files":[]})");
  EXPECT_TRUE(fs::exists(dir / "data" / "files.json.unreadable"));
  // There but not readable (a folder in its place): nothing listed, nothing
  // counted, and the folder is left where it is.
  fs::remove(dir / "data" / "files.json");
  // A folder where the index should be can be neither read nor set aside; both the listing and the
  // usage answer with nothing.
  fs::create_directory(dir / "data" / "files.json");
  EXPECT_EQ(json::compact(*cmd::invoke_files_list(shared())), R"({"files":[]})");
  // Usage still gives all three groups, each with 0 bytes and 0 files.
  auto usage = cmd::invoke_files_usage(shared());
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(json::compact((*usage)["groups"]),
            R"([{"group":"working","bytes":0,"count":0},{"group":"prepared","bytes":0,"count":0},)"
            R"({"group":"originals","bytes":0,"count":0}])");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "files.json"));
}

TEST_F(Folders, TheUserFolderAndItsLabel) {
  // The label joins the last two components of the user folder with " › ".
  EXPECT_EQ(json::compact(cmd::files_folder(shared().outputs)),
            R"({"path":")" + user.string() + R"(","display":"Videos › Kestrelune"})");
  struct Case {
    fs::path folder;
    std::string path;
    std::string display;
  };
  // A single-component folder is labelled by that name alone, the root gets an empty label, and
  // non-ASCII names come through in both path and label.
  const Case cases[] = {
      {"/Kestrelune", "/Kestrelune", "Kestrelune"},
      {"/", "/", ""},
      {"/home/u/Vid\xe9os/Kestrelune", "/home/u/Vid\xef\xbf\xbdos/Kestrelune", "Vid\xef\xbf\xbdos › Kestrelune"},
      {"/home/u/Vidéos/Kestrelune", "/home/u/Vidéos/Kestrelune", "Vidéos › Kestrelune"},
  };
  for (const auto& c : cases) {
    // Outputs can be built on any folder, existing or not; only the path and label are read here.
    Outputs outputs(c.folder, dir / "data");
    json::Value reply = cmd::files_folder(outputs);
    EXPECT_EQ(reply["path"], c.path);
    EXPECT_EQ(reply["display"], c.display);
  }
}

// The user folder is removed first so that each open has to make its folder again.
TEST_F(Folders, OpeningAFolderMakesItFirst) {
  fs::remove_all(user);
  // No group means the user folder itself; a group means its Originals or Prepared subfolder.
  EXPECT_TRUE(cmd::invoke_files_open_folder(shared(), std::nullopt).ok());
  EXPECT_TRUE(cmd::invoke_files_open_folder(shared(), cmd::FolderGroup::originals).ok());
  EXPECT_TRUE(cmd::invoke_files_open_folder(shared(), cmd::FolderGroup::prepared).ok());
  EXPECT_EQ(manager.taken(), (std::vector<std::string>{"open " + user.string(), "open " + (user / "Originals").string(),
                                                       "open " + (user / "Prepared").string()}));
  // The folder was made before it was handed to the file manager.
  EXPECT_TRUE(fs::is_directory(user / "Originals"));

  // The file manager fails, or the folder cannot be made (a file is in its
  // way): one text.
  manager.opens = false;
  auto failed = cmd::invoke_files_open_folder(shared(), std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The Kestrelune folder couldn’t be opened.");
  manager.opens = true;
  fs::remove_all(user / "Prepared");
  // A plain file at the Prepared path stops the folder being made, so the file manager is never
  // called: only the earlier open of the user folder was noted.
  write_file(user / "Prepared", "a file");
  failed = cmd::invoke_files_open_folder(shared(), cmd::FolderGroup::prepared);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The Kestrelune folder couldn’t be opened.");
  EXPECT_EQ(manager.taken(), std::vector<std::string>{"open " + user.string()});

  // Without a file manager nothing opens.
  cmd::set_opener({});
  EXPECT_EQ(cmd::invoke_files_open_folder(shared(), std::nullopt).error(), "The Kestrelune folder couldn’t be opened.");
}

TEST_F(Folders, ShowingFiles) {
  const fs::path kept = user / "Prepared" / "kept (prepared).mp4";
  const fs::path kept_gone = user / "Prepared" / "gone (prepared).mp4";
  const fs::path original_gone = user / "Originals" / "gone.mov";
  const fs::path work = working / "job1" / "work (prepared).mp4";
  const fs::path mine = dir / "mine.mp4";
  // Every file exists while it is registered; two are removed afterwards to stand for kept files
  // that are gone.
  for (const auto& p : {kept, kept_gone, original_gone, work, mine}) write_file(p, "1");
  const std::string t_kept = token_of(kept, FileOrigin::Made);
  const std::string t_kept_gone = token_of(kept_gone, FileOrigin::Made);
  const std::string t_original_gone = token_of(original_gone, FileOrigin::Downloaded);
  const std::string t_work = token_of(work, FileOrigin::Made);
  const std::string t_mine = token_of(mine, FileOrigin::Picked);
  // The same file registered again as made gets its own token; the cases below show that a made
  // file outside the user folder is refused as not kept.
  const std::string t_mine_made = token_of(mine, FileOrigin::Made);
  fs::remove(kept_gone);
  fs::remove(original_gone);

  struct Case {
    const char* what;
    bool files_reveal;  // else prepare_reveal
    std::string token;
    std::string error;  // empty: success
    std::vector<std::string> calls;
  };
  const std::string only_made = "Only copies Kestrelune Desktop made can be shown in the folder.";
  const std::string only_kept = "Only copies you keep are in the Kestrelune folder.";
  const std::string unknown = "This file is no longer available. Choose it again.";
  const std::string not_shown = "The file manager couldn’t show the file.";
  // files_reveal shows kept files and, for a kept file that is gone, opens its group's folder
  // instead; prepare_reveal shows made files, working ones included, and fails when the file is
  // gone.
  const Case cases[] = {
      {"kept", true, t_kept, "", {"reveal " + kept.string()}},
      {"kept, gone", true, t_kept_gone, "", {"open " + (user / "Prepared").string()}},
      {"original, gone", true, t_original_gone, "", {"open " + (user / "Originals").string()}},
      {"working", true, t_work, only_kept, {}},
      {"picked", true, t_mine, only_made, {}},
      {"made outside", true, t_mine_made, only_kept, {}},
      {"unknown", true, "0123", unknown, {}},
      {"working", false, t_work, "", {"reveal " + work.string()}},
      {"kept", false, t_kept, "", {"reveal " + kept.string()}},
      {"kept, gone", false, t_kept_gone, not_shown, {}},
      {"picked", false, t_mine, "Only prepared files can be shown in the file manager.", {}},
      {"unknown", false, "0123", unknown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.files_reveal ? " files_reveal" : " prepare_reveal"));
    auto reply = c.files_reveal ? cmd::invoke_files_reveal(shared(), c.token) : cmd::prepare_reveal(shared(), c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(json::compact(*reply), "{}");
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), c.error);
    }
    // Each case takes the calls it made, so a refused case must leave none.
    EXPECT_EQ(manager.taken(), c.calls);
  }

  // The file manager fails.
  manager.reveals = false;
  // A failed reveal gets a folder text from files_reveal and the "couldn't show" text from
  // prepare_reveal.
  EXPECT_EQ(cmd::invoke_files_reveal(shared(), t_kept).error(), "The folder couldn’t be opened.");
  EXPECT_EQ(cmd::prepare_reveal(shared(), t_work).error(), not_shown);
  manager.opens = false;
  // For a gone kept file, files_reveal falls back to opening the folder, so it is the open that
  // fails here.
  EXPECT_EQ(cmd::invoke_files_reveal(shared(), t_kept_gone).error(), "The Kestrelune folder couldn’t be opened.");

  // No user folder: nothing is in it.
  manager.reveals = manager.opens = true;
  // Drops the calls noted by the failure checks above.
  manager.taken();
  fs::remove_all(user);
  // With the user folder removed the kept path is no longer inside it, and the file is refused
  // before the file manager is asked.
  EXPECT_EQ(cmd::invoke_files_reveal(shared(), t_kept).error(), only_kept);
  EXPECT_TRUE(manager.taken().empty());
}

TEST_F(Folders, UsageAndFreeSpace) {
  const std::string empty_usage =
      R"({"groups":[{"group":"working","bytes":0,"count":0},{"group":"prepared","bytes":0,"count":0},)"
      R"({"group":"originals","bytes":0,"count":0}],"freeBytes":)";
  auto reply = cmd::invoke_files_usage(shared());
  ASSERT_TRUE(reply.ok());
  // Only the prefix is compared, because freeBytes depends on the disk.
  EXPECT_TRUE(json::compact(*reply).starts_with(empty_usage)) << json::compact(*reply);

  std::vector<Record> rs;
  rs.push_back(record(working / "job1" / "a.mp4", Place::working, Kind::prepared, 1, "123"));
  rs.push_back(record(working / "job1" / "t.jpg", Place::working, Kind::helper, 1, "12"));
  rs.push_back(record(working / "job1" / "gone.mp4", Place::working, Kind::prepared, 1, nullptr));
  rs.push_back(record(user / "Prepared" / "b.mp4", Place::user, Kind::prepared, 1, "1234"));
  // An unfinished file in the user Prepared folder is counted in the prepared group.
  rs.push_back(record(user / "Prepared" / "c (unfinished).mp4", Place::user, Kind::unfinished, 1, "1"));
  rs.push_back(record(user / "Originals" / "o.mov", Place::user, Kind::original, 1, "12345"));
  rs.push_back(record(user / "Originals" / "p (downloading).mov", Place::user, Kind::unfinished, 1, "123456"));
  rs.back().becomes = Kind::original;
  fs::create_symlink(user / "Originals" / "o.mov", user / "Originals" / "link.mov");
  // Working: a 3 and t 2 make 5 bytes in 2 files, since gone has no file; prepared: b 4 and c 1
  // make 5; originals: o 5 and p 6 make 11, and the link is not counted.
  rs.push_back(record(user / "Originals" / "link.mov", Place::user, Kind::original, 1, nullptr));
  save(rs);
  reply = cmd::invoke_files_usage(shared());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(json::compact((*reply)["groups"]),
            R"([{"group":"working","bytes":5,"count":2},{"group":"prepared","bytes":5,"count":2},)"
            R"({"group":"originals","bytes":11,"count":2}])");

  // Free space is the volume's that holds the user folder, or the nearest
  // folder above it that exists.
  const std::uint64_t free = (*reply)["freeBytes"];
  EXPECT_GT(free, 0u);
  EXPECT_EQ(json::compact(cmd::prepare_disk(shared())).rfind(R"({"freeBytes":)", 0), 0u);
  // With Videos removed the user folder no longer exists, and free space comes from the nearest
  // folder above it that does.
  fs::remove_all(dir / "Videos");
  EXPECT_GT(cmd::prepare_disk(shared())["freeBytes"].get<std::uint64_t>(), 0u);
  // Even a path none of whose folders exist gets a non-zero free space, taken from the nearest
  // existing ancestor.
  EXPECT_GT(cmd::free_bytes(Outputs("/nowhere-at-all/Videos/Kestrelune", "data")), 0u);
}

TEST(DownloadNames, SplitIntoStemAndExtension) {
  // Only the last path part counts, after either separator; extensions are lowercased and kept
  // only up to 10 characters; an empty or all-space name becomes "Original"; a leading dot is
  // dropped; a trailing dot or a space in the extension keeps the whole name; "a/b:c.Mov" loses
  // both the folder and the colon, giving "bc".
  const std::vector<std::tuple<std::string, std::string, std::string>> names = {
      {"clip.MP4", "clip", "mp4"},
      {"videos/clip.MP4", "clip", "mp4"},
      {"videos\\clip.mov", "clip", "mov"},
      {"my.archive.tar-gz", "my.archive.tar-gz", ""},
      {"", "Original", ""},
      {".mp4", "mp4", ""},
      {" \u3000.mp4", "mp4", ""},
      {" \u3000", "Original", ""},
      {"a.abcdefghijk", "a.abcdefghijk", ""},
      {"a.abcdefghij", "a", "abcdefghij"},
      {"a/b:c.Mov", "bc", "mov"},
      {"clip.", "clip.", ""},
      {"clip.m p4", "clip.m p4", ""},
      {"clip.mp\xc3\xa9", "clip.mp\xc3\xa9", ""},
  };
  for (const auto& [name, stem, extension] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cmd::split_name(name), std::make_pair(stem, extension));
  }
}

// Where the command table runs the files commands, and how it reads their
// arguments.
class FilesTable : public Folders {
 protected:
  // The command table reads its state from a process-wide context, so each test points it at this
  // desk and its file registry, and the destructor empties it again.
  FilesTable() {
    commands::Context ctx;
    ctx.desk = desk.get();
    ctx.files = &desk->shared->files;
    commands::set_context(ctx);
  }
  ~FilesTable() override { commands::set_context({}); }

  struct Answer {
    std::thread::id thread;
    // The callback replaces this placeholder failure with the command's real result.
    Result<commands::Reply> result = fail("");
  };
  // Blocks on the promise until the command answers, whether it replied inline or from another
  // thread, and records the thread that answered.
  Answer call(std::string_view command, std::string_view args) {
    std::promise<Answer> promise;
    auto value = json::parse(args);
    EXPECT_TRUE(value.ok());
    // invoke_handler returns whether the command was taken; the reply itself arrives only through
    // the callback.
    EXPECT_TRUE(commands::invoke_handler(command, commands::Payload::json(*value), {}, [&](Result<commands::Reply> r) {
      promise.set_value(Answer{std::this_thread::get_id(), std::move(r)});
    }));
    return promise.get_future().get();
  }
};

TEST_F(FilesTable, CommandsThatTouchFilesRunOffTheCallingThread) {
  write_file(user / "Prepared" / "kept.mp4", "1");
  const std::string token = token_of(user / "Prepared" / "kept.mp4", FileOrigin::Made);
  const std::string t = R"({"token":")" + token + R"("})";
  struct Case {
    const char* command;
    std::string args;
    bool off_thread;
  };
  // Every command that reads or touches the disk answers from another thread; files_folder answers
  // on the calling thread.
  const Case cases[] = {
      {"files_list", "{}", true},
      {"files_usage", "{}", true},
      {"prepare_disk", "{}", true},
      {"files_open_folder", R"({"group":null})", true},
      {"files_reveal", t, true},
      {"prepare_reveal", t, true},
      {"files_folder", "{}", false},  // reads nothing from the disk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Answer a = call(c.command, c.args);
    EXPECT_TRUE(a.result.ok()) << a.result.error();
    EXPECT_EQ(a.thread != std::this_thread::get_id(), c.off_thread);
  }
  // files_open_folder with a null group opened the user folder, and both reveal commands showed
  // the kept file.
  EXPECT_EQ(manager.taken(), (std::vector<std::string>{"open " + user.string(),
                                                       "reveal " + (user / "Prepared" / "kept.mp4").string(),
                                                       "reveal " + (user / "Prepared" / "kept.mp4").string()}));
}

TEST_F(FilesTable, ArgumentsAreReadByTheTable) {
  struct Case {
    const char* command;
    const char* args;
    const char* failure;
  };
  // The table checks argument types and allowed values before any handler runs: files_open_folder
  // accepts only prepared and originals, and a missing or non-string token is refused.
  const Case cases[] = {
      {"files_open_folder", R"({"group":"working"})",
       "invalid argument `group` for command `files_open_folder`: unknown variant `working`, expected one of "
       "`prepared`, `originals`"},
      {"files_open_folder", R"({"group":1})",
       "invalid argument `group` for command `files_open_folder`: invalid type: integer `1`, expected a string"},
      {"files_reveal", "{}", "invalid argument `token` for command `files_reveal`: missing field `token`"},
      {"prepare_reveal", R"({"token":7})",
       "invalid argument `token` for command `prepare_reveal`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Answer a = call(c.command, c.args);
    ASSERT_FALSE(a.result.ok());
    EXPECT_EQ(a.result.error(), c.failure);
  }
  // No refused call reached the file manager.
  EXPECT_TRUE(manager.taken().empty());
  // With an empty context the table refuses the command and names the state it lacks.
  commands::set_context({});
  Answer a = call("files_list", "{}");
  EXPECT_EQ(a.result.error(),
            "Command files_list needs the state `desk` (prepare::commands::Desk), which setup did not register.");
}

}  // namespace
}  // namespace ktl
