/*
 * Tests the file registry `Files` and the helpers around it. `add` registers the resolved regular
 * file behind a path and returns a JSON form with token, name, size, kind, modifiedMs and
 * contentType. The registry is keyed on path and origin, so adding the same file again refreshes
 * the form and keeps the token. `get`, `set_facts` and `thumbnail` then work on that token.
 * `extension_of`, `content_type_of` and `expand` are pure helpers; `expand` turns dropped files
 * and folders into a capped, ordered file list.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/ids.h"
#include "prepare/files/files.h"
#include "support.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using prepare::files::FileOrigin;
using prepare::files::Files;

// Dereferences the optional unchecked, so it is only used where `add` is expected to succeed.
std::string token_of(const std::optional<json::Value>& form) { return (*form)["token"].get<std::string>(); }

TEST(FileRegistry, RegistersAndRefreshes) {
  test::TempDir dir;
  test::write_file(dir / "Holiday.MOV", "12345");
  Files files;
  auto first = files.add(dir / "Holiday.MOV", FileOrigin::Picked);
  ASSERT_TRUE(first);
  std::string token = token_of(first);
  EXPECT_TRUE(ids::is_id(token));
  // The form's keys come out in this fixed order; modifiedMs is read back from the form because it
  // depends on when the file was written.
  EXPECT_EQ(json::compact(*first), "{\"token\":\"" + token +
                                       "\",\"name\":\"Holiday.MOV\",\"size\":5,\"kind\":\"video\",\"modifiedMs\":" +
                                       std::to_string((*first)["modifiedMs"].get<std::uint64_t>()) +
                                       ",\"contentType\":\"video/quicktime\"}");

  // Same path, same origin: same token, size and time refreshed.
  test::write_file(dir / "Holiday.MOV", "1234567");
  // Worked number: 1'600'000'000 s and 123'456'789 ns truncate to 1'600'000'000'123 ms, the value
  // checked below.
  timespec t[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / "Holiday.MOV").c_str(), t, 0));
  // The extra "." shows the path is normalised before lookup, so this finds the existing entry
  // rather than making a new one.
  auto again = files.add(dir / "." / "Holiday.MOV", FileOrigin::Picked);
  EXPECT_EQ(token_of(again), token);
  EXPECT_EQ((*again)["size"], 7);
  EXPECT_EQ((*again)["modifiedMs"], 1'600'000'000'123u);
  // Another origin: a second token.
  EXPECT_NE(token_of(files.add(dir / "Holiday.MOV", FileOrigin::Made)), token);

  // A link registers its target.
  fs::create_symlink(dir / "Holiday.MOV", dir / "link.mp4");
  auto linked = files.add(dir / "link.mp4", FileOrigin::Picked);
  // A link resolves to its target: the same token, and the name is the target's name, not
  // "link.mp4".
  EXPECT_EQ(token_of(linked), token);
  EXPECT_EQ((*linked)["name"], "Holiday.MOV");

  // Not regular files, or nothing at all.
  EXPECT_FALSE(files.add(dir.path(), FileOrigin::Picked));
  EXPECT_FALSE(files.add(dir / "missing.mp4", FileOrigin::Picked));
  EXPECT_FALSE(files.add("/dev/null", FileOrigin::Picked));

  // A file that disappears keeps its token.
  fs::remove(dir / "Holiday.MOV");
  // The entry outlives its file, and its path is stored canonical; the expected value
  // canonicalises the temp folder too, in case that folder sits behind a link.
  auto entry = files.get(token);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->path, fs::canonical(dir.path()) / "Holiday.MOV");
  EXPECT_EQ(entry->origin, FileOrigin::Picked);
  EXPECT_EQ(files.get("nope").error(), "This file is no longer available. Choose it again.");
}

TEST(FileRegistry, KindsNamesAndContentTypes) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* kind;
    const char* type;
  };
  // The extension picks kind and content type, ignoring case. A leading-dot name like ".mp4" has
  // no extension, "a.tar.gz" goes by "gz", and .avi counts as video but still gets the generic
  // content type.
  for (Case c : {Case{".mp4", "other", "application/octet-stream"}, Case{"clip.avi", "video", "application/octet-stream"},
                 Case{"notes.txt", "other", "application/octet-stream"}, Case{"a.tar.gz", "other", "application/octet-stream"},
                 Case{"Photo.JPEG", "image", "image/jpeg"}, Case{"song.m4a", "audio", "audio/mp4"},
                 Case{"empty", "other", "application/octet-stream"}, Case{"clip.", "other", "application/octet-stream"}}) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / c.name, "");
    Files files;
    auto form = files.add(dir / c.name, FileOrigin::Picked);
    ASSERT_TRUE(form);
    EXPECT_EQ((*form)["kind"], c.kind);
    EXPECT_EQ((*form)["contentType"], c.type);
    EXPECT_EQ((*form)["size"], 0);
  }
  // A name that is not UTF-8 is shown lossily and never breaks JSON.
  std::string bad = "bad\xff\xfename.mp4";
  test::write_file(dir / bad, "x");
  Files files;
  auto form = files.add(dir / bad, FileOrigin::Picked);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBDname.mp4");
  EXPECT_NO_THROW((void)json::compact(*form));
}

TEST(FileRegistry, ExtensionAndContentTypeTables) {
  struct Case {
    const char* path;
    const char* ext;
  };
  // Only the last extension counts, lowercased. A name whose only dot is the leading one, a
  // trailing dot, a bare directory path and ".." all give "". ".a.MkV" still gives "mkv" because
  // its second dot is not the leading one.
  for (Case c : {Case{"/x/Movie.MP4", "mp4"}, Case{"a.tar.gz", "gz"}, Case{"clip.", ""}, Case{".mp4", ""},
                 Case{".profile", ""}, Case{"/", ""}, Case{"..", ""}, Case{"/x/y/", ""}, Case{"noext", ""},
                 Case{".a.MkV", "mkv"}}) {
    EXPECT_EQ(prepare::files::extension_of(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(prepare::files::content_type_of("m4v"), "video/mp4");
  EXPECT_EQ(prepare::files::content_type_of("TIF"), "image/tiff");
  EXPECT_EQ(prepare::files::content_type_of("webm"), "video/webm");
  // An extension missing from the table, or none at all, falls back to application/octet-stream.
  EXPECT_EQ(prepare::files::content_type_of("opus"), "application/octet-stream");
  EXPECT_EQ(prepare::files::content_type_of(""), "application/octet-stream");
}

TEST(FileRegistry, FactsAndThumbnails) {
  test::TempDir dir;
  test::write_file(dir / "a.mp4", "abc");
  Files files;
  auto token = token_of(files.add(dir / "a.mp4", FileOrigin::Picked));
  prepare::facts::Facts facts;
  facts.container = "mov,mp4";
  files.set_facts(token, facts);
  // An unknown token is ignored: nothing throws and the known entry is unaffected.
  files.set_facts("unknown", facts);
  EXPECT_EQ(files.get(token)->facts->container, "mov,mp4");
  files.thumbnail(token, "thumb");
  auto entry = files.get(token);
  ASSERT_TRUE(entry->thumbnail);
  EXPECT_EQ(entry->thumbnail->token, "thumb");
  // The thumbnail carries the file's size at the time it was set: 3 bytes for "abc".
  EXPECT_EQ(entry->thumbnail->size, 3u);
  fs::remove(dir / "a.mp4");
  // With the file removed, setting a thumbnail leaves the earlier one in place.
  files.thumbnail(token, "other");  // file gone: unchanged
  EXPECT_EQ(files.get(token)->thumbnail->token, "thumb");
}

// Eight threads add the same 50 paths in the same order; every thread must see identical tokens,
// so two racing adds of one file and origin never mint two tokens.
TEST(FileRegistry, ConcurrentRegistrationGivesOneTokenPerFileAndOrigin) {
  test::TempDir dir;
  for (int i = 0; i < 50; ++i) test::write_file(dir / (std::to_string(i) + ".mp4"), "x");
  Files files;
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) seen[t].push_back(token_of(files.add(dir / (std::to_string(i) + ".mp4"), FileOrigin::Made)));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
}

// `file` makes the parent folders and a one-byte file; `names` turns results into paths relative
// to the temp folder for comparison.
class Expand : public ::testing::Test {
 protected:
  void file(const fs::path& rel) {
    fs::create_directories(dir.path() / rel.parent_path());
    test::write_file(dir.path() / rel, "x");
  }
  std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(dir.path()).string());
    return out;
  }
  test::TempDir dir;
};

TEST_F(Expand, WalksFoldersByTheRules) {
  file("pick/b.mp4");
  file("pick/B.mp4");
  file("pick/a.mp4");
  file("pick/notes.txt");
  file("pick/.cache/x.mp4");
  file("pick/.hidden.mp4");
  file("pick/Tool.app/x.mp4");
  file("pick/Tool.APP/y.mp4");
  file("pick/Photos.photoslibrary/z.mp4");
  file("pick/1/2/3/three.mp4");
  file("pick/1/2/3/4/four.mp4");
  file("loose.txt");
  // Inputs are handled in order, and missing paths and devices are dropped. Explicit files are
  // kept whatever their extension, and are not deduplicated, so "pick/a.mp4" appears twice.
  auto got = prepare::files::expand({dir / "loose.txt", dir / "pick", dir / "missing", "/dev/null", dir / "pick/a.mp4"});
  // The folder walk skips non-media files, dot entries, lower-case ".app" and ".photoslibrary"
  // folders, and anything four folders down. It sorts by byte order, so uppercase names come
  // before lowercase ones.
  EXPECT_EQ(names(got), (std::vector<std::string>{"loose.txt", "pick/1/2/3/three.mp4", "pick/B.mp4", "pick/Tool.APP/y.mp4",
                                                  "pick/a.mp4", "pick/b.mp4", "pick/a.mp4"}));
}

// The result is capped at 500, taking explicit files in the order given.
TEST_F(Expand, StopsAtFiveHundred) {
  std::vector<fs::path> dropped;
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.mp4", i);
    file(std::string("drop/") + name);
    dropped.push_back(dir / "drop" / name);
  }
  auto got = prepare::files::expand(dropped);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front(), dropped.front());
  EXPECT_EQ(got.back(), dropped[499]);
  fs::create_directories(dir / "pick");
  for (int i = 0; i < 700; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.mov", i);
    test::write_file(dir / "pick" / name, "x");
  }
  // The walk alone fills the cap with 000.mov–499.mov in sorted order, so the explicit file after
  // the folder is never reached.
  auto walked = prepare::files::expand({dir / "pick", dir / "drop" / "000.mp4"});
  ASSERT_EQ(walked.size(), 500u);
  EXPECT_EQ(walked.back().filename(), "499.mov");
}

}  // namespace
}  // namespace ktl
