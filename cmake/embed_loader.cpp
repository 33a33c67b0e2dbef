// Build-time generator: compiles the loader page files into a C++ source.
//
//   embed_loader <output.cpp> <icon.png> (<key> <content type> <file>)...
//
// Each file is stored Brotli-compressed under its key ("/index.html"); the
// script "/loader.js" also gives the content-security-policy source of its
// SHA-256 digest. The window icon is stored as it is. The output is
// rewritten only when its text changes.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_loader: cannot read %s\n", path);
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "embed_loader: compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

// A string literal holding the bytes exactly (octal escapes outside plain ASCII).
std::string literal(const std::string& bytes) {
  std::string s = "std::string_view(\"";
  int column = 0;
  for (unsigned char c : bytes) {
    char buf[8];
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      buf[0] = static_cast<char>(c);
      buf[1] = 0;
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
    }
    s += buf;
    if (++column == 100) {
      s += "\"\n    \"";
      column = 0;
    }
  }
  s += "\", " + std::to_string(bytes.size()) + ")";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 3 != 0) {
    std::fprintf(stderr, "usage: embed_loader <output.cpp> <icon.png> (<key> <type> <file>)...\n");
    return 2;
  }
  std::ostringstream out;
  out << "// Generated at build time from local/ and icons/. Do not edit.\n"
      << "#include \"host/loader.h\"\n\nnamespace ktl::loader {\n\n"
      << "std::vector<context::EmbeddedFile> embedded_files() {\n  return {\n";
  std::vector<std::string> hashes;
  for (int i = 3; i < argc; i += 3) {
    std::string key = argv[i];
    std::string bytes = read_all(argv[i + 2]);
    if (key == "/loader.js") hashes.push_back(sha256_source(bytes));
    out << "      {\"" << key << "\", \"" << argv[i + 1] << "\",\n       " << literal(brotli(bytes)) << "},\n";
  }
  out << "  };\n}\n\nstd::vector<std::string> script_hashes() {\n  return {";
  for (const auto& h : hashes) out << "\"" << h << "\"";
  out << "};\n}\n\nstd::string_view window_icon_png() {\n  return " << literal(read_all(argv[2]))
      << ";\n}\n\n}  // namespace ktl::loader\n";

  std::string text = out.str();
  std::ifstream old(argv[1], std::ios::binary);
  std::string previous{std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()};
  if (previous == text) return 0;
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text;
  return file ? 0 : 1;
}
