// How window "main"'s web view draws on this machine.
//
// On a machine with a GPU, WebKit composites the page with the GPU (its
// default): video, animations and WebGL are accelerated. On a machine with
// software rendering only (no GPU render node the user can open, or Mesa told
// to render in software), WebKit's compositing would run on the CPU through
// llvmpipe: it costs the first picture a GL compositor's set-up and its
// shaders and gains nothing, so the page is drawn without compositing there.
// Video still plays, CSS animations and transitions still run and WebGL still
// draws (through the same software GL) either way.
//
// The machine is judged from files only (no GL is started to ask): the render
// nodes under /dev/dri, their drivers in /sys/class/drm, and Mesa's variables
// that force software rendering.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace ktl::render_mode {

enum class Drawing {
  accelerated,    // WebKit's default: composited on the GPU
  software_only,  // drawn without compositing
};

struct Choice {
  Drawing drawing = Drawing::accelerated;
  std::string reason;  // what was found, for the log
};

// Where to look; the defaults are this machine's.
struct Machine {
  std::filesystem::path dev_dri = "/dev/dri";
  std::filesystem::path sys_drm = "/sys/class/drm";
  std::function<const char*(const char*)> env;  // empty: the process environment
};

// Software only when Mesa is told to render in software
// (LIBGL_ALWAYS_SOFTWARE true, GALLIUM_DRIVER llvmpipe, softpipe or swr), when
// there is no render node, when the user can open none, or when every one
// that can be opened belongs to a driver without a GPU (vgem, vkms).
// Everything else keeps WebKit's accelerated default, a render node of an
// unknown driver included.
Choice choose(const Machine& machine = {});

// The log line of a choice.
std::string describe(const Choice& choice);

}  // namespace ktl::render_mode
