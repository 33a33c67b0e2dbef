/*
 * Keeps one process-wide map from a type to the object registered for it, behind one mutex. put
 * adds a kind and stops the program when that kind is already there. find returns the object or
 * nullptr.
 */
#include "base/shared_state.h"

#include <map>
#include <mutex>
#include <string>

namespace ktl::shared_state::detail {
namespace {

// Allocated and never deleted, so the mutex exists for as long as any thread may call put or find.
std::mutex& lock() {
  static auto* m = new std::mutex;
  return *m;
}

// Never destroyed: the objects outlive every thread that may use them.
std::map<std::type_index, void*>& registry() {
  static auto* r = new std::map<std::type_index, void*>;
  return *r;
}

}  // namespace

void put(std::type_index kind, void* object, std::string_view name) {
  std::lock_guard guard(lock());
  bool inserted = registry().emplace(kind, object).second;
  expect(inserted, "each kind of shared state is registered once (" + std::string(name) + ")");
}

void* find(std::type_index kind) {
  std::lock_guard guard(lock());
  auto it = registry().find(kind);
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace ktl::shared_state::detail
