// Update test material made at test time: a certificate authority and an
// https server on 127.0.0.1 that it vouches for, minisign keys and
// signatures made with Debian's minisign, and packages (gzip-compressed
// tars), well-formed or crafted.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace ktl::test {

// Runs a program (searched in PATH) and answers its exit status; its output
// goes to `output` when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// A certificate authority made with openssl, and a server certificate it
// signed for 127.0.0.1 and localhost. Files live in `folder`.
struct TestCa {
  explicit TestCa(const std::filesystem::path& folder);
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// An https server on 127.0.0.1 with the authority's server certificate.
class TlsServer {
 public:
  // port 0: any free port.
  TlsServer(const TestCa& ca, int port = 0);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  httplib::SSLServer& server() { return *server_; }
  // Starts listening; false when the port cannot be bound.
  bool start();
  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "https://127.0.0.1:<port><path>"

 private:
  int port_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

// A minisign key pair made with `minisign -G` in `folder`.
struct MinisignKey {
  explicit MinisignKey(const std::filesystem::path& folder);
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The build's update-key setting: Base64 of the public-key file's text.
  std::string setting() const;
  // Signs the bytes with `minisign -S` (`legacy`: the older, not prehashed
  // form) and answers the ".minisig" text.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;
};

// One entry of a crafted archive.
struct ArchiveEntry {
  enum class Type { file, folder, symlink, hardlink };
  std::string path;
  Type type = Type::file;
  std::string data;    // file
  std::string target;  // symlink, hardlink
  int mode = 0644;
};

// A gzip-compressed tar of the entries, in order.
std::string make_archive(const std::vector<ArchiveEntry>& entries);
// A gzip-compressed tar of a folder's contents (paths relative to it).
std::string make_package(const std::filesystem::path& folder);
// A gzip-compressed tar whose one file holds more data than its header
// says: the header names `declared` bytes and `data` follows in full.
std::string make_oversized_archive(const std::string& path, std::size_t declared, const std::string& data);

}  // namespace ktl::test
