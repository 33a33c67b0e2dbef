/*
 * Serves the embedded loader files. A request path is trimmed and percent-decoded, then matched
 * against the embedded table through a fixed chain of fallbacks. The match is Brotli-decompressed
 * on every request, and HTML answers also carry the context's content-security policy.
 */
#include "host/loader.h"

#include <brotli/decode.h>
#include <glib.h>

#include <cstdint>

namespace ktl::loader {

Result<std::string> decompress(std::string_view brotli) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("the Brotli decoder could not be created");
  std::string out;
  size_t available_in = brotli.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(brotli.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decodes in 16 KiB chunks: the decoder reports NEEDS_MORE_OUTPUT whenever the buffer filled, so
  // the loop keeps draining until any other result.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Truncated input ends with NEEDS_MORE_INPUT and corrupt input with ERROR, and both count as not
  // Brotli.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("an embedded file is not valid Brotli");
  return out;
}

namespace {

std::string decoded_path(std::string_view request_path) {
  std::string_view p = request_path;
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string raw(p);
  // A path that does not decode (a stray "%", an encoded NUL) names no file.
  char* decoded = g_uri_unescape_string(raw.c_str(), "");
  // The control byte gives a non-empty path that matches no ordinary key, so such a request falls
  // through to the loader page.
  if (!decoded) return "\x01";
  std::string path(decoded);
  g_free(decoded);
  return path;
}

const context::EmbeddedFile* find(const context::Context& context, const std::string& key) {
  for (const auto& file : context.embedded) {
    if (file.path == key) return &file;
  }
  return nullptr;
}

}  // namespace

Answer answer(const context::Context& context, std::string_view request_path) {
  std::string path = decoded_path(request_path);
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  const context::EmbeddedFile* file = nullptr;
  // For example, "/about/" tries "/about", "/about.html", "/about/index.html", then "/index.html".
  // An empty path has already become "/index.html".
  for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if ((file = find(context, key))) break;
  }
  expect(file != nullptr, "the embedded files hold the loader page");
  auto body = decompress(file->brotli);
  expect(body.ok(), "the embedded files are valid Brotli");
  Answer a{std::string(file->path), std::string(file->content_type), std::move(*body), std::nullopt};
  if (a.key.ends_with(".html")) a.csp = context::csp_header(context);
  return a;
}

}  // namespace ktl::loader
