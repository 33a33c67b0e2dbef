#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <random>

#include "base/ending.h"
#include "base/unique_fd.h"
#include "prepare/files/digests.h"
#include "prepare/files/file_commands.h"
#include "prepare/files/files.h"
#include "support.h"
#include "support/desk_support.h"
#include "support/storage.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
using prepare::upload::piece_bytes;

constexpr const char* gone = "This file can’t be read any more. It may have been moved or deleted.";

using test::random_bytes;

// The reference: libsodium's SHA-256 over slices the test cuts itself.
std::string sodium_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * sizeof d + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string sodium_pieces(std::string_view bytes) {
  std::string raw;
  for (std::size_t at = 0; at < bytes.size(); at += piece_bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    auto slice = bytes.substr(at, piece_bytes);
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(slice.data()), slice.size());
    raw.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  if (raw.empty()) return "";
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TEST(Digests, MatchAnIndependentReference) {
  ASSERT_GE(sodium_init(), 0);
  test::TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t pieces;
    std::size_t base64_length;
  };
  for (Case c : {Case{0, 0, 0}, Case{1, 1, 44}, Case{piece_bytes, 1, 44}, Case{piece_bytes + 1, 2, 88},
                 Case{2 * piece_bytes + 12345, 3, 128}, Case{3 * piece_bytes, 3, 128}}) {
    SCOPED_TRACE(c.size);
    std::string bytes = random_bytes(c.size, static_cast<unsigned>(c.size));
    fs::path file = dir / ("f" + std::to_string(c.size));
    test::write_file(file, bytes);
    auto d = prepare::upload::digests(file);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->sha256, sodium_hex(bytes));
    EXPECT_EQ(d->pieces.size(), c.pieces);
    std::string b64 = d->pieces_base64();
    EXPECT_EQ(b64, sodium_pieces(bytes));
    EXPECT_EQ(b64.size(), c.base64_length);
    if (c.pieces == 1) {
      EXPECT_TRUE(b64.ends_with("=") && !b64.ends_with("=="));
    } else if (c.pieces == 2) {
      EXPECT_TRUE(b64.ends_with("=="));
    } else if (c.pieces == 3) {
      EXPECT_FALSE(b64.ends_with("="));
    }
  }
  // The second piece of 8 MiB + 1 is the digest of its one last byte.
  std::string bytes = random_bytes(piece_bytes + 1, 99);
  test::write_file(dir / "g", bytes);
  auto d = prepare::upload::digests(dir / "g");
  ASSERT_TRUE(d.ok());
  unsigned char last[32];
  crypto_hash_sha256(last, reinterpret_cast<const unsigned char*>(bytes.data() + piece_bytes), 1);
  EXPECT_EQ(0, std::memcmp(d->pieces[1].data(), last, 32));
  // Empty file: the digest of no bytes.
  test::write_file(dir / "empty", "");
  EXPECT_EQ(prepare::upload::digests(dir / "empty")->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digests, MissingFileGivesTheGoneText) {
  test::TempDir dir;
  EXPECT_EQ(prepare::upload::digests(dir / "nothing").error(), gone);
  EXPECT_EQ(prepare::upload::digests(dir.path()).error(), gone);  // opens, but cannot be read
}

void set_mtime(const fs::path& p, timespec t) {
  timespec both[2] = {t, t};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), both, 0));
}

TEST(Digests, CacheIsKeyedOnSizeAndModificationTime) {
  test::TempDir dir;
  fs::path file = dir / "clip.mp4";
  test::write_file(file, "first content");
  set_mtime(file, {1'700'000'000, 500'000'000});
  prepare::files::Files files;
  auto token = (*files.add(file, prepare::files::FileOrigin::Picked))["token"].get<std::string>();

  auto first = files.digests(token);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->sha256, sodium_hex("first content"));

  // Same size and time: the cache answers, even though the bytes changed.
  test::write_file(file, "other content");
  set_mtime(file, {1'700'000'000, 500'000'000});
  EXPECT_EQ(files.digests(token)->sha256, sodium_hex("first content"));

  // A touch (same bytes, new time) makes a new pass.
  set_mtime(file, {1'700'000'001, 0});
  EXPECT_EQ(files.digests(token)->sha256, sodium_hex("other content"));

  // A new size with the same time makes a new pass too.
  test::write_file(file, "longer other content");
  set_mtime(file, {1'700'000'001, 0});
  EXPECT_EQ(files.digests(token)->sha256, sodium_hex("longer other content"));

  // A second token for the same file (another origin) has its own cache.
  auto made = (*files.add(file, prepare::files::FileOrigin::Made))["token"].get<std::string>();
  EXPECT_NE(made, token);
  EXPECT_FALSE(files.get(made)->digests.has_value());
  EXPECT_EQ(files.digests(made)->sha256, sodium_hex("longer other content"));

  // Gone: the gone text, and the cache stays as it was.
  fs::remove(file);
  EXPECT_EQ(files.digests(token).error(), gone);
  EXPECT_TRUE(files.get(token)->digests.has_value());
  EXPECT_EQ(files.digests("0123456789abcdef0123456789abcdef").error(),
            "This file is no longer available. Choose it again.");
}

TEST(Digests, FileSha256Reply) {
  test::TempDir dir;
  test::write_file(dir / "a.mov", "abc");
  prepare::files::Files files;
  auto token = (*files.add(dir / "a.mov", prepare::files::FileOrigin::Picked))["token"].get<std::string>();
  auto reply = prepare::commands::file_sha256(files, token);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(json::compact(*reply),
            "{\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\","
            "\"pieces\":\"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\"}");
}

// A hash of a file runs inside OpenSSL, whose clean-up the program's exit
// handlers run: it counts as work the exit waits for, stops at its next read
// once the ending begins (the file closed, its helper thread joined, before
// the exit stops waiting), and none starts afterwards.
TEST(Digests, AHashIsWorkTheEndingStopsAndWaitsFor) {
  test::TempDir dir;
  const fs::path file = dir / "huge.mov";
  {
    test::write_file(file, "");
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::ftruncate(fd.get(), 4LL << 30), 0);  // 4 GiB, sparse: read as zeros, hashed for real
  }
  prepare::files::Files files;
  const auto token = (*files.add(file, prepare::files::FileOrigin::Picked))["token"].get<std::string>();
  auto hashing = std::async(std::launch::async, [&] { return files.digests(token); });
  ASSERT_TRUE(test::eventually([&] { return test::read_position(::getpid(), file).value_or(0) > 0; }));
  ending::begin();
  ASSERT_TRUE(ending::wait_for_work(test::kHangLimit));
  EXPECT_FALSE(test::read_position(::getpid(), file).has_value()) << "the file is still being read";
  const auto stopped = hashing.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), prepare::upload::stopped_error());
  EXPECT_FALSE(files.get(token)->digests.has_value());
  // After the ending has begun, no hash starts.
  test::write_file(dir / "small.mov", "abc");
  const auto small = (*files.add(dir / "small.mov", prepare::files::FileOrigin::Picked))["token"].get<std::string>();
  EXPECT_EQ(files.digests(small).error(), prepare::upload::stopped_error());
  EXPECT_EQ(ending::work_count(), 0U);
  ending::reset_for_tests();
}

TEST(Reads, TableAtItsBoundaries) {
  test::TempDir dir;
  const std::string bytes = random_bytes(piece_bytes + 100, 7);
  fs::path file = dir / "big.mp4";
  test::write_file(file, bytes);
  prepare::files::Files files;
  auto token = (*files.add(file, prepare::files::FileOrigin::Picked))["token"].get<std::string>();
  const std::uint64_t size = bytes.size();
  const std::string too_long = "A read must be between 1 byte and 8 MB.";
  const std::string past = "That read is past the end of the file.";
  struct Case {
    std::uint64_t offset, length;
    std::string expect_bytes;  // when no error
    std::string error;
  };
  const Case cases[] = {
      {0, 1, bytes.substr(0, 1), ""},
      {0, piece_bytes, bytes.substr(0, piece_bytes), ""},
      {0, piece_bytes + 1, "", too_long},
      {0, 0, "", too_long},
      {size - 10, 100, bytes.substr(size - 10), ""},  // reaching past the end: up to the end
      {size, 5, "", ""},                              // at the end: no bytes
      {size + 1, 5, "", past},
      {size + 1, 0, "", too_long},  // length is checked before offset
      {12345, 4096, bytes.substr(12345, 4096), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto r = prepare::commands::file_read(files, token, c.offset, c.length);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.expect_bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(prepare::commands::file_read(files, "ffffffffffffffffffffffffffffffff", 0, 1).error(),
            "This file is no longer available. Choose it again.");
  // A deleted file gives the gone text, even with a length out of range.
  fs::remove(file);
  EXPECT_EQ(prepare::commands::file_read(files, token, 0, 0).error(), gone);
  EXPECT_EQ(prepare::commands::file_read(files, token, 0, 1).error(), gone);
}

}  // namespace
}  // namespace ktl
