/*
 * Stores the "main" window's size, position and maximized flag as JSON, and fits windows onto a
 * work area. `load` reads the file through `state_file`, parses it and sets aside a file that
 * fails to parse. `save` serialises with `to_json_text` and writes through `state_file`. `parse`
 * checks every field's type and range, so a loaded `Saved` always has a width and height of 1 to
 * 100000. `fit` and `centred` are pure geometry on `Size` and `Rect`.
 */
#include "host/window_state.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/state_file.h"

namespace ktl::window_state {
namespace {

// Width and height must be 1..kMaxSide, and x and y must be -kMaxSide..kMaxSide.
constexpr int kMaxSide = 100000;

// Reads the value as long long before the range check, so a huge number is refused rather than
// wrapped into an int. A non-integer such as 800.5 fails the type check.
Result<int> read_int(const json::Value& object, const char* key, int low, int high) {
  auto it = object.find(key);
  if (it == object.end()) return fail(json::missing_field(key));
  if (!it->is_number_integer()) return fail(json::invalid_type(*it, "an integer"));
  auto value = it->get<long long>();
  if (value < low || value > high) return fail(std::string(key) + " is out of range");
  return static_cast<int>(value);
}

}  // namespace

bool state_filter(std::string_view label) { return label == "main"; }

Result<Saved> parse(std::string_view text) {
  // A key given twice at the top or in the state of "main" is an error;
  // values kept for other windows are not looked into.
  auto value = json::parse(text, [](json::Where where, std::string_view) {
    // The predicate answers true for the root (an empty path) and for exactly one step into the
    // key "main" outside an array. Those are the places where a repeated key is refused.
    return where.empty() || (where.size() == 1 && !where[0].in_array && where[0].key == "main");
  });
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("the window state is an object");
  auto main = value->find("main");
  if (main == value->end()) return fail(json::missing_field("main"));
  if (!main->is_object()) return fail(json::invalid_type(*main, "a map"));
  Saved saved;
  auto width = read_int(*main, "width", 1, kMaxSide);
  if (!width) return fail(width.error());
  auto height = read_int(*main, "height", 1, kMaxSide);
  if (!height) return fail(height.error());
  saved.width = *width;
  saved.height = *height;
  // x and y come as a pair: if either is present, both must be present and in range, or the whole
  // parse fails.
  if (main->contains("x") || main->contains("y")) {
    auto x = read_int(*main, "x", -kMaxSide, kMaxSide);
    if (!x) return fail(x.error());
    auto y = read_int(*main, "y", -kMaxSide, kMaxSide);
    if (!y) return fail(y.error());
    saved.position = Position{*x, *y};
  }
  // An absent "maximized" leaves the default false.
  auto maximized = main->find("maximized");
  if (maximized != main->end()) {
    auto flag = json::read_bool(*maximized);
    if (!flag) return fail(flag.error());
    saved.maximized = *flag;
  }
  return saved;
}

std::string to_json_text(const Saved& saved) {
  // Width, height and maximized are always written, x and y only with a position. This matches
  // what `parse` accepts, so the output round-trips.
  json::Value main{{"width", saved.width}, {"height", saved.height}};
  if (saved.position) {
    main["x"] = saved.position->x;
    main["y"] = saved.position->y;
  }
  main["maximized"] = saved.maximized;
  return json::pretty(json::Value{{"main", main}});
}

std::optional<Saved> load(const std::filesystem::path& folder) {
  auto file = folder / FILE_NAME;
  auto read = state_file::read(file);
  // A missing file is the normal first run and is not logged.
  if (read.status == state_file::Read::Status::missing) return std::nullopt;
  if (read.status == state_file::Read::Status::unreadable) {
    log::notice("the window state could not be read: " + read.problem);
    return std::nullopt;
  }
  auto saved = parse(read.bytes);
  if (saved) return *saved;
  log::notice("the window state does not parse: " + saved.error());
  // Setting the bad file aside lets the next `save` write a fresh one. A failure to set it aside
  // is only logged.
  if (auto aside = state_file::set_aside(file); !aside) log::notice(aside.error());
  return std::nullopt;
}

Result<void> save(const std::filesystem::path& folder, const Saved& saved) {
  return state_file::write(folder / FILE_NAME, to_json_text(saved));
}

// Example: for a work area of 1920x1040, outer 2000x1100 and inner 1980x1060, the frame is 20x40
// and the result is min(1900,1980) x min(1000,1060) = 1900x1000.
std::optional<Size> fit(const Rect& work_area, Size outer, Size inner) {
  if (outer.width <= work_area.width && outer.height <= work_area.height) return std::nullopt;
  int frame_width = std::max(outer.width - inner.width, 0);
  int frame_height = std::max(outer.height - inner.height, 0);
  return Size{std::min(std::max(work_area.width - frame_width, 0), inner.width),
              std::min(std::max(work_area.height - frame_height, 0), inner.height)};
}

// Integer division rounds toward zero. An outer size larger than the area gives a negative offset,
// e.g. an area at x 0 with width 1000 and an outer width of 1200 gives x -100.
Position centred(const Rect& work_area, Size outer) {
  return Position{work_area.x + (work_area.width - outer.width) / 2,
                  work_area.y + (work_area.height - outer.height) / 2};
}

}  // namespace ktl::window_state
