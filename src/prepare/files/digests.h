// SHA-256 digests of whole files and of their 8 MiB pieces, and reads of
// slices of a file.
//
// The page identifies a file to the service by the SHA-256 of the whole file
// and the SHA-256 of each 8,388,608-byte piece (the last one may be shorter;
// an empty file has no pieces). Both are computed in one pass over the file.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace ktl::prepare::upload {

// Size of one piece.
inline constexpr std::uint64_t piece_bytes = 8'388'608;
// The largest slice one read may ask for.
inline constexpr std::uint64_t max_read_bytes = 8'388'608;

using PieceDigest = std::array<unsigned char, 32>;

// A SHA-256 fed in pieces; reset() starts it again, also after finish().
class Sha256 {
 public:
  Sha256();
  void reset();
  void update(const void* data, std::size_t n);
  PieceDigest finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest as 64 lower-case hex digits.
std::string hex(const PieceDigest& d);

struct Digests {
  std::string sha256;               // 64 lower-case hex digits of the whole file
  std::vector<PieceDigest> pieces;  // one digest per piece, in file order

  // The piece digests concatenated, as standard padded Base64: 44 characters
  // for one piece, 88 for two, 128 for three, the empty text for none.
  std::string pieces_base64() const;

  bool operator==(const Digests&) const = default;
};

// "This file can’t be read any more. It may have been moved or deleted."
const std::string& gone_error();

// "The file's digests were not computed because Kestrelune is quitting."
const std::string& stopped_error();

// Hashes the file in one pass of 1 MiB reads. A file that cannot be opened or
// read gives the gone-file text. For work that counts itself as work the
// program's exit waits for, and runs to its end.
Result<Digests> digests(const std::filesystem::path& path);

// The same as work of its own that the exit waits for: the hash runs inside
// OpenSSL, whose clean-up the exit handlers run. None starts once the
// program's ending has begun, and one under way stops at its next read, with
// no thread of it left in the library (the stopped text). For the digests a
// start reads, and any other that the exit must not wait out.
Result<Digests> digests_until_ending(const std::filesystem::path& path);

// Reads min(size - offset, length) bytes from offset. Checks, in this order:
// the file's status (gone-file text), 1 <= length <= 8,388,608 ("A read must
// be between 1 byte and 8 MB."), offset <= size ("That read is past the end
// of the file."). An offset equal to the size gives no bytes. The bytes are
// returned as they are, in a string used as a byte buffer.
Result<std::string> read(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);

}  // namespace ktl::prepare::upload
