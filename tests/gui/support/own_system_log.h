// The system log of a test's own: what the programs it starts write to the
// system log (syslog's /dev/log) reaches the test, whatever became of their
// standard error. It serves /dev/log in the test's own mount namespace: /dev
// is made afresh there, a memory file system with every entry of the
// machine's /dev bound into it, and the test's socket beside them. The
// machine's /dev is not touched.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ktl::test {

class OwnSystemLog {
 public:
  // Made on the thread that starts the programs (as root, in a namespace of
  // the test's own); ok() says whether it serves, why() why not.
  OwnSystemLog();
  ~OwnSystemLog();
  OwnSystemLog(const OwnSystemLog&) = delete;
  OwnSystemLog& operator=(const OwnSystemLog&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // The messages received so far, in order, as syslog sent them
  // ("<13>Dec 17 00:54:01 kestrelune: Kestrelune: …").
  std::vector<std::string> messages();
  // How many of them hold `text`.
  int count(std::string_view text);

 private:
  void fail(std::string why);
  void read();

  std::string staged_;  // the new /dev before it takes the place of the old
  bool staged_mounted_ = false;
  bool dev_mounted_ = false;
  int socket_ = -1;
  int stop_ = -1;  // an eventfd that ends the reading
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::string why_;
};

}  // namespace ktl::test
