#include "gui/support/bus_relay.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ktl::test {
namespace {

// Copies what one end sends to the other until it ends, then ends the
// other's side of it.
void pump(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      done += w;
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

BusRelay::BusRelay(const std::filesystem::path& folder) : socket_(folder / "bus") {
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
  std::lock_guard lock(mutex_);
  open_ = true;
  for (int client : held_) pass_on(client);
  held_.clear();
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
    if (open_) {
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
  pumps_.emplace_back([client, bus] { pump(client, bus); });
  pumps_.emplace_back([client, bus] { pump(bus, client); });
}

}  // namespace ktl::test
