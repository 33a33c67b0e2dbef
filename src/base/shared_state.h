// The program's shared state, registered by setup and looked up by kind.
//
// Setup registers each kind once (the settings store, the notices store, and
// later the desk and the update state); the objects live for the whole
// process and are never destroyed, so a detached thread may keep using them.
// Registration and lookup are safe from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <typeindex>

#include "base/result.h"

namespace ktl::shared_state {
namespace detail {
void put(std::type_index kind, void* object, std::string_view name);
void* find(std::type_index kind);
}  // namespace detail

// Registers the object for the life of the process and returns it. A second
// registration of the same kind is a broken invariant.
template <typename T>
T& put(std::unique_ptr<T> object) {
  T* raw = object.release();
  detail::put(typeid(T), raw, typeid(T).name());
  return *raw;
}

// The registered object of this kind, or nullptr before setup registered it.
template <typename T>
T* find() {
  return static_cast<T*>(detail::find(typeid(T)));
}

// The registered object of this kind; a kind not registered is a broken
// invariant (setup registers every kind before any command can run).
template <typename T>
T& get() {
  T* object = find<T>();
  expect(object != nullptr, "the shared state is registered before it is used");
  return *object;
}

}  // namespace ktl::shared_state
