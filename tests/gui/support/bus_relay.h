// A session-bus address of the test's own that leads to the test's bus: a
// program pointed at it connects at once, but nothing it sends reaches the
// bus until the relay is opened. A test holds a program at the moment it
// first talks to the bus (registering as the application, before any
// window), and then lets it go on. Connections made once the relay is open
// pass straight through, as do the held ones when it opens.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktl::test {

class BusRelay {
 public:
  // Listens on a socket in `folder`, closed until open() is called.
  explicit BusRelay(const std::filesystem::path& folder);
  ~BusRelay();
  BusRelay(const BusRelay&) = delete;
  BusRelay& operator=(const BusRelay&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  // The address to hand a program (DBUS_SESSION_BUS_ADDRESS).
  std::string address() const;
  // Connections accepted so far, held or passed on.
  int connections() const { return accepted_.load(); }
  // From now on every connection, held ones first, passes to the bus.
  void open();

 private:
  void accept_loop();
  void pass_on(int client);

  std::filesystem::path socket_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  bool open_ = false;
  std::vector<int> held_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;              // every end the pumps use, shut down at the end
};

}  // namespace ktl::test
