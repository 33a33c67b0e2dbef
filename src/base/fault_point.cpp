/*
 * Keeps one test hook in an atomic pointer; point calls it with the point's name only while one is
 * set.
 */
#include "base/fault_point.h"

#include <atomic>

namespace ktl::fault {
namespace {

std::atomic<Hook> g_hook{nullptr};

}  // namespace

void set_hook_for_tests(Hook hook) { g_hook.store(hook, std::memory_order_release); }

void point(const char* name) {
  if (Hook hook = g_hook.load(std::memory_order_acquire)) hook(name);
}

}  // namespace ktl::fault
