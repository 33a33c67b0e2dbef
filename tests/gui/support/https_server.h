// A local HTTPS server for GUI tests: the Pravel stand-in on
// https://localhost (127.0.0.1:443) and other origins beside it, with the
// test certificate. GUI tests run in a private network namespace, so port
// 443 is theirs.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace ktl::test {

class HttpsServer {
 public:
  // Binds 127.0.0.1:port with the test certificate. Add routes through
  // server() before start().
  explicit HttpsServer(int port = 443);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::SSLServer& server() { return *server_; }
  // Serves an HTML page at the path.
  void page(const std::string& path, const std::string& html);
  // Starts listening on a thread; returns false when the port cannot be bound.
  bool start();
  int port() const { return port_; }
  // "https://localhost" (port 443) or "https://localhost:<port>".
  std::string origin() const;

 private:
  int port_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

}  // namespace ktl::test
