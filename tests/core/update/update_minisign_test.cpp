// Package signatures, checked against signatures and keys that Debian's
// minisign makes at test time.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "support/update_fixtures.h"
#include "update/minisign.h"

namespace ktl {
namespace {
namespace ms = update::minisign;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Decodes a Base64 line, lets `change` alter the bytes, and encodes it again.
std::string rewrite_base64(const std::string& line, void (*change)(std::string&)) {
  gsize length = 0;
  guchar* raw = g_base64_decode(line.c_str(), &length);
  std::string bytes(reinterpret_cast<char*>(raw), length);
  g_free(raw);
  change(bytes);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s = encoded;
  g_free(encoded);
  return s;
}

// The temporary folder and both keys are made once and shared by every test in the suite. They are
// deleted in the reverse order of creation, so the keys go before the folder that holds their
// files.
class Verifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir;
    key = new test::MinisignKey(dir->path() / "key");
    other = new test::MinisignKey(dir->path() / "other");
  }
  static void TearDownTestSuite() {
    delete other;
    delete key;
    delete dir;
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
  // that return void.
  static ms::PublicKey public_key(const test::MinisignKey& k) {
    auto parsed = ms::parse_key_setting(k.setting());
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return *parsed;
  }
  static inline test::TempDir* dir = nullptr;
  static inline test::MinisignKey* key = nullptr;
  static inline test::MinisignKey* other = nullptr;
};

TEST_F(Verifier, TheTable) {
  const std::string package = "a package of the application folder\n" + std::string(100000, 'x');
  const std::string comment = "timestamp:1700000000\tfile:kestrelune-0.2.1.tar.gz\tversion:0.2.1";
  // The signature text has four lines in minisign's layout: the untrusted comment, the signature
  // line, "trusted comment: " with the comment, and the global signature. The indexes 1, 2 and 3
  // below rely on that order.
  const std::string good = key->sign(package, comment);
  const auto good_lines = lines_of(good);
  ASSERT_EQ(good_lines.size(), 4u) << good;

  std::string flipped = package;
  // Flips the low bit of one byte and keeps the length. So only the signature over the content can
  // catch it.
  flipped[10] ^= 0x01;
  auto altered_comment = good_lines;
  // Only the version changes, from 0.2.1 to 0.2.2. The global signature covers the trusted
  // comment, so this must fail.
  altered_comment[2] = "trusted comment: timestamp:1700000000\tfile:kestrelune-0.2.1.tar.gz\tversion:0.2.2";
  auto altered_global = good_lines;
  // Flips one bit in byte 5 of the decoded global signature, then encodes it again.
  altered_global[3] = rewrite_base64(good_lines[3], [](std::string& b) { b[5] ^= 0x40; });
  // Signed by another key, with this key's id put in its place.
  const std::string by_other = other->sign(package, comment);
  auto other_with_our_id = lines_of(by_other);
  {
    // The signature line decodes to a 2-byte algorithm, an 8-byte key id and the signature.
    // Copying bytes 2 to 9 puts this key's id on the other key's signature. The id check then
    // passes, and only the signature check can reject it.
    gsize n = 0, m = 0;
    guchar* ours = g_base64_decode(good_lines[1].c_str(), &n);
    guchar* theirs = g_base64_decode(lines_of(by_other)[1].c_str(), &m);
    std::memcpy(theirs + 2, ours + 2, 8);
    gchar* enc = g_base64_encode(theirs, m);
    other_with_our_id[1] = enc;
    g_free(enc);
    g_free(ours);
    g_free(theirs);
  }
  // The whole four-line text, Base64-encoded, must be accepted like the plain text.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(good.data()), good.size());
  const std::string good_base64 = b64;
  g_free(b64);

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", package, good, true},
      {"valid, as Base64 of the signature text", package, good_base64, true},
      {"valid, with carriage returns", package, [&] {
         // The same lines ending in "\r\n" instead of "\n".
         std::string s;
         for (const auto& l : good_lines) s += l + "\r\n";
         return s;
       }(),
       true},
      {"a flipped byte", flipped, good, false},
      {"one byte more", package + "!", good, false},
      {"an altered trusted comment", package, joined(altered_comment), false},
      {"an altered global signature", package, joined(altered_global), false},
      {"another key", package, by_other, false},
      {"another key under this key's id", package, joined(other_with_our_id), false},
      {"a truncated signature", package, good.substr(0, good.size() / 2), false},
      {"a signature line cut short", package, [&] {
         auto l = good_lines;
         // Keeps the first 40 characters of the signature line, too few for the decoded id and
         // signature.
         l[1] = l[1].substr(0, 40);
         return joined(l);
       }(),
       false},
      {"garbage", package, "not a signature at all", false},
      {"empty", package, "", false},
      {"a legacy signature", package, key->sign(package, comment, true), false},
  };
  // A successful verify yields the trusted comment without its "trusted comment: " prefix. Every
  // valid case must therefore give back exactly `comment`.
  const auto k = public_key(*key);
  for (const auto& c : cases) {
    auto verified = ms::verify(k, c.data, c.signature);
    EXPECT_EQ(verified.ok(), c.valid) << c.name << (verified.ok() ? "" : ": " + verified.error());
    if (verified.ok()) {
      EXPECT_EQ(*verified, comment) << c.name;
    }
  }
  // The third argument of sign asks for a legacy signature. These two failures must give these
  // exact messages, not just any error.
  EXPECT_EQ(ms::verify(k, package, key->sign(package, comment, true)).error(),
            "the package has a legacy signature, which is not accepted");
  EXPECT_EQ(ms::verify(k, package, by_other).error(), "the package is signed with another key");
}

// verify_release accepts a signature only if its trusted comment names the manifest's version
// once, as a "version:" token separated by tab or space, matching byte for byte. For example,
// "version:0.2.10" fails against "0.2.1", so matching by prefix would not pass.
TEST_F(Verifier, TheTrustedCommentMustNameTheManifestsVersion) {
  const std::string package = "package bytes";
  const auto k = public_key(*key);
  struct Case {
    std::string comment;
    bool valid;
  };
  const Case cases[] = {
      {"timestamp:1700000000\tfile:k.tar.gz\tversion:0.2.1", true},
      {"version:0.2.1", true},
      {"version:0.2.1 file:k.tar.gz", true},
      {"timestamp:1700000000\tfile:k.tar.gz", false},   // missing
      {"timestamp:1700000000\tversion:0.2.0", false},   // another version: an older package replayed
      {"version:0.2.1+build2", false},                  // not byte for byte
      {"version:0.2.10", false},
      {"version:", false},
      {"release version 0.2.1", false},
      {"version:0.2.1\tversion:0.2.1", false},  // named twice
      {"version:0.2.1\tversion:0.2.0", false},
  };
  for (const auto& c : cases) {
    // Each comment is signed fresh, so the signature itself is always valid. Only the version rule
    // decides the case.
    auto verified = ms::verify_release(k, package, key->sign(package, c.comment), "0.2.1");
    EXPECT_EQ(verified.ok(), c.valid) << c.comment << (verified.ok() ? "" : ": " + verified.error());
  }
  EXPECT_EQ(ms::verify_release(k, package, key->sign(package, "version:0.2.0"), "0.2.1").error(),
            "the package is signed as version 0.2.0, not 0.2.1");
}

// The whole public key file and its second line alone must both parse to the same key bytes.
// Either one also carries the same id as the key read from the build setting.
TEST_F(Verifier, KeysAreReadFromTheirTextOrTheBuildSetting) {
  const std::string text = test::read_file(key->public_file);
  auto from_text = ms::parse_public_key(text);
  ASSERT_TRUE(from_text.ok());
  auto key_line = ms::parse_public_key(lines_of(text)[1]);
  ASSERT_TRUE(key_line.ok());
  EXPECT_EQ(from_text->key, key_line->key);
  EXPECT_EQ(from_text->key_id, public_key(*key).key_id);
  // Empty text, garbage, a header with no key line, and "RWQ" (too short to hold the id and key)
  // are all rejected.
  for (const std::string& bad : {std::string(), std::string("garbage"), std::string("untrusted comment: x\n"),
                                std::string("RWQ") /* short */}) {
    EXPECT_FALSE(ms::parse_public_key(bad).ok()) << bad;
  }
  // A setting that is not Base64 is refused, and so is an empty setting.
  EXPECT_FALSE(ms::parse_key_setting("%%%").ok());
  EXPECT_FALSE(ms::parse_key_setting("").ok());
}

}  // namespace
}  // namespace ktl
