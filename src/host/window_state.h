// What the program remembers of window "main" between runs, kept in
// ".window-state.json" in the data folder, and the fit of a window onto the
// work area of its screen.
//
// The file holds one member, "main": {"width", "height", "maximized"} and,
// where the display server lets the program place windows, "x" and "y". Only
// the window labelled exactly "main" is remembered. A missing file reads as
// nothing saved; a file that does not parse is set aside as
// ".window-state.json.unreadable" and reads as nothing saved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ktl::window_state {

inline constexpr std::string_view FILE_NAME = ".window-state.json";

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

struct Saved {
  int width = 0;   // inner size, logical pixels
  int height = 0;
  std::optional<Position> position;  // outer top-left, logical pixels
  bool maximized = false;
  bool operator==(const Saved&) const = default;
};

// True exactly for the label "main".
bool state_filter(std::string_view label);

Result<Saved> parse(std::string_view text);
std::string to_json_text(const Saved& saved);

// Reads folder/".window-state.json".
std::optional<Saved> load(const std::filesystem::path& folder);
// Writes it whole (".partial", flush, rename). The failure is for the log.
Result<void> save(const std::filesystem::path& folder, const Saved& saved);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The new inner size of a window whose outer size (with its frame) exceeds
// the work area in either direction: the work area minus the frame (outer
// minus inner, never below 0), never below 0 and never larger than the
// current inner size. Nothing when the window fits.
std::optional<Size> fit(const Rect& work_area, Size outer, Size inner);

// The top-left corner that centres a window of this outer size on the area.
Position centred(const Rect& work_area, Size outer);

}  // namespace ktl::window_state
