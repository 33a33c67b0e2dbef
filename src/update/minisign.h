// Minisign signatures of update packages.
//
// A public key is the two-line text minisign writes ("untrusted comment: ..."
// and the Base64 key line): "Ed", an 8-byte key id and a 32-byte Ed25519 key.
// A signature is four lines: an untrusted comment, the Base64 signature line
// ("ED" for a prehashed signature, then the key id and 64 bytes of Ed25519
// over the BLAKE2b-512 of the file), the trusted comment, and the Base64
// global signature over the signature bytes followed by the trusted comment.
//
// Only prehashed signatures are accepted: the older "Ed" form, which signs the
// whole file as it is, is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key from its text: the key line alone, or the comment line
// and the key line as minisign writes them.
Result<PublicKey> parse_public_key(std::string_view text);

// Reads the build's update key setting: standard Base64 of the public-key
// text.
Result<PublicKey> parse_key_setting(std::string_view base64_text);

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a signature: the four-line text of a ".minisig" file, or standard
// Base64 of that text.
Result<Signature> parse_signature(std::string_view text);

// Checks the signature of the data against the key: a prehashed signature by
// this key over the data, and the global signature over the trusted comment.
// Answers the trusted comment. The failure texts are for the log.
Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_text);

// The version a trusted comment names: the value of its one "version:" field
// (fields are separated by tabs or spaces). Nothing when there is no such
// field, or more than one.
std::optional<std::string> named_version(std::string_view trusted_comment);

// verify(), then the trusted comment must name exactly this version, so that
// an older signed package cannot be offered as a newer one.
Result<void> verify_release(const PublicKey& key, std::string_view data, std::string_view signature_text,
                            std::string_view version);

}  // namespace ktl::update::minisign
