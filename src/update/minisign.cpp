/*
 * Reads minisign public keys and signatures, decoding Base64 with libsodium, and checks update
 * packages against them. parse_key_setting strips the build setting's outer Base64 and hands the
 * text to parse_public_key. verify parses the signature and requires the prehashed "ED" algorithm
 * and this key's id. It then checks the Ed25519 signature over the BLAKE2b digest of the data, and
 * the global signature over the signature bytes plus the trusted comment. verify_release adds that
 * the trusted comment's single version field must equal the offered version. libsodium is started
 * once, on the first verify.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace ktl::update::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // A static local is initialised once, even across threads; a failed start is remembered, so
  // every later verify fails the same way.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Nothing to decode: libsodium must not be handed an empty buffer's null.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Base64 never decodes to more bytes than it has characters, so this buffer is large enough; it
  // is cut to the decoded length below.
  std::vector<std::uint8_t> out(text.size());
  size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, the decoder stops quietly at the first character it cannot use, so
  // the end check is what refuses trailing junk.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The text's lines, a final line feed optional, carriage returns before the
// line feeds dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // Example: "a\r\nb\n" gives {"a", "b"}. After the last line feed nothing is left, so no empty
    // final line is added. "a\n\nb" keeps the empty middle line.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Copies exactly N bytes; the size checks before each call guarantee the source holds offset + N
// bytes.
template <size_t N>
void copy(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  std::copy(from, from + N, to.begin());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto ls = lines(text);
  // A comment line followed by a key line loses the comment. Empty text yields no lines and fails
  // below.
  if (ls.size() == 2 && starts_with(ls[0], kUntrusted)) ls.erase(ls.begin());
  if (ls.size() != 1) return fail("the update key is not a minisign public key");
  auto bytes = base64(ls[0]);
  // 42 bytes: 2 for "Ed", 8 for the key id at offset 2, and 32 for the key at offset 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("the update key is not a minisign public key");
  }
  PublicKey key;
  copy(key.key_id, bytes->data() + 2);
  copy(key.key, bytes->data() + 10);
  return key;
}

Result<PublicKey> parse_key_setting(std::string_view base64_text) {
  auto text = base64(base64_text);
  if (!text) return fail("the update key is not Base64 text");
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<Signature> parse_signature(std::string_view text) {
  std::string decoded;
  // Text that does not begin with the untrusted comment is taken as Base64 of the whole file.
  // decoded owns the bytes that text then views, so it must live until the lines are split.
  if (!starts_with(text, kUntrusted)) {
    auto bytes = base64(text);
    if (!bytes) return fail("the signature is not a minisign signature");
    decoded.assign(bytes->begin(), bytes->end());
    text = decoded;
  }
  auto ls = lines(text);
  // Exactly four lines; a final line feed is allowed because lines() adds no empty tail.
  if (ls.size() != 4 || !starts_with(ls[0], kUntrusted) || !starts_with(ls[2], kTrusted)) {
    return fail("the signature is not a minisign signature");
  }
  auto sig = base64(ls[1]);
  auto global = base64(ls[3]);
  // 74 bytes: 2 for the algorithm, 8 for the key id at offset 2, and 64 for the signature at
  // offset 10.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return fail("the signature is not a minisign signature");
  }
  Signature s;
  copy(s.algorithm, sig->data());
  copy(s.key_id, sig->data() + 2);
  copy(s.signature, sig->data() + 10);
  // Kept byte for byte after the prefix, because the global signature covers exactly these bytes.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  copy(s.global_signature, global->data());
  return s;
}

Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_text) {
  if (!sodium_ready()) return fail("the signature checker could not start");
  auto parsed = parse_signature(signature_text);
  if (!parsed) return parsed.failure();
  const Signature& s = *parsed;
  // The legacy and prehashed forms differ only in the case of the second byte.
  if (s.algorithm[0] == 'E' && s.algorithm[1] == 'd') {
    return fail("the package has a legacy signature, which is not accepted");
  }
  if (s.algorithm[0] != 'E' || s.algorithm[1] != 'D') return fail("the signature's algorithm is unknown");
  // The key id is compared before any cryptography, so a package signed with another key gets its
  // own log text.
  if (s.key_id != key.key_id) return fail("the package is signed with another key");

  // crypto_generichash_BYTES_MAX gives the 64-byte BLAKE2b-512 digest; the null key makes the hash
  // unkeyed, as the prehashed form needs.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return fail("the package does not match its signature");
  }

  // The global signature's message is the 64 signature bytes followed by the trusted comment text.
  std::vector<std::uint8_t> signed_comment(s.signature.begin(), s.signature.end());
  signed_comment.insert(signed_comment.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the signature's trusted comment does not match its signature");
  }
  return s.trusted_comment;
}

std::optional<std::string> named_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  size_t at = 0;
  // The loop runs while at <= size so that the last field is visited too. Runs of separators give
  // empty fields, which never match. Example: "timestamp:1 version:0.2.1" yields "0.2.1".
  while (at <= comment.size()) {
    size_t end = comment.find_first_of("\t ", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(at, end - at);
    if (starts_with(field, kField)) {
      // A second version field means nothing, even if it names the same value.
      if (found) return std::nullopt;
      found = std::string(field.substr(kField.size()));
    }
    at = end + 1;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

Result<void> verify_release(const PublicKey& key, std::string_view data, std::string_view signature_text,
                            std::string_view version) {
  auto comment = verify(key, data, signature_text);
  if (!comment) return comment.failure();
  auto named = named_version(*comment);
  if (!named) return fail("the signature names no version");
  // An exact text comparison: "0.2.1" and "v0.2.1" do not match.
  if (*named != version) return fail("the package is signed as version " + *named + ", not " + std::string(version));
  return {};
}

}  // namespace ktl::update::minisign
