// Original downloads against a local HTTPS storage stand-in with scripted
// faults: ranged pieces, their checks, resume, retries, outcomes, aborts, and
// the work around a download (reuse, free space, placement, registration).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "prepare/files/digests.h"
#include "prepare/transfers/download.h"
#include "prepare/files/files.h"
#include "prepare/files/outputs.h"
#include "prepare/transfers/upload.h"
#include "support.h"
#include "support/storage.h"
#include "support/tls_server.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
namespace dl = prepare::download;
using dl::Outcome;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// P is the download module's piece size; every range start, piece index (`first / P`) and expected
// request list in these tests is built from it.
constexpr std::uint64_t P = dl::piece_bytes;

using test::eventually;

// What the storage does with one request.
struct Fault {
  // Each kind is one way `serve` answers a request. `at` is an offset into the requested body, not
  // into the file, and `status` is read only by `reply`.
  enum Kind {
    none,
    cut,          // the head and `at` bytes of the body, then a broken connection
    flip,         // the byte at `at` of the body changed
    reply,        // a reply with `status` and a small body
    wrong_range,  // 206 with the total one byte off
    whole,        // 200 with the whole file, ignoring the range
    long_body,    // one byte more than asked for
    short_body,   // `at` bytes, then a clean close (no length given)
    abort,        // calls the hook (an abort), then answers slowly
  } kind = none;
  // Used by cut, flip and short_body. For example, flip with at = 4242 on piece 2 changes file
  // byte 2*P + 4242.
  std::uint64_t at = 0;
  int status = 0;
};

// The storage stand-in: serves one original by ranges, asking a script what
// to do with each request.
class Storage {
 public:
  using Script = std::function<Fault(std::uint64_t piece, int request)>;

  // server_ is declared last, so it is built after content_, the mutex and the script state that
  // its handler reads, and it is destroyed before them.
  Storage(const test::TlsIdentity& identity, std::string content)
      : content_(std::move(content)), server_(identity, [this](test::Exchange& ex) { serve(ex); }) {}

  // A new script; its request count starts again at 0.
  void script(Script s) {
    // Takes the same mutex as `serve`, so swapping scripts between downloads never overlaps the
    // scoring of a request.
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
    // Indices passed to the script count from this call, not from `clear_requests`. In
    // ABadPieceIsFetchedAgainAlone, request 2 is the third request after `script()`.
    requests_ = 0;
  }
  // The hook runs only for Fault::abort, before any byte of that reply's body is sent.
  void on_abort(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    abort_hook_ = std::move(hook);
  }
  test::ScriptedServer& server() { return server_; }
  const std::string& content() const { return content_; }
  // The first byte of every range asked for, in order.
  std::vector<std::uint64_t> starts() const {
    // Built from the server's record of requests, so `clear_requests` empties it. Requests without
    // a Range header are left out.
    std::vector<std::uint64_t> out;
    for (const auto& r : server_.requests())
      if (auto range = r.range()) out.push_back(range->first);
    return out;
  }

 private:
  // Without a Range header, the whole content is served as one range. With one, the end is clamped
  // to the last byte. For example, `bytes=2P-(3P-1)` on the fixture's 2P+12'345 bytes gives last =
  // 2P+12'344.
  void serve(test::Exchange& ex) {
    const auto range = ex.request().range();
    std::uint64_t first = 0, last = content_.size() - 1;
    if (range) {
      first = range->first;
      last = std::min<std::uint64_t>(range->second, content_.size() - 1);
    }
    Fault fault;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The index is taken and advanced under the lock, and the script sees the piece as `first /
      // P`. A request starting at 2*P is scored as piece 2.
      const int index = requests_++;
      if (script_) fault = script_(first / P, index);
      // The hook is copied under the lock and called later outside it, so a hook that aborts the
      // download never runs while mutex_ is held.
      hook = abort_hook_;
    }
    // `body` is the requested slice. `range_text` is the correct `bytes first-last/total` header
    // that most kinds send unchanged.
    const std::string_view body = std::string_view(content_).substr(first, last - first + 1);
    const std::string range_text =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(content_.size());
    switch (fault.kind) {
      case Fault::none:
        // A correct partial reply: 206 with the exact slice.
        ex.respond(206, {{"Content-Range", range_text}}, body);
        return;
      case Fault::cut:
        // The head promises the full body length, but only `at` bytes follow before the connection
        // breaks, so the client sees a read that ends early.
        ex.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range_text +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        ex.send(std::string_view(body).substr(0, fault.at));
        ex.cut();
        return;
      case Fault::flip: {
        std::string flipped(body);
        // XOR with 0x20 changes one byte and keeps the length, so only a digest can notice it: the
        // piece digest when there is one, otherwise the whole-file digest.
        flipped[fault.at] = static_cast<char>(flipped[fault.at] ^ 0x20);
        ex.respond(206, {{"Content-Range", range_text}}, flipped);
        return;
      }
      case Fault::reply:
        // No Content-Range header, just the status and a small body.
        ex.respond(fault.status, {}, "<Error/>");
        return;
      case Fault::wrong_range:
        // Everything matches the request except the total, which is one byte more than the real
        // size.
        ex.respond(206,
                   {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(content_.size() + 1)}},
                   body);
        return;
      case Fault::whole:
        // Ignores the range: status 200 with the whole content.
        ex.respond(200, {}, content_);
        return;
      case Fault::long_body:
        // A correct Content-Range with one byte too many in the body.
        ex.respond(206, {{"Content-Range", range_text}}, std::string(body) + "x");
        return;
      case Fault::short_body:
        // There is no Content-Length, so the body ends where the connection closes. The client
        // gets `at` bytes and a clean end, and only a length check can notice the gap.
        ex.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range_text + "\r\nConnection: close\r\n\r\n");
        ex.send(std::string_view(body).substr(0, fault.at));
        ex.close_after();
        return;
      case Fault::abort:
        // The abort is raised before the head, so the download is already stopped while the body
        // trickles in. The body goes out in 64 KiB chunks with 20 ms pauses and stops once a send
        // fails, which lets a test measure that the client leaves within a read.
        if (hook) hook();
        ex.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range_text +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += 65536) {
          if (!ex.send(std::string_view(body).substr(at, 65536))) return;
          std::this_thread::sleep_for(20ms);
        }
        return;
    }
  }

  // The full original. Every range is a view into it.
  std::string content_;
  mutable std::mutex mutex_;
  Script script_;
  std::function<void()> abort_hook_;
  // Counts requests since the last `script()` call. `clear_requests` does not reset it.
  int requests_ = 0;
  test::ScriptedServer server_;
};

// Writes the bytes to a scratch file, takes the upload-side digests (whole-file sha256 and
// per-piece digests), then removes the scratch file. This way download checks are compared against
// what an upload would have computed.
prepare::upload::Digests digests_of(const std::string& bytes, const fs::path& scratch) {
  test::write_file(scratch, bytes);
  auto d = prepare::upload::digests(scratch);
  EXPECT_TRUE(d.ok());
  fs::remove(scratch);
  return *d;
}

class DownloadTest : public ::testing::Test {
 protected:
  // A fetch of `content` from the storage (with or without piece digests).
  dl::Fetch fetch(const std::string& content, bool with_pieces) {
    auto d = digests_of(content, dir_ / "scratch.bin");
    auto url = prepare::upload::download_address(test::storage_url(host_, "originals/clip.mov?X-Amz-Expires=600"));
    EXPECT_TRUE(url.ok());
    // `pieces` stays unset unless asked for, so the same content can exercise both the
    // piece-checked path and the whole-digest-only path.
    dl::Fetch f{*url, content.size(), d.sha256, std::nullopt};
    if (with_pieces) f.pieces = d.pieces;
    return f;
  }

  // Creates an empty file at the destination name, which `run` is given as its output path.
  fs::path empty_file(const std::string& name = "clip (downloading).mov") {
    fs::path p = dir_ / name;
    test::write_file(p, "");
    return p;
  }

  // Member order matters: ca_ uses dir_, identity_ is issued by ca_ for the storage suffix
  // wildcard, and all of them exist before any test body runs.
  test::TempDir dir_;
  test::TestAuthority ca_{dir_.path()};
  test::TlsIdentity identity_ = ca_.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
  std::string host_ = test::storage_host(21);
  test::TransferTiming timing_{test::quick_timing(5ms)};
  // 2*P + 12'345 bytes makes three pieces, and the last one is only 12'345 bytes long, so short
  // final ranges get tested.
  std::string content_ = test::random_bytes(2 * P + 12'345, 17);
};

TEST_F(DownloadTest, OutcomeTexts) {
  const std::vector<std::pair<Outcome, std::string>> texts = {
      {Outcome::Stopped, "The download was stopped."},
      {Outcome::Mismatch, "The download didn’t match the file in your library."},
      {Outcome::Expired, "The download link expired. Try again."},
      {Outcome::Gone, "This file isn’t in your library any more."},
      {Outcome::Unreachable, "The download couldn’t reach your library. Check your connection and try again."},
      {Outcome::Unexpected, "The download couldn’t continue. Try again."},
      {Outcome::NotSaved, "The download couldn’t be saved in the Kestrelune folder."},
      {Outcome::Done, ""},
  };
  // Done maps to an empty text. The soak test relies on this: every other outcome it accepts must
  // have a non-empty text.
  for (const auto& [outcome, text] : texts) EXPECT_EQ(dl::text_of(outcome), text);
}

TEST_F(DownloadTest, FreshDownloadFetchesEachPieceOnceOverOneConnection) {
  // The same checks run with and without piece digests. Each run clears the recorded requests and
  // removes the file, so the second run starts fresh.
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  for (bool with_pieces : {true, false}) {
    SCOPED_TRACE(with_pieces);
    storage.server().clear_requests();
    const fs::path path = empty_file();
    dl::Abort abort;
    std::vector<std::uint64_t> reports;
    // The arguments are the destination, the fetch, the restart flag (false keeps what is on
    // disk), the abort, a progress callback, and the first retry wait. The retry test shows later
    // waits doubling from that value.
    auto outcome = dl::run(path, fetch(content_, with_pieces), false, abort,
                           [&](std::uint64_t n) { reports.push_back(n); }, 5ms);
    ASSERT_EQ(outcome, Outcome::Done);
    EXPECT_TRUE(test::read_file(path) == content_);
    EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{0, P, 2 * P}));
    auto seen = storage.server().requests();
    EXPECT_EQ(*seen[0].header("range"), "bytes=0-" + std::to_string(P - 1));
    // The last range ends at size−1, that is 2P+12'344, not at 3P−1.
    EXPECT_EQ(*seen[2].header("range"), "bytes=" + std::to_string(2 * P) + "-" + std::to_string(content_.size() - 1));
    // Each piece reuses the first request's connection rather than opening a new one.
    for (const auto& r : seen) EXPECT_EQ(r.connection, seen.front().connection) << "one connection for all pieces";
    // Progress starts at 0, ends at the full size and never goes back. There must be at least four
    // reports, which is more than one per piece.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), 0u);
    EXPECT_EQ(reports.back(), content_.size());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    fs::remove(path);
  }
}

TEST_F(DownloadTest, AnEmptyOriginalNeedsNoRequest) {
  // A one-byte original on the server means any request would show up. The empty file has zero
  // pieces and must not be fetched at all.
  Storage storage(identity_, "x");
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  const fs::path path = empty_file();
  auto f = fetch("", true);
  ASSERT_TRUE(f.pieces && f.pieces->empty());
  dl::Abort abort;
  EXPECT_EQ(dl::run(path, f, false, abort, {}, 5ms), Outcome::Done);
  EXPECT_EQ(storage.server().requests().size(), 0u);
  f.sha256 = std::string(64, 'a');
  // With nothing fetched, the whole-file digest is still compared, so a different expected digest
  // turns the same empty file into Mismatch.
  EXPECT_EQ(dl::run(path, f, false, abort, {}, 5ms), Outcome::Mismatch);
}

TEST_F(DownloadTest, ADownloadCutShortResumesWhereTheFileStopped) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  for (bool with_pieces : {true, false}) {
    SCOPED_TRACE(with_pieces);
    storage.server().clear_requests();
    // The second piece is cut every time: the first run gives up on it.
    storage.script([](std::uint64_t piece, int) { return piece == 1 ? Fault{Fault::cut, 3'000'000} : Fault{}; });
    const fs::path path = empty_file();
    dl::Abort abort;
    const auto f = fetch(content_, with_pieces);
    ASSERT_EQ(dl::run(path, f, false, abort, {}, 5ms), Outcome::Unreachable);
    // The partial bytes of piece 1 are never kept, so the file ends at the boundary of piece 0.
    EXPECT_EQ(fs::file_size(path), P) << "only whole pieces are written";
    EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{0, P, P, P, P}));

    storage.server().clear_requests();
    // An empty script means no faults, and the request count restarts.
    storage.script({});
    std::vector<std::uint64_t> reports;
    ASSERT_EQ(dl::run(path, f, false, abort, [&](std::uint64_t n) { reports.push_back(n); }, 5ms), Outcome::Done);
    EXPECT_TRUE(test::read_file(path) == content_);
    // The second run starts at P because piece 0 is already on disk. Its first progress report
    // counts those P bytes as done.
    EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{P, 2 * P}));
    EXPECT_EQ(reports.front(), P);
    fs::remove(path);
  }
}

TEST_F(DownloadTest, WithoutDigestsAResumeStartsAtTheLastWholePiece) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  // Without piece digests, the bytes on disk cannot be checked piece by piece.
  const fs::path path = empty_file();
  // An earlier run left the first piece and part of the second.
  test::write_file(path, content_.substr(0, P + 5000));
  dl::Abort abort;
  ASSERT_EQ(dl::run(path, fetch(content_, false), false, abort, {}, 5ms), Outcome::Done);
  EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{P, 2 * P}));
  EXPECT_TRUE(test::read_file(path) == content_);

  // A restart ignores what is there.
  storage.server().clear_requests();
  // restart = true: everything on disk is ignored and all three pieces are fetched from 0.
  ASSERT_EQ(dl::run(path, fetch(content_, false), true, abort, {}, 5ms), Outcome::Done);
  EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{0, P, 2 * P}));
}

TEST_F(DownloadTest, ABadPieceIsFetchedAgainAlone) {
  // 3P + 777 bytes makes four pieces, the last one 777 bytes long.
  const std::string four = test::random_bytes(3 * P + 777, 23);
  Storage storage(identity_, four);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  const auto f = fetch(four, true);
  dl::Abort abort;

  // On disk: the whole file, with one byte of the second piece damaged.
  const fs::path path = empty_file();
  std::string damaged = four;
  // Byte P+100 lies in piece 1, so only piece 1 fails its digest on disk.
  damaged[P + 100] = static_cast<char>(damaged[P + 100] ^ 1);
  test::write_file(path, damaged);
  std::vector<std::uint64_t> reports;
  ASSERT_EQ(dl::run(path, f, false, abort, [&](std::uint64_t n) { reports.push_back(n); }, 5ms), Outcome::Done);
  EXPECT_TRUE(test::read_file(path) == four);
  EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{P}));
  // Bytes that already check count as done at the start: pieces 0, 2 and 3 make 2P + 777, which is
  // size − P.
  EXPECT_EQ(reports.front(), four.size() - P);
  EXPECT_EQ(reports.back(), four.size());

  // A whole file that checks needs nothing, not even its last piece.
  storage.server().clear_requests();
  // Every piece on disk matches its digest, so no request is made.
  ASSERT_EQ(dl::run(path, f, false, abort, {}, 5ms), Outcome::Done);
  EXPECT_EQ(storage.server().requests().size(), 0u);

  // In transfer: a piece that arrives damaged is fetched again, alone.
  storage.server().clear_requests();
  const fs::path fresh = empty_file("second (downloading).mov");
  // Request 0 is piece 0, 1 is piece 1, and 2 is the first try at piece 2. That try arrives with
  // byte 4242 flipped, piece 2 is fetched again by itself, and then piece 3 follows.
  storage.script([](std::uint64_t piece, int request) {
    return (piece == 2 && request == 2) ? Fault{Fault::flip, 4242} : Fault{};
  });
  ASSERT_EQ(dl::run(fresh, f, false, abort, {}, 5ms), Outcome::Done);
  EXPECT_TRUE(test::read_file(fresh) == four);
  EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{0, P, 2 * P, 2 * P, 3 * P}));
}

TEST_F(DownloadTest, APieceDamagedFourTimesIsAMismatch) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  // Every reply for piece 0 has byte 7 flipped. After the first try and three retries the piece is
  // given up as Mismatch, not Unreachable.
  storage.script([](std::uint64_t piece, int) { return piece == 0 ? Fault{Fault::flip, 7} : Fault{}; });
  const fs::path path = empty_file();
  dl::Abort abort;
  EXPECT_EQ(dl::run(path, fetch(content_, true), false, abort, {}, 5ms), Outcome::Mismatch);
  // Four tries, all at offset 0. The download never moves on to piece 1.
  EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(fs::file_size(path), 0u) << "a piece that does not check is never written";

  // Without digests the damage shows only in the whole file's digest.
  storage.server().clear_requests();
  storage.script([](std::uint64_t piece, int) { return piece == 1 ? Fault{Fault::flip, 7} : Fault{}; });
  // Without digests the damaged piece 1 is written like the others. All three pieces are requested
  // once, and only the final whole-file digest fails.
  EXPECT_EQ(dl::run(path, fetch(content_, false), false, abort, {}, 5ms), Outcome::Mismatch);
  EXPECT_EQ(storage.server().requests().size(), 3u);
}

TEST_F(DownloadTest, RepliesThatCannotBeUsedEndTheDownloadAtOnce) {
  struct Case {
    const char* name;
    Fault fault;
    Outcome outcome;
  };
  // Each case ends after exactly one request. 401 and 403 read as an expired link, 404 and 410 as
  // a missing file, and anything else that cannot be used as Unexpected.
  const std::vector<Case> cases = {
      {"200 for a file of several pieces", {Fault::whole}, Outcome::Unexpected},
      {"wrong Content-Range total", {Fault::wrong_range}, Outcome::Unexpected},
      {"416", {Fault::reply, 0, 416}, Outcome::Unexpected},
      {"204", {Fault::reply, 0, 204}, Outcome::Unexpected},
      {"401", {Fault::reply, 0, 401}, Outcome::Expired},
      {"403", {Fault::reply, 0, 403}, Outcome::Expired},
      {"404", {Fault::reply, 0, 404}, Outcome::Gone},
      {"410", {Fault::reply, 0, 410}, Outcome::Gone},
  };
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.server().clear_requests();
    // Captures the case by reference. The script returns the same fault for every request in that
    // case.
    storage.script([&](std::uint64_t, int) { return c.fault; });
    const fs::path path = empty_file();
    dl::Abort abort;
    EXPECT_EQ(dl::run(path, fetch(content_, true), false, abort, {}, 5ms), c.outcome);
    EXPECT_EQ(storage.server().requests().size(), 1u) << "no retry";
    fs::remove(path);
  }
  // A server that ignores the range is fine for a file of one piece.
  const std::string small = test::random_bytes(100'000, 4);
  // A second server with a 100'000-byte original. Its own StorageTrust points host_ at it for the
  // rest of the test.
  Storage single(identity_, small);
  test::StorageTrust trust2(ca_.ca_file().string(), {single.server().connect_to(host_)});
  single.script([](std::uint64_t, int) { return Fault{Fault::whole}; });
  const fs::path path = empty_file();
  dl::Abort abort;
  // The whole-file 200 reply is taken for a single-piece original.
  EXPECT_EQ(dl::run(path, fetch(small, true), false, abort, {}, 5ms), Outcome::Done);
  EXPECT_TRUE(test::read_file(path) == small);
}

TEST_F(DownloadTest, ContentRangeIsReadStrictly) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // Each case is one Content-Range value sent with the first piece's body. Spaces and plus signs
  // are accepted. An unknown total, a wrong start or total, a capital B, a missing total, an
  // overflowing number, trailing text and a hex prefix are refused.
  const std::string total = std::to_string(content_.size());
  const std::string last = std::to_string(P - 1);
  const std::vector<Case> cases = {
      {"bytes 0-" + last + "/" + total, true},
      {"bytes  0 - " + last + " / " + total, true},
      {"bytes +0-+" + last + "/+" + total, true},
      {"bytes 0-" + last + "/*", false},
      {"bytes 1-" + last + "/" + total, false},
      {"bytes 0-" + last + "/" + total + "0", false},
      {"Bytes 0-" + last + "/" + total, false},
      {"bytes 0-" + last, false},
      {"bytes 0-99999999999999999999999/" + total, false},
      {"bytes 0-" + last + "/" + total + " x", false},
      {"bytes 0x0-" + last + "/" + total, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Atomic because the handler runs in the server, not on the test's thread.
    std::atomic<int> calls{0};
    // Every request gets the same header and the first piece's body. An accepted header lets piece
    // 0 through, and the identical reply to the piece-1 request then fails because its start is 0,
    // not P.
    test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
      ++calls;
      ex.respond(206, {{"Content-Range", c.value}}, content_.substr(0, P));
    });
    test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
    const fs::path path = empty_file();
    dl::Abort abort;
    auto f = fetch(content_, true);
    const Outcome outcome = dl::run(path, f, false, abort, {}, 5ms);
    if (c.accepted) {
      // The first piece was taken; the server's answer to the second is wrong.
      EXPECT_EQ(fs::file_size(path), P);
      // Exactly two calls: the second reply is refused without a retry, and the file keeps only
      // piece 0.
      EXPECT_EQ(calls.load(), 2);
    } else {
      // A refused header on the first reply ends the download after that single request.
      EXPECT_EQ(outcome, Outcome::Unexpected);
      EXPECT_EQ(calls.load(), 1);
    }
    fs::remove(path);
  }
}

TEST_F(DownloadTest, TransientFailuresAreRetriedFourTimesWithGrowingWaits) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  struct Case {
    const char* name;
    Fault fault;
  };
  // 503, 500, 429 and 408 replies, cut or short bodies, and an extra byte are all treated as
  // transient and retried.
  const std::vector<Case> cases = {
      {"503", {Fault::reply, 0, 503}},
      {"500", {Fault::reply, 0, 500}},
      {"429", {Fault::reply, 0, 429}},
      {"408", {Fault::reply, 0, 408}},
      {"cut", {Fault::cut, 100'000}},
      {"short body", {Fault::short_body, 100'000}},
      {"long body", {Fault::long_body}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three failures, then the piece comes.
    storage.server().clear_requests();
    // Request 0 is piece 0. Requests 1 to 3 (piece 1) fail, and request 4, the third retry,
    // succeeds.
    storage.script([&](std::uint64_t piece, int request) { return piece == 1 && request < 4 ? c.fault : Fault{}; });
    const fs::path path = empty_file();
    dl::Abort abort;
    ASSERT_EQ(dl::run(path, fetch(content_, true), false, abort, {}, 5ms), Outcome::Done);
    // Piece 1 is asked for four times, then piece 2 once, and the file is complete.
    EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{0, P, P, P, P, 2 * P}));
    EXPECT_TRUE(test::read_file(path) == content_);
    fs::remove(path);
  }
  // Four 503 replies: unreachable, after waits of 1, 2 and 4 units.
  storage.server().clear_requests();
  storage.script([](std::uint64_t, int) { return Fault{Fault::reply, 0, 503}; });
  const fs::path path = empty_file();
  dl::Abort abort;
  const auto start = Clock::now();
  // With a first wait of 100 ms, the waits between the four tries are 100 + 200 + 400 = 700 ms, so
  // the run cannot end sooner.
  EXPECT_EQ(dl::run(path, fetch(content_, true), false, abort, {}, 100ms), Outcome::Unreachable);
  EXPECT_GE(Clock::now() - start, 700ms);
  // Four requests in all: the first try and three retries on piece 0.
  EXPECT_EQ(storage.server().requests().size(), 4u);
}

TEST_F(DownloadTest, AnAbortEndsAWaitAtOnceAndABodyWithinARead) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  {
    // During a wait of twice the hang limit (no slow machine mistakes it
    // for the abort).
    storage.script([](std::uint64_t, int) { return Fault{Fault::reply, 0, 503}; });
    dl::Abort abort;
    std::thread aborter([&] {
      // The abort is sent 200 ms after the first request has been seen, so it lands inside the
      // wait.
      ASSERT_TRUE(eventually([&] { return storage.server().requests().size() >= 1; }));
      std::this_thread::sleep_for(200ms);
      abort.abort();
    });
    const fs::path path = empty_file();
    const auto start = Clock::now();
    EXPECT_EQ(dl::run(path, fetch(content_, true), false, abort, {}, 2 * test::kHangLimit), Outcome::Stopped);
    aborter.join();
    // Returning in under kHangLimit, although the wait alone is twice that, shows the wait ends on
    // abort.
    EXPECT_LT(Clock::now() - start, test::kHangLimit);
    EXPECT_EQ(storage.server().requests().size(), 1u);
    fs::remove(path);
  }
  {
    // During a slow body: the abort comes while the second piece arrives.
    storage.server().clear_requests();
    dl::Abort abort;
    // The hook aborts from inside the server as piece 1's reply starts. The body then trickles in
    // chunk by chunk.
    storage.on_abort([&] { abort.abort(); });
    storage.script([](std::uint64_t piece, int) { return piece == 1 ? Fault{Fault::abort} : Fault{}; });
    const fs::path path = empty_file();
    const auto start = Clock::now();
    EXPECT_EQ(dl::run(path, fetch(content_, true), false, abort, {}, 5ms), Outcome::Stopped);
    EXPECT_LT(Clock::now() - start, 10s);
    // Piece 0 is on disk. The partial piece 1 is dropped.
    EXPECT_EQ(fs::file_size(path), P);
    EXPECT_EQ(storage.server().requests().size(), 2u);
  }
}

TEST_F(DownloadTest, AStalledReplyIsRetried) {
  // Starts from the fixture's quick timings and lengthens only the wait for a reply's head.
  auto timing = test::quick_timing(5ms);
  // The two stalled requests each wait this out; the answered ones must get
  // their head within it, on a fresh connection too, however loaded the machine.
  timing.head = 2s;
  test::TransferTiming limits(timing);
  // P + 10 bytes makes two pieces, the second one only 10 bytes long.
  const std::string two = content_.substr(0, P + 10);
  std::atomic<int> calls{0};
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    // Dereferenced without a check: every request in this test carries a Range.
    const auto range = *ex.request().range();
    // The second request (on the connection the first one kept) and the
    // third get no reply.
    const int call = ++calls;
    // Call 1 answers piece 0. Calls 2 and 3, both for piece 1, hold the connection open without
    // replying until the client gives up. Call 4 is answered.
    if (call == 2 || call == 3) {
      ex.wait_for_close();
      return;
    }
    // The reply echoes the requested bounds without clamping. The download's ranges stay inside
    // the two pieces here.
    ex.respond(206,
               {{"Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.second) + "/" +
                                      std::to_string(two.size())}},
               two.substr(range.first, range.second - range.first + 1));
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  const fs::path path = empty_file();
  dl::Abort abort;
  EXPECT_EQ(dl::run(path, fetch(two, true), false, abort, {}, 5ms), Outcome::Done);
  EXPECT_EQ(calls.load(), 4);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The first stalled request went over the connection that piece 0 used.
  EXPECT_EQ(seen[1].connection, seen[0].connection);
}

// 50 downloads with random cuts, damaged bytes, failures and aborts: each run
// ends verified or with its outcome's text, every finished file is right, and
// no piece is fetched more than once per fault that hit it. The downloads are
// shared out between two tests, so that each stays short on a loaded machine.
class DownloadSoak : public DownloadTest, public ::testing::WithParamInterface<int> {};

TEST_P(DownloadSoak, SoakWithRandomFaults) {
  // Each instance covers 25 downloads: parameter 0 handles k = 0..24 and parameter 1 handles k =
  // 25..49.
  constexpr int kDownloads = 25;
  const int from = GetParam() * kDownloads;
  // 2P + 333'333 bytes makes three pieces, the last one 333'333 bytes long, so `pieces` is 3.
  const std::string original = test::random_bytes(2 * P + 333'333, 29);
  const std::uint64_t pieces = 3;
  Storage storage(identity_, original);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  const auto with_digests = fetch(original, true);
  const auto without_digests = fetch(original, false);

  // The script runs in the server, so the maps and last_piece are guarded by this mutex.
  std::mutex mutex;
  std::map<std::uint64_t, int> fetched;  // requests per piece
  std::map<std::uint64_t, int> faults;   // faults per piece
  std::uint64_t last_piece = 0;
  // Replaced before each run. The hook aborts whichever run is current.
  std::unique_ptr<dl::Abort> abort;
  storage.on_abort([&] { abort->abort(); });

  int done = 0;
  int interrupted = 0;  // runs that ended without the file
  int fault_count = 0;
  for (int k = from; k < from + kDownloads; ++k) {
    SCOPED_TRACE(k);
    std::mt19937 rng(1000 + k);
    // k = 4, 9, 14, … run without piece digests, so 5 of every 25.
    const bool digests = k % 5 != 4;  // every fifth without piece digests
    fetched.clear();
    faults.clear();
    // Each request is counted. Roughly 30% get a fault, chosen by the per-download generator
    // seeded with 1000 + k.
    storage.script([&](std::uint64_t piece, int) {
      std::lock_guard lock(mutex);
      ++fetched[piece];
      last_piece = piece;
      // The body length of this piece, so the drawn offsets fall inside it. For piece 2: min(P,
      // 2P+333'333 − 2P) = 333'333.
      const std::uint64_t length = std::min(P, original.size() - piece * P);
      if (rng() % 100 >= 30) return Fault{};
      ++faults[piece];
      // Without digests only cases 0–3 can be drawn, so flip and long_body happen only when pieces
      // are checked.
      switch (rng() % (digests ? 6 : 4)) {
        case 0: return Fault{Fault::cut, rng() % length};
        case 1: return Fault{Fault::reply, 0, 503};
        case 2: return Fault{Fault::short_body, rng() % length};
        case 3: return Fault{Fault::abort};
        case 4: return Fault{Fault::flip, rng() % length};
        default: return Fault{Fault::long_body};
      }
    });
    const fs::path path = empty_file("soak (downloading).bin");
    bool finished = false;
    // Up to 20 runs share one file, and each run resumes from what the previous one left.
    for (int run = 0; run < 20 && !finished; ++run) {
      // Each run gets a new Abort, since a Fault::abort during the last run left the old one
      // aborted.
      abort = std::make_unique<dl::Abort>();
      const Outcome outcome = dl::run(path, digests ? with_digests : without_digests, false, *abort, {}, 1ms);
      // Done ends the download. Stopped, Unreachable and Mismatch count as interruptions and must
      // have a text. Any other outcome fails the test and also ends the loop.
      switch (outcome) {
        case Outcome::Done:
          finished = true;
          break;
        case Outcome::Stopped:
        case Outcome::Unreachable:
        case Outcome::Mismatch:
          EXPECT_FALSE(dl::text_of(outcome).empty());
          ++interrupted;
          break;
        default:
          ADD_FAILURE() << "unexpected outcome " << static_cast<int>(outcome);
          finished = true;
      }
      // Between runs, with digests only, in about one of three cases, when at least one whole
      // piece is on disk, one byte of a whole piece is damaged.
      if (!finished && digests && rng() % 3 == 0 && fs::file_size(path) >= P) {
        // Damage a piece on disk between runs.
        std::string bytes = test::read_file(path);
        // Only whole pieces are chosen: with 2P+x bytes on disk, piece 0 or 1.
        const std::uint64_t piece = rng() % (bytes.size() / P);
        bytes[piece * P + rng() % P] ^= 0x55;
        test::write_file(path, bytes);
        std::lock_guard lock(mutex);
        // Counted as a fault, so the re-fetch it forces fits within that piece's budget.
        ++faults[piece];
      }
    }
    ASSERT_TRUE(finished);
    ASSERT_TRUE(test::read_file(path) == original);
    ++done;
    std::lock_guard lock(mutex);
    for (std::uint64_t piece = 0; piece < pieces; ++piece) {
      // Each piece may be fetched once, plus once for each fault that hit it over the air or on
      // disk.
      EXPECT_LE(fetched[piece], 1 + faults[piece]) << "piece " << piece;
      fault_count += faults[piece];
    }
    fs::remove(path);
  }
  EXPECT_EQ(done, kDownloads);
  // The faults were real: many, and some runs ended short of the file.
  std::printf("%d faults, %d runs ended short of the file\n", fault_count, interrupted);
  // Guards against a seed that produced too few faults for the soak to mean anything.
  EXPECT_GT(fault_count, 15);
  EXPECT_GT(interrupted, 1);
}

// Two instances, each named after the downloads it covers.
INSTANTIATE_TEST_SUITE_P(DownloadTest, DownloadSoak, ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? "downloads_1_to_25" : "downloads_26_to_50";
                         });

// --- The order and the work around a download -----------------------------------

TEST_F(DownloadTest, OrdersAreCheckedBeforeAnythingElse) {
  // The checks on request id (1 to 100 characters), digest (64 hex characters, uppercase
  // accepted), piece digests (their count must match the size, and "" is only for size 0) and
  // host. A URL with a backslash before @ still counts as coming from elsewhere.
  const std::string url = test::storage_url(host_, "o/clip.mov");
  const std::string sha(64, 'A');
  // One piece's digest in base64. It is enough for size 10, but size P+1 needs two.
  const std::string one_piece = std::string(43, 'A') + "=";
  struct Case {
    std::string request_id;
    std::string url;
    std::uint64_t size;
    std::string sha256;
    std::optional<std::string> pieces;
    std::string error;
  };
  const std::string cannot = "This download can’t start. Try again.";
  const std::vector<Case> cases = {
      {"r1", url, 10, sha, one_piece, ""},
      {"r1", url, 0, sha, "", ""},
      {std::string(100, 'x'), url, 10, sha, std::nullopt, ""},
      {"", url, 10, sha, std::nullopt, cannot},
      {std::string(101, 'x'), url, 10, sha, std::nullopt, cannot},
      {"r1", url, 10, std::string(63, 'a'), std::nullopt, cannot},
      {"r1", url, 10, std::string(63, 'a') + "g", std::nullopt, cannot},
      {"r1", url, 10, sha, "", cannot},
      {"r1", url, P + 1, sha, one_piece, cannot},
      {"r1", url, 10, sha, std::string(43, 'A') + "B", cannot},
      {"r1", "https://elsewhere.example/o/clip.mov", 10, sha, std::nullopt,
       "Downloads only come from Kestrelune’s storage."},
      {"r1", "https://" + host_ + "\\@elsewhere.example/", 10, sha, std::nullopt,
       "Downloads only come from Kestrelune’s storage."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_id + " " + c.url + " " + c.pieces.value_or("-"));
    std::optional<std::string_view> pieces;
    if (c.pieces) pieces = *c.pieces;
    auto order = dl::check_order(c.request_id, c.url, "clip.mov", c.size, c.sha256, pieces, false);
    if (c.error.empty()) {
      ASSERT_TRUE(order.ok()) << order.error();
      // The uppercase hex digest comes back in lowercase.
      EXPECT_EQ(order->fetch.sha256, std::string(64, 'a'));
      EXPECT_EQ(order->fetch.url.host(), host_);
    } else {
      ASSERT_FALSE(order.ok());
      EXPECT_EQ(order.error(), c.error);
    }
  }
}

TEST_F(DownloadTest, PiecesAreStrictCanonicalBase64OfTheRightLength) {
  struct Case {
    std::string text;
    std::uint64_t size;
    bool ok;
  };
  // Each digest takes 44 base64 characters, and the count must be ceil(size / P): size 0 needs "",
  // size 1 to P needs one, and P+1 to 2P needs two.
  const std::string piece = std::string(43, 'A') + "=";       // 32 zero bytes
  const std::string two = std::string(86, 'A') + "==";          // 64 bytes
  const std::vector<Case> cases = {
      {"", 0, true},
      {piece, 1, true},
      {piece, P, true},
      {piece, P + 1, false},
      {two, P + 1, true},
      {two, 2 * P, true},
      {two, 2 * P + 1, false},
      {std::string(43, 'A'), 1, false},              // padding missing
      {std::string(42, 'A') + "B=", 1, false},       // stray bits
      {std::string(42, 'A') + "==", 1, false},       // wrong length
      {std::string(43, 'A') + "= ", 1, false},
      {std::string(42, 'A') + "-A=", 1, false},      // URL-safe alphabet
      {std::string(44, 'A'), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.size));
    EXPECT_EQ(dl::parse_pieces(c.text, c.size).has_value(), c.ok);
  }
  // The digests of a real file round-trip.
  auto d = digests_of(content_, dir_ / "x.bin");
  // Encoding real digests and parsing them back gives exactly the same list.
  auto parsed = dl::parse_pieces(d.pieces_base64(), content_.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, d.pieces);
}

TEST_F(DownloadTest, FreeSpaceTexts) {
  // Sizes are shown in decimal units with one decimal place for GB: 1'234'567'890 bytes shows as
  // 1.2 GB, and 999'499 and 1'499 show as whole KB.
  EXPECT_EQ(dl::free_space_text(1'234'567'890, 5'000'000),
            "Not enough free space for this download: 1.2 GB needed, 5 MB free.");
  EXPECT_EQ(dl::free_space_text(999'499, 1'499), "Not enough free space for this download: 999 KB needed, 1 KB free.");
  // The need is the size minus the second argument plus a fixed margin: 1'000 − 400 + 300'000'000
  // = 300'000'600.
  EXPECT_EQ(dl::needed_bytes(1'000, 0), 300'001'000u);
  EXPECT_EQ(dl::needed_bytes(1'000, 400), 300'000'600u);
  // Adding the margin to a size near the top of uint64 saturates at UINT64_MAX.
  EXPECT_EQ(dl::needed_bytes(UINT64_MAX, 0), UINT64_MAX) << "saturates instead of wrapping";
  EXPECT_EQ(dl::needed_bytes(UINT64_MAX - 5, 0), UINT64_MAX);
}

class OriginalTest : public DownloadTest {
 protected:
  // Builds an order the way a caller would, then runs the whole fetch. Each destination the
  // download writes to is recorded, and the first retry wait is 1 ms.
  Result<json::Value> fetch_original(const std::string& content, bool keep, bool with_pieces,
                                     std::string name = "Clip.MOV") {
    auto d = digests_of(content, dir_ / "scratch.bin");
    std::optional<std::string> pieces;
    if (with_pieces) pieces = d.pieces_base64();
    std::optional<std::string_view> pv;
    if (pieces) pv = *pieces;
    auto order = dl::check_order("req-1", test::storage_url(host_, "o/clip.mov"), std::move(name), content.size(),
                                 d.sha256, pv, keep);
    EXPECT_TRUE(order.ok());
    dl::Abort abort;
    destinations_.clear();
    dl::Hooks hooks;
    hooks.destination = [this](const fs::path& p) { destinations_.push_back(p); };
    hooks.first_backoff = 1ms;
    return dl::fetch_original(outputs_, files_, *order, abort, hooks);
  }

  std::vector<prepare::outputs::Record> records() {
    // The index is read while the outputs lock is held.
    auto lock = outputs_.lock();
    auto r = prepare::outputs::read_index(outputs_);
    EXPECT_TRUE(r.ok());
    return *r;
  }

  // Declared before outputs_, which is built from them.
  fs::path user_ = dir_ / "Videos" / "Kestrelune";
  fs::path data_ = dir_ / "data";
  prepare::outputs::Outputs outputs_{user_, data_};
  prepare::files::Files files_;
  std::vector<fs::path> destinations_;
};

TEST_F(OriginalTest, ADownloadIsPlacedRegisteredAndThenReusedWithoutARequest) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});

  auto file = fetch_original(content_, false, true);
  ASSERT_TRUE(file.ok()) << file.error();
  // The extension's case is normalized ("Clip.MOV" becomes "Clip.mov"), and the content type
  // follows from it.
  EXPECT_EQ((*file)["name"], "Clip.mov");
  EXPECT_EQ((*file)["size"], content_.size());
  EXPECT_EQ((*file)["contentType"], "video/quicktime");
  ASSERT_EQ(destinations_.size(), 1u);
  // The download goes to a "(downloading)" name first and ends up under the final name in
  // downloads_folder.
  EXPECT_EQ(destinations_[0].filename(), "Clip (downloading).mov");
  const fs::path final_path = outputs_.downloads_folder() / "Clip.mov";
  EXPECT_TRUE(test::read_file(final_path) == content_);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, prepare::outputs::Kind::original);
  EXPECT_EQ(recs[0].place, prepare::outputs::Place::working);
  const auto requests = storage.server().requests().size();
  // Three pieces, three requests.
  EXPECT_EQ(requests, 3u);

  // The same original again: answered from disk, no request, same token.
  auto again = fetch_original(content_, false, true);
  ASSERT_TRUE(again.ok()) << again.error();
  // Answered from the registered file: same token, no destination, no request.
  EXPECT_EQ((*again)["token"], (*file)["token"]);
  EXPECT_EQ(storage.server().requests().size(), requests);
  EXPECT_TRUE(destinations_.empty());

  // Asked to keep it while it lies only in the working area: fetched again
  // into the user folder.
  auto kept = fetch_original(content_, true, true);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(test::read_file(user_ / "Originals" / "Clip.mov") == content_);
  // keep = true while the only copy is in the working area: the original is fetched again, three
  // more requests, into Originals in the user folder.
  EXPECT_EQ(storage.server().requests().size(), requests + 3);

  // Kept in the user folder: reused even when keep is not asked.
  auto reused = fetch_original(content_, false, true);
  ASSERT_TRUE(reused.ok()) << reused.error();
  // The kept copy is found and reused even when keep is false.
  EXPECT_EQ((*reused)["token"], (*kept)["token"]);
  EXPECT_EQ(storage.server().requests().size(), requests + 3);
}

TEST_F(OriginalTest, AnUnfinishedDownloadResumesAndAMismatchRestartsFromZero) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  // Piece 2 always gets 503, so after four tries the download stops with two whole pieces on disk.
  storage.script([](std::uint64_t piece, int) { return piece == 2 ? Fault{Fault::reply, 0, 503} : Fault{}; });
  auto failed = fetch_original(content_, false, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The download couldn’t reach your library. Check your connection and try again.");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  // The partial download is registered as unfinished, with its 2P bytes.
  EXPECT_EQ(recs[0].kind, prepare::outputs::Kind::unfinished);
  EXPECT_EQ(fs::file_size(recs[0].path), 2 * P);

  // Resumed into the same file from where it stopped; the storage now sends
  // a damaged last piece, which only the whole digest can tell.
  storage.server().clear_requests();
  // This run has no piece digests, so the flipped byte in piece 2 is caught only by the whole-file
  // digest.
  storage.script([](std::uint64_t piece, int) { return piece == 2 ? Fault{Fault::flip, 5} : Fault{}; });
  auto mismatch = fetch_original(content_, false, false);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "The download didn’t match the file in your library.");
  ASSERT_EQ(destinations_.size(), 1u);
  // The same unfinished path is reused, and only piece 2 is requested.
  EXPECT_EQ(destinations_[0], recs[0].path);
  EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{2 * P}));
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  // The record is marked as a mismatch rather than removed.
  EXPECT_TRUE(recs[0].mismatch);

  // After a mismatch without digests nothing on disk is trusted.
  storage.server().clear_requests();
  storage.script({});
  auto done = fetch_original(content_, false, false);
  ASSERT_TRUE(done.ok()) << done.error();
  // Because of the mismatch mark, the next run starts over from byte 0 instead of resuming.
  EXPECT_EQ(storage.starts(), (std::vector<std::uint64_t>{0, P, 2 * P}));
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, prepare::outputs::Kind::original);
  EXPECT_FALSE(recs[0].mismatch);
}

TEST_F(OriginalTest, TheFreeSpaceNeedSaturatesAndNothingIsCreated) {
  Storage storage(identity_, content_);
  test::StorageTrust trust(ca_.ca_file().string(), {storage.server().connect_to(host_)});
  const std::string sha(64, 'b');
  // A size of UINT64_MAX with no piece digests passes the order checks.
  auto order = dl::check_order("req-2", test::storage_url(host_, "o/huge.mov"), "huge.mov", UINT64_MAX, sha,
                               std::nullopt, false);
  ASSERT_TRUE(order.ok());
  dl::Abort abort;
  auto result = dl::fetch_original(outputs_, files_, *order, abort, {});
  ASSERT_FALSE(result.ok());
  // The saturated need, UINT64_MAX bytes, shows as 18446744073.7 GB.
  EXPECT_TRUE(result.error().starts_with("Not enough free space for this download: 18446744073.7 GB needed, "))
      << result.error();
  // The free-space check runs first: no record, no downloads folder, and no request.
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(outputs_.downloads_folder()));
  EXPECT_EQ(storage.server().requests().size(), 0u);
}

}  // namespace
}  // namespace ktl
