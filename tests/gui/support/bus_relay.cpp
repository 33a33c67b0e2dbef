#include "gui/support/bus_relay.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ktl::test {
namespace {

// Copies what one end sends to the other until it ends, then ends the
// other's side of it. Once the other has gone, what comes is read and
// dropped, so that the sender is never left unread.
void pump(int from, int to) {
  char buffer[65536];
  bool writing = true;
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; writing && done < n;) {
      const ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(to, SHUT_WR);
        writing = false;
      } else {
        done += w;
      }
    }
  }
  ::shutdown(to, SHUT_WR);
}

// A new connection to the test's own bus, as a blocking descriptor of our
// own; -1 when there is none.
int connect_to_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return -1;
  GIOStream* stream = g_dbus_address_get_stream_sync(address, nullptr, nullptr, nullptr);
  g_free(address);
  if (stream == nullptr) return -1;
  int fd = -1;
  if (G_IS_SOCKET_CONNECTION(stream)) {
    fd = ::fcntl(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))), F_DUPFD_CLOEXEC, 3);
  }
  g_object_unref(stream);  // closes GIO's descriptor; ours stays open
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

BusRelay::BusRelay(const std::filesystem::path& folder, Hold hold) : socket_(folder / "bus"), hold_(hold) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.native().size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size() + 1);
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

BusRelay::~BusRelay() {
  // The accept loop ends first, so that no pump starts after the shut-down.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& pump : pumps_) pump.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : held_) ::close(fd);
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_.c_str());
  }
}

std::string BusRelay::address() const { return "unix:path=" + socket_.string(); }

void BusRelay::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (int client : held_) pass_on(client);
    held_.clear();
  }
  changed_.notify_all();
}

int BusRelay::name_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {

// Marks `arrival` in a list by arrival, made long enough.
void mark(std::vector<bool>& marks, int arrival) {
  if (arrival >= static_cast<int>(marks.size())) marks.resize(static_cast<std::size_t>(arrival) + 1, false);
  marks[static_cast<std::size_t>(arrival)] = true;
}

bool marked(const std::vector<bool>& marks, int arrival) {
  return arrival < static_cast<int>(marks.size()) && marks[static_cast<std::size_t>(arrival)];
}

}  // namespace

void BusRelay::let_ask(int arrival) {
  {
    std::lock_guard lock(mutex_);
    mark(may_ask_, arrival);
  }
  changed_.notify_all();
}

void BusRelay::let_end(int arrival) {
  {
    std::lock_guard lock(mutex_);
    mark(may_end_, arrival);
  }
  changed_.notify_all();
}

// The authentication is lines of text up to "BEGIN"; then come messages,
// each a fixed header of 16 bytes (its byte order first, the body's length
// at 4, the length of the header fields at 12), the fields padded to 8
// bytes, and the body. A request for a name names its member in the fields.
void BusRelay::pump_to_bus(int client, int bus) {
  std::string pending;
  bool authenticated = false;
  bool asked = false;
  int arrival = -1;  // at the request for a name
  const auto send = [&](std::size_t length) {
    for (std::size_t done = 0; done < length;) {
      const ssize_t w = ::send(bus, pending.data() + done, length - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    pending.erase(0, length);
    return true;
  };
  const auto number = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at);
    return pending[0] == 'l' ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                   std::uint32_t(p[3]) << 24
                             : std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 |
                                   std::uint32_t(p[0]) << 24;
  };
  char buffer[65536];
  for (;;) {
    // Everything complete in what came is sent on, up to the request.
    for (;;) {
      if (asked) {
        if (!pending.empty() && !send(pending.size())) return (void)::shutdown(bus, SHUT_WR);
        break;
      }
      if (!authenticated) {
        const auto end = pending.find("\r\n");
        if (end == std::string::npos) break;
        authenticated = pending.compare(0, end, "BEGIN") == 0;
        if (!send(end + 2)) return (void)::shutdown(bus, SHUT_WR);
        continue;
      }
      if (pending.size() < 16) break;
      const std::size_t fields = number(12);
      const std::size_t header = (16 + fields + 7) / 8 * 8;
      const std::size_t length = header + number(4);
      if (pending.size() < length) break;
      if (std::string_view(pending.data(), header).find("RequestName") != std::string_view::npos) {
        std::unique_lock lock(mutex_);
        arrival = requests_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_ || open_ || marked(may_ask_, arrival); });
        if (closing_) return (void)::shutdown(bus, SHUT_WR);
        asked = true;
      }
      if (!send(length)) return (void)::shutdown(bus, SHUT_WR);
    }
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  if (hold_ == Hold::name_request_and_end && asked) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closing_ || marked(may_end_, arrival); });
  }
  ::shutdown(bus, SHUT_WR);
}

void BusRelay::accept_loop() {
  for (;;) {
    pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    if (open_ || hold_ != Hold::connection) {
      pass_on(client);
    } else {
      held_.push_back(client);
    }
  }
}

// Under the mutex.
void BusRelay::pass_on(int client) {
  const int bus = connect_to_bus();
  fds_.push_back(client);
  if (bus < 0) {
    ::shutdown(client, SHUT_RDWR);  // the program sees its bus go
    return;
  }
  fds_.push_back(bus);
  if (hold_ != Hold::connection) {
    pumps_.emplace_back([this, client, bus] { pump_to_bus(client, bus); });
  } else {
    pumps_.emplace_back([client, bus] { pump(client, bus); });
  }
  pumps_.emplace_back([this, client, bus] {
    pump(bus, client);
    ++closed_by_bus_;
  });
}

}  // namespace ktl::test
