#include "update/install.h"

#include <mutex>
#include <utility>

namespace ktl::update {
namespace {

std::mutex& installer_lock() {
  static std::mutex m;
  return m;
}

Installer& installer() {
  static Installer i;
  return i;
}

}  // namespace

void set_installer(Installer fn) {
  std::lock_guard lock(installer_lock());
  installer() = std::move(fn);
}

InstallOutcome install_pending() {
  Installer fn;
  {
    std::lock_guard lock(installer_lock());
    fn = installer();
  }
  if (!fn) return {};
  return fn();
}

}  // namespace ktl::update
