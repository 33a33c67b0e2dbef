/*
 * Tests for the outputs index, which records prepared, original, unfinished and helper files. The
 * tests cover serializing records to a byte-exact pretty JSON text and parsing them back. They
 * cover reading the index file from disk, where unparsable text is moved aside to a numbered
 * ".unreadable" file and read as an empty list. They also cover refusing to touch an index path
 * that is a folder or a named pipe, reporting failed writes, the cap on stored records, concurrent
 * updates, grouping, and carrying over the older jobs index. The Index fixture builds an Outputs
 * over a fresh temporary directory. Direct calls to read_index and write_index are always made
 * while holding outputs.lock().
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "prepare/files/outputs.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using namespace prepare::outputs;

// Sets every field to a non-default value, including UINT64_MAX for the size and 13-digit
// millisecond stamps, so the round trip proves that full 64-bit values survive parsing without
// loss.
Record golden_first() {
  Record r;
  r.path = "/home/u/Videos/Kestrelune/Prepared/clip (prepared).mp4";
  r.place = Place::user;
  r.kind = Kind::prepared;
  r.source_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  r.media_id = "m-1";
  r.uploaded = true;
  r.uploaded_ms = 1'700'000'000'123u;
  r.created_ms = 1'690'000'000'000u;
  r.size_bytes = UINT64_MAX;
  r.job_id = "0123abcd";
  r.released = r.keep = r.mismatch = true;
  return r;
}

std::vector<Record> golden_records() {
  Record second;
  // Exercises escaping of a quote, a backslash, a tab and a non-ASCII letter. The "(downloading)"
  // name is an unfinished file whose becomes field says it will be an original.
  second.path = "/data/working/originals/Café \"quoted\"\\\t (downloading).mov";
  second.place = Place::working;
  second.kind = Kind::unfinished;
  second.becomes = Kind::original;
  // Leaves place, uploaded and the other optional fields at their defaults, so the fixture also
  // fixes how default and absent values are written.
  Record third;
  third.path = "/data/working/job1/thumb.jpg";
  third.kind = Kind::helper;
  third.created_ms = 5;
  third.size_bytes = 42;
  third.job_id = "job1";
  third.owner = "/data/working/job1/clip (prepared).mp4";
  return {golden_first(), second, third};
}

// The serialized text must equal the fixture file byte for byte, and parsing that file must give
// back the same three records in the same order.
TEST(FilesJson, ByteExactForm) {
  const std::string golden = test::read_file(test::source_dir() / "tests/fixtures/files.json");
  auto text = serialize(golden_records());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, golden);
  auto back = parse(golden);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, golden_records());
  // An empty list still writes the "files" key, using two-space indentation and newlines.
  EXPECT_EQ(*serialize({}), "{\n  \"files\": []\n}");
  // Escaping agrees with the JSON library's own writer.
  std::string odd = "/x/\"\\/ \x7f é ✓";
  // Appends every control character from 1 to 0x1f. NUL is skipped because the loop starts at 1.
  for (char c = 1; c < 0x20; ++c) odd.push_back(c);
  Record r = golden_first();
  r.path = odd;
  r.owner = odd + "!";
  // Re-pretty-printing the parsed array with the JSON library must reproduce serialize's output
  // exactly, so both agree on escaping and layout.
  json::Value same = json::Value::object();
  same["files"] = json::parse(*serialize({r}))->at("files");
  EXPECT_EQ(same["files"][0]["path"], odd);
  EXPECT_EQ(json::pretty(same), *serialize({r}));
  // A path that is not UTF-8 cannot be written.
  Record bad = golden_first();
  // The 0xff byte makes the owner invalid UTF-8, showing that fields other than path are checked
  // too. The whole serialize call fails rather than writing a partial text.
  bad.owner = fs::path("/x/\xff.mp4");
  EXPECT_EQ(serialize({bad}).error(), invalid_name_text());
}

// When moving_to is set, it is written as "movingTo" after "mismatch", as the record's last key.
// It must read back equal.
TEST(FilesJson, TheNewNameOfAMoveUnderWayComesLast) {
  Record r = golden_first();
  r.moving_to = fs::path("/home/u/Videos/Kestrelune/Prepared/clip (prepared 2).mp4");
  auto text = serialize({r});
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"mismatch\": true,\n      \"movingTo\": \"/home/u/Videos/Kestrelune/Prepared/clip (prepared 2).mp4\"\n    }"),
            std::string::npos)
      << *text;
  auto back = parse(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, std::vector<Record>{r});
  // Without one (and as null) there is no key, as before.
  EXPECT_EQ(serialize({golden_first()})->find("movingTo"), std::string::npos);
  // A null movingTo parses as an empty optional instead of failing, unlike a null for the plain
  // keys in the reading table.
  auto null = parse(R"({"files":[{"path":"/a","place":"working","kind":"prepared","createdMs":1,"movingTo":null}]})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE((*null)[0].moving_to);
  Record bad = golden_first();
  bad.moving_to = fs::path("/x/\xff.mp4");
  EXPECT_EQ(serialize({bad}).error(), invalid_name_text());
}

// Members are built in declaration order, so dir must stay above outputs, whose constructor uses
// dir's path. Each test gets its own TempDir.
class Index : public ::testing::Test {
 protected:
  Index() : outputs(dir / "user", dir / "data") {}
  fs::path file() const { return outputs.index_file(); }
  // Writes raw text as the index file, creating the data root first because a missing index leaves
  // no folder behind.
  void put(std::string_view text) {
    fs::create_directories(outputs.data_root());
    test::write_file(file(), text);
  }
  // The lock lives until read_index returns, matching how the production calls hold it.
  Result<std::vector<Record>> read() {
    auto lock = outputs.lock();
    return read_index(outputs);
  }
  test::TempDir dir;
  Outputs outputs;
};

// The smallest record the table accepts. The "no createdMs" case shows createdMs is required,
// while the other keys may be left out.
constexpr const char* minimal = R"({"path":"/a","place":"working","kind":"prepared","createdMs":1})";

// A failed parse is not an error for the reader. read still succeeds with an empty list and moves
// the bad text aside unchanged.
TEST_F(Index, ReadingTable) {
  struct Case {
    std::string name;
    std::string text;
    int records;  // -1: unparsable
  };
  const std::string rec = minimal;
  // Accepted forms include an object with a "files" key, and an array holding exactly one list
  // whose records are objects or 8-element arrays. Duplicate "files" keys are rejected, as are
  // duplicate keys inside a record, even unknown ones. An unknown top-level key given twice is
  // allowed, and so are repeats nested inside any skipped value. A byte-order mark, or a NUL or
  // form feed after the value, makes the text unparsable.
  const Case cases[] = {
      {"empty file", "", -1},
      {"truncated", R"({"files":[)" + rec.substr(0, 20), -1},
      {"not JSON", "hello", -1},
      {"files twice", R"({"files":[],"files":[]})", -1},
      {"key twice in a record", R"({"files":[{"path":"/a","path":"/b","place":"user","kind":"helper","createdMs":1}]})", -1},
      {"no files key", R"({"other":[]})", -1},
      {"no createdMs", R"({"files":[{"path":"/a","place":"user","kind":"helper"}]})", -1},
      {"unknown place", R"({"files":[{"path":"/a","place":"home","kind":"helper","createdMs":1}]})", -1},
      {"null for a plain key", R"({"files":[{"path":"/a","place":"user","kind":"helper","createdMs":1,"uploaded":null}]})", -1},
      {"float size", R"({"files":[{"path":"/a","place":"user","kind":"helper","createdMs":1,"sizeBytes":1.5}]})", -1},
      {"trailing text", R"({"files":[]} x)", -1},
      {"empty top array", "[]", -1},
      {"two-element top array", "[[],[]]", -1},
      {"short record array", R"([[["/a","working","prepared","",null,false,null]]])", -1},
      {"top array with empty list", "[[]]", 0},
      {"record as array", R"([[["/a","working","prepared","",null,false,null,7]]])", 1},
      {"other top keys skipped", R"({"x":{"deep":[1,2]},"files":[)" + rec + "]}", 1},
      {"unknown record keys skipped", R"({"files":[{"path":"/a","place":"user","kind":"helper","createdMs":1,"new":{}}]})", 1},
      {"white space around", " \n{\"files\":[" + rec + "," + rec + "]}\n\t", 2},
      {"byte-order mark", "\xEF\xBB\xBF{\"files\":[" + rec + "]}", -1},
      {"NUL after the value", "{\"files\":[" + rec + "]}" + std::string(1, '\0'), -1},
      {"NUL and more after the value", "{\"files\":[]}" + std::string("\0{\"x\":", 6), -1},
      {"form feed after the value", "{\"files\":[]}\f", -1},
      {"repeats inside a skipped top key", R"({"x":{"a":1,"a":2},"files":[)" + rec + "]}", 1},
      {"unknown top key twice", R"({"x":1,"files":[],"x":2})", 0},
      {"repeats inside a skipped record key",
       R"({"files":[{"path":"/a","place":"user","kind":"helper","createdMs":1,"new":{"a":1,"a":2}}]})", 1},
      {"unknown key twice in a record",
       R"({"files":[{"path":"/a","place":"user","kind":"helper","createdMs":1,"new":1,"new":2}]})", -1},
      {"key twice in a record of the array form", R"([[{"path":"/a","path":"/a","place":"user","kind":"helper","createdMs":1}]])", -1},
  };
  // Clearing the data root each round keeps the moved-aside name at ".unreadable". Otherwise later
  // cases would land in ".unreadable.2" and on, as the damage test below shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outputs.data_root());
    put(c.text);
    auto got = read();
    ASSERT_TRUE(got.ok());
    if (c.records < 0) {
      EXPECT_TRUE(got->empty());
      EXPECT_FALSE(fs::exists(file()));
      // The quarantined copy must hold the exact original bytes, including an empty file or
      // embedded NULs.
      EXPECT_EQ(test::read_file(file().string() + ".unreadable"), c.text);
    } else {
      EXPECT_EQ(got->size(), static_cast<std::size_t>(c.records));
      EXPECT_EQ(test::read_file(file()), c.text);  // reading never rewrites
    }
  }
}

// A missing index reads as empty and does not create the data root.
TEST_F(Index, MissingReadsAsEmptyAndOptionalNullsVanish) {
  auto got = read();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(fs::exists(outputs.data_root()));

  // Nulls for optional keys read as absent, and the unknown "extra" key is dropped.
  put(R"({"files":[{"path":"/a","place":"working","kind":"helper","createdMs":3,"owner":null,"mediaId":null,)"
      R"("uploadedMs":null,"jobId":null,"becomes":null,"extra":1}]})");
  auto records = read();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_FALSE((*records)[0].owner);
  EXPECT_EQ((*records)[0].size_bytes, 0u);
  {
    auto lock = outputs.lock();
    ASSERT_TRUE(write_index(outputs, *records).ok());
  }
  // On rewrite, sourceSha256, uploaded and sizeBytes are written even at their defaults, while
  // absent optionals are left out entirely.
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"files\": [\n    {\n      \"path\": \"/a\",\n      \"place\": \"working\",\n      \"kind\": \"helper\",\n"
            "      \"sourceSha256\": \"\",\n      \"uploaded\": false,\n      \"createdMs\": 3,\n      \"sizeBytes\": 0\n"
            "    }\n  ]\n}");
}

// A second damaged file goes to ".unreadable.2", so the first quarantined copy is never
// overwritten.
TEST_F(Index, AnUnparsableFileNeverReplacesAnEarlierOne) {
  put("first damage");
  ASSERT_TRUE(read().ok());
  put("second damage");
  ASSERT_TRUE(read().ok());
  EXPECT_EQ(test::read_file(file().string() + ".unreadable"), "first damage");
  EXPECT_EQ(test::read_file(file().string() + ".unreadable.2"), "second damage");
}

// A folder at the index path is not quarantined. Every call that reads or changes the index
// returns unreadable_index_text(), including usage and start_download.
TEST_F(Index, AnUnreadableFileIsLeftAloneAndChangesFail) {
  // A folder in its place: it exists but cannot be read as a file.
  fs::create_directories(file() / "inside");
  EXPECT_EQ(read().error(), unreadable_index_text());
  const fs::path p = "/some/file.mp4";
  EXPECT_EQ(outputs.mark_uploaded(p, "m", 1).error(), unreadable_index_text());
  EXPECT_EQ(outputs.release(p).error(), unreadable_index_text());
  EXPECT_EQ(outputs.set_keep(p, true).error(), unreadable_index_text());
  EXPECT_EQ(outputs.usage().error(), unreadable_index_text());
  EXPECT_EQ(add_helper(outputs, std::nullopt, dir / "x.jpg").error(), unreadable_index_text());
  auto placed = outputs.start_download(false, "clip", "mov", "");
  EXPECT_EQ(placed.error(), unreadable_index_text());
  EXPECT_TRUE(fs::is_empty(outputs.downloads_folder()));  // the new file went again
  // The folder and its contents stay exactly as they were, and no ".unreadable" file is made.
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_FALSE(fs::exists(file().string() + ".unreadable"));
}

// Each call must return within test::ends_in_time's limit, so no read or write blocks on the pipe.
// A read gives the unreadable error, a write gives the unsaved error, and the pipe itself stays in
// place.
TEST_F(Index, ANamedPipeIsLeftAloneAndNeverWaitedOn) {
  fs::create_directories(outputs.data_root());
  test::Fifo fifo(file());
  test::StderrCapture log;
  // Starting from a distinct failure means the later check passes only if the call itself set the
  // unreadable error.
  Result<std::vector<Record>> got = fail("not run");
  ASSERT_TRUE(test::ends_in_time([&] { got = read(); }, fifo));
  EXPECT_EQ(got.error(), unreadable_index_text());
  Result<bool> marked = fail("not run");
  ASSERT_TRUE(test::ends_in_time([&] { marked = outputs.mark_uploaded("/a", "m", 1); }, fifo));
  EXPECT_EQ(marked.error(), unreadable_index_text());
  Result<void> written;
  ASSERT_TRUE(test::ends_in_time(
      [&] {
        auto lock = outputs.lock();
        written = write_index(outputs, {});
      },
      fifo));
  EXPECT_EQ(written.error(), unsaved_index_text());
  EXPECT_TRUE(fifo.still_a_fifo());
  EXPECT_FALSE(fs::exists(file().string() + ".unreadable"));
}

// A folder at the ".partial" path blocks the temporary file, so saving fails with
// unsaved_index_text(). The existing index is left byte for byte.
TEST_F(Index, AFailedWriteIsReported) {
  put(std::string("{\"files\":[") + minimal + "]}");
  fs::create_directories(file().string() + ".partial/x");  // the temporary file cannot be made
  auto marked = outputs.mark_uploaded("/a", "m", 5);
  EXPECT_EQ(marked.error(), unsaved_index_text());
  EXPECT_EQ(test::read_file(file()), std::string("{\"files\":[") + minimal + "]}");
  // start_download also fails here and leaves no file in the downloads folder.
  auto placed = outputs.start_download(true, "clip", "mov", "");
  EXPECT_EQ(placed.error(), unsaved_index_text());
  EXPECT_TRUE(fs::is_empty(outputs.downloads_folder()));
}

// Over the cap, write_index drops the oldest finished user-place records: prepared, original and
// helper. Unfinished and working records are never dropped, even if the list stays above the cap.
TEST_F(Index, CapDropsOldestKeptFilesOnly) {
  auto make = [](std::size_t n, Place place, Kind kind) {
    std::vector<Record> rs(n);
    for (std::size_t i = 0; i < n; ++i) {
      rs[i].path = "/f/" + std::to_string(i);
      rs[i].place = place;
      rs[i].kind = kind;
    }
    return rs;
  };
  auto lock = outputs.lock();
  // First of 50,001 is a kept prepared output: it goes.
  auto rs = make(index_cap + 1, Place::working, Kind::prepared);
  rs[0].place = Place::user;
  ASSERT_TRUE(write_index(outputs, rs).ok());
  auto back = read_index(outputs);
  ASSERT_EQ(back->size(), index_cap);
  EXPECT_EQ(back->front().path, "/f/1");
  // All working: all written, above the cap.
  ASSERT_TRUE(write_index(outputs, make(index_cap + 1, Place::working, Kind::prepared)).ok());
  EXPECT_EQ(read_index(outputs)->size(), index_cap + 1);
  // Unfinished user records stay; the first finished user record goes.
  rs = make(index_cap + 2, Place::user, Kind::unfinished);
  rs[5].kind = Kind::original;
  rs[9].kind = Kind::helper;
  rs[20].kind = Kind::helper;
  ASSERT_TRUE(write_index(outputs, rs).ok());
  back = read_index(outputs);
  ASSERT_EQ(back->size(), index_cap);
  EXPECT_EQ((*back)[5].path, "/f/6");
  EXPECT_EQ((*back)[18].path, "/f/20");
}

// Eight threads each run 25 rounds. A round creates an unfinished file, marks it uploaded,
// releases every even one, and adds a helper record.
TEST_F(Index, ConcurrentMarksReleasesAndNewRecordsLoseNothing) {
  constexpr int threads = 8, per_thread = 25;
  std::vector<std::thread> pool;
  std::vector<std::vector<fs::path>> made(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        auto p = place_file(outputs, outputs.working_folder() / ("job" + std::to_string(t)), "unfinished", "clip", "mp4",
                            UnfinishedInfo{"job" + std::to_string(t), "", Kind::prepared, false});
        ASSERT_TRUE(p.ok()) << p.error();
        made[t].push_back(*p);
        ASSERT_TRUE(*outputs.mark_uploaded(*p, "media" + std::to_string(i), 1000 + i));
        if (i % 2 == 0) {
          ASSERT_TRUE(*outputs.release(*p));
        }
        ASSERT_TRUE(add_helper(outputs, std::nullopt, p->string() + ".jpg").ok());
      }
    });
  }
  for (auto& th : pool) th.join();
  auto records = read();
  ASSERT_TRUE(records.ok());
  // Each round adds two records, giving 2 × 8 × 25 = 400. Any lost read-modify-write under
  // contention would show as a shorter list or a wrong field.
  ASSERT_EQ(records->size(), static_cast<std::size_t>(2 * threads * per_thread));
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      const Record* r = find_record(*records, made[t][i]);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->uploaded);
      EXPECT_EQ(r->media_id, "media" + std::to_string(i));
      EXPECT_EQ(r->released, i % 2 == 0);
      EXPECT_EQ(r->job_id, "job" + std::to_string(t));
      EXPECT_EQ(r->becomes, Kind::prepared);
    }
  }
}

// Working place always gives the working group. In the user place, an unfinished record is grouped
// by its becomes kind when that is original, and falls under prepared otherwise, including becomes
// helper.
TEST(Groups, EffectiveKindDecides) {
  Record r;
  r.place = Place::working;
  r.kind = Kind::original;
  EXPECT_EQ(group_of(r), Group::working);
  r.place = Place::user;
  EXPECT_EQ(group_of(r), Group::originals);
  r.kind = Kind::unfinished;
  EXPECT_EQ(group_of(r), Group::prepared);
  r.becomes = Kind::original;
  EXPECT_EQ(group_of(r), Group::originals);
  r.becomes = Kind::helper;
  EXPECT_EQ(group_of(r), Group::prepared);
  EXPECT_EQ(group_of_word("originals"), Group::originals);
  // group_of_word is case-sensitive.
  EXPECT_FALSE(group_of_word("Originals"));
}

// The older index has an object form with a "jobs" array of {dir, uploadedMs}, and an array form
// [[[dir, ms], ...]]. A missing or null uploadedMs gives nullopt. A document without "jobs", or a
// bare "[]", is an empty list. A missing dir, a negative time, trailing text, a byte-order mark,
// or duplicate keys in a job all fail. Repeats nested inside an unknown value are tolerated.
TEST(LegacyIndex, Forms) {
  struct Case {
    const char* text;
    std::vector<LegacyJob> jobs;
    bool ok;
  };
  const Case cases[] = {
      {R"({"jobs":[{"dir":"abc","uploadedMs":5},{"dir":"d","uploadedMs":null,"x":1},{"dir":"e"}]})",
       {{"abc", 5}, {"d", std::nullopt}, {"e", std::nullopt}}, true},
      {R"({"other":1})", {}, true},
      {"[]", {}, true},
      {R"([[["abc",7],["d",null]]])", {{"abc", 7}, {"d", std::nullopt}}, true},
      {R"([[],[]])", {}, false},
      {R"([[["abc"]]])", {}, false},
      {R"({"jobs":[],"jobs":[]})", {}, false},
      {R"({"jobs":[{"uploadedMs":1}]})", {}, false},
      {R"({"jobs":[{"dir":"a","uploadedMs":-1}]})", {}, false},
      {R"({"jobs":[]} [])", {}, false},
      {"\xEF\xBB\xBF{\"jobs\":[]}", {}, false},
      {R"({"other":{"a":1,"a":2},"jobs":[{"dir":"abc","x":{"b":1,"b":2}}]})", {{"abc", std::nullopt}}, true},
      {R"({"jobs":[{"dir":"abc","dir":"abc"}]})", {}, false},
      {R"({"jobs":[{"dir":"abc","x":1,"x":2}]})", {}, false},
      {R"([[{"dir":"abc","uploadedMs":1,"uploadedMs":2}]])", {}, false},
  };
  for (const auto& c : cases) {
    auto got = parse_legacy_index(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(*got, c.jobs) << c.text;
    }
  }
}

TEST_F(Index, CarriesTheOlderIndexOverOnce) {
  // With no older folder present, carry-over creates nothing, not even the data root.
  carry_over_legacy(outputs, 1);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(outputs.data_root()));

  const fs::path old = outputs.data_root() / "prepared";
  fs::create_directories(old / "job1" / "sub");
  fs::create_directories(old / "job2");
  fs::create_directories(old / "bad-name");
  fs::create_directories(old / "taken");
  // A same-named folder already in working blocks "taken" from moving.
  fs::create_directories(outputs.working_folder() / "taken");
  test::write_file(old / "job1" / "clip.mp4", "12345");
  test::write_file(old / "job1" / "next.mp4.partial", "12");
  test::write_file(old / "job1" / ".hidden", "1");
  test::write_file(old / "job2" / "b.mp4", "1");
  test::write_file(old / "index.json", R"({"jobs":[{"dir":"job1","uploadedMs":77}]})");
  test::write_file(old / "index.json.partial", "x");
  put(std::string("{\"files\":[") + minimal + "]}");

  // 1234 becomes created_ms for every carried file. Records follow the existing "/a", giving five
  // in all. The "sub" folder adds none, while ".hidden" and the ".partial" file each get one.
  carry_over_legacy(outputs, 1234);
  auto records = read();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 5u);
  EXPECT_EQ((*records)[0].path, "/a");
  // The carried records are looked up under the canonical working folder.
  const fs::path working = fs::canonical(outputs.working_folder());
  const Record* clip = find_record(*records, working / "job1" / "clip.mp4");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->kind, Kind::prepared);
  EXPECT_TRUE(clip->uploaded);
  EXPECT_EQ(clip->uploaded_ms, 77u);
  EXPECT_EQ(clip->size_bytes, 5u);
  EXPECT_EQ(clip->created_ms, 1234u);
  EXPECT_EQ(clip->job_id, "job1");
  const Record* partial = find_record(*records, working / "job1" / "next.mp4.partial");
  ASSERT_TRUE(partial);
  // A ".partial" file becomes an unfinished record whose becomes kind is prepared, and it is not
  // marked uploaded even though its job was.
  EXPECT_EQ(partial->kind, Kind::unfinished);
  EXPECT_EQ(partial->becomes, Kind::prepared);
  EXPECT_FALSE(partial->uploaded);
  EXPECT_TRUE(find_record(*records, working / "job1" / ".hidden"));
  const Record* b = find_record(*records, working / "job2" / "b.mp4");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->uploaded);
  // Skipped folders stay, the older index goes.
  EXPECT_TRUE(fs::exists(old / "bad-name"));
  EXPECT_TRUE(fs::exists(old / "taken"));
  EXPECT_FALSE(fs::exists(old / "index.json"));
  EXPECT_FALSE(fs::exists(old / "index.json.partial"));
}

// If the current index cannot be read (here a folder stands in its place), carry-over moves
// nothing and leaves the older index where it is.
TEST_F(Index, CarryOverLeavesEverythingWhenTheIndexCannotBeRead) {
  const fs::path old = outputs.data_root() / "prepared";
  fs::create_directories(old / "job1");
  test::write_file(old / "index.json", "{}");
  fs::create_directories(file() / "x");
  carry_over_legacy(outputs, 1);
  EXPECT_TRUE(fs::exists(old / "job1"));
  EXPECT_TRUE(fs::exists(old / "index.json"));
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
}  // namespace ktl
