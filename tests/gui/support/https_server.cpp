#include "gui/support/https_server.h"

#include "support.h"

namespace ktl::test {

HttpsServer::HttpsServer(int port) : port_(port) {
  auto dir = source_dir() / "tests" / "fixtures" / "tls";
  server_ = std::make_unique<httplib::SSLServer>((dir / "localhost.crt").c_str(), (dir / "localhost.key").c_str());
  // An idle kept-alive connection holds the server's stop until its time-out
  // ends (5 s by default): keep it short. (Closing at once makes the web view
  // lose requests it sent on a connection the server was closing.)
  server_->set_keep_alive_timeout(1);
}

HttpsServer::~HttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsServer::page(const std::string& path, const std::string& html) {
  server_->Get(path, [html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
}

bool HttpsServer::start() {
  if (!server_->bind_to_port("127.0.0.1", port_)) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

std::string HttpsServer::origin() const {
  return port_ == 443 ? "https://localhost" : "https://localhost:" + std::to_string(port_);
}

}  // namespace ktl::test
