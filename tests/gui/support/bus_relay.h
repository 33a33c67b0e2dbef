// A session-bus address of the test's own that leads to the test's bus: a
// program pointed at it connects at once, but nothing it sends reaches the
// bus until the relay is opened. A test holds a program at the moment it
// first talks to the bus (registering as the application, before any
// window), and then lets it go on. Connections made once the relay is open
// pass straight through, as do the held ones when it opens.
//
// Held at the name instead (Hold::name_request), every connection passes to
// the bus at once, but the first request for a name that each one makes
// (RequestName, which is how an application becomes the one instance) waits
// in the relay until the test lets that connection go on: the program has
// connected and said hello, and has not asked for the name yet. To the
// program, the bus is slow to answer that request: a program that gives up
// meanwhile and ends has its request (and what it sent after it) handled by
// the bus once the test lets it go on.
//
// Held at the end as well (Hold::name_request_and_end), a connection that
// was let ask for the name passes everything it sends, but its end (the
// program closing it, as it does when it exits) reaches the bus only once
// the test lets it (let_end): until then the bus keeps what it holds for
// that connection, as it does for a program that has not ended yet. A test
// sees there what the bus holds for a program between its last message and
// its exit, however short that moment is otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktl::test {

class BusRelay {
 public:
  enum class Hold : std::uint8_t { connection, name_request, name_request_and_end };

  // Listens on a socket in `folder`, closed until open() is called.
  explicit BusRelay(const std::filesystem::path& folder, Hold hold = Hold::connection);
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

  // Hold::name_request: the connections that have come to their request for
  // a name so far (held there, or let go since).
  int name_requests() const;
  // Lets the connection that came to its request for a name `arrival`-th
  // (from 0) ask for it.
  void let_ask(int arrival);
  // Hold::name_request_and_end: lets that connection's end reach the bus.
  void let_end(int arrival);
  // The connections that the bus has closed (once it has handled all they
  // sent, their end included).
  int closed_by_bus() const { return closed_by_bus_.load(); }

 private:
  void accept_loop();
  void pass_on(int client);
  // Copies what the program sends to the bus, stopping before its first
  // request for a name until it may ask.
  void pump_to_bus(int client, int bus);

  std::filesystem::path socket_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  Hold hold_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool closing_ = false;
  std::atomic<int> closed_by_bus_{0};
  int requests_ = 0;                  // name requests come so far
  std::vector<bool> may_ask_;         // by their arrival
  std::vector<bool> may_end_;         // by their arrival
  std::vector<int> held_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;              // every end the pumps use, shut down at the end
};

}  // namespace ktl::test
