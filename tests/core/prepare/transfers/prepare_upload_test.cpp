// Part uploads against a local HTTPS storage stand-in: the address rule, the
// bytes and headers the storage receives, replies, retries, stops, time
// limits and trust.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "prepare/files/digests.h"
#include "prepare/transfers/upload.h"
#include "support.h"
#include "support/storage.h"
#include "support/tls_server.h"

namespace ktl {
namespace {
namespace fs = std::filesystem;
namespace up = prepare::upload;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGone = "This file can’t be read any more. It may have been moved or deleted.";

using test::eventually;

// Each test gets a fresh temporary folder, a test authority, a certificate from it covering any
// name under the storage suffix, and a 3,000,000-byte random source file written in SetUp. Members
// are initialized in declaration order, so dir_ must stay above ca_ and ca_ above identity_, since
// each is built from the one before.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(file_, content_); }

  // The default path carries a percent-encoded query value, so a test can check that the target
  // reaches the server byte for byte (%2F is not decoded to a slash).
  std::string url(const std::string& path = "bucket/key?X-Amz-Signature=abc%2Fdef") const {
    return test::storage_url(host_, path);
  }
  // A server that drains the body and answers 200 with an entity tag.
  static void accept_part(test::Exchange& ex) {
    // The whole body is read before the answer, so the client gets its reply only after it has
    // sent everything.
    ex.drain_body();
    ex.respond(200, {{"ETag", "\"part-etag\""}}, "");
  }

  test::TempDir dir_;
  test::TestAuthority ca_{dir_.path()};
  // A wildcard name under the storage suffix lets any host built on that suffix pass the name
  // check, including the near-miss hosts that must be refused before a connection is made.
  test::TlsIdentity identity_ = ca_.issue({"*" + std::string(prepare::http::storage_suffix())}, "storage");
  std::string host_ = test::storage_host(7);
  fs::path file_ = dir_ / "source.bin";
  // The boundaries in the range test (2,999,999 and 3,000,000) depend on this exact size.
  std::string content_ = test::random_bytes(3'000'000, 3);
  test::TransferTiming timing_{test::quick_timing()};
};

TEST_F(UploadTest, OnlyTheServicesStorageIsAccepted) {
  test::ScriptedServer server(identity_, accept_part);
  // Trusts the test authority's CA file and sends connections for host_ to the scripted server, so
  // the client uses the real storage name but reaches this process.
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  // The first 32 characters of host_ are the label before the suffix; the cases below build
  // near-miss hosts from it.
  const std::string hex = host_.substr(0, 32);
  const std::string suffix(prepare::http::storage_suffix());
  // The upper-case copy of the label must still be accepted, so the host comparison ignores case.
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string& other = up::not_storage_text();
  const std::string& invalid = up::invalid_link_text();

  struct Case {
    std::string url;
    std::string error;  // empty: accepted and sent
  };
  // Accepted: any case in the scheme or label, and an explicit :443. Refused as not storage: a
  // label one character short or long, or with non-hex letters, user info, another port, http or
  // ftp, backslash tricks, the host as a prefix of another domain or only in the path, an encoded
  // dot, and a raw space, non-ASCII bytes or a tab in the path. Strings with no usable link form
  // get the invalid-link text instead.
  const std::vector<Case> cases = {
      {"https://" + host_ + "/b/k?x=1", ""},
      {"https://" + upper + suffix + "/b/k", ""},
      {"HTTPS://" + host_ + "/b/k", ""},
      {"https://" + host_ + ":443/b/k", ""},
      {"https://" + hex.substr(1) + suffix + "/b/k", other},
      {"https://" + hex + "a" + suffix + "/b/k", other},
      {"https://" + std::string(32, 'g') + suffix + "/b/k", other},
      {"https://user@" + host_ + "/b/k", other},
      {"https://user:secret@" + host_ + "/b/k", other},
      {"https://" + host_ + ":8443/b/k", other},
      {"http://" + host_ + "/b/k", other},
      {"ftp://" + host_ + "/b/k", other},
      {"https://" + host_ + "\\@elsewhere.example/b/k", other},
      {"https://" + host_ + "\\@127.0.0.1/", other},
      {"https://" + host_ + ".elsewhere.example/b/k", other},
      {"https://elsewhere.example/" + host_, other},
      {"https://" + host_ + "%2e/b/k", other},
      {"https://" + host_ + "/a b", other},
      {"https://" + host_ + "/caf\xc3\xa9", other},
      {"https://" + host_ + "/k\t", other},
      {"not-a-link", invalid},
      {"", invalid},
      {"https://", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The count before each case lets the checks prove that this case alone added one request, or
    // added none.
    const auto before = server.requests().size();
    // A part from offset 0 with length 1000, no page headers, no stop flag and no progress
    // callback.
    auto reply = up::upload_part(file_, {0, 1000, c.url, {}}, nullptr, {});
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(reply->status, 200);
      ASSERT_EQ(server.requests().size(), before + 1);
      // Even for the upper-case and :443 forms, the Host header sent is host_ itself, so the
      // client sends a normalized host and not the text of the link.
      EXPECT_EQ(*server.requests().back().header("host"), host_);
      EXPECT_TRUE(up::download_address(c.url).ok());
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_EQ(server.requests().size(), before) << "nothing may be sent";
      // The download address check applies the same host rule but answers with its own message.
      auto address = up::download_address(c.url);
      ASSERT_FALSE(address.ok());
      EXPECT_EQ(address.error(), "Downloads only come from Kestrelune’s storage.");
    }
  }
}

TEST_F(UploadTest, StorageReceivesExactlyThePartWithItsSizeAndTheKeptHeaders) {
  // A plain httplib server is used here instead of the scripted one, so the parsed method, target,
  // body and headers of each request can be checked.
  httplib::SSLServer server(identity_.cert.c_str(), identity_.key.c_str());
  std::mutex mutex;
  std::vector<httplib::Request> seen;
  // The handler runs on server threads while the test thread reads seen, so both sides take the
  // mutex.
  server.Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(req);
    }
    res.status = 200;
    res.set_header("ETag", "\"v1\"");
  });
  // Binding to any free loopback port before listening lets the trust mapping below name the real
  // port.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  // Waiting until the server runs keeps the first upload from racing its start.
  ASSERT_TRUE(eventually([&] { return server.is_running(); }));
  // Maps host_ on port 443 to the loopback port just bound, so the client connects by the storage
  // name.
  test::StorageTrust trust(ca_.ca_file().string(), {host_ + ":443:127.0.0.1:" + std::to_string(port)});

  // Three headers are kept: a metadata header, a content type, and a value holding a tab, which is
  // allowed inside a value. The rest belong to the client and must be dropped or overridden: a
  // Host with an injected line, a wrong Content-Length of 5, a Connection in upper case, and
  // Transfer-Encoding.
  const std::vector<up::Header> headers = {
      {"X-Amz-Meta-Note", "Hello"},
      {"Content-Type", "video/mp4"},
      {"Host", "elsewhere.example\r\nX-Injected: 1"},
      {"Content-Length", "5"},
      {"CONNECTION", "close"},
      {"Transfer-Encoding", "chunked"},
      {"X-Tab", "a\tb"},
  };
  struct Part {
    std::uint64_t offset;
    std::uint64_t length;
  };
  // A mid-file part of odd length, the last 1,000 bytes (2,999,000 + 1,000 ends exactly at
  // 3,000,000), and the whole file.
  for (Part part : {Part{1'234'567, 1'000'003}, Part{2'999'000, 1'000}, Part{0, 3'000'000}}) {
    SCOPED_TRACE(part.offset);
    auto reply = up::upload_part(file_, {part.offset, part.length, url(), headers}, nullptr, {});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, (up::Reply{200, "\"v1\""}));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    const httplib::Request& req = seen.back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/bucket/key?X-Amz-Signature=abc%2Fdef");
    // The body must be the exact byte range of the source, not a nearby slice.
    EXPECT_EQ(req.body, content_.substr(part.offset, part.length));
    // Content-Length comes from the part length, never from the page's value of 5.
    EXPECT_EQ(req.get_header_value("Content-Length"), std::to_string(part.length));
    EXPECT_FALSE(req.has_header("Transfer-Encoding"));
    EXPECT_EQ(req.get_header_value("Host"), host_);
    EXPECT_FALSE(req.has_header("X-Injected"));
    // The page asked for close; the client does not pass that on.
    EXPECT_NE(req.get_header_value("Connection"), "close");
    EXPECT_EQ(req.get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(req.get_header_value("X-Tab"), "a\tb");
    // Page header names go out in lower case.
    bool lower_name = false;
    // httplib's header map looks names up without regard to case, so only iterating its keys shows
    // the case that went over the wire.
    for (const auto& [name, value] : req.headers) {
      if (name == "x-amz-meta-note") lower_name = value == "Hello";
      EXPECT_NE(name, "X-Amz-Meta-Note");
      EXPECT_NE(name, "Content-Type");
    }
    EXPECT_TRUE(lower_name);
  }
  // The server is stopped and the listener thread joined before the function returns; a joinable
  // std::thread left at destruction would end the program.
  server.stop();
  listener.join();
}

TEST_F(UploadTest, RangeAndSizeAreCheckedBeforeAnyTraffic) {
  test::ScriptedServer server(identity_, accept_part);
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    fs::path path;
    std::string error;  // empty: sent
  };
  // An offset of 2,999,999 with length 1 ends on the last byte and is sent; one more byte, or an
  // offset of 3,000,000, goes past the end. UINT64_MAX + 2 wraps to 1 in unsigned arithmetic, so a
  // check built on the sum would wrongly pass. Lengths of 0 and max_part_bytes + 1 fall outside
  // the size range, and a missing file gives kGone. None of these may reach the server.
  const std::vector<Case> cases = {
      {2'999'999, 1, file_, ""},
      {2'999'999, 2, file_, up::past_end_text()},
      {3'000'000, 1, file_, up::past_end_text()},
      {UINT64_MAX, 2, file_, up::past_end_text()},
      {0, 0, file_, "A part must be between 1 byte and 5368 MB."},
      {0, up::max_part_bytes + 1, file_, "A part must be between 1 byte and 5368 MB."},
      {0, 1, dir_ / "missing.bin", kGone},
  };
  for (const auto& c : cases) {
    // Both values are traced because neither one alone tells the cases apart.
    SCOPED_TRACE(c.offset);
    SCOPED_TRACE(c.length);
    const auto before = server.requests().size();
    auto reply = up::upload_part(c.path, {c.offset, c.length, url(), {}}, nullptr, {});
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(server.requests().size(), before + 1);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

TEST_F(UploadTest, PageHeadersAreFilteredOrTheUploadIsRefused) {
  test::ScriptedServer server(identity_, accept_part);
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  struct Case {
    up::Header header;
    bool sent;
  };
  // Refused: a name with a colon, a space, a NUL, a non-ASCII byte or parentheses, and an empty
  // name; a value with CR LF, NUL, 0x01 or DEL. Sent: Host, content-length and Transfer-Encoding
  // even with bad values, because those names are dropped whatever they hold, plus a non-ASCII
  // value and an empty value.
  const std::vector<Case> cases = {
      {{"x-a:b", "1"}, false},
      {{"x a", "1"}, false},
      {{"x-a", "1\r\n"}, false},
      {{"x-a", std::string("a\0b", 3)}, false},
      {{std::string("x\0a", 3), "1"}, false},
      {{"x-\xc3\xa9", "1"}, false},
      {{"x(a)", "1"}, false},
      {{"x-a", "a\x01" "b"}, false},
      {{"x-a", "a\x7f"}, false},
      {{"", "1"}, false},
      {{"Host", "a\r\nb"}, true},
      {{"content-length", "\n"}, true},
      {{"Transfer-Encoding", "chunked\r\n"}, true},
      {{"x-a", "caf\xc3\xa9"}, true},
      {{"X-Empty", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.first + ": " + c.header.second);
    const auto before = server.requests().size();
    auto reply = up::upload_part(file_, {0, 100, url(), {c.header}}, nullptr, {});
    if (c.sent) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      auto seen = server.requests();
      ASSERT_EQ(seen.size(), before + 1);
      const auto& req = seen.back();
      // Whatever the page header said, there is exactly one Host, equal to host_, and one
      // content-length of 100 taken from the part, and no transfer-encoding.
      EXPECT_EQ(req.count("host"), 1u);
      EXPECT_EQ(*req.header("host"), host_);
      EXPECT_EQ(req.count("content-length"), 1u);
      EXPECT_EQ(*req.header("content-length"), "100");
      EXPECT_EQ(req.count("transfer-encoding"), 0u);
      std::string lower_name = c.header.first;
      for (char& ch : lower_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Dropped names are matched after lower-casing, so Host and HOST count as host.
      const bool dropped = lower_name == "host" || lower_name == "content-length" || lower_name == "transfer-encoding";
      if (!dropped) {
        ASSERT_EQ(req.count(lower_name), 1u);
        EXPECT_EQ(*req.header(lower_name), c.header.second);
        bool exact = false;
        // count() ignores case, so an exact comparison over the keys is what proves the name was
        // sent in lower case.
        for (const auto& [name, value] : req.headers) exact = exact || name == lower_name;
        EXPECT_TRUE(exact) << "sent in lower case";
      }
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), "An upload header isn’t valid.");
      EXPECT_EQ(server.requests().size(), before) << "nothing may be sent";
    }
  }
}

TEST_F(UploadTest, EveryStatusIsAReplyWithTheEntityTagRule) {
  struct Case {
    std::string head;  // status line and headers
    up::Reply reply;
  };
  // The ETag name matches in any case. Spaces around the value are trimmed, but the space inside
  // W/"x y" and a tab inside a value are kept. A non-ASCII value, or no ETag at all, gives no tag.
  // Statuses 403 and 500 come back as replies, with their tag when one is present, not as errors.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n", {200, "\"abc\""}},
      {"HTTP/1.1 200 OK\r\netag:  W/\"x y\"  \r\n", {200, "W/\"x y\""}},
      {"HTTP/1.1 200 OK\r\nETag: a\tb\r\n", {200, "a\tb"}},
      {"HTTP/1.1 200 OK\r\nETag: caf\xc3\xa9\r\n", {200, std::nullopt}},
      {"HTTP/1.1 200 OK\r\n", {200, std::nullopt}},
      {"HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\n", {403, std::nullopt}},
      {"HTTP/1.1 500 Internal Server Error\r\nETag: \"e\"\r\n", {500, "\"e\""}},
  };
  // The head for the current case is shared between the test thread and the server handler, so
  // both sides take the mutex, and each case sets it before its upload.
  std::mutex mutex;
  std::string head;
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    ex.drain_body();
    std::string h;
    {
      std::lock_guard lock(mutex);
      h = head;
    }
    const std::string body = "<Error>no</Error>";
    // Raw bytes give the test full control over the status line and the spelling of the headers;
    // the matching Content-Length lets the client read the whole error body.
    ex.send(h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    {
      std::lock_guard lock(mutex);
      head = c.head;
    }
    const auto before = server.requests().size();
    auto reply = up::upload_part(file_, {10, 1000, url(), {}}, nullptr, {});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, c.reply);
    // A single request per case shows that even a 500 reply ends the upload without a second
    // attempt.
    EXPECT_EQ(server.requests().size(), before + 1) << "a reply is never retried";
  }
}

TEST_F(UploadTest, ACutConnectionIsRetriedAndProgressStartsOverOnce) {
  // 32 << 20 is 33,554,432 bytes, twice the 16 MiB the first attempt reads before the cut.
  constexpr std::uint64_t length = 32 << 20;
  // The file is 4096 bytes longer than the part and the part starts at 4096, so the body check
  // also proves the offset is honoured.
  const std::string big = test::random_bytes(length + 4096, 11);
  const fs::path big_file = dir_ / "big.bin";
  test::write_file(big_file, big);

  std::atomic<int> attempt{0};
  std::mutex mutex;
  std::string received;
  test::ScriptedServer::Options options;
  // A small receive buffer makes the client's writes block at the server's reading pace, so
  // progress reports follow the pauses.
  options.receive_buffer = 128 * 1024;
  test::ScriptedServer server(
      identity_,
      [&](test::Exchange& ex) {
        if (++attempt == 1) {
          // Reads the first 16 MiB in steps with pauses, so that progress is
          // reported along the way, then breaks the connection.
          for (int step = 0; step < 4; ++step) {
            ex.read_body(4 << 20);
            std::this_thread::sleep_for(300ms);
          }
          ex.cut();
          return;
        }
        // The 300 ms pause after a small first read makes the client report a low value after the
        // retry, which is the one fall counted below.
        std::string body = ex.read_body(64 * 1024);
        std::this_thread::sleep_for(300ms);
        body += ex.read_body(length);
        {
          std::lock_guard lock(mutex);
          received = std::move(body);
        }
        ex.respond(200, {{"ETag", "\"second\""}}, "");
      },
      options);
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});

  std::vector<std::pair<Clock::time_point, std::uint64_t>> reports;
  auto reply = up::upload_part(big_file, {4096, length, url(), {}}, nullptr,
                               [&](std::uint64_t loaded) { reports.emplace_back(Clock::now(), loaded); });
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (up::Reply{200, "\"second\""}));
  EXPECT_EQ(server.requests().size(), 2u);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(received == big.substr(4096, length)) << "the second attempt sends the whole part again";
  }
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.back().second, length);
  int falls = 0;
  // Each report is at most the length, and only one step goes down. Reports other than the final
  // one are at least 245 ms apart, with 5 ms of slack below the 250 ms spacing.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    if (reports[i].second < reports[i - 1].second) ++falls;
    EXPECT_LE(reports[i].second, length);
    // At most one report per 250 ms, but for the one at the last byte.
    if (reports[i].second != length) {
      EXPECT_GE(reports[i].first - reports[i - 1].first, 245ms);
    }
  }
  EXPECT_EQ(falls, 1) << "progress starts from zero once, with the second attempt";
}

TEST_F(UploadTest, ARedirectIsAFailedAttemptAndIsNotFollowed) {
  std::atomic<int> calls{0};
  std::atomic<bool> always{false};
  // The first call, or every call once always is set, answers 302 to another host; both values are
  // atomic because the handler runs on server threads.
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    ex.drain_body();
    if (++calls == 1 || always) {
      ex.respond(302, {{"Location", "https://elsewhere.example/"}}, "");
      return;
    }
    ex.respond(200, {{"ETag", "\"after\""}}, "");
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});

  auto reply = up::upload_part(file_, {0, 5000, url(), {}}, nullptr, {});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (up::Reply{200, "\"after\""}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Every request carries host_, so the Location was never followed.
  for (const auto& r : seen) EXPECT_EQ(*r.header("host"), host_);

  always = true;
  // Clearing the log makes the count of 4 cover only the second upload: four attempts, then the
  // failure text.
  server.clear_requests();
  auto failed = up::upload_part(file_, {0, 5000, url(), {}}, nullptr, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The upload couldn’t reach Kestrelune’s storage. Check your connection.");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(UploadTest, AStopEndsTheWaitBetweenAttempts) {
  test::ScriptedServer server(identity_, [](test::Exchange& ex) { ex.cut(); });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  // A wait of twice the hang limit: no slow machine mistakes it for the stop.
  test::TransferTiming slow(test::quick_timing(2 * test::kHangLimit));

  std::atomic<bool> stop{false};
  // The stopper waits for the first attempt and then 300 ms, so the stop lands during the wait
  // before a second attempt.
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 1; }));
    std::this_thread::sleep_for(300ms);  // the attempt has failed; the wait runs
    stop = true;
  });
  const auto start = Clock::now();
  auto reply = up::upload_part(file_, {0, 5000, url(), {}}, &stop, {});
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The upload was stopped.");
  // Ending under the hang limit shows the wait was cut short, since the wait alone lasts twice
  // that limit.
  EXPECT_LT(Clock::now() - start, test::kHangLimit);
  // One request only: no attempt starts after the stop.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UploadTest, AStopEndsTheBodyPartWay) {
  // 64 << 20 is 67,108,864 bytes; the stop comes after 1 MiB has reached the server, far before
  // the end.
  constexpr std::uint64_t length = 64 << 20;
  const fs::path big_file = dir_ / "big.bin";
  test::write_file(big_file, test::random_bytes(length, 5));
  std::atomic<std::uint64_t> got{0};
  test::ScriptedServer::Options options;
  options.receive_buffer = 128 * 1024;
  test::ScriptedServer server(
      identity_,
      [&](test::Exchange& ex) { test::take_part_slowly(ex, got); },
      options);
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return got.load() >= (1u << 20); }));
    stop = true;
  });
  std::uint64_t last = 0;
  auto reply = up::upload_part(big_file, {0, length, url(), {}}, &stop, [&](std::uint64_t n) { last = n; });
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The upload was stopped.");
  EXPECT_EQ(server.requests().size(), 1u);
  // Progress never reaches the full length, so the body really stopped part way.
  EXPECT_LT(last, length);
}

TEST_F(UploadTest, AStopAfterTheWholePartWasSentStillGivesTheStoragesReply) {
  std::atomic<bool> stop{false};
  test::ScriptedServer server(identity_, [&](test::Exchange& ex) {
    ex.drain_body();
    // The stop is set only after the whole body was taken; the reply that follows 2.5 s later must
    // still be returned as success.
    stop = true;
    // A slow reply: the client must wait for it although the stop is set.
    std::this_thread::sleep_for(2500ms);
    ex.respond(200, {{"ETag", "\"late\""}}, "");
  });
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  auto reply = up::upload_part(file_, {0, 5000, url(), {}}, &stop, {});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->etag, "\"late\"");
}

TEST_F(UploadTest, AnUntrustedCertificateIsAFailure) {
  // A self-signed certificate from outside the test authority, though valid for the same names.
  const auto stranger = test::TestAuthority::self_signed(dir_.path(), {"*" + std::string(prepare::http::storage_suffix())},
                                                  "stranger");
  test::ScriptedServer server(stranger, accept_part);
  test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
  auto reply = up::upload_part(file_, {0, 5000, url(), {}}, nullptr, {});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The upload couldn’t reach Kestrelune’s storage. Check your connection.");
  EXPECT_EQ(server.requests().size(), 0u) << "no request goes over an unchecked connection";
  // Four connections but no requests: every attempt fails at the handshake, and the client tries
  // four times, as in the redirect test.
  EXPECT_EQ(server.connections(), 4);
}

TEST_F(UploadTest, AStalledReplyOrBodyEndsTheAttempt) {
  auto timing = test::quick_timing();
  timing.head = 400ms;
  timing.body_floor = 400ms;
  timing.body_rate = 1ull << 40;  // no extra time for the size
  test::TransferTiming limits(timing);
  // Two ways to stall: the server drains the body and never replies, which runs into the head
  // limit; or it never reads, so once the 64 KiB receive buffer fills, the client's send stalls
  // against the body limit.
  struct Case {
    const char* name;
    bool read_body;  // true: the body is taken, the reply never comes
  };
  for (Case c : {Case{"no reply", true}, Case{"body never read", false}}) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer::Options options;
    options.receive_buffer = 64 * 1024;
    // The server is rebuilt for each case, so its request count starts at zero each time.
    test::ScriptedServer server(
        identity_,
        [&](test::Exchange& ex) {
          if (c.read_body) ex.drain_body();
          ex.wait_for_close();
        },
        options);
    test::StorageTrust trust(ca_.ca_file().string(), {server.connect_to(host_)});
    const fs::path big_file = dir_ / "stall.bin";
    test::write_file(big_file, test::random_bytes(32 << 20, 9));
    const auto start = Clock::now();
    auto reply = up::upload_part(big_file, {0, 32 << 20, url(), {}}, nullptr, {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "The upload couldn’t reach Kestrelune’s storage. Check your connection.");
    // Each of the four attempts reaches the server before it stalls.
    EXPECT_EQ(server.requests().size(), 4u);
    // Four attempts at the usual limits take at least 4 × 45 s, more than
    // the hang limit; at the short ones, far less however slow the machine.
    EXPECT_LT(Clock::now() - start, test::kHangLimit);
  }
}

}  // namespace
}  // namespace ktl
