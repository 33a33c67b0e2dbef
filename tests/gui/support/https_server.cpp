#include "gui/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>

#include "support.h"

namespace ktl::test {
namespace {

// Shuts down the connections still open to the port in this process (the
// server's own; the web view's are in its network process).
void end_connections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

HttpsServer::HttpsServer(int port) : port_(port) {
  auto dir = source_dir() / "tests" / "fixtures" / "tls";
  server_ = std::make_unique<httplib::SSLServer>((dir / "localhost.crt").c_str(), (dir / "localhost.key").c_str());
  // One request per connection, each answer saying "Connection: close", and
  // no time-out for the client: a connection the server closes on its own
  // (idle after an answer, or new with its request slow to come, as on a
  // loaded machine) loses the request the web view sent there.
  const auto patience = std::chrono::duration_cast<std::chrono::seconds>(kHangLimit);
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(patience.count());
  server_->set_read_timeout(patience);
  server_->set_write_timeout(patience);
}

HttpsServer::~HttpsServer() {
  server_->stop();
  // A connection the web view opened ahead and never used would hold the
  // stop until its time-out.
  end_connections(port_);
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
