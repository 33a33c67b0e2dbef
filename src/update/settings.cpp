#include "update/settings.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "host/context.h"

namespace ktl::update {
namespace fs = std::filesystem;

std::string settings_text(const Settings& settings) {
  json::Value v = json::Value::object();
  v["checkAutomatically"] = settings.check_automatically;
  return json::compact(v);
}

Settings parse_settings(std::string_view text) {
  Settings s;
  // A key given twice in the object is an error; values of other keys are
  // not looked into.
  auto value = json::parse(text, [](json::Where where, std::string_view) { return where.empty(); });
  if (!value) return s;
  // The array form holds the one value in key order: [bool]. Any other
  // length or type is a parse error, which leaves checks automatic.
  if (value->is_array()) {
    if (value->size() == 1 && (*value)[0].is_boolean()) s.check_automatically = (*value)[0].get<bool>();
    return s;
  }
  if (!value->is_object()) return s;
  auto found = value->find("checkAutomatically");
  if (found != value->end() && found->is_boolean()) s.check_automatically = found->get<bool>();
  return s;
}

std::optional<fs::path> settings_path() {
  auto root = paths::data_root(context::IDENTIFIER);
  if (!root) return std::nullopt;
  return *root / "updates.json";
}

bool checks_automatically(const fs::path& file) {
  state_file::Read read = state_file::read(file);
  if (read.status != state_file::Read::Status::ok) return true;
  return parse_settings(read.bytes).check_automatically;
}

bool checks_automatically() {
  auto path = settings_path();
  return path ? checks_automatically(*path) : true;
}

Result<void> save_settings(const fs::path& file, const Settings& settings) {
  return state_file::write(file, settings_text(settings));
}

Result<void> save_settings(const Settings& settings) {
  auto path = settings_path();
  if (!path) return fail("no data folder");
  return save_settings(*path, settings);
}

}  // namespace ktl::update
