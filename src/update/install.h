// Installing a downloaded update, as the restart path and the exit path ask
// for it. The update code supplies the installer; until it does, nothing is
// ever pending.
#pragma once

#include <functional>
#include <string>

namespace ktl::update {

struct InstallOutcome {
  enum class Kind { nothing_pending, installed, failed };
  Kind kind = Kind::nothing_pending;
  std::string version;  // installed: the release's version text
  std::string error;    // failed: the installer's own text
};

// Takes the pending update (if any) and installs it in place of the running
// application folder. Main thread.
InstallOutcome install_pending();

// Sets the installer that install_pending runs (nullptr: nothing pending).
using Installer = std::function<InstallOutcome()>;
void set_installer(Installer installer);

}  // namespace ktl::update
