#include "sign_in/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sign_in/sign_in.h"

namespace ktl::sign_in {
namespace {

// A launch's arguments as the program takes them in: a link's bytes that
// are not well-formed UTF-8 become their escapes; well-formed text and
// everything that is not a link stay as given.
TEST(LaunchArgument, ALinksBytesThatAreNotUtf8BecomeTheirEscapes) {
  struct Row {
    const char* what;
    std::string given;
    std::string taken;
  };
  const Row rows[] = {
      {"a byte cut short at the end", "kestrelune://signed-in?code=second\xC3",
       "kestrelune://signed-in?code=second%C3"},
      {"in every part", "kestrelune://u\xFF@h\x80/p\xFE?q\xC3#f\xE2\x82",
       "kestrelune://u%FF@h%80/p%FE?q%C3#f%E2%82"},
      {"an overlong form", "kestrelune://x?a=\xC0\xAF", "kestrelune://x?a=%C0%AF"},
      {"a surrogate", "kestrelune://x?a=\xED\xA0\x80", "kestrelune://x?a=%ED%A0%80"},
      {"past U+10FFFF", "kestrelune://x?a=\xF4\x90\x80\x80", "kestrelune://x?a=%F4%90%80%80"},
      {"a stray byte between characters", "https://x/\xC3\xA9\xA9\xC3\xA9", "https://x/\xC3\xA9%A9\xC3\xA9"},
      {"any scheme", "Other+x-1.2:\xC3", "Other+x-1.2:%C3"},
      {"well-formed text", "kestrelune://h\xC3\xA9/?q=\xE2\x80\xA8%C3", "kestrelune://h\xC3\xA9/?q=\xE2\x80\xA8%C3"},
      {"a plain link", "kestrelune://signed-in?attempt=a&code=b", "kestrelune://signed-in?attempt=a&code=b"},
      {"an absolute path", "/tmp/\xC3.mp4", "/tmp/\xC3.mp4"},
      {"a relative path", "clip\xC3.mp4", "clip\xC3.mp4"},
      {"a relative path with a colon later", "./a:\xC3", "./a:\xC3"},
      {"not a scheme", "1x:\xC3", "1x:\xC3"},
      {"an option", "--x=a:\xC3", "--x=a:\xC3"},
      {"the end of options", "--", "--"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(launch_argument(row.given), row.taken);
    // Taken in twice, it stays as taken in once.
    EXPECT_EQ(launch_argument(row.taken), row.taken);
  }
}

// The program's own reading of a link gives such a byte as its escape
// already: the link taken in reads as the link given.
TEST(LaunchArgument, ALinkTakenInReadsAsTheLinkGiven) {
  const std::string attempt = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
  const std::string code = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqp987654";
  const std::string links[] = {
      "kestrelune://u\xFF:p\xC3@h\x80:1/p\xFE?q\xC3=\xC3#f\xE2\x82",
      "kestrelune://signed-in?attempt=" + attempt + "&code=" + code + "\xC3",
      "kestrelune://signed-in\xC3?attempt=" + attempt + "&code=" + code,
  };
  for (const std::string& given : links) {
    SCOPED_TRACE(given);
    const std::string taken = launch_argument(given);
    ASSERT_NE(taken, given);
    const std::optional<Link> a = parse_link(given);
    const std::optional<Link> b = parse_link(taken);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(a->scheme, b->scheme);
      EXPECT_EQ(a->user, b->user);
      EXPECT_EQ(a->password, b->password);
      EXPECT_EQ(a->host, b->host);
      EXPECT_EQ(a->port, b->port);
      EXPECT_EQ(a->path, b->path);
      EXPECT_EQ(a->query, b->query);
      EXPECT_EQ(a->fragment, b->fragment);
    }
    EXPECT_EQ(returned_code(given, attempt), returned_code(taken, attempt));
  }
}

}  // namespace
}  // namespace ktl::sign_in
