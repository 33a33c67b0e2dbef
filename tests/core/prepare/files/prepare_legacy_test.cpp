// The carry-over of the older "prepared" folder into "working" and
// "files.json", on fixtures of the older layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fault_point.h"
#include "base/state_file.h"
#include "prepare/files/outputs.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;

// Passed to every carry-over run as the current time; each carried record must carry it as
// created_ms, whatever the file's own times are.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// Written into the older indexes as a job's upload time; it must come back as uploaded_ms on every
// file of that job.
constexpr std::uint64_t kUploaded = 1'690'000'000'123;
// A files list holding one record before the carry-over; expect_carried checks that it stays first
// and unchanged.
constexpr const char* kEarlier = R"({"files":[{"path":"/a","place":"working","kind":"prepared","createdMs":1}]})";

// What a carried-over file's record should say, the path relative to the
// canonical working folder.
struct Expected {
  // The first path component is the job, so expect_carried also checks job_id against it.
  std::string file;  // "job/name"
  // An unfinished kind also means the record must say it becomes prepared.
  Kind kind = Kind::prepared;
  // Empty means the record must say not uploaded.
  std::optional<std::uint64_t> uploaded_ms;
  // The byte length of the written content; "12345" gives 5.
  std::uint64_t size = 0;
};

class Legacy : public ::testing::Test {
 public:  // the table's arrangements use the helpers too
  // dir is declared before outputs, so the temporary folder exists before Outputs is built from
  // its "user" and "data" subfolders.
  Legacy() : outputs(dir / "user", dir / "data") {}

  fs::path root() const { return outputs.data_root(); }
  // The older layout keeps its jobs, and its own index.json, under "prepared" in the data root.
  fs::path old() const { return root() / "prepared"; }
  fs::path working() const { return outputs.working_folder(); }
  // Parent folders are made first, so fixtures can write at any depth, including inside "working"
  // before it exists.
  void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    test::write_file(file, bytes);
  }
  // The job folder is made even for an empty map, so a job with no files still exists.
  void job(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::create_directories(old() / name);
    for (const auto& [file, bytes] : files) put(old() / name / file, bytes);
  }
  // Reads the files list under the outputs lock; a failed read is reported and gives an empty
  // list, so the callers' size checks fail instead of dereferencing.
  std::vector<Record> records() {
    auto lock = outputs.lock();
    auto read = read_index(outputs);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::vector<Record>{};
  }
  // What is left in "prepared", by name, sorted.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form ends the loop quietly when "prepared" is missing, which gives an empty
    // list.
    for (fs::directory_iterator it(old(), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir;
  Outputs outputs;
};

// The records after the earlier one, against the expected ones in order.
void expect_carried(const std::vector<Record>& got, const fs::path& working, const std::vector<Expected>& want) {
  // Asserting first stops the test before carried[i] could be read out of range.
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(got[0].path, "/a");  // the earlier record first, unchanged
  // Record paths are compared with the resolved working folder; fs::canonical throws if it does
  // not exist.
  const fs::path real = fs::canonical(working);
  // Files of one folder come in the order the system lists them.
  std::vector<Record> carried(got.begin() + 1, got.end());
  // Both sides are sorted by path, so the check does not depend on the listing order.
  std::sort(carried.begin(), carried.end(), [](const Record& a, const Record& b) { return a.path < b.path; });
  std::vector<Expected> sorted = want;
  std::sort(sorted.begin(), sorted.end(),
            [](const Expected& a, const Expected& b) { return fs::path(a.file) < fs::path(b.file); });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Record& r = carried[i];
    const Expected& e = sorted[i];
    SCOPED_TRACE(e.file);
    EXPECT_EQ(r.path, real / e.file);
    EXPECT_EQ(r.place, Place::working);
    EXPECT_EQ(r.kind, e.kind);
    // Only unfinished files say what they become; prepared ones leave becomes empty.
    EXPECT_EQ(r.becomes, e.kind == Kind::unfinished ? std::optional(Kind::prepared) : std::nullopt);
    EXPECT_EQ(r.uploaded, e.uploaded_ms.has_value());
    EXPECT_EQ(r.uploaded_ms, e.uploaded_ms);
    EXPECT_EQ(r.created_ms, kNow);
    EXPECT_EQ(r.size_bytes, e.size);
    // "job42/out.mp4" gives the job id "job42".
    EXPECT_EQ(r.job_id, fs::path(e.file).begin()->string());
    // Carried files get no hash and none of the other flags.
    EXPECT_EQ(r.source_sha256, "");
    EXPECT_FALSE(r.media_id || r.owner || r.released || r.keep || r.mismatch);
  }
}

// Each case resets the data root, writes the earlier files list, an optional older index and a
// truncated index.json.partial, runs its arrangement, carries over once, and checks the records,
// "working" and what stays in "prepared".
TEST_F(Legacy, CarryOverTable) {
  struct Case {
    std::string name;
    // An empty string means no index.json is written at all.
    std::string index;  // "" for none
    std::function<void(Legacy&)> arrange;
    std::vector<Expected> records;
    std::vector<std::string> left;  // what stays in "prepared"
    // Set when the older index must survive byte for byte; its truncated ".partial" then stays
    // beside it too.
    bool index_stays = false;
  };
  // The upload time as text, spliced into the JSON of the cases below.
  const std::string s = std::to_string(kUploaded);
  // job42 holds a finished file and an unfinished one; job7 holds one file.
  const auto two_jobs = [](Legacy& t) {
    t.job("job42", {{"out.mp4", "12345"}, {"out.mp4.partial", "12"}});
    t.job("job7", {{"a.m4a", "1"}});
  };
  // The results when the index gives job42 its upload time and job7 none.
  const std::vector<Expected> two_jobs_uploaded = {
      {"job42/out.mp4", Kind::prepared, kUploaded, 5},
      {"job42/out.mp4.partial", Kind::unfinished, std::nullopt, 2},
      {"job7/a.m4a", Kind::prepared, std::nullopt, 1},
  };
  // The results when no upload time is taken from the index, although the files still move.
  const std::vector<Expected> two_jobs_plain = {
      {"job42/out.mp4", Kind::prepared, std::nullopt, 5},
      {"job42/out.mp4.partial", Kind::unfinished, std::nullopt, 2},
      {"job7/a.m4a", Kind::prepared, std::nullopt, 1},
  };
  // One longer than the 64-character name that moves, so 65 characters keeps a folder in
  // "prepared".
  const std::string long_name(65, 'a');
  // The first cases accept both the object and the array form of the older index; the malformed
  // ones that follow drop every upload time but still move the files.
  const Case cases[] = {
      {"object index, object jobs, other members read past",
       R"({"version":2,"jobs":[{"dir":"job42","uploadedMs":)" + s + R"(,"note":"x"},{"dir":"job7","uploadedMs":null}]})",
       two_jobs, two_jobs_uploaded, {}},
      {"array index, array jobs", R"([[["job42",)" + s + R"(],["job7",null]]])", two_jobs, two_jobs_uploaded, {}},
      {"a job without uploadedMs; a folder the index does not list",
       R"({"jobs":[{"dir":"job42","uploadedMs":)" + s + R"(},{"dir":"job9"}]})", two_jobs, two_jobs_uploaded, {}},
      {"the first job of a name counts",
       R"({"jobs":[{"dir":"job42","uploadedMs":)" + s + R"(},{"dir":"job42","uploadedMs":5}]})", two_jobs,
       two_jobs_uploaded, {}},
      {"no index", "", two_jobs, two_jobs_plain, {}},
      {"no jobs member", R"({"other":[]})", two_jobs, two_jobs_plain, {}},
      {"empty outer array", "[]", two_jobs, two_jobs_plain, {}},
      {"jobs null: the whole index is ignored", R"({"jobs":null})", two_jobs, two_jobs_plain, {}},
      {"negative upload time", R"({"jobs":[{"dir":"job42","uploadedMs":-1}]})", two_jobs, two_jobs_plain, {}},
      {"upload time with a fraction", R"({"jobs":[{"dir":"job42","uploadedMs":1.5}]})", two_jobs, two_jobs_plain, {}},
      {"job array of one element", R"([[["job42"]]])", two_jobs, two_jobs_plain, {}},
      {"two outer elements", R"([[["job42",1]],[]])", two_jobs, two_jobs_plain, {}},
      {"trailing text", R"({"jobs":[{"dir":"job42","uploadedMs":1}]} x)", two_jobs, two_jobs_plain, {}},
      {"names that do not qualify stay; the index goes",
       R"({"jobs":[{"dir":"bad-name","uploadedMs":1}]})",
       [&](Legacy& t) {
         // A hyphen, a space, 65 characters, and bytes beyond ASCII each keep the folder where it
         // is.
         for (const std::string& n : {std::string("bad-name"), std::string("with space"), long_name,
                                      std::string("caf\xC3\xA9"), std::string("\xFF")}) {
           t.job(n, {{"x.mp4", "1"}});
         }
         t.job(std::string(64, 'b'), {{"y.mp4", "12"}});
         // A top-level file is no job and stays.
         t.put(t.old() / "loose.mp4", "1");  // a file, not a folder
       },
       {{std::string(64, 'b') + "/y.mp4", Kind::prepared, std::nullopt, 2}},
       {"\xFF", "bad-name", "caf\xC3\xA9", "loose.mp4", "with space", long_name}},
      {"what counts inside a job folder", "",
       [](Legacy& t) {
         // Hidden names and a ".PARTIAL" suffix count as prepared, while ".partial" alone counts
         // as prepared with its full size; the file in the subfolder gets no record.
         t.job("job1", {{".hidden", "1"}, {".partial", "12"}, {"x.PARTIAL", "123"}, {"sub/deep.mp4", "1"}});
         // A link made before its target exists; neither this link nor the one to a sibling file
         // gets a record.
         fs::create_symlink(t.dir / "outside.mp4", t.old() / "job1" / "link.mp4");
         t.put(t.dir / "outside.mp4", "1");
         fs::create_symlink(t.old() / "job1" / ".hidden", t.old() / "job1" / "inner-link");
       },
       {{"job1/.hidden", Kind::prepared, std::nullopt, 1},
        {"job1/.partial", Kind::prepared, std::nullopt, 2},
        {"job1/x.PARTIAL", Kind::prepared, std::nullopt, 3}},
       {}},
      {"a linked job folder stays; nothing behind it moves", R"({"jobs":[{"dir":"linked","uploadedMs":1}]})",
       [](Legacy& t) {
         t.put(t.dir / "elsewhere" / "secret.mp4", "1");
         // The job folder itself is a link: it stays in "prepared", and the loop's last check
         // reads its target's file unchanged.
         fs::create_symlink(t.dir / "elsewhere", t.old() / "linked");
       },
       {}, {"linked"}},
      {"a name taken in working, not listed, stays; the index goes",
       R"({"jobs":[{"dir":"job7","uploadedMs":1}]})",
       [&](Legacy& t) {
         two_jobs(t);
         // An existing folder takes job42's name; since the index does not list job42, the index
         // still goes once job7 moves.
         fs::create_directories(t.working() / "job42");
       },
       {{"job7/a.m4a", Kind::prepared, 1, 1}}, {"job42"}},
      {"a listed job left behind keeps the index", R"({"jobs":[{"dir":"job42","uploadedMs":1}]})",
       [&](Legacy& t) {
         two_jobs(t);
         // A file at the name blocks a job the index lists, so index.json stays to keep its upload
         // time for a later run.
         t.put(t.working() / "job42", "a file takes the name");
       },
       {{"job7/a.m4a", Kind::prepared, std::nullopt, 1}}, {"index.json", "job42"}, true},
      {"a dangling link takes the name too", "",
       [&](Legacy& t) {
         two_jobs(t);
         fs::create_directories(t.working());
         // A link whose target does not exist still blocks job7.
         fs::create_symlink(t.dir / "gone", t.working() / "job7");
       },
       {{"job42/out.mp4", Kind::prepared, std::nullopt, 5},
        {"job42/out.mp4.partial", Kind::unfinished, std::nullopt, 2}},
       {"job7"}},
      {"an empty prepared folder", "", [](Legacy& t) { fs::create_directories(t.old()); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole data folder clears the previous case's "working", files list and
    // "prepared"; the two paths below lie outside it.
    fs::remove_all(dir.path() / "data");
    fs::remove_all(dir.path() / "elsewhere");
    fs::remove(dir.path() / "outside.mp4");
    put(outputs.index_file(), kEarlier);
    fs::create_directories(old());
    if (!c.index.empty()) put(old() / "index.json", c.index);
    // A truncated leftover that must be gone afterwards unless the older index stays.
    put(old() / "index.json.partial", "{\"jo");
    c.arrange(*this);

    carry_over_legacy(outputs, kNow);

    expect_carried(records(), working(), c.records);
    // "working" exists after every case, even when nothing moved.
    EXPECT_TRUE(fs::is_directory(working()));
    if (c.left.empty()) {
      // symlink_status counts a link left at "prepared" as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(old()))) << "prepared goes once empty";
    } else {
      std::vector<std::string> want = c.left;
      if (c.index_stays) want.push_back("index.json.partial");  // the older index stays whole
      std::sort(want.begin(), want.end());
      EXPECT_EQ(left(), want);
    }
    if (c.index_stays) {
      EXPECT_EQ(test::read_file(old() / "index.json"), c.index);
    }
    // Nothing behind a link moved, and the linked folder's files are as they were.
    if (fs::exists(dir.path() / "elsewhere")) {
      EXPECT_EQ(test::read_file(dir.path() / "elsewhere" / "secret.mp4"), "1");
    }
  }
}

// Without a "prepared" folder, the run must leave the files list and "working" alone.
TEST_F(Legacy, WithoutAPreparedFolderNothingIsTouched) {
  put(outputs.index_file(), kEarlier);
  struct stat before {};
  ASSERT_EQ(::stat(outputs.index_file().c_str(), &before), 0);
  carry_over_legacy(outputs, kNow);
  EXPECT_FALSE(fs::exists(working()));
  EXPECT_EQ(test::read_file(outputs.index_file()), kEarlier);
  struct stat after {};
  ASSERT_EQ(::stat(outputs.index_file().c_str(), &after), 0);
  // A rewrite that replaces the file gives a new inode even with the same bytes, so an equal inode
  // shows no rewrite.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten with the same bytes

  // Nor when "prepared" is a file.
  put(old(), "not a folder");
  carry_over_legacy(outputs, kNow);
  EXPECT_FALSE(fs::exists(working()));
  ASSERT_EQ(::stat(outputs.index_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // And an empty data root gets nothing at all.
  fs::remove_all(root());
  carry_over_legacy(outputs, kNow);
  // The run must not create the data root itself.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Legacy, RunningItAgainChangesNothing) {
  put(outputs.index_file(), kEarlier);
  job("job42", {{"out.mp4", "12345"}});
  // A folder that cannot move keeps "prepared" in place, so the second run scans again instead of
  // stopping at once.
  job("bad-name", {{"x.mp4", "1"}});  // keeps "prepared" there, so the second run runs
  put(old() / "index.json", R"({"jobs":[{"dir":"job42","uploadedMs":7}]})");
  carry_over_legacy(outputs, kNow);
  const std::string once = test::read_file(outputs.index_file());
  // The earlier record plus one for job42's file.
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(left(), std::vector<std::string>{"bad-name"});

  // A later time must not add a second record or restamp the first; the files list stays
  // byte-identical.
  carry_over_legacy(outputs, kNow + 1000);
  EXPECT_EQ(test::read_file(outputs.index_file()), once);
  EXPECT_EQ(left(), std::vector<std::string>{"bad-name"});
  EXPECT_EQ(test::read_file(working() / "job42" / "out.mp4"), "12345");
}

TEST_F(Legacy, ASkippedJobMovesLaterWithItsUploadTime) {
  put(outputs.index_file(), kEarlier);
  job("job42", {{"out.mp4", "12345"}});
  put(working() / "job42", "taken");
  // The index must survive the blocked run so the second run still finds upload time 7.
  put(old() / "index.json", R"({"jobs":[{"dir":"job42","uploadedMs":7}]})");
  carry_over_legacy(outputs, kNow);
  // Only the earlier record: the blocked job gets none.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_TRUE(fs::exists(old() / "index.json"));

  fs::remove(working() / "job42");
  carry_over_legacy(outputs, kNow);
  expect_carried(records(), working(), {{"job42/out.mp4", Kind::prepared, 7, 5}});
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(Legacy, AFilesListThatCannotBeReadIsNeverWrittenOver) {
  job("job42", {{"out.mp4", "12345"}});
  const std::string index = R"({"jobs":[{"dir":"job42","uploadedMs":7}]})";
  put(old() / "index.json", index);

  // It exists but cannot be read (a folder in its place): nothing moves.
  fs::create_directories(outputs.index_file() / "inside");
  carry_over_legacy(outputs, kNow);
  EXPECT_TRUE(fs::is_directory(outputs.index_file() / "inside"));
  EXPECT_EQ(left(), (std::vector<std::string>{"index.json", "job42"}));
  EXPECT_EQ(test::read_file(old() / "index.json"), index);
  EXPECT_FALSE(fs::exists(working() / "job42"));

  // It does not parse: it is set aside, and the carried-over files make the
  // new list.
  fs::remove_all(outputs.index_file());
  // Unparseable content is kept under a ".unreadable" name, and the new list holds only the
  // carried file, with no earlier record.
  put(outputs.index_file(), "{\"files\": [damaged");
  carry_over_legacy(outputs, kNow);
  EXPECT_EQ(test::read_file(outputs.index_file().string() + ".unreadable"), "{\"files\": [damaged");
  auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, fs::canonical(working()) / "job42" / "out.mp4");
  EXPECT_EQ(got[0].uploaded_ms, 7u);
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(Legacy, AFailedWriteLeavesTheOlderLayoutForTheNextStart) {
  put(outputs.index_file(), kEarlier);
  job("job42", {{"out.mp4", "12345"}});
  const std::string index = R"({"jobs":[{"dir":"job42","uploadedMs":7}]})";
  put(old() / "index.json", index);
  // A non-empty folder at the list's ".partial" path stops the new list from being written, and
  // then no folder may move.
  fs::create_directories(outputs.index_file().string() + ".partial/x");  // the new list cannot be written
  carry_over_legacy(outputs, kNow);
  EXPECT_EQ(test::read_file(outputs.index_file()), kEarlier);
  EXPECT_EQ(test::read_file(old() / "index.json"), index);
  EXPECT_EQ(test::read_file(old() / "job42" / "out.mp4"), "12345");  // not moved
  EXPECT_FALSE(fs::exists(working() / "job42"));

  fs::remove_all(outputs.index_file().string() + ".partial");
  carry_over_legacy(outputs, kNow);
  expect_carried(records(), working(), {{"job42/out.mp4", Kind::prepared, 7, 5}});
  EXPECT_FALSE(fs::exists(old()));
}

// Runs `at` at the n-th fault point of that name, while alive; then, when
// asked, stops the carry-over there (an exception out of the point).
class AtPoint {
 public:
  struct Stopped {};
  // The hook lambda captures nothing and reaches its state through the static members, so a second
  // AtPoint alive at once would overwrite the first's.
  AtPoint(std::string point, int n, std::function<void()> at, bool stop) {
    point_ = std::move(point);
    left_ = n;
    at_ = std::move(at);
    stop_ = stop;
    fault::set_hook_for_tests([](const char* name) {
      // Counts only hits of the matching name; with n of 2, the first hit leaves 1 and returns,
      // and the second reaches 0 and fires. Later hits go below zero and never fire.
      if (point_ != name || --left_ != 0) return;
      at_();
      // The exception leaves carry_over_legacy at the fault point, like a process stopped there.
      if (stop_) throw Stopped{};
    });
  }
  // Clears the hook, so later runs in the same test pass the fault points untouched.
  ~AtPoint() { fault::set_hook_for_tests(nullptr); }

 private:
  static inline std::string point_;
  static inline int left_ = 0;
  static inline std::function<void()> at_;
  static inline bool stop_ = false;
};

TEST_F(Legacy, TheRecordsAreSavedBeforeAnyFolderMovesAndAStoppedRunIsTakenUpByTheNextStart) {
  put(outputs.index_file(), kEarlier);
  job("job42", {{"out.mp4", "12345"}, {"out.mp4.partial", "12"}});
  job("job7", {{"a.m4a", "1"}});
  job("job9", {{"b.m4a", "12"}});
  const std::string index = R"({"jobs":[{"dir":"job42","uploadedMs":)" + std::to_string(kUploaded) +
                            R"(},{"dir":"job9","uploadedMs":9}]})";
  put(old() / "index.json", index);
  const std::vector<Expected> all = {
      {"job42/out.mp4", Kind::prepared, kUploaded, 5},
      {"job42/out.mp4.partial", Kind::unfinished, std::nullopt, 2},
      {"job7/a.m4a", Kind::prepared, std::nullopt, 1},
      {"job9/b.m4a", Kind::prepared, 9, 2},
  };
  // Stopped as the second folder is about to move: every record was saved
  // before the first moved.
  {
    // The second point comes after the first folder moved; the list on disk must already hold all
    // four records by then.
    AtPoint stop(
        "carry-over: before a folder moves", 2,
        [&] {
          auto saved = parse(state_file::read(outputs.index_file()).bytes);
          ASSERT_TRUE(saved.ok());
          expect_carried(*saved, working(), all);
        },
        true);
    EXPECT_THROW(carry_over_legacy(outputs, kNow), AtPoint::Stopped);
  }
  // The first folder moved; the other two and index.json wait for the next start.
  EXPECT_EQ(left().size(), 3u);  // two folders and the older index
  EXPECT_EQ(test::read_file(old() / "index.json"), index);

  // The next start moves the rest; each file has one record, with its time.
  carry_over_legacy(outputs, kNow);
  expect_carried(records(), working(), all);
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(Legacy, AFolderThatDoesNotMoveKeepsNoRecord) {
  put(outputs.index_file(), kEarlier);
  job("job42", {{"out.mp4", "12345"}});
  job("job7", {{"a.m4a", "1"}});
  // The names are taken in "working" after they were looked at: nothing
  // moves, and the records made for the two folders go again.
  {
    // The names are taken after the records were saved, and the run goes on; it must then drop the
    // records it saved for both folders.
    AtPoint taken(
        "carry-over: before a folder moves", 1,
        [&] {
          put(working() / "job42", "taken");
          put(working() / "job7", "taken");
        },
        false);
    carry_over_legacy(outputs, kNow);
  }
  expect_carried(records(), working(), {});
  EXPECT_EQ(left(), (std::vector<std::string>{"job42", "job7"}));

  // A run stopped before its folders moved, then a start where one name is
  // taken: the folder that stays keeps no record made for it before.
  fs::remove(working() / "job42");
  fs::remove(working() / "job7");
  {
    // Stops before any folder moves, with the earlier record and both folders' records already
    // saved (three in all).
    AtPoint stop("carry-over: before a folder moves", 1, [] {}, true);
    EXPECT_THROW(carry_over_legacy(outputs, kNow), AtPoint::Stopped);
  }
  EXPECT_EQ(records().size(), 3u);
  // On the next start job7's name is taken, so its record from the stopped run must go while job42
  // moves.
  put(working() / "job7", "taken");
  carry_over_legacy(outputs, kNow);
  expect_carried(records(), working(), {{"job42/out.mp4", Kind::prepared, std::nullopt, 5}});
  EXPECT_EQ(left(), std::vector<std::string>{"job7"});
}

TEST_F(Legacy, AFolderHoldingAFileThatCannotBeRecordedStaysWhereItIs) {
  put(outputs.index_file(), kEarlier);
  // A name with a byte that cannot be recorded keeps the whole job42 folder in "prepared".
  job("job42", {{"out.mp4", "12345"}, {"bad\xff.mp4", "1"}});
  job("job7", {{"a.m4a", "1"}});
  put(old() / "index.json", R"({"jobs":[{"dir":"job42","uploadedMs":7},{"dir":"job7"}]})");
  carry_over_legacy(outputs, kNow);
  // Nothing moves into "working" without its record: the folder stays, with
  // the older index that names it, and keeps no record.
  expect_carried(records(), working(), {{"job7/a.m4a", Kind::prepared, std::nullopt, 1}});
  EXPECT_EQ(left(), (std::vector<std::string>{"index.json", "job42"}));
  EXPECT_FALSE(fs::exists(working() / "job42"));

  // Once the file is renamed, the folder moves with its upload time.
  fs::rename(old() / "job42" / "bad\xff.mp4", old() / "good.mp4");
  // After the two renames, job42 holds only names that can be recorded.
  fs::rename(old() / "good.mp4", old() / "job42" / "good.mp4");
  carry_over_legacy(outputs, kNow);
  // job7's record from the first run stays, and job42's files join it with upload time 7 from the
  // index that stayed.
  expect_carried(records(), working(),
                 {{"job7/a.m4a", Kind::prepared, std::nullopt, 1},
                  {"job42/out.mp4", Kind::prepared, 7, 5},
                  {"job42/good.mp4", Kind::prepared, 7, 1}});
  EXPECT_FALSE(fs::exists(old()));
}

}  // namespace
}  // namespace ktl
