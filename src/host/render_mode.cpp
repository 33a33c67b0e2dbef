/*
 * Decides how the "main" web view draws, judged only from environment variables and files.
 * `choose` checks Mesa's variables first, read through `machine.env` when it is set and the
 * process environment otherwise. If neither forces software, it lists the `renderD*` entries under
 * `dev_dri` in sorted order and keeps accelerated drawing for the first one the user can open
 * whose driver is not a no-GPU driver. `describe` turns the resulting `Choice` into a log line.
 */
#include "host/render_mode.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace ktl::render_mode {
namespace {

namespace fs = std::filesystem;

// Kernel drivers that make a render node without a GPU behind it.
constexpr std::array<std::string_view, 2> kNoGpuDrivers = {"vgem", "vkms"};
// Mesa's software rasterisers.
constexpr std::array<std::string_view, 3> kSoftwareGallium = {"llvmpipe", "softpipe", "swr"};

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 0x7F from reaching
// `std::tolower` as negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Mesa's reading of a boolean variable.
bool truthy(const char* value) {
  // An unset variable (null) is false. The comparison ignores case, so "TRUE" and "Yes" count as
  // true, while "0", "on" and "" do not.
  if (!value) return false;
  const std::string v = lower(value);
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

std::string driver_of(const fs::path& sys_drm, const std::string& node) {
  std::error_code ec;
  // For renderD128 this reads /sys/class/drm/renderD128/device/driver. Any error, such as a
  // missing link, gives an empty name, and an empty name matches neither no-GPU driver.
  fs::path target = fs::read_symlink(sys_drm / node / "device" / "driver", ec);
  return ec ? std::string() : target.filename().string();
}

}  // namespace

Choice choose(const Machine& machine) {
  auto env = [&](const char* name) -> const char* { return machine.env ? machine.env(name) : std::getenv(name); };
  // The variables are checked before the filesystem, so a forced software setting wins even on a
  // machine with a usable GPU.
  if (truthy(env("LIBGL_ALWAYS_SOFTWARE"))) return {Drawing::software_only, "LIBGL_ALWAYS_SOFTWARE is set"};
  if (const char* gallium = env("GALLIUM_DRIVER")) {
    const std::string name = lower(gallium);
    // The name is lower-cased first, so "LLVMpipe" matches "llvmpipe".
    if (std::find(kSoftwareGallium.begin(), kSoftwareGallium.end(), name) != kSoftwareGallium.end()) {
      return {Drawing::software_only, "GALLIUM_DRIVER is " + name};
    }
  }

  std::vector<std::string> nodes;
  std::error_code ec;
  // An error opening or reading the directory, such as a missing /dev/dri, ends the loop quietly.
  // The nodes found so far are kept, possibly none.
  for (fs::directory_iterator it(machine.dev_dri, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(std::move(name));
  }
  // Sorting by name makes the pick deterministic, e.g. renderD128 is tried before renderD129.
  std::sort(nodes.begin(), nodes.end());
  if (nodes.empty()) return {Drawing::software_only, "no GPU render node in " + machine.dev_dri.string()};

  bool any_open = false;
  std::string without_gpu;
  for (const auto& node : nodes) {
    // Nodes this user cannot both read and write are skipped without looking at their driver.
    if (access((machine.dev_dri / node).c_str(), R_OK | W_OK) != 0) continue;
    any_open = true;
    const std::string driver = driver_of(machine.sys_drm, node);
    if (std::find(kNoGpuDrivers.begin(), kNoGpuDrivers.end(), driver) != kNoGpuDrivers.end()) {
      // Only the first no-GPU node is kept, for the reason text.
      if (without_gpu.empty()) without_gpu = node + " (" + driver + ")";
      continue;
    }
    // The first openable node with any other driver wins, including a node whose driver could not
    // be read (no driver name is shown then).
    return {Drawing::accelerated, "GPU render node " + node + (driver.empty() ? "" : " (" + driver + ")")};
  }
  // Every node was skipped by `access`, so none was even inspected.
  if (!any_open) return {Drawing::software_only, "no render node in " + machine.dev_dri.string() + " this user can open"};
  return {Drawing::software_only, "the only render nodes have no GPU: " + without_gpu};
}

std::string describe(const Choice& choice) {
  if (choice.drawing == Drawing::accelerated) {
    return "the page is drawn with hardware acceleration (" + choice.reason + ")";
  }
  return "software rendering only (" + choice.reason + "): the page is drawn without compositing";
}

}  // namespace ktl::render_mode
