/*
 * A loopback HTTPS server with scripted answers, built on OpenSSL. TestAuthority makes a CA key
 * and certificate in PEM files and issues server identities signed by it, or self-signed ones.
 * ScriptedServer listens on a free port, accepts each connection on its own thread, reads request
 * heads, records them, and hands each one as an Exchange to the test's handler. Exchange writes
 * the response, reads the body, or cuts the connection through the Conn they share. The destructor
 * stops accepting, wakes every open connection, and joins all threads.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ktl::test {
namespace fs = std::filesystem;
namespace {

// Set-up failures throw, so a broken certificate or socket step surfaces as an exception in the
// test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test set-up failed: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return key;
}

// The context names the issuer and subject, which the key identifier extensions need to compute
// their values.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::vector<std::string>& dns_names) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // Version field 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive as a DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from one hour before now until a day after, so a certificate made just now already
  // passes a time check.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names and signs itself, with its own key at the signing
  // step.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  // Comes after the subject key identifier, because for a self-signed certificate the signer is
  // this certificate and "keyid:always" reads that identifier.
  add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    std::string san = "IP:127.0.0.1";
    for (const auto& n : dns_names) san += ",DNS:" + n;
    add_ext(cert, signer, NID_subject_alt_name, san);
  }
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "PEM file");
  // Writes either the certificate or the private key, unencrypted (no cipher).
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM write");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trailing CR is trimmed as well, so a header value split at "\r\n" loses any stray '\r'.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Only the phrase text; any status without a case gets "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// --- TestAuthority --------------------------------------------------------------------

TestAuthority::TestAuthority(const fs::path& folder) : folder_(folder), ca_file_(folder / "test-ca.pem") {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "Kestrelune Test CA", nullptr, nullptr, true, {});
  write_pem(ca_file_, cert, nullptr);
  // Kept untyped in the members and cast back in the destructor and in issue.
  key_ = key;
  cert_ = cert;
}

TestAuthority::~TestAuthority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TlsIdentity TestAuthority::issue(const std::vector<std::string>& dns_names, const std::string& stem) const {
  EVP_PKEY* key = new_key();
  // The common name is the first DNS name, or "localhost" when none is given; signed by the
  // authority's key.
  X509* cert = new_cert(key, dns_names.empty() ? "localhost" : dns_names.front(), static_cast<X509*>(cert_),
                        static_cast<EVP_PKEY*>(key_), false, dns_names);
  TlsIdentity id{folder_ / (stem + ".crt"), folder_ / (stem + ".key")};
  write_pem(id.cert, cert, nullptr);
  write_pem(id.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

TlsIdentity TestAuthority::self_signed(const fs::path& folder, const std::vector<std::string>& dns_names,
                                const std::string& stem) {
  EVP_PKEY* key = new_key();
  // Not a CA and signed by its own key, so a client trusting only the test CA file rejects it.
  X509* cert = new_cert(key, dns_names.empty() ? "localhost" : dns_names.front(), nullptr, nullptr, false, dns_names);
  TlsIdentity id{folder / (stem + ".crt"), folder / (stem + ".key")};
  write_pem(id.cert, cert, nullptr);
  write_pem(id.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// --- HttpRequest ------------------------------------------------------------------

const std::string* HttpRequest::header(std::string_view name) const {
  // Case-insensitive; returns the first match, or nullptr when absent.
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == wanted) return &v;
  return nullptr;
}

std::size_t HttpRequest::count(std::string_view name) const {
  const std::string wanted = lower(name);
  std::size_t n = 0;
  // Counts repeats, so a test can see a header sent twice.
  for (const auto& h : headers) n += lower(h.first) == wanted;
  return n;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> HttpRequest::range() const {
  const std::string* v = header("range");
  if (!v) return std::nullopt;
  unsigned long long a = 0, b = 0;
  // Both numbers are required: "bytes=0-99" gives (0, 99), while "bytes=100-" matches once and
  // gives nullopt.
  if (std::sscanf(v->c_str(), "bytes=%llu-%llu", &a, &b) != 2) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
}

// --- Connection ----------------------------------------------------------------------

struct Exchange::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // A request head read can take bytes beyond its blank line, such as the body's start; they are
  // served before new reads.
  std::string pending;  // bytes read past the last request head
  bool broken = false;
  // Set by Exchange::cut; once set, reads and writes stop.
  bool cut = false;

  // Up to n bytes: from `pending` first, then one TLS read.
  std::size_t read_some(char* out, std::size_t n) {
    if (!pending.empty()) {
      std::size_t k = std::min(n, pending.size());
      std::memcpy(out, pending.data(), k);
      pending.erase(0, k);
      return k;
    }
    if (broken || cut) return 0;
    // At most 1 MiB per read so the length fits in an int; any non-positive result marks the
    // connection broken.
    int got = SSL_read(ssl, out, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (got <= 0) {
      broken = true;
      return 0;
    }
    return static_cast<std::size_t>(got);
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty() && !broken && !cut) {
      // Loops because SSL_write may take only part of the bytes; returns false once broken or cut.
      int put = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (put <= 0) {
        broken = true;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return !broken && !cut;
  }
};

Exchange::Exchange(Conn& conn, HttpRequest request, std::uint64_t body_length)
    : conn_(conn), request_(std::move(request)), body_left_(body_length) {}

std::string Exchange::read_body(std::size_t n) {
  std::string out;
  // Never reads past the request body: with n = 65536 and 10000 bytes left, it asks for 10000.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, body_left_));
  out.resize(want);
  std::size_t done = 0;
  while (done < want) {
    std::size_t got = conn_.read_some(out.data() + done, want - done);
    if (got == 0) break;
    done += got;
  }
  out.resize(done);
  // A short read counts only what arrived, so body_left still shows the unread rest.
  body_left_ -= done;
  return out;
}

std::uint64_t Exchange::drain_body() {
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 20);
  while (body_left_ > 0) {
    // Reads in chunks of up to 1 MiB until the body ends or the connection stops; the return value
    // counts what was discarded.
    std::size_t got = conn_.read_some(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body_left_)));
    if (got == 0) break;
    body_left_ -= got;
    total += got;
  }
  return total;
}

void Exchange::wait_for_close() {
  char buf[16384];
  // Reads until the peer closes or the connection fails; afterwards serve takes no 500 answer and
  // ends the connection.
  while (conn_.read_some(buf, sizeof buf) > 0) {
  }
  responded_ = true;
  close_after_ = true;
}

bool Exchange::send(std::string_view bytes) {
  // Counts as a response even if the write fails, so serve adds no 500 after it.
  responded_ = true;
  return conn_.write_all(bytes);
}

bool Exchange::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // Content-Length always follows the given headers and equals the body size.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!send(head)) return false;
  return send(body);
}

void Exchange::cut() {
  responded_ = true;
  if (conn_.cut) return;
  conn_.cut = true;
  // Linger on with zero time makes the later close reset the connection; shutdown wakes any read
  // blocked on it.
  linger l{1, 0};
  ::setsockopt(conn_.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(conn_.fd, SHUT_RDWR);
}

// --- ScriptedServer -------------------------------------------------------------------

ScriptedServer::ScriptedServer(const TlsIdentity& identity, Handler handler, Options options)
    : handler_(std::move(handler)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "SSL context");
  check(SSL_CTX_use_certificate_file(ctx, identity.cert.c_str(), SSL_FILETYPE_PEM) == 1, "certificate file");
  check(SSL_CTX_use_PrivateKey_file(ctx, identity.key.c_str(), SSL_FILETYPE_PEM) == 1, "key file");
  // A peer that closes without a TLS close_notify reads as a plain end of stream, not an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set on the listening socket before listen, so accepted connections inherit the buffer size.
  if (options.receive_buffer > 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, read back at the next step.
  addr.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so accept_loop sees a finished context and socket.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  // Order matters: shutting the listener wakes accept4; joining the acceptor stops new threads;
  // then shutting each open connection wakes its blocked reads so the joins below finish, and the
  // context is freed after every SSL object.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string ScriptedServer::connect_to(std::string_view host) const {
  return std::string(host) + ":443:127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ScriptedServer::accept_loop() {
  // SIGPIPE from a write to a closed connection goes to the writing thread;
  // blocked here (and inherited by the connection threads) it stays pending
  // instead of ending the test, while the client side keeps the default.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // index grows on each pass, including retries after EINTR, and becomes each request's connection
  // number.
  for (int index = 0; !stopping_; ++index) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other accept error, or one caused by the destructor's shutdown, ends the loop.
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_++;
    std::lock_guard lock(mutex_);
    // Checked under the mutex the destructor takes, so a connection accepted during stop is closed
    // here and not missed by the shutdown pass.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void ScriptedServer::serve(int fd, int index) {
  Exchange::Conn conn;
  conn.fd = fd;
  conn.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(conn.ssl, fd);
  if (SSL_accept(conn.ssl) == 1) {
    while (!stopping_ && !conn.broken && !conn.cut) {
      // Read one request head.
      std::string head;
      std::size_t end;
      bool ok = true;
      // Starts from bytes left over after the last head.
      head.swap(conn.pending);
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        char buf[16384];
        int got = SSL_read(conn.ssl, buf, sizeof buf);
        // A failed read, or a head still without its blank line past 1 MiB, ends the connection.
        if (got <= 0 || head.size() > (1 << 20)) {
          ok = false;
          break;
        }
        head.append(buf, static_cast<std::size_t>(got));
      }
      if (!ok) break;
      // Everything after the blank line is the start of the body (or the next request) and goes
      // back to pending.
      conn.pending = head.substr(end + 4);
      head.resize(end);

      HttpRequest request;
      request.connection = index;
      std::size_t line_end = head.find("\r\n");
      // The method runs to the first space and the target to the second.
      std::string_view first = std::string_view(head).substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.find(' ', sp1 + 1);
      request.method = std::string(first.substr(0, sp1));
      request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      // Header lines begin after the request line; lines without a colon are skipped and values
      // are trimmed.
      std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
      while (at < head.size()) {
        std::size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        std::string_view line = std::string_view(head).substr(at, e - at);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
          request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        at = e + 2;
      }
      std::uint64_t body_length = 0;
      if (const std::string* cl = request.header("content-length")) body_length = std::stoull(*cl);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so requests() shows it even when the handler cuts the
        // connection.
        requests_.push_back(request);
      }
      Exchange exchange(conn, std::move(request), body_length);
      handler_(exchange);
      if (conn.cut) break;
      // A handler that neither answered nor cut gets an empty 500.
      if (!exchange.responded_) exchange.respond(500, {}, "");
      // Unread body bytes would be taken for the next head, so the connection ends instead.
      if (exchange.close_after_ || exchange.body_left() > 0) break;
    }
  }
  // An orderly TLS close only when the connection was neither cut nor broken.
  if (!conn.cut && !conn.broken) SSL_shutdown(conn.ssl);
  SSL_free(conn.ssl);
  {
    std::lock_guard lock(mutex_);
    // Removed under the mutex before close, so the destructor never shuts down a descriptor number
    // that another socket has reused.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace ktl::test
