// Watches the test's session bus as a bus monitor does: the method calls of
// one name that pass over it (whoever makes them), or the changes of one
// name's owner, in the order the bus handles them. Watching from the moment
// the object is made.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ktl::test {

class BusWatch {
 public:
  // The method calls named `member`.
  explicit BusWatch(const std::string& member);
  // The changes of the owner of a name.
  struct OwnerOf {
    std::string name;
  };
  explicit BusWatch(const OwnerOf& owner);
  ~BusWatch();
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  bool watching() const { return watching_; }
  const std::string& problem() const { return problem_; }
  // How many it has seen so far.
  int seen() const { return seen_.load(); }
  // The text arguments of each it has seen, in order (for an owner's
  // change: the name, the owner before, and the owner after, "" for none).
  std::vector<std::vector<std::string>> texts();

 private:
  void watch(const std::string& rule);
  // On GDBus's worker thread.
  static GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data);

  const GDBusMessageType type_;
  const std::string member_;
  const std::string first_;  // the first text argument, where given
  GDBusConnection* bus_ = nullptr;
  bool watching_ = false;
  std::string problem_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> texts_;
  std::atomic<int> seen_{0};
};

}  // namespace ktl::test
