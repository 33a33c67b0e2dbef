#include "host/loader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support.h"

namespace ktl::loader {
namespace {

context::Context built() {
  auto c = context::build_context(embedded_files(), script_hashes());
  EXPECT_TRUE(c.ok());
  return *c;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(LoaderFiles, TheLoaderLivesOnTheProgramsSchemeWithTheHostLocalhost) {
  EXPECT_EQ(LOCAL_ORIGIN, "ktl-app://localhost");
  EXPECT_EQ(START_URL, "ktl-app://localhost/index.html");
}

TEST(LoaderFiles, FourFilesThatAreTheShippedOnesBrotliCompressed) {
  auto files = embedded_files();
  ASSERT_EQ(files.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/index.html", "text/html"}, {"/loader.js", "text/javascript"},
      {"/loader.css", "text/css"},  {"/mark.svg", "image/svg+xml"}};
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, expected[i].first);
    EXPECT_EQ(files[i].content_type, expected[i].second);
    auto bytes = decompress(files[i].brotli);
    ASSERT_TRUE(bytes.ok()) << files[i].path;
    EXPECT_LT(files[i].brotli.size(), bytes->size()) << files[i].path;
    if (files[i].path != "/loader.js") {
      EXPECT_EQ(*bytes, test::read_file(test::source_dir() / "local" / std::string(files[i].path.substr(1))));
    }
  }
  EXPECT_FALSE(decompress("not brotli at all").ok());
}

TEST(LoaderFiles, TheScriptNamesThisBuildsPravelOriginAndItsHashIsInThePolicy) {
  auto c = built();
  auto script = answer(c, "/loader.js");
  EXPECT_NE(script.body.find("const PRAVEL = \"" + std::string(context::pravel_origin_text()) + "/\";"),
            std::string::npos);
  EXPECT_EQ(script.body.find('@'), std::string::npos);
  ASSERT_EQ(script_hashes().size(), 1u);
  std::string hash = "'sha256-" + sha256_base64(script.body) + "'";
  EXPECT_EQ(script_hashes()[0], hash);
  EXPECT_EQ(hash.size(), 2 + 7 + 44u);
  auto page = answer(c, "/index.html");
  ASSERT_TRUE(page.csp.has_value());
  EXPECT_EQ(*page.csp,
            "base-uri 'none'; default-src 'none'; form-action 'none'; frame-ancestors 'none'; img-src 'self'; "
            "object-src 'none'; script-src 'self' " + hash + "; style-src 'self'");
}

TEST(LoaderFiles, EveryPathIsAnswered) {
  auto c = built();
  struct Case {
    std::string path;
    std::string key;
    std::string type;
    bool csp;
  };
  const std::vector<Case> cases = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/index.html?x=1#top", "/index.html", "text/html", true},
      {"/loader.js", "/loader.js", "text/javascript", false},
      {"/loader.js?v=2", "/loader.js", "text/javascript", false},
      {"/loader.js/", "/loader.js", "text/javascript", false},
      {"/loader%2Ecss", "/loader.css", "text/css", false},
      {"/mark.svg", "/mark.svg", "image/svg+xml", false},
      {"/Mark.svg", "/index.html", "text/html", true},
      {"/nothing/here.png", "/index.html", "text/html", true},
      {"/%zz", "/index.html", "text/html", true},
      {"/%00", "/index.html", "text/html", true},
      {"/../loader.js", "/index.html", "text/html", true},
  };
  for (const auto& k : cases) {
    auto a = answer(c, k.path);
    EXPECT_EQ(a.key, k.key) << k.path;
    EXPECT_EQ(a.content_type, k.type) << k.path;
    EXPECT_EQ(a.csp.has_value(), k.csp) << k.path;
    EXPECT_EQ(a.body, *decompress(std::find_if(c.embedded.begin(), c.embedded.end(), [&](auto& f) {
                        return f.path == k.key;
                      })->brotli))
        << k.path;
  }
}

TEST(LoaderFiles, ThePageHoldsNoInlineScriptOrStyle) {
  auto page = answer(built(), "/").body;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"loader.js\" defer></script>"), std::string::npos);
  EXPECT_NE(page.find("Can’t reach Kestrelune."), std::string::npos);
  EXPECT_NE(page.find("Opening Kestrelune…"), std::string::npos);
}

TEST(LoaderFiles, TheWindowIconIsAPng) {
  auto png = window_icon_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace ktl::loader
