// TLS for network tests: a certificate authority made at test time, and a
// small scripted HTTPS/1.1 server on 127.0.0.1 whose handler answers each
// request byte by byte (cut connections, wrong headers, slow or broken
// bodies), keeping every connection alive between requests unless told
// otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ktl::test {

// A certificate and its private key, as PEM files.
struct TlsIdentity {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A certificate authority made afresh (P-256, SHA-256), valid for a day.
class TestAuthority {
 public:
  explicit TestAuthority(const std::filesystem::path& folder);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate (PEM), for the client's trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A server identity signed by this authority for the DNS names (wildcards
  // allowed) and 127.0.0.1.
  TlsIdentity issue(const std::vector<std::string>& dns_names, const std::string& stem) const;

  // A self-signed server identity that nothing trusts.
  static TlsIdentity self_signed(const std::filesystem::path& folder, const std::vector<std::string>& dns_names,
                                 const std::string& stem);

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  int connection = 0;  // which connection (0, 1, ...) it came on

  // Names compare ignoring ASCII case.
  const std::string* header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // "bytes=a-b" as (a, b).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range() const;
};

// One request being answered, handed to the handler.
class Exchange {
 public:
  const HttpRequest& request() const { return request_; }

  // The request body (by its Content-Length): up to `n` more bytes; fewer at
  // its end or when the connection broke.
  std::string read_body(std::size_t n);
  std::uint64_t body_left() const { return body_left_; }
  // Reads and throws away the rest of the body; the count read.
  std::uint64_t drain_body();

  // Waits until the client closes the connection (or breaks it).
  void wait_for_close();

  // Raw bytes to the client; false once the connection is gone.
  bool send(std::string_view bytes);
  // A whole reply with Content-Length.
  bool respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
  // Closes the connection at once (TCP reset, no TLS close).
  void cut();
  // Closes the connection after this exchange, cleanly.
  void close_after() { close_after_ = true; }

 private:
  friend class ScriptedServer;
  struct Conn;
  Exchange(Conn& conn, HttpRequest request, std::uint64_t body_length);
  Conn& conn_;
  HttpRequest request_;
  std::uint64_t body_left_;
  bool responded_ = false;
  bool close_after_ = false;
};

class ScriptedServer {
 public:
  // Called on the connection's own thread for each request (several
  // connections may call it at once).
  using Handler = std::function<void(Exchange&)>;

  struct Options {
    int receive_buffer = 0;  // SO_RCVBUF of every connection (0: the system's)
  };
  ScriptedServer(const TlsIdentity& identity, Handler handler, Options options);
  ScriptedServer(const TlsIdentity& identity, Handler handler) : ScriptedServer(identity, std::move(handler), {}) {}
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // A libcurl connect-to entry sending "host:443" here.
  std::string connect_to(std::string_view host) const;
  // Every request seen so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  int connections() const { return connections_.load(); }
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd, int index);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace ktl::test
