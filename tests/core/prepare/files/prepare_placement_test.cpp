#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/fault_point.h"
#include "base/json.h"
#include "base/state_file.h"
#include "prepare/desk/desk.h"
#include "prepare/files/digests.h"
#include "prepare/files/folders.h"
#include "prepare/files/helper_records.h"
#include "prepare/files/housekeeping.h"
#include "prepare/files/outputs.h"
#include "support.h"

namespace ktl::prepare::outputs {
// A record as "files.json" holds it, in test messages.
void PrintTo(const Record& r, std::ostream* out) {
  auto text = serialize({r});
  *out << (text ? *text : text.error());
}
}  // namespace ktl::prepare::outputs

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;

std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A record without its move, as a start leaves it.
Record without_move(Record r) {
  r.moving_to.reset();
  r.moving_sha256.reset();
  r.file_id.reset();
  r.moving_copy.reset();
  return r;
}

TEST(Names, SafeName) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string many_e;
  for (int i = 0; i < 150; ++i) many_e += e_acute;
  const Case cases[] = {
      {"a/b:c", "abc"},
      {"  ..hidden  ", "hidden"},
      {"///", "Prepared"},
      {"", "Prepared"},
      {" . . ", "."},  // dots are dropped once, before the second trim
      {std::string(300, 'x'), std::string(200, 'x')},
      {many_e, many_e.substr(0, 200)},                                  // 100 characters, 200 bytes
      {std::string(199, 'y') + e_acute, std::string(199, 'y')},         // cut before a split character
      {"tab\there\x7f\xC2\x85 and\\back", "tabhere andback"},           // control characters, C1 and "\"
      {"bad\xff" "byte", "bad\xEF\xBF\xBD" "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in, "Prepared"), c.out) << c.in;
}

TEST(Names, UniqueName) {
  EXPECT_EQ(unique_name("clip", "prepared", 1, "mp4"), "clip (prepared).mp4");
  EXPECT_EQ(unique_name("clip", "prepared", 3, "mp4"), "clip (prepared 3).mp4");
  EXPECT_EQ(unique_name("clip", std::nullopt, 2, ""), "clip 2");
  EXPECT_EQ(unique_name("clip", std::nullopt, 1, "mov"), "clip.mov");
  // The longest safe name with the longest word still fits a Linux name.
  EXPECT_LE(unique_name(safe_name(std::string(400, 'z'), "x"), "downloading", 999, "jpeg").size(), 255u);
}

std::vector<Record> records_of(Outputs& outputs) {
  auto lock = outputs.lock();
  auto records = read_index(outputs);
  EXPECT_TRUE(records.ok()) << records.error();
  return records.ok() ? *records : std::vector<Record>{};
}

class Placement : public ::testing::Test {
 protected:
  Placement() : outputs(dir / "user", dir / "data") {}
  std::vector<Record> records() {
    auto lock = outputs.lock();
    return *read_index(outputs);
  }
  void save(const std::vector<Record>& rs) {
    auto lock = outputs.lock();
    ASSERT_TRUE(write_index(outputs, rs).ok());
  }
  UnfinishedInfo info(bool keep, Kind becomes = Kind::prepared) {
    return UnfinishedInfo{"job1", "abc", becomes, keep};
  }
  test::TempDir dir;
  Outputs outputs;
};

TEST_F(Placement, JobPath) {
  for (std::string_view bad : {"originals", "", "ab-cd", "../x", "a b"}) {
    EXPECT_EQ(job_path(outputs, bad).error(), "The app couldn’t make room for this file.") << bad;
  }
  EXPECT_FALSE(job_path(outputs, std::string(65, 'a')).ok());
  auto ok = job_path(outputs, std::string(64, 'A'));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(fs::is_directory(*ok));
}

TEST_F(Placement, UniqueNameRaceWithEightThreads) {
  const fs::path folder = *job_path(outputs, "job1");
  std::vector<fs::path> made(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto p = place_file(outputs, folder, "unfinished", "clip", "mp4", info(false));
      ASSERT_TRUE(p.ok()) << p.error();
      made[t] = *p;
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> names;
  for (const auto& p : made) names.insert(p.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"clip (unfinished).mp4", "clip (unfinished 2).mp4", "clip (unfinished 3).mp4",
                                          "clip (unfinished 4).mp4", "clip (unfinished 5).mp4", "clip (unfinished 6).mp4",
                                          "clip (unfinished 7).mp4", "clip (unfinished 8).mp4"}));
  auto rs = records();
  ASSERT_EQ(rs.size(), 8u);
  for (const auto& r : rs) {
    EXPECT_EQ(r.kind, Kind::unfinished);
    EXPECT_EQ(r.becomes, Kind::prepared);
    EXPECT_EQ(r.source_sha256, "abc");
    EXPECT_EQ(r.job_id, "job1");
    EXPECT_TRUE(fs::is_regular_file(r.path));
  }
}

TEST_F(Placement, TooManyNames) {
  fs::create_directories(outputs.downloads_folder());
  for (unsigned n = 1; n <= 999; ++n) test::write_file(outputs.downloads_folder() / unique_name("a", "downloading", n, "mov"), "");
  EXPECT_EQ(outputs.start_download(false, "a", "mov", "x").error(), "The Kestrelune folder has too many files with this name.");
  EXPECT_TRUE(records().empty());
}

TEST_F(Placement, NamesThatAreNotUtf8AreRefusedWithoutBlockingTheIndex) {
  const fs::path odd = dir / "data" / "working" / "caf\xe9";
  fs::create_directories(odd);
  test::write_file(odd / "thumb.jpg", "x");
  EXPECT_EQ(add_helper(outputs, std::nullopt, odd / "thumb.jpg").error(), invalid_name_text());
  EXPECT_EQ(place_file(outputs, odd, "unfinished", "clip", "mp4", info(false)).error(), invalid_name_text());
  EXPECT_EQ(fs::directory_iterator(odd)->path().filename(), "thumb.jpg");  // the new file went again
  EXPECT_TRUE(outputs.start_download(false, "fine", "mov", "x").ok());
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(Placement, FinishingWithinOneFileSystem) {
  const fs::path folder = *job_path(outputs, "job1");
  auto kept = place_file(outputs, folder, "unfinished", "clip", "mp4", info(true));
  test::write_file(*kept, "prepared bytes");
  fs::create_directories(outputs.prepared_folder());
  test::write_file(outputs.prepared_folder() / "clip (prepared).mp4", "someone else's");
  auto done = outputs.finish(*kept, "clip", "mp4");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, fs::canonical(outputs.prepared_folder()) / "clip (prepared 2).mp4");
  EXPECT_FALSE(fs::exists(*kept));
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, *done);
  EXPECT_EQ(rs[0].place, Place::user);
  EXPECT_EQ(rs[0].kind, Kind::prepared);
  EXPECT_FALSE(rs[0].becomes);
  EXPECT_FALSE(rs[0].keep);
  EXPECT_EQ(rs[0].size_bytes, 14u);

  // An original that is not kept stays in "working/originals" without a word.
  for (const char* expected : {"clip.mov", "clip 2.mov"}) {
    auto dl = outputs.start_download(false, "clip", "mov", "ABC");
    ASSERT_TRUE(dl.ok());
    EXPECT_EQ(dl->filename(), "clip (downloading).mov");
    ASSERT_TRUE(outputs.set_mismatch(*dl, true).ok());
    auto fin = outputs.finish(*dl, "clip", "mov");
    ASSERT_TRUE(fin.ok());
    EXPECT_EQ(fin->filename(), expected);
    const std::vector<Record> all = records();
    const Record* r = find_record(all, *fin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->place, Place::working);
    EXPECT_EQ(r->kind, Kind::original);
    EXPECT_FALSE(r->mismatch);
  }
  // A kept original goes to "Originals".
  auto dl = outputs.start_download(true, "orig", "mov", "abc");
  auto fin = outputs.finish(*dl, "orig", "mov");
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(*fin, fs::canonical(outputs.originals_folder()) / "orig.mov");
  // No record: final name in its own folder, as a prepared output.
  test::write_file(folder / "stray.tmp", "x");
  auto stray = outputs.finish(folder / "stray.tmp", "stray", "mp4");
  ASSERT_TRUE(stray.ok());
  EXPECT_EQ(stray->filename(), "stray (prepared).mp4");
  EXPECT_EQ(records().size(), 4u);
  // Nothing to move: the file stays unfinished.
  EXPECT_EQ(outputs.finish(folder / "gone.mp4", "gone", "mp4").error(), "The file couldn’t be saved.");
}

TEST_F(Placement, FinishingAcrossFileSystems) {
  if (!test::shm_apart()) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const test::TempDir other("/dev/shm");
  Outputs across(other.path(), dir / "data");
  auto kept = place_file(across, *job_path(across, "job1"), "unfinished", "clip", "mp4", info(true));
  ASSERT_TRUE(kept.ok());
  const std::string bytes(3'000'000, 'k');
  test::write_file(*kept, bytes);
  fs::create_directories(across.prepared_folder());
  test::write_file(across.prepared_folder() / "clip (prepared).mp4", "taken");
  auto done = across.finish(*kept, "clip", "mp4");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, fs::canonical(across.prepared_folder()) / "clip (prepared 2).mp4");
  EXPECT_EQ(test::read_file(*done), bytes);
  EXPECT_FALSE(fs::exists(*kept));
  EXPECT_EQ(test::read_file(across.prepared_folder() / "clip (prepared).mp4"), "taken");
  auto lock = across.lock();
  auto rs = *read_index(across);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, *done);
  EXPECT_EQ(rs[0].size_bytes, bytes.size());
  EXPECT_EQ(rs[0].place, Place::user);
}

// A finish that cannot give the file its name leaves it the finished file it
// is: its move stays recorded, housekeeping leaves it alone, and a start
// gives it its name once it can.
TEST_F(Placement, AFinishedFileWhoseNameCouldNotBeGivenWaitsForAStart) {
  auto kept = place_file(outputs, *job_path(outputs, "job1"), "unfinished", "clip", "mp4", info(true));
  ASSERT_TRUE(kept.ok());
  test::write_file(*kept, "prepared bytes");
  // Where the user folder should be, a file: "Prepared" cannot be made.
  test::write_file(outputs.user_folder(), "in the way");
  EXPECT_EQ(outputs.finish(*kept, "clip", "mp4").error(), "The file couldn’t be saved.");
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].kind, Kind::unfinished);
  ASSERT_TRUE(rs[0].moving_to);
  EXPECT_EQ(*rs[0].moving_to, outputs.prepared_folder() / "clip (prepared).mp4");

  auto desk = prepare::commands::make_desk(outputs.user_folder(), outputs.data_root(), "0.2.0");
  prepare::commands::tidy_files(*desk, settings::Settings{}, clock::now_ms());
  EXPECT_EQ(test::read_file(*kept), "prepared bytes");

  // Without the user folder where no disk was ever seen, the start makes
  // it, as the finish would: nothing shows a disk away.
  fs::remove(outputs.user_folder());
  settle_moves(outputs);
  rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, fs::canonical(outputs.prepared_folder()) / "clip (prepared).mp4");
  EXPECT_EQ(rs[0].kind, Kind::prepared);
  EXPECT_EQ(rs[0].place, Place::user);
  EXPECT_FALSE(rs[0].moving_to);
  EXPECT_EQ(test::read_file(rs[0].path), "prepared bytes");
  EXPECT_FALSE(fs::exists(*kept));
}

TEST_F(Placement, MarksAndFigures) {
  auto a = *outputs.start_download(false, "a", "mov", "AbC");
  test::write_file(a, "1234");
  ASSERT_TRUE(*outputs.mark_uploaded(a, "m1", 100));
  ASSERT_TRUE(*outputs.mark_uploaded(a, std::nullopt, 200));
  ASSERT_TRUE(*outputs.mark_uploaded(a, "m2", 300));
  EXPECT_FALSE(*outputs.mark_uploaded(dir / "none", "m", 1));
  auto r = *find_record(records(), a);
  EXPECT_EQ(r.uploaded_ms, 100u);
  EXPECT_EQ(r.media_id, "m2");

  // Original: the newest match, case ignored; a link is passed over.
  auto older = *outputs.finish(a, "a", "mov");
  auto b = *outputs.start_download(false, "b", "mov", "abc");
  EXPECT_EQ((*outputs.original("ABC"))->path, b);  // unfinished, becoming an original
  fs::remove(b);
  fs::create_symlink(older, b);
  EXPECT_EQ((*outputs.original("abc"))->path, older);
  EXPECT_FALSE(*outputs.original("abd"));

  // Release only in the working area.
  EXPECT_TRUE(*outputs.release(older));
  auto kept = *outputs.start_download(true, "k", "mov", "");
  test::write_file(kept, "123456");
  auto user_file = *outputs.finish(kept, "k", "mov");
  auto before = records();
  EXPECT_FALSE(*outputs.release(user_file));
  EXPECT_EQ(records(), before);

  auto usage = *outputs.usage();
  EXPECT_EQ(usage[0], (GroupUsage{Group::working, 4, 1}));  // the link counts nothing
  EXPECT_EQ(usage[1], (GroupUsage{Group::prepared, 0, 0}));
  EXPECT_EQ(usage[2], (GroupUsage{Group::originals, 6, 1}));

  auto rs = records();
  for (auto& x : rs) {
    if (x.path == older) x.kind = Kind::prepared;
  }
  save(rs);
  EXPECT_EQ(*outputs.uploaded_bytes(), 4u);

  EXPECT_EQ(outputs.disk(Place::working), outputs.working_folder());
  EXPECT_EQ(Outputs(dir / "no" / "such", dir / "data").disk(Place::user), dir.path());
}

// Each case: a record of place working whose file must survive a clean-up.
TEST_F(Placement, RemovalSafety) {
  const fs::path working = outputs.working_folder();
  const fs::path outside = dir / "outside";
  fs::create_directories(working / "job1");
  fs::create_directories(outside);
  auto make = [&](const fs::path& p, std::optional<std::string> job) {
    if (!fs::exists(fs::symlink_status(p))) test::write_file(p, "data");
    return new_record(p, Kind::prepared, std::move(job));
  };
  test::write_file(outside / "victim.mp4", "keep me");
  fs::create_symlink(outside, working / "linked");
  fs::create_symlink(outside / "victim.mp4", working / "job1" / "link.mp4");
  fs::create_directories(working / "busy");

  std::vector<Record> rs;
  rs.push_back(make(outside / "victim.mp4", "job1"));              // outside its place
  rs.push_back(make(working / "linked" / "victim.mp4", "job1"));   // a symlinked parent
  rs.push_back(make(working / "job1" / "link.mp4", "job1"));       // the file is a link
  rs.push_back(make(working / "job1" / "a.mp4", "../x"));          // a job id like "../x"
  rs.push_back(make(working / "job1" / "b.mp4", "job2"));          // a job still running
  rs.push_back(make(working / "busy" / "c.mp4", std::nullopt));    // a file in use
  Record user_place = make(working / "job1" / "d.mp4", std::nullopt);
  user_place.place = Place::user;                                  // in the wrong root for its place
  rs.push_back(user_place);
  rs.push_back(make(working / "job1" / "e.mp4", "job1"));          // removable
  Record gone = new_record(working / "job1" / "gone.mp4", Kind::prepared, "job1");
  rs.push_back(gone);                                              // already gone: dropped, uncounted
  Record helper = make(working / "job1" / "e.jpg", std::nullopt);
  helper.kind = Kind::helper;
  helper.owner = working / "job1" / "e.mp4";
  rs.push_back(helper);
  save(rs);

  prepare::commands::InUse in_use;
  in_use.settled = {"job1", "x", "../x/"};
  in_use.paths.insert(working / "busy" / "" / "c.mp4");
  auto counts = outputs.clean_up(Group::working, in_use);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (CleanUpCounts{8, 2, 6}));  // e.mp4 and its helper, both in this group
  EXPECT_EQ(test::read_file(outside / "victim.mp4"), "keep me");
  EXPECT_TRUE(fs::is_symlink(working / "job1" / "link.mp4"));
  for (const char* kept : {"a.mp4", "b.mp4"}) EXPECT_TRUE(fs::exists(working / "job1" / kept)) << kept;
  EXPECT_TRUE(fs::exists(working / "busy" / "c.mp4"));
  EXPECT_TRUE(fs::exists(working / "job1" / "d.mp4"));
  EXPECT_FALSE(fs::exists(working / "job1" / "e.mp4"));
  EXPECT_FALSE(fs::exists(working / "job1" / "e.jpg"));
  auto after = records();
  EXPECT_EQ(after.size(), rs.size() - 3);
  EXPECT_FALSE(find_record(after, working / "job1" / "gone.mp4"));
}

TEST_F(Placement, CleaningPreparedTakesHelpersAlongUncounted) {
  fs::create_directories(outputs.prepared_folder());
  const fs::path job = *job_path(outputs, "job1");
  std::vector<Record> rs;
  for (const char* name : {"out.mp4", "busy.mp4", "gone.mp4"}) {
    Record r = new_record(outputs.prepared_folder() / name, Kind::prepared, std::nullopt);
    r.place = Place::user;
    if (std::string_view(name) != "gone.mp4") test::write_file(r.path, "12345");
    rs.push_back(r);
  }
  test::write_file(job / "out.jpg", "123");
  Record thumb = new_record(job / "out.jpg", Kind::helper, "job1");
  thumb.owner = outputs.prepared_folder() / "out.mp4";
  rs.push_back(thumb);
  save(rs);
  prepare::commands::InUse in_use;
  in_use.settled = {"job1"};
  in_use.paths.insert(outputs.prepared_folder() / "busy.mp4");
  auto counts = outputs.clean_up(Group::prepared, in_use);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (CleanUpCounts{5, 1, 1}));
  EXPECT_FALSE(fs::exists(job / "out.jpg"));
  EXPECT_FALSE(fs::exists(job));  // its job folder went with it
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, outputs.prepared_folder() / "busy.mp4");
}

TEST_F(Placement, AnEmptiedJobFolderGoesWithItsLastFile) {
  const fs::path job = *job_path(outputs, "job1");
  auto p = place_file(outputs, job, "unfinished", "clip", "mp4", info(false));
  auto fin = outputs.finish(*p, "clip", "mp4");
  prepare::commands::InUse in_use;
  in_use.settled = {"job1"};
  auto counts = outputs.clean_up(Group::working, in_use);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (CleanUpCounts{0, 1, 0}));
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(*fin));
  EXPECT_FALSE(fs::exists(job));
  EXPECT_TRUE(fs::exists(outputs.working_folder()));
}

// The SHA-256 of the bytes, as a download's record holds it.
std::string sha256_of(std::string_view bytes) {
  prepare::upload::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return prepare::upload::hex(sha.finish());
}

// What "files.json" holds on disk at each fault point, read without the
// outputs lock (the operation under test holds it).
class PointWatch {
 public:
  explicit PointWatch(std::function<void(const std::string&)> at) {
    at_ = std::move(at);
    fault::set_hook_for_tests([](const char* point) { at_(point); });
  }
  ~PointWatch() {
    fault::set_hook_for_tests(nullptr);
    at_ = nullptr;
  }

 private:
  static inline std::function<void(const std::string&)> at_;
};

std::vector<Record> on_disk(const Outputs& outputs) {
  auto read = state_file::read(outputs.index_file());
  if (read.status != state_file::Read::Status::ok) return {};
  auto records = parse(read.bytes);
  EXPECT_TRUE(records.ok());
  return records.ok() ? *records : std::vector<Record>{};
}

TEST_F(Placement, AFileIsRecordedBeforeItIsMadeAndNamedAtItsNewPlaceBeforeItMoves) {
  const fs::path folder = fs::canonical(*job_path(outputs, "job1"));
  const fs::path made = folder / "clip (unfinished).mp4";
  const fs::path kept = fs::weakly_canonical(outputs.prepared_folder()) / "clip (prepared).mp4";
  std::map<std::string, int> seen;
  PointWatch watch([&](const std::string& point) {
    const std::vector<Record> rs = on_disk(outputs);
    if (point == "placing: recorded, before the file is made") {
      ++seen[point];
      EXPECT_FALSE(fs::exists(made));
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].path, made);
      EXPECT_EQ(rs[0].kind, Kind::unfinished);
      EXPECT_FALSE(rs[0].moving_to);
    } else if (point == "finishing: recorded, before the file moves") {
      ++seen[point];
      EXPECT_TRUE(fs::exists(made));
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].path, made);
      EXPECT_EQ(rs[0].moving_to, kept);
    } else if (point == "finishing: moved, before the move is recorded") {
      ++seen[point];
      EXPECT_FALSE(fs::exists(made));
      EXPECT_TRUE(fs::exists(kept));
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].moving_to, kept);
    }
  });
  auto placed = place_file(outputs, folder, "unfinished", "clip", "mp4", info(true));
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(*placed, made);
  auto done = outputs.finish(*placed, "clip", "mp4");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, kept);
  EXPECT_EQ(seen.size(), 3u);
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, kept);
  EXPECT_FALSE(rs[0].moving_to);
}

// The files directly in a folder.
std::set<fs::path> files_in(const fs::path& folder) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
  return out;
}

// A move records with its new name the identity of the file that takes it:
// the working file for a rename; across file systems its copy, once the
// copy is whole, before it has the name, which no part-made copy ever has. A
// new file's record names the file made for it where the file system has
// unnamed files. Each way: within one file system; across, with unnamed
// files; across, at a temporary name of the program's own recorded first.
TEST_F(Placement, AMoveAndANewFileRecordTheFileThatTakesTheName) {
  std::optional<test::TempDir> other;
  if (test::shm_apart()) other.emplace("/dev/shm");
  const std::string bytes(3'000'000, 'k');
  struct Way {
    std::string name;
    bool across;
    bool unnamed;
  };
  const Way ways[] = {{"within one file system", false, true},
                      {"within one file system, without unnamed files", false, false},
                      {"across file systems", true, true},
                      {"across file systems, at a temporary name", true, false}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (way.across && !other) {
      std::printf("/dev/shm is not a file system of its own here: no copy across\n");
      continue;
    }
    const fs::path user = way.across ? other->path() / way.name : dir.path() / way.name;
    Outputs at(user, dir / "data");
    save({});
    use_unnamed_files_for_tests(way.unnamed);
    const fs::path folder = fs::canonical(*job_path(at, "job1"));
    fs::create_directories(at.prepared_folder());
    const fs::path prepared = fs::canonical(at.prepared_folder());
    const fs::path made = folder / "clip (unfinished).mp4";
    const fs::path name = prepared / "clip (prepared).mp4";
    std::map<std::string, Record> seen;  // the record on disk at each point
    std::optional<std::string> working_id;
    std::set<fs::path> temps;  // what "Prepared" held while the copy was made
    {
      PointWatch watch([&](const std::string& point) {
        if (point.starts_with("index:") || point.starts_with("state file:")) return;
        const std::vector<Record> rs = on_disk(at);
        ASSERT_EQ(rs.size(), 1u) << point;
        seen[point] = rs[0];
        if (point == "placing: recorded, before the file is made") {
          EXPECT_FALSE(fs::exists(made));
        } else if (point == "finishing: recorded, before the file moves") {
          working_id = file_id_of(made);
        } else if (point == "copying: made, before its bytes" || point == "copying: whole, before it has its name") {
          EXPECT_FALSE(fs::exists(name)) << point;
          for (const fs::path& f : files_in(prepared)) temps.insert(f);
          if (point == "copying: whole, before it has its name" && rs[0].moving_copy) {
            EXPECT_EQ(test::read_file(*rs[0].moving_copy), bytes);
            EXPECT_EQ(file_id_of(*rs[0].moving_copy), rs[0].file_id);
          }
        }
      });
      auto placed = place_file(at, folder, "unfinished", "clip", "mp4", info(true));
      ASSERT_TRUE(placed.ok()) << placed.error();
      EXPECT_EQ(*placed, made);
      test::write_file(*placed, bytes);
      auto done = at.finish(*placed, "clip", "mp4");
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_EQ(*done, name);
    }
    use_unnamed_files_for_tests(true);

    const Record& placing = seen["placing: recorded, before the file is made"];
    EXPECT_EQ(placing.file_id.has_value(), way.unnamed);
    if (way.unnamed) {
      EXPECT_EQ(placing.file_id, working_id);
    }
    const Record& moving = seen["finishing: recorded, before the file moves"];
    EXPECT_EQ(moving.moving_to, name);
    EXPECT_EQ(moving.size_bytes, bytes.size());
    ASSERT_TRUE(working_id);
    EXPECT_EQ(moving.file_id, working_id);
    EXPECT_FALSE(moving.moving_sha256);
    if (way.across) {
      const Record& copying = seen["copying: made, before its bytes"];
      const Record& whole = seen["copying: whole, before it has its name"];
      EXPECT_EQ(copying.moving_copy.has_value(), !way.unnamed);
      EXPECT_EQ(whole.moving_to, name);
      EXPECT_EQ(whole.file_id, file_id_of(name)) << "the copy's identity, recorded before it had the name";
      EXPECT_NE(whole.file_id, working_id);
      if (way.unnamed) {
        EXPECT_TRUE(temps.empty());
      } else {
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_EQ(*temps.begin(), whole.moving_copy);
        EXPECT_TRUE(temps.begin()->filename().string().starts_with(".kestrelune-copy-"));
      }
    } else {
      EXPECT_FALSE(seen.count("copying: made, before its bytes"));
      EXPECT_EQ(file_id_of(name), working_id) << "a rename keeps the file's identity";
    }
    const std::vector<Record> rs = on_disk(at);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].path, name);
    EXPECT_EQ(rs[0], without_move(rs[0]));
    EXPECT_EQ(test::read_file(name), bytes);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(files_in(prepared), std::set<fs::path>{name});
  }
}

TEST_F(Placement, ANameARecordHoldsIsNotTakenAgain) {
  // Records of files not made yet (a stopped run): their names stay theirs.
  const fs::path folder = fs::canonical(*job_path(outputs, "job1"));
  Record waiting = new_record(folder / "clip (unfinished).mp4", Kind::unfinished, "job0");
  Record moving = new_record(folder / "other.mp4", Kind::unfinished, "job0");
  moving.moving_to = folder / "clip (prepared).mp4";
  save({waiting, moving});
  auto placed = place_file(outputs, folder, "unfinished", "clip", "mp4", info(false));
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(placed->filename(), "clip (unfinished 2).mp4");
  auto done = outputs.finish(*placed, "clip", "mp4");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->filename(), "clip (prepared 2).mp4");
  EXPECT_EQ(records().size(), 3u);
}

// A file the program made, moved out of its folder by the user, is moved
// back while its name is being given to a new file: before the work, between
// the write that records the new file (or its new name) and the file itself,
// after the new file has the name, or never. Back in time to find its name
// free, it keeps the name and its record, marks and media id; the new file
// takes the next name. Otherwise its record goes once the new file has the
// name. Either way each file is listed once, and no two records name one.
TEST(NameGivenAgain, AFileThatComesBackKeepsItsNameAndItsRecord) {
  const std::string sha(64, 'a');
  const auto make_output = [](Outputs& o, const std::string& job, bool keep, const std::string& bytes) {
    auto folder = job_path(o, job);
    EXPECT_TRUE(folder.ok());
    auto made = place_file(o, *folder, "unfinished", "clip", "mp4", UnfinishedInfo{job, "abc", Kind::prepared, keep});
    EXPECT_TRUE(made.ok()) << made.error();
    test::write_file(*made, bytes);
    return o.finish(*made, "clip", "mp4");
  };
  const auto make_original = [&](Outputs& o, const std::string& stem, bool keep, const std::string& bytes) {
    auto made = o.start_download(keep, stem, "mov", sha);
    EXPECT_TRUE(made.ok()) << made.error();
    test::write_file(*made, bytes);
    return o.finish(*made, stem, "mov");
  };
  struct Target {
    std::string name;
    std::function<Result<fs::path>(Outputs&)> earlier;  // the file that is moved away and back
    std::function<Result<fs::path>(Outputs&)> work;     // gives its name to a new file
    std::string between;                                 // the point between record and file
    std::string after;                                   // the point after the file has the name
    std::string next;                                    // the new file's name when the earlier is back
  };
  const Target targets[] = {
      {"a kept output", [&](Outputs& o) { return make_output(o, "job1", true, "earlier output"); },
       [&](Outputs& o) { return make_output(o, "job2", true, "new output bytes"); },
       "finishing: recorded, before the file moves", "finishing: moved, before the move is recorded",
       "clip (prepared 2).mp4"},
      {"a kept original", [&](Outputs& o) { return make_original(o, "clip", true, "earlier original"); },
       [&](Outputs& o) { return make_original(o, "clip", true, "new original bytes"); },
       "finishing: recorded, before the file moves", "finishing: moved, before the move is recorded", "clip 2.mov"},
      {"an output in its job's folder", [&](Outputs& o) { return make_output(o, "job1", false, "earlier output"); },
       [&](Outputs& o) { return make_output(o, "job1", false, "new output bytes"); },
       "finishing: recorded, before the file moves", "finishing: moved, before the move is recorded",
       "clip (prepared 2).mp4"},
      // A download whose name was "clip (downloading)": its finished file has
      // the name the next download of "clip" is placed under.
      {"a placed file", [&](Outputs& o) { return make_original(o, "clip (downloading)", false, "earlier original"); },
       [&](Outputs& o) { return o.start_download(false, "clip", "mov", sha); }, "placing: recorded, before the file is made",
       "placing: made", "clip (downloading 2).mov"},
  };
  enum class Back { never, before, between, after };
  const std::pair<Back, const char*> orders[] = {{Back::never, "never back"},
                                                 {Back::before, "back before the work"},
                                                 {Back::between, "back between the record and the file"},
                                                 {Back::after, "back once the new file has the name"}};
  for (const Target& t : targets) {
    for (const auto& [back, order] : orders) {
      SCOPED_TRACE(t.name + ", " + order);
      test::TempDir dir;
      auto desk = prepare::commands::make_desk(dir / "user", dir / "data", "0.2.0");
      Outputs& o = desk->shared->outputs;
      auto earlier = t.earlier(o);
      ASSERT_TRUE(earlier.ok()) << earlier.error();
      ASSERT_TRUE(*o.mark_uploaded(*earlier, std::string("media-old"), 1234));
      const std::vector<Record> before = records_of(o);
      const Record* kept = find_record(before, *earlier);
      ASSERT_TRUE(kept);
      const Record earlier_record = *kept;
      fs::create_directories(dir / "away");
      const fs::path away = dir / "away" / earlier->filename();
      fs::rename(*earlier, away);

      // The user's move back never replaces a file.
      std::optional<bool> moved_back;
      const auto move_back = [&] { moved_back = state_file::rename_no_replace(away, *earlier).ok; };
      if (back == Back::before) move_back();
      const std::string at_point = back == Back::between ? t.between : back == Back::after ? t.after : "";
      PointWatch watch([&](const std::string& point) {
        if (point == at_point && !moved_back) move_back();
      });
      auto made = t.work(o);
      ASSERT_TRUE(made.ok()) << made.error();
      ASSERT_EQ(moved_back.has_value(), back != Back::never);
      const bool is_back = moved_back.value_or(false);
      EXPECT_EQ(is_back, back == Back::before || back == Back::between);  // after: the name is the new file's
      EXPECT_EQ(made->filename(), is_back ? fs::path(t.next) : earlier->filename());
      EXPECT_TRUE(fs::exists(*earlier));

      const std::vector<Record> rs = records_of(o);
      std::set<fs::path, prepare::PathLess> named;
      for (const Record& r : rs) EXPECT_TRUE(named.insert(r.path).second) << "two records name " << r.path;
      const Record* at_name = find_record(rs, *earlier);
      if (!at_name) {
        ADD_FAILURE() << "no record names " << *earlier;
      } else if (is_back) {
        EXPECT_EQ(*at_name, earlier_record);
      } else {
        EXPECT_TRUE(prepare::same_path(at_name->path, *made));
        EXPECT_FALSE(at_name->uploaded);
        EXPECT_FALSE(at_name->media_id);
      }

      auto listed = prepare::commands::files_list(*desk->shared);
      ASSERT_TRUE(listed.ok()) << listed.error();
      std::map<fs::path, int, prepare::PathLess> times;
      for (const auto& l : *listed) {
        auto entry = desk->shared->files.get(l.token);
        ASSERT_TRUE(entry.ok());
        ++times[entry->path];
        if (is_back && prepare::same_path(entry->path, *earlier)) {
          EXPECT_TRUE(l.uploaded);
          EXPECT_EQ(l.media_id, "media-old");
        } else {
          EXPECT_FALSE(l.uploaded) << entry->path;
          EXPECT_FALSE(l.media_id) << entry->path;
        }
      }
      EXPECT_EQ(times[*made], 1);
      EXPECT_EQ(times.size(), is_back ? 2u : 1u);
      EXPECT_EQ(times[*earlier], 1);  // the earlier file, or the new one at its name
    }
  }
}

TEST_F(Placement, NamesFollowTheFilesOnDiskAndRecordsOfWorkUnderWay) {
  const fs::path folder = fs::canonical(*job_path(outputs, "job1"));
  fs::create_directories(dir / "away");
  // Kept files the user moved out of the user folder leave their names free:
  // the record of the file that is gone goes when its name is given again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto placed = place_file(outputs, folder, "unfinished", "clip", "mp4", info(true));
    ASSERT_TRUE(placed.ok()) << placed.error();
    auto done = outputs.finish(*placed, "clip", "mp4");
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->filename(), "clip (prepared).mp4");
    auto original = outputs.start_download(true, "clip", "mov", std::string(64, 'c'));
    ASSERT_TRUE(original.ok()) << original.error();
    auto kept = outputs.finish(*original, "clip", "mov");
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->filename(), "clip.mov");
    EXPECT_EQ(records().size(), 2u);
    fs::rename(*done, dir / "away" / ("clip " + std::to_string(round) + ".mp4"));
    fs::rename(*kept, dir / "away" / ("clip " + std::to_string(round) + ".mov"));
  }

  // 999 records of names no file has: finishing still finds a name.
  std::vector<Record> stale;
  const fs::path prepared = fs::canonical(outputs.prepared_folder());
  for (unsigned n = 1; n <= 999; ++n) {
    Record r = new_record(prepared / unique_name("clip", "prepared", n, "mp4"), Kind::prepared, "old");
    r.place = Place::user;
    stale.push_back(r);
  }
  save(stale);
  auto placed = place_file(outputs, folder, "unfinished", "clip", "mp4", info(true));
  ASSERT_TRUE(placed.ok()) << placed.error();
  auto done = outputs.finish(*placed, "clip", "mp4");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, prepared / "clip (prepared).mp4");
  auto rs = records();
  ASSERT_EQ(rs.size(), 999u);
  EXPECT_EQ(rs.back().path, *done);
  EXPECT_EQ(std::count_if(rs.begin(), rs.end(), [&](const Record& r) { return r.path == *done; }), 1);

  // A file on disk keeps its name, recorded or not.
  test::write_file(prepared / "clip (prepared 2).mp4", "someone's");
  placed = place_file(outputs, folder, "unfinished", "clip", "mp4", info(true));
  ASSERT_TRUE(placed.ok()) << placed.error();
  done = outputs.finish(*placed, "clip", "mp4");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->filename(), "clip (prepared 3).mp4");
}

TEST_F(Placement, AStartSettlesOnlyMovesThatTheProgramItselfCouldHaveBegun) {
  fs::create_directories(outputs.prepared_folder());
  fs::create_directories(outputs.originals_folder());
  fs::create_directories(dir / "outside");
  const fs::path job = fs::canonical(*job_path(outputs, "job1"));
  const fs::path prepared = fs::canonical(outputs.prepared_folder());
  const fs::path originals = fs::canonical(outputs.originals_folder());
  const fs::path outside = fs::canonical(dir / "outside");
  const fs::path from = job / "clip (unfinished).mp4";
  const fs::path done = job / "clip (prepared).mp4";
  const fs::path kept = prepared / "clip (prepared).mp4";
  const fs::path kept2 = prepared / "clip (prepared 2).mp4";
  const fs::path temp = prepared / ".kestrelune-copy-0123456789abcdef0123456789abcdef";
  const std::string bytes = "prepared bytes";

  // One record whose move was stopped (`r`), maybe other records, and the
  // files around them; afterwards the record is at `at` (none: it keeps its
  // path, only without movingTo) and the files hold `after` (none: gone). The
  // record holds the size of its file, as finish records it with movingTo.
  struct Case {
    std::string name;
    std::function<void(Record& r, std::vector<Record>& others)> make;
    std::optional<fs::path> at;
    std::vector<std::pair<fs::path, std::optional<std::string>>> after;
    bool waits = false;  // the record keeps its move for a later start
  };
  const auto moving = [&](Record& r, const fs::path& to, bool keep = false, Kind becomes = Kind::prepared) {
    r.moving_to = to;
    r.keep = keep;
    r.becomes = becomes;
    r.size_bytes = bytes.size();
  };
  const Case cases[] = {
      // What a stopped finish leaves.
      {"stopped before the move: the start moves it",
       [&](Record& r, auto&) { test::write_file(from, bytes), moving(r, done); }, done,
       {{from, std::nullopt}, {done, bytes}}},
      {"stopped before a kept output's move: the start moves it to the user folder",
       [&](Record& r, auto&) { test::write_file(from, bytes), moving(r, kept, true); }, kept,
       {{from, std::nullopt}, {kept, bytes}}},
      {"stopped after the move: finished there",
       [&](Record& r, auto&) { test::write_file(done, bytes), moving(r, done); }, done, {{done, bytes}}},
      {"a kept output moved to the user folder",
       [&](Record& r, auto&) { test::write_file(kept, bytes), moving(r, kept, true); }, kept, {{kept, bytes}}},
      {"a kept original moved to the user folder, its bytes its digest",
       [&](Record& r, auto&) {
         test::write_file(originals / "clip.mov", "original");
         r.source_sha256 = sha256_of("original");
         moving(r, originals / "clip.mov", true, Kind::original);
         r.size_bytes = 8;
       },
       originals / "clip.mov", {{originals / "clip.mov", "original"}}},
      // A file at the name that starts with the working file's bytes is not
      // the program's: its copy never has the name before it is whole.
      {"a file of the working file's first bytes keeps them; the output takes the next name",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(kept, "prepared"), moving(r, kept, true); },
       kept2, {{from, std::nullopt}, {kept, "prepared"}, {kept2, bytes}}},
      {"an empty file keeps its name; the output takes the next name",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(kept, ""), moving(r, kept, true); },
       kept2, {{from, std::nullopt}, {kept, ""}, {kept2, bytes}}},
      // A record of an earlier version names no file: a whole copy is the
      // program's, as those versions made it.
      {"a whole copy completes the move",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(kept, bytes), moving(r, kept, true); },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      {"a second link completes the move",
       [&](Record& r, auto&) { test::write_file(from, bytes), fs::create_hard_link(from, done), moving(r, done); },
       done, {{from, std::nullopt}, {done, bytes}}},
      {"other bytes at the new name are not ours",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(kept, "someone's"), moving(r, kept, true); },
       kept2, {{from, std::nullopt}, {kept, "someone's"}, {kept2, bytes}}},
      {"other bytes of the same size at the new name are not ours",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(kept, "prepared bytez"), moving(r, kept, true); },
       kept2, {{from, std::nullopt}, {kept, "prepared bytez"}, {kept2, bytes}}},
      {"a longer file that starts with the working file's bytes is not ours",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(kept, bytes + "!"), moving(r, kept, true); },
       kept2, {{from, std::nullopt}, {kept, bytes + "!"}, {kept2, bytes}}},
      {"the next name taken too: the one after",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(kept, "someone's"), test::write_file(kept2, "another's");
         moving(r, kept, true);
       },
       prepared / "clip (prepared 3).mp4",
       {{from, std::nullopt}, {kept, "someone's"}, {kept2, "another's"}, {prepared / "clip (prepared 3).mp4", bytes}}},
      {"a move given a later name: the next after it",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(kept2, "someone's"), moving(r, kept2, true); },
       prepared / "clip (prepared 3).mp4", {{from, std::nullopt}, {kept2, "someone's"}, {prepared / "clip (prepared 3).mp4", bytes}}},
      {"an original's next name",
       [&](Record& r, auto&) {
         r.path = job / "clip (downloading).mov";
         test::write_file(r.path, "original"), test::write_file(originals / "clip.mov", "someone's");
         r.source_sha256 = sha256_of("original");
         moving(r, originals / "clip.mov", true, Kind::original);
         r.size_bytes = 8;
       },
       originals / "clip 2.mov", {{originals / "clip.mov", "someone's"}, {originals / "clip 2.mov", "original"}}},

      // A record that names the file taking the name (its identity).
      {"the copy the record names, its working file still there",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(kept, bytes), moving(r, kept, true);
         r.file_id = file_id_of(kept);
       },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      {"a whole copy that is not the file the record names",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(kept, bytes), moving(r, kept, true);
         r.file_id = file_id_of(from);
       },
       kept2, {{from, std::nullopt}, {kept, bytes}, {kept2, bytes}}},
      {"the identity the record names on other bytes (a number given again)",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(kept, "prepared bytez"), moving(r, kept, true);
         r.file_id = file_id_of(kept);
       },
       kept2, {{from, std::nullopt}, {kept, "prepared bytez"}, {kept2, bytes}}},
      {"the working file gone, the file the record names at the name",
       [&](Record& r, auto&) {
         test::write_file(kept, bytes), moving(r, kept, true);
         r.file_id = file_id_of(kept);
       },
       kept, {{kept, bytes}}},
      {"the working file gone, a file of its size that the record does not name",
       [&](Record& r, auto&) {
         test::write_file(kept, bytes), moving(r, kept, true);
         r.file_id = "1@2.3";
       },
       std::nullopt, {{kept, bytes}}},
      {"the working file gone, the file the record names of another size",
       [&](Record& r, auto&) {
         test::write_file(kept, bytes + "!"), moving(r, kept, true);
         r.file_id = file_id_of(kept);
       },
       std::nullopt, {{kept, bytes + "!"}}},
      // An earlier version wrote a move with no size: not known.
      {"no size recorded, the working file gone: the file at the name is the moved one",
       [&](Record& r, auto&) {
         test::write_file(kept, bytes), moving(r, kept, true);
         r.size_bytes = 0;
       },
       kept, {{kept, bytes}}},
      {"no size recorded, the working file there: a whole copy completes the move",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(kept, bytes), moving(r, kept, true);
         r.size_bytes = 0;
       },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      // A copy at its recorded temporary name, where the file system has no
      // unnamed files.
      {"a copy stopped at its recorded temporary name goes, and the move is made again",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(temp, "prep"), moving(r, kept, true);
         r.moving_copy = temp;
       },
       kept, {{from, std::nullopt}, {temp, std::nullopt}, {kept, bytes}}},
      {"a whole copy still at its temporary name as well as at the name",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(temp, bytes), fs::create_hard_link(temp, kept);
         moving(r, kept, true);
         r.file_id = file_id_of(kept);
         r.moving_copy = temp;
       },
       kept, {{from, std::nullopt}, {temp, std::nullopt}, {kept, bytes}}},
      {"a recorded temporary name not of the program's shape is not touched",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(prepared / "wedding.mp4", "wedding"), moving(r, kept, true);
         r.moving_copy = prepared / "wedding.mp4";
       },
       kept, {{from, std::nullopt}, {prepared / "wedding.mp4", "wedding"}, {kept, bytes}}},
      {"a recorded temporary name in another folder is not touched",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(outside / temp.filename(), "prep"), moving(r, kept, true);
         r.moving_copy = outside / temp.filename();
       },
       kept, {{from, std::nullopt}, {outside / temp.filename(), "prep"}, {kept, bytes}}},
      {"the working file gone, a file of another size at the new name is not ours",
       [&](Record& r, auto&) { test::write_file(kept, "someone's"), moving(r, kept, true); }, std::nullopt,
       {{kept, "someone's"}}},
      {"neither file: the record keeps its path", [&](Record& r, auto&) { moving(r, done); }, std::nullopt, {}},
      {"a whole copy at its recorded temporary name, the working file gone: it takes the name",
       [&](Record& r, auto&) {
         test::write_file(temp, bytes), moving(r, kept, true);
         r.file_id = file_id_of(temp);
         r.moving_copy = temp;
       },
       kept, {{temp, std::nullopt}, {kept, bytes}}},
      {"a whole copy at its recorded temporary name, the working file gone, the name taken: the next",
       [&](Record& r, auto&) {
         test::write_file(temp, bytes), test::write_file(kept, "someone's"), moving(r, kept, true);
         r.file_id = file_id_of(temp);
         r.moving_copy = temp;
       },
       kept2, {{temp, std::nullopt}, {kept, "someone's"}, {kept2, bytes}}},
      {"a copy stopped at its recorded temporary name, the working file gone: it goes",
       [&](Record& r, auto&) {
         test::write_file(temp, "prep"), moving(r, kept, true);
         r.moving_copy = temp;
       },
       std::nullopt, {{temp, std::nullopt}}},

      // The new name's folder, one a finish no longer uses, out of reach:
      // the working file still there goes where a finish puts it today; one
      // that left may have its name there, and the move waits.
      {"the new name's folder, no longer used, cannot be found: the output goes to today's Prepared",
       [&](Record& r, auto&) { test::write_file(from, bytes), moving(r, dir / "away" / "Kestrelune" / "Prepared" / kept.filename(), true); },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      {"the new name's folder cannot be found, the working file gone: the move waits",
       [&](Record& r, auto&) {
         moving(r, dir / "away" / "Kestrelune" / "Prepared" / kept.filename(), true);
         r.file_id = "1@2.3";
         r.moving_copy = dir / "away" / "Kestrelune" / "Prepared" / temp.filename();
       },
       std::nullopt, {}, true},
      // The name can no longer be used: the file goes where a finish puts it
      // today.
      {"the user folder's Prepared removed: made again, the output in it",
       [&](Record& r, auto&) { test::write_file(from, bytes), fs::remove_all(prepared), moving(r, kept, true); },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      {"the user folder moved: the output goes to today's Prepared",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), fs::create_directories(outside / "Prepared");
         moving(r, outside / "Prepared" / "clip (prepared 4).mp4", true);
       },
       kept, {{from, std::nullopt}, {kept, bytes}, {outside / "Prepared" / "clip (prepared 4).mp4", std::nullopt}}},
      {"the user folder moved, the name there taken: the output goes to today's Prepared",
       [&](Record& r, auto&) {
         fs::create_directories(outside / "Prepared");
         test::write_file(from, bytes), test::write_file(outside / "Prepared" / "clip (prepared).mp4", "someone's");
         moving(r, outside / "Prepared" / "clip (prepared).mp4", true);
       },
       kept, {{from, std::nullopt}, {kept, bytes}, {outside / "Prepared" / "clip (prepared).mp4", "someone's"}}},
      {"the user folder moved, the output there before the move was recorded: recorded there",
       [&](Record& r, auto&) {
         fs::create_directories(outside / "Prepared");
         test::write_file(outside / "Prepared" / "clip (prepared).mp4", bytes);
         moving(r, outside / "Prepared" / "clip (prepared).mp4", true);
         r.file_id = file_id_of(outside / "Prepared" / "clip (prepared).mp4");
       },
       outside / "Prepared" / "clip (prepared).mp4", {{outside / "Prepared" / "clip (prepared).mp4", bytes}}},
      {"the user folder moved, the working file gone, another file at the name: left alone",
       [&](Record& r, auto&) {
         fs::create_directories(outside / "Prepared");
         test::write_file(outside / "Prepared" / "clip (prepared).mp4", "someone's");
         moving(r, outside / "Prepared" / "clip (prepared).mp4", true);
         r.file_id = "1@2.3";
       },
       std::nullopt, {{outside / "Prepared" / "clip (prepared).mp4", "someone's"}}},
      {"a helper's rename: the record follows",
       [&](Record& r, auto&) {
         r.path = job / "clip thumbnail.jpg.partial";
         test::write_file(job / "clip thumbnail.jpg", "jpg");
         moving(r, job / "clip thumbnail.jpg", false, Kind::helper);
       },
       job / "clip thumbnail.jpg", {{job / "clip thumbnail.jpg", "jpg"}}},

      // What an edited, damaged or copied index may hold.
      // Such a move ends at once, and its working file, a finished output,
      // is finished again where a finish puts it today.
      {"movingTo is the record's own path",
       [&](Record& r, auto&) { test::write_file(from, bytes), moving(r, from); }, done,
       {{from, std::nullopt}, {done, bytes}}},
      {"movingTo is the record's own path spelled with /./",
       [&](Record& r, auto&) { test::write_file(from, bytes), moving(r, job / "." / from.filename()); }, done,
       {{from, std::nullopt}, {done, bytes}}},
      {"movingTo is the own path of an original",
       [&](Record& r, auto&) { test::write_file(from, bytes), moving(r, job / "." / from.filename(), false, Kind::original); },
       job / "clip (unfinished) 2.mp4", {{from, std::nullopt}, {job / "clip (unfinished) 2.mp4", bytes}}},
      {"an empty file elsewhere",
       [&](Record& r, auto&) { test::write_file(from, bytes), test::write_file(outside / "empty", ""), moving(r, outside / "empty"); },
       done, {{from, std::nullopt}, {done, bytes}, {outside / "empty", ""}}},
      {"the user's backup with the same bytes",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(outside / "clip (prepared).mp4", bytes);
         moving(r, outside / "clip (prepared).mp4");
       },
       done, {{from, std::nullopt}, {done, bytes}, {outside / "clip (prepared).mp4", bytes}}},
      {"another record's finished file",
       [&](Record& r, std::vector<Record>& others) {
         test::write_file(from, bytes), test::write_file(done, "an earlier output");
         others.push_back(new_record(done, Kind::prepared, "job1"));
         moving(r, done);
       },
       job / "clip (prepared 2).mp4", {{from, std::nullopt}, {done, "an earlier output"}, {job / "clip (prepared 2).mp4", bytes}}},
      {"two records with one movingTo",
       [&](Record& r, std::vector<Record>& others) {
         test::write_file(done, bytes);
         Record twin = new_record(job / "twin (unfinished).mp4", Kind::unfinished, "job1");
         twin.becomes = Kind::prepared;
         twin.moving_to = done;
         others.push_back(twin);
         moving(r, done);
       },
       std::nullopt, {{done, bytes}}},
      {"a file outside the program's folders, the record's file gone",
       [&](Record& r, auto&) { test::write_file(outside / "clip (prepared).mp4", bytes), moving(r, outside / "clip (prepared).mp4"); },
       std::nullopt, {{outside / "clip (prepared).mp4", bytes}}},
      {"the user's own file in Prepared, the record's file gone",
       [&](Record& r, auto&) { test::write_file(prepared / "wedding.mp4", bytes), moving(r, prepared / "wedding.mp4", true); },
       std::nullopt, {{prepared / "wedding.mp4", bytes}}},
      {"the user's own file in Originals that is not the original",
       [&](Record& r, auto&) {
         test::write_file(originals / "wedding.mov", bytes);
         r.source_sha256 = sha256_of("original");
         moving(r, originals / "wedding.mov", true, Kind::original);
       },
       std::nullopt, {{originals / "wedding.mov", bytes}}},
      {"a kept output's movingTo in the working folder",
       [&](Record& r, auto&) { test::write_file(done, bytes), moving(r, done, true); }, std::nullopt, {{done, bytes}}},
      {"movingTo through a link to a folder elsewhere",
       [&](Record& r, auto&) {
         fs::create_directory_symlink(outside, prepared / "elsewhere");
         test::write_file(outside / "clip (prepared).mp4", "prepared");
         test::write_file(from, bytes);
         moving(r, prepared / "elsewhere" / "clip (prepared).mp4", true);
       },
       kept, {{from, std::nullopt}, {kept, bytes}, {outside / "clip (prepared).mp4", "prepared"}}},
      {"movingTo 40 folders deep under Prepared, where no finish gives names: ended, the output finished today",
       [&](Record& r, auto&) {
         fs::path deep = prepared;
         for (int i = 0; i < 40; ++i) deep /= "deeper";
         test::write_file(from, bytes), moving(r, deep / "clip (prepared).mp4", true);
       },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      {"movingTo in folders that are nowhere: ended, the output finished today",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), moving(r, dir / "Nowhere" / "Deeper" / "clip (prepared).mp4", true);
       },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      {"movingTo in folders that are nowhere, the working file gone: ended",
       [&](Record& r, auto&) { moving(r, dir / "Nowhere" / "Deeper" / "clip (prepared).mp4", true); }, std::nullopt,
       {}},
      // Where the file system gives names only by replacing, an empty file
      // claims the name first, stamped with a time the record holds.
      {"the empty file that claimed the name for the move: it goes, and the move is made",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(kept, ""), moving(r, kept, true);
         r.moving_claim = 700'000'002;
         const struct timespec times[2] = {{700'000'002, 0}, {700'000'002, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), times, 0), 0);
       },
       kept, {{from, std::nullopt}, {kept, bytes}}},
      {"an empty file at the name stamped otherwise is not the claim; the output takes the next name",
       [&](Record& r, auto&) {
         test::write_file(from, bytes), test::write_file(kept, ""), moving(r, kept, true);
         r.moving_claim = 700'000'002;
       },
       kept2, {{from, std::nullopt}, {kept, ""}, {kept2, bytes}}},
      {"movingTo names a folder: the next name",
       [&](Record& r, auto&) { test::write_file(from, bytes), fs::create_directory(kept), moving(r, kept, true); },
       kept2, {{from, std::nullopt}, {kept2, bytes}}},
      {"a record of a file outside the working folder",
       [&](Record& r, auto&) {
         r.path = outside / "clip (unfinished).mp4";
         test::write_file(r.path, bytes), test::write_file(done, "prepared");
         moving(r, done);
       },
       std::nullopt, {{outside / "clip (unfinished).mp4", bytes}, {done, "prepared"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {job, prepared, originals, outside}) {
      fs::create_directories(folder);
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }
    Record r = new_record(from, Kind::unfinished, "job1");
    r.mismatch = true;
    r.uploaded = true;
    r.uploaded_ms = 77;
    std::vector<Record> others = {new_record(job / "x.mp4", Kind::prepared, "job1")};
    c.make(r, others);
    std::vector<Record> saved = others;
    saved.insert(saved.begin() + 1, r);
    save(saved);

    settle_moves(outputs);

    auto rs = records();
    ASSERT_EQ(rs.size(), saved.size());
    for (std::size_t i = 0; i < rs.size(); ++i) {
      if (i == 1) continue;
      EXPECT_EQ(rs[i], without_move(saved[i])) << i;
    }
    const Record& got = rs[1];
    EXPECT_EQ(got.uploaded_ms, 77u);
    if (c.waits) {
      EXPECT_EQ(got, r);
    } else {
      EXPECT_FALSE(got.moving_to);
      EXPECT_FALSE(got.file_id);
      EXPECT_FALSE(got.moving_copy);
    }
    if (c.waits) {
    } else if (!c.at) {
      EXPECT_EQ(got, without_move(r));
    } else if (r.becomes == Kind::helper) {
      EXPECT_EQ(got.path, *c.at);
      EXPECT_EQ(got.kind, Kind::unfinished);
      EXPECT_EQ(got.becomes, Kind::helper);
      EXPECT_EQ(got.size_bytes, fs::file_size(*c.at));
    } else {
      EXPECT_EQ(got.path, *c.at);
      EXPECT_EQ(got.kind, *r.becomes);
      EXPECT_FALSE(got.becomes);
      EXPECT_EQ(got.place, r.keep ? Place::user : Place::working);
      EXPECT_FALSE(got.keep);
      EXPECT_FALSE(got.mismatch);
      EXPECT_EQ(got.size_bytes, fs::file_size(*c.at));
    }
    for (const auto& [path, want] : c.after) {
      if (want) {
        EXPECT_EQ(test::read_file(path), *want) << path;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
      }
    }
  }
  // Nothing to settle: the index is not rewritten.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(outputs.index_file().c_str(), &before), 0);
  settle_moves(outputs);
  ASSERT_EQ(::stat(outputs.index_file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A start after a stop between the write that records a file's new name (or
// a new file) and the file itself, where the name had a stale record: the
// records follow whichever file is at the name, told by the identity the new
// record names (for records of earlier versions, which name none: by bytes
// where the working file is there to compare, else by the size and digest
// the moving record holds). A file at the name that is not the program's
// keeps its bytes and records, and a working file still there is given the
// next name. Each case: the stale record `s` and the new record `r` (moving
// to the name, or placed at it), the files made; afterwards `r` is at `at`
// (none: it went) and `s` stays or goes. The earlier file and the new one
// look alike where that is the question: the same size, the same bytes, the
// first bytes, empty, a second link.
TEST_F(Placement, AStartKeepsTheRecordsOfTheFileItFindsAtANameGivenAgain) {
  fs::create_directories(outputs.prepared_folder());
  fs::create_directories(outputs.originals_folder());
  fs::create_directories(outputs.downloads_folder());
  const fs::path job = fs::canonical(*job_path(outputs, "job1"));
  const fs::path prepared = fs::canonical(outputs.prepared_folder());
  const fs::path originals = fs::canonical(outputs.originals_folder());
  const fs::path downloads = fs::canonical(outputs.downloads_folder());
  const fs::path from = job / "clip (unfinished).mp4";
  const fs::path name = prepared / "clip (prepared).mp4";
  const fs::path next = prepared / "clip (prepared 2).mp4";
  const fs::path original = originals / "clip.mov";
  const fs::path placed = downloads / "clip (downloading).mov";
  const std::string earlier = "earlier output";  // the stale record's file
  const std::string bytes = "the new prepared output";
  const std::string alike = "the old prepared output";  // the stale record's file, the new one's size

  struct Case {
    std::string name;
    std::function<void(Record& r, Record& s)> make;
    std::optional<fs::path> at;
    bool stale_stays;
    std::vector<std::pair<fs::path, std::optional<std::string>>> after;
  };
  const auto placing = [&](Record& r, Record& s) {
    r.path = placed;
    r.moving_to.reset();
    r.keep = false;
    r.job_id.reset();
    r.becomes = Kind::original;
    s.path = placed;
    s.kind = Kind::original;
    s.place = Place::working;
  };
  const auto kept_original = [&](Record& r, Record& s, const std::string& digest_of) {
    r.becomes = Kind::original;
    r.source_sha256 = sha256_of(digest_of);
    r.moving_to = original;
    s.path = original;
    s.kind = Kind::original;
  };
  const Case cases[] = {
      // Stopped moves (finish).
      {"back before the move", [&](Record&, Record&) { test::write_file(from, bytes), test::write_file(name, earlier); },
       next, true, {{from, std::nullopt}, {name, earlier}, {next, bytes}}},
      {"back before the move as a second link of the earlier file",
       [&](Record&, Record&) {
         test::write_file(from, bytes), test::write_file(prepared / "kept elsewhere.mp4", earlier);
         fs::create_hard_link(prepared / "kept elsewhere.mp4", name);
       },
       next, true, {{from, std::nullopt}, {name, earlier}, {next, bytes}}},
      {"not back, stopped before the move", [&](Record&, Record&) { test::write_file(from, bytes); }, name, false,
       {{from, std::nullopt}, {name, bytes}}},
      {"moved", [&](Record&, Record&) { test::write_file(name, bytes); }, name, false, {{from, std::nullopt}, {name, bytes}}},
      {"a second link", [&](Record&, Record&) { test::write_file(from, bytes), fs::create_hard_link(from, name); }, name,
       false, {{from, std::nullopt}, {name, bytes}}},
      {"a whole copy", [&](Record&, Record&) { test::write_file(from, bytes), test::write_file(name, bytes); }, name,
       false, {{from, std::nullopt}, {name, bytes}}},
      // An earlier version copied straight to the name: the working file's
      // first bytes there, of another size than the stale record gives its
      // file, are that version's copy stopped part way. It keeps its bytes,
      // without the stale record's marks.
      {"an earlier version's copy stopped part way, the working file's first bytes",
       [&](Record&, Record&) { test::write_file(from, bytes), test::write_file(name, bytes.substr(0, 3)); }, next, false,
       {{from, std::nullopt}, {name, bytes.substr(0, 3)}, {next, bytes}}},
      {"an earlier version's copy stopped part way, empty",
       [&](Record&, Record&) { test::write_file(from, bytes), test::write_file(name, ""); }, next, false,
       {{from, std::nullopt}, {name, ""}, {next, bytes}}},
      // A record that names the file taking the name never takes such a file
      // for a copy stopped part way: its copies have no name until whole.
      {"back before the move with the first bytes of the new file",
       [&](Record& r, Record&) {
         test::write_file(from, bytes), test::write_file(name, bytes.substr(0, 3));
         r.file_id = file_id_of(from);
       },
       next, true, {{from, std::nullopt}, {name, bytes.substr(0, 3)}, {next, bytes}}},
      {"back before the move empty",
       [&](Record& r, Record&) {
         test::write_file(from, bytes), test::write_file(name, "");
         r.file_id = file_id_of(from);
       },
       next, true, {{from, std::nullopt}, {name, ""}, {next, bytes}}},
      // Once the stale record's size counted before the bytes: it kept a
      // whole copy, and a copy stopped at its length, for its own file.
      {"a whole copy the size the stale record gave its file",
       [&](Record&, Record& s) {
         test::write_file(from, bytes), test::write_file(name, bytes);
         s.size_bytes = bytes.size();
       },
       name, false, {{from, std::nullopt}, {name, bytes}}},
      {"back with the new file's first bytes, the size the stale record gave its file",
       [&](Record&, Record&) { test::write_file(from, bytes), test::write_file(name, bytes.substr(0, earlier.size())); },
       next, true, {{from, std::nullopt}, {name, bytes.substr(0, earlier.size())}, {next, bytes}}},
      {"back before the move, of the new file's size",
       [&](Record&, Record& s) {
         test::write_file(from, bytes), test::write_file(name, alike);
         s.size_bytes = alike.size();
       },
       next, true, {{from, std::nullopt}, {name, alike}, {next, bytes}}},
      {"back before the move with the new file's bytes, not the file the move names",
       [&](Record& r, Record& s) {
         test::write_file(from, bytes), test::write_file(name, bytes);
         s.size_bytes = bytes.size();
         r.file_id = file_id_of(from);
       },
       next, true, {{from, std::nullopt}, {name, bytes}, {next, bytes}}},
      {"the copy the move names",
       [&](Record& r, Record&) {
         test::write_file(from, bytes), test::write_file(name, bytes);
         r.file_id = file_id_of(name);
       },
       name, false, {{from, std::nullopt}, {name, bytes}}},
      {"moved, the file the move names",
       [&](Record& r, Record&) {
         test::write_file(name, bytes);
         r.file_id = file_id_of(name);
       },
       name, false, {{from, std::nullopt}, {name, bytes}}},
      {"back, the working file gone, of the new file's bytes, not the file the move names",
       [&](Record& r, Record& s) {
         test::write_file(name, bytes);
         s.size_bytes = bytes.size();
         r.file_id = "1@2.3";
       },
       from, true, {{name, bytes}}},
      // An earlier version recorded no size with the move.
      {"back before the move, no size recorded",
       [&](Record& r, Record&) {
         test::write_file(from, bytes), test::write_file(name, earlier);
         r.size_bytes = 0;
       },
       next, true, {{from, std::nullopt}, {name, earlier}, {next, bytes}}},
      {"moved, no size recorded",
       [&](Record& r, Record&) {
         test::write_file(name, bytes);
         r.size_bytes = 0;
       },
       name, false, {{from, std::nullopt}, {name, bytes}}},
      // The working file gone: what the moving record says of its file.
      {"back, the working file gone",
       [&](Record&, Record&) { test::write_file(name, earlier); }, from, true, {{name, earlier}}},
      {"back, the working file gone, of the new file's size, told by its digest",
       [&](Record& r, Record& s) {
         test::write_file(name, alike);
         s.size_bytes = alike.size();
         r.moving_sha256 = sha256_of(bytes);
       },
       from, true, {{name, alike}}},
      {"moved, beside a stale record of its size, told by its digest",
       [&](Record& r, Record& s) {
         test::write_file(name, bytes);
         s.size_bytes = bytes.size();
         r.moving_sha256 = sha256_of(bytes);
       },
       name, false, {{from, std::nullopt}, {name, bytes}}},
      // The version before wrote an inode number alone, without a digest,
      // where the file system gave nothing more: decided as it did, by the
      // number and the size, save beside a stale record of that very size,
      // where only an original's own digest takes the file.
      {"moved, the inode number of the version before",
       [&](Record& r, Record&) {
         test::write_file(name, bytes);
         r.file_id = std::to_string(inode_of(name));
       },
       name, false, {{from, std::nullopt}, {name, bytes}}},
      {"back, the working file gone, with the inode number of the version before but another size",
       [&](Record& r, Record&) {
         test::write_file(name, earlier);
         r.file_id = std::to_string(inode_of(name));
       },
       from, true, {{name, earlier}}},
      {"the inode number of the version before, beside a stale record of that very size",
       [&](Record& r, Record& s) {
         test::write_file(name, bytes);
         s.size_bytes = bytes.size();
         r.file_id = std::to_string(inode_of(name));
       },
       from, true, {{name, bytes}}},
      {"a kept original, the inode number of the version before, beside a stale record of that very size",
       [&](Record& r, Record& s) {
         kept_original(r, s, bytes), test::write_file(original, bytes);
         s.size_bytes = bytes.size();
         r.file_id = std::to_string(inode_of(original));
       },
       original, false, {{original, bytes}}},
      {"a kept original moved",
       [&](Record& r, Record& s) { kept_original(r, s, bytes), test::write_file(original, bytes); }, original, false,
       {{original, bytes}}},
      {"a kept original's earlier file back",
       [&](Record& r, Record& s) {
         kept_original(r, s, bytes);
         test::write_file(from, bytes), test::write_file(original, earlier);
       },
       originals / "clip 2.mov", true, {{from, std::nullopt}, {original, earlier}, {originals / "clip 2.mov", bytes}}},
      {"an earlier file back where the original's move went",
       [&](Record& r, Record& s) { kept_original(r, s, bytes), test::write_file(original, earlier); }, from, true,
       {{original, earlier}}},
      // Stopped placings (place_file).
      {"placing stopped before the file was made", placing, placed, true, {{placed, std::nullopt}}},
      {"placing stopped before the stale record went",
       [&](Record& r, Record& s) { placing(r, s), test::write_file(placed, ""); }, placed, false, {{placed, ""}}},
      {"back before the new file was made",
       [&](Record& r, Record& s) { placing(r, s), test::write_file(placed, earlier); }, std::nullopt, true,
       {{placed, earlier}}},
      {"an empty file back, of a record of an empty file",
       [&](Record& r, Record& s) {
         placing(r, s), test::write_file(placed, "");
         s.size_bytes = 0;
       },
       std::nullopt, true, {{placed, ""}}},
      // The placing record names the file it made.
      {"placing stopped before the stale record went, the file it names there",
       [&](Record& r, Record& s) {
         placing(r, s), test::write_file(placed, "");
         r.file_id = file_id_of(placed);
       },
       placed, false, {{placed, ""}}},
      {"an empty file back that is not the one the placing names",
       [&](Record& r, Record& s) {
         placing(r, s), test::write_file(placed, "");
         r.file_id = "1@2.3";
       },
       std::nullopt, true, {{placed, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {job, prepared, originals, downloads}) {
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }
    Record s = new_record(name, Kind::prepared, "job0");
    s.place = Place::user;
    s.uploaded = true;
    s.uploaded_ms = 55;
    s.media_id = "media-old";
    s.size_bytes = earlier.size();
    Record r = new_record(from, Kind::unfinished, "job1");
    r.becomes = Kind::prepared;
    r.keep = true;
    r.moving_to = name;
    r.size_bytes = bytes.size();  // as finish records it with movingTo
    c.make(r, s);
    save({s, r});

    settle_moves(outputs);

    const std::vector<Record> rs = records();
    EXPECT_EQ(rs.size(), (c.stale_stays ? 1u : 0u) + (c.at ? 1u : 0u));
    const auto stale = std::find(rs.begin(), rs.end(), s);
    EXPECT_EQ(stale != rs.end(), c.stale_stays);
    std::vector<const Record*> others;
    for (const Record& x : rs) {
      if (stale == rs.end() || &x != &*stale) others.push_back(&x);
    }
    if (c.at) {
      ASSERT_EQ(others.size(), 1u);
      EXPECT_EQ(others[0]->path, *c.at);
      EXPECT_FALSE(others[0]->moving_to);
      EXPECT_FALSE(others[0]->moving_sha256);
      EXPECT_FALSE(others[0]->moving_copy);
      EXPECT_FALSE(others[0]->media_id);
    } else {
      EXPECT_TRUE(others.empty());
    }
    for (const auto& [path, want] : c.after) {
      if (want) {
        EXPECT_EQ(test::read_file(path), *want) << path;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
      }
    }
    // A file there has one record.
    std::set<fs::path, prepare::PathLess> named;
    for (const Record& x : rs) {
      EXPECT_TRUE(!fs::exists(x.path) || named.insert(x.path).second) << "two records name " << x.path;
    }
  }
}

// An index as the version before names no file a move gives a name (it
// copied straight to the name), beside a copy it stopped part way at the name
// and the stale record of an earlier, uploaded file of that name. After a
// start, the part-made copy keeps its bytes but carries no upload mark or
// media id, the output is whole at the next name, recorded, and nothing
// lists the earlier file's marks. A part-made copy as large as the stale
// record's file could be that file come back: it keeps the record.
TEST(EarlierVersionsIndex, ACopyItStoppedPartWayNeverCarriesAnotherFilesMarks) {
  for (const bool as_large : {false, true}) {
    SCOPED_TRACE(as_large ? "the part-made copy as large as the stale record's file" : "a part-made copy");
    test::TempDir dir;
    auto desk = prepare::commands::make_desk(dir / "user", dir / "data", "0.2.0");
    Outputs& o = desk->shared->outputs;
    fs::create_directories(o.prepared_folder());
    const fs::path job = fs::canonical(*job_path(o, "job1"));
    const fs::path prepared = fs::canonical(o.prepared_folder());
    const fs::path from = job / "clip (unfinished).mp4";
    const fs::path name = prepared / "clip (prepared).mp4";
    const fs::path next = prepared / "clip (prepared 2).mp4";
    const std::string bytes(64 * 1024, 'n');
    const std::string part = bytes.substr(0, as_large ? 20'000 : 12'288);
    test::write_file(from, bytes);
    test::write_file(name, part);
    const auto quoted = [](const fs::path& p) { return json::Value(p.native()).dump(); };
    test::write_file(o.index_file(),
                     "{\"files\": [\n"
                     "    {\"path\": " + quoted(name) + ", \"place\": \"user\", \"kind\": \"prepared\", "
                     "\"sourceSha256\": \"" + std::string(64, 'e') + "\", \"mediaId\": \"media-old\", "
                     "\"uploaded\": true, \"uploadedMs\": 55, \"createdMs\": 50, \"sizeBytes\": 20000, "
                     "\"jobId\": \"job0\"\n    },\n"
                     "    {\"path\": " + quoted(from) + ", \"place\": \"working\", \"kind\": \"unfinished\", "
                     "\"sourceSha256\": \"" + std::string(64, 'a') + "\", \"uploaded\": false, \"createdMs\": 60, "
                     "\"sizeBytes\": 65536, \"jobId\": \"job1\", \"becomes\": \"prepared\", \"keep\": true, "
                     "\"movingTo\": " + quoted(name) + "\n    }\n]}\n");

    settle_at_start(o);
    prepare::commands::housekeep(prepare::commands::Services{desk.get(), nullptr, nullptr});
    o.wait_for_start();  // the name given again, beside housekeeping

    EXPECT_EQ(test::read_file(name), part);
    EXPECT_EQ(test::read_file(next), bytes);
    EXPECT_FALSE(fs::exists(from));
    const std::vector<Record> rs = records_of(o);
    const Record* at_next = find_record(rs, next);
    ASSERT_TRUE(at_next);
    EXPECT_EQ(at_next->kind, Kind::prepared);
    EXPECT_EQ(at_next->place, Place::user);
    EXPECT_FALSE(at_next->uploaded);
    const Record* at_name = find_record(rs, name);
    EXPECT_EQ(at_name != nullptr, as_large);

    auto listed = prepare::commands::files_list(*desk->shared);
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::map<fs::path, prepare::commands::ListedFile, prepare::PathLess> by_path;
    for (const auto& l : *listed) by_path[desk->shared->files.get(l.token)->path] = l;
    ASSERT_TRUE(by_path.count(next));
    EXPECT_FALSE(by_path[next].uploaded);
    EXPECT_FALSE(by_path[next].media_id);
    EXPECT_EQ(by_path.count(name), as_large ? 1u : 0u);
    for (const auto& [path, l] : by_path) {
      if (l.media_id) {
        EXPECT_EQ(test::read_file(path).size(), 20'000u) << "another file has the earlier marks";
      }
    }
  }
}

TEST_F(Placement, ARemovalPassKeepsRecordsOfFilesAboutToAppear) {
  const fs::path folder = *job_path(outputs, "job1");
  Record running = new_record(folder / "not yet.mp4", Kind::unfinished, "job1");  // its job runs
  Record ended = new_record(folder / "never.mp4", Kind::unfinished, "job2");      // its job ended
  Record moving = new_record(folder / "moved.mp4", Kind::unfinished, "job2");     // a move was stopped
  moving.moving_to = folder / "moved (prepared).mp4";
  test::write_file(*moving.moving_to, "x");
  Record moving_here = new_record(folder / "here.mp4", Kind::unfinished, "job2");
  moving_here.moving_to = folder / "here (prepared).mp4";
  test::write_file(moving_here.path, "x");
  Record named_too = new_record(folder / "both.mp4", Kind::unfinished, "job2");  // stopped once its copy had the name
  named_too.moving_to = folder / "both (prepared).mp4";
  test::write_file(named_too.path, "x");
  test::write_file(*named_too.moving_to, "x");
  save({running, ended, moving, moving_here, named_too});
  prepare::commands::InUse in_use;
  in_use.settled = {"job2"};
  // Automatic housekeeping, and the user's clean-up while a finish is at
  // work on it, leave the finished file whose move waits alone.
  {
    const Roots roots = resolve_roots(outputs);
    RemovalPass pass{roots.user_root, roots.working_root, in_use, {}, UINT64_MAX, 0, 0, 0, false, &outputs};
    for (const Record& r : records()) remove_record_file(pass, r);
    EXPECT_EQ(pass.removed_count, 0u);
    EXPECT_EQ(pass.skipped, 2u);
    EXPECT_EQ(pass.removed, (std::set<fs::path, prepare::PathLess>{ended.path}));
  }
  {
    Outputs::Finishing busy(outputs, moving_here.path);
    auto counts = outputs.clean_up(Group::working, in_use);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(*counts, (CleanUpCounts{0, 0, 2}));
  }
  auto rs = records();
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].path, running.path);
  EXPECT_EQ(rs[1].path, moving.path);
  EXPECT_EQ(rs[2].path, moving_here.path);
  EXPECT_TRUE(fs::exists(moving_here.path));
  // Otherwise the user's clean-up takes it, as any working file; a file
  // whose move may have given it its name stays recorded, and one whose new
  // name a file has stays for the next start.
  auto counts = outputs.clean_up(Group::working, in_use);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (CleanUpCounts{1, 1, 1}));
  rs = records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].path, running.path);
  EXPECT_EQ(rs[1].path, moving.path);
  EXPECT_EQ(rs[2].path, named_too.path);
  EXPECT_FALSE(fs::exists(moving_here.path));
  EXPECT_TRUE(fs::exists(named_too.path));
  EXPECT_EQ(test::read_file(*moving.moving_to), "x");
}

TEST_F(Placement, AHelperFileIsKnownUnderTheNameItWillBeGivenBeforeItsRename) {
  const fs::path folder = fs::canonical(*job_path(outputs, "job1"));
  const fs::path thumb = folder / "clip thumbnail.jpg";
  const fs::path partial = folder / "clip thumbnail.jpg.partial";
  ASSERT_TRUE(prepare::outputs::record_made(outputs, Maker{"job1"}, partial).ok());
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, partial);
  EXPECT_EQ(rs[0].moving_to, thumb);
  test::write_file(partial, "jpeg");
  fs::rename(partial, thumb);
  ASSERT_TRUE(follow_move(outputs, partial, thumb).ok());
  rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, thumb);
  EXPECT_FALSE(rs[0].moving_to);
  EXPECT_EQ(rs[0].size_bytes, 4u);

  // Made again in place of the earlier one: the name keeps one record.
  ASSERT_TRUE(prepare::outputs::record_made(outputs, Maker{std::nullopt}, partial).ok());
  ASSERT_EQ(records().size(), 2u);
  test::write_file(partial, "jpeg 2");
  fs::rename(partial, thumb);
  ASSERT_TRUE(follow_move(outputs, partial, thumb).ok());
  rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, thumb);
  EXPECT_EQ(rs[0].size_bytes, 6u);
}

}  // namespace
}  // namespace ktl
