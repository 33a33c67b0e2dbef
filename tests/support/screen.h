// A system notification presenter for tests: records every post and shows
// the window "main" the test chose.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "notices/system.h"

namespace ktl::test {

struct Screen {
  using Posts = std::vector<std::pair<std::string, std::string>>;  // title, body

  std::mutex mutex;
  notices::system::MainWindowView view;
  Posts posts;

  // The one screen, installed as the presenter on first use.
  static Screen& get();
  // Shows `v` from now on and forgets the posts so far.
  void show(notices::system::MainWindowView v);
  Posts taken();
};

}  // namespace ktl::test
