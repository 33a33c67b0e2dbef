/*
 * Tests the choice between accelerated and software-only drawing. choose reads a Machine made of a
 * device directory, a DRM directory and an environment lookup, and returns a Choice holding a
 * drawing mode and a reason; describe then turns that Choice into a sentence. FakeMachine builds
 * both directories in a temporary directory, so each case controls which render nodes exist, which
 * driver each links to and which variables are set.
 */
#include "host/render_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace ktl::render_mode {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using Nodes = std::vector<std::pair<std::string, std::string>>;

// A made-up /dev/dri and /sys/class/drm: render nodes with their drivers
// (empty: no driver link), and the environment Mesa would read.
struct FakeMachine {
  TempDir dir;
  std::map<std::string, std::string> vars;

  explicit FakeMachine(const Nodes& nodes) {
    fs::create_directories(dir / "dri");
    fs::create_directories(dir / "drm");
    // card0 exists on every machine, so a card node alone never counts: the empty case still
    // expects "no GPU render node".
    write_file(dir / "dri" / "card0", "");
    for (const auto& [node, driver] : nodes) {
      write_file(dir / "dri" / node, "");
      fs::create_directories(dir / "drm" / node / "device");
      // The relative symlink's last component is the driver name, which the expected reasons below
      // quote.
      if (!driver.empty()) fs::create_directory_symlink("../../../bus/drivers/" + driver, dir / "drm" / node / "device" / "driver");
    }
  }
  Machine machine() const {
    // Captures this, so the Machine must not outlive the FakeMachine; an unset variable gives
    // nullptr, as getenv does.
    return {dir / "dri", dir / "drm", [this](const char* name) -> const char* {
              auto it = vars.find(name);
              return it == vars.end() ? nullptr : it->second.c_str();
            }};
  }
};

TEST(RenderMode, AGpuKeepsAccelerationAndSoftwareOnlyMachinesDrawWithoutCompositing) {
  struct Case {
    const char* what;
    Nodes nodes;
    std::map<std::string, std::string> vars;
    Drawing expected;
    const char* reason_part;
  };
  // An unknown driver or a missing driver link still counts as a GPU, while vgem alone does not.
  // Asking for software rendering in the environment overrides a present GPU, but the value 0 or a
  // hardware gallium driver does not.
  const std::vector<Case> cases = {
      {"no render node (a virtual machine, a container)", {}, {}, Drawing::software_only, "no GPU render node"},
      {"an Intel GPU", {{"renderD128", "i915"}}, {}, Drawing::accelerated, "renderD128 (i915)"},
      {"an unknown driver counts as a GPU", {{"renderD128", "newgpu"}}, {}, Drawing::accelerated, "newgpu"},
      {"a node without a driver link", {{"renderD128", ""}}, {}, Drawing::accelerated, "renderD128"},
      {"vgem only", {{"renderD128", "vgem"}}, {}, Drawing::software_only, "renderD128 (vgem)"},
      {"vgem beside a GPU", {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, {}, Drawing::accelerated,
       "renderD129 (amdgpu)"},
      {"Mesa told to render in software", {{"renderD128", "i915"}}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
       Drawing::software_only, "LIBGL_ALWAYS_SOFTWARE"},
      {"LIBGL_ALWAYS_SOFTWARE=true", {{"renderD128", "i915"}}, {{"LIBGL_ALWAYS_SOFTWARE", "TRUE"}},
       Drawing::software_only, "LIBGL_ALWAYS_SOFTWARE"},
      {"LIBGL_ALWAYS_SOFTWARE=0 changes nothing", {{"renderD128", "i915"}}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}},
       Drawing::accelerated, "i915"},
      {"llvmpipe asked for", {{"renderD128", "i915"}}, {{"GALLIUM_DRIVER", "llvmpipe"}}, Drawing::software_only,
       "llvmpipe"},
      {"a hardware gallium driver asked for", {{"renderD128", "amdgpu"}}, {{"GALLIUM_DRIVER", "radeonsi"}},
       Drawing::accelerated, "amdgpu"},
  };
  for (const auto& c : cases) {
    FakeMachine m(c.nodes);
    // Set after construction; machine() reads vars through this only when choose calls the lookup.
    m.vars = c.vars;
    Choice choice = choose(m.machine());
    EXPECT_EQ(choice.drawing, c.expected) << c.what << ": " << choice.reason;
    EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos) << c.what << ": " << choice.reason;
  }
}

TEST(RenderMode, AMissingDevDriIsSoftwareOnly) {
  TempDir dir;
  Choice choice = choose({dir / "no-dri", dir / "no-drm", [](const char*) -> const char* { return nullptr; }});
  EXPECT_EQ(choice.drawing, Drawing::software_only);
  EXPECT_EQ(describe(choice), "software rendering only (no GPU render node in " + (dir / "no-dri").string() +
                                  "): the page is drawn without compositing");
}

TEST(RenderMode, ARenderNodeTheUserCannotOpenIsNoGpu) {
  // Root can open a node even with mode 0, so only for other users does this case test anything.
  if (geteuid() == 0) GTEST_SKIP() << "root opens every node";
  FakeMachine m(Nodes{{"renderD128", "i915"}});
  // Mode 0 leaves the node present but unopenable, and choose must then treat it as no GPU.
  ASSERT_EQ(chmod((m.dir / "dri" / "renderD128").c_str(), 0), 0);
  Choice choice = choose(m.machine());
  EXPECT_EQ(choice.drawing, Drawing::software_only) << choice.reason;
  EXPECT_NE(choice.reason.find("this user can open"), std::string::npos) << choice.reason;
}

TEST(RenderMode, DescribesTheAcceleratedChoice) {
  EXPECT_EQ(describe({Drawing::accelerated, "GPU render node renderD128 (i915)"}),
            "the page is drawn with hardware acceleration (GPU render node renderD128 (i915))");
}

}  // namespace
}  // namespace ktl::render_mode
