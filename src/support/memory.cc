/*
 * Hands out zero-filled heap blocks, with a shared countdown that can make requests fail on
 * demand; both allocators spend the same count.
 */
#include "support/memory.h"

#include <atomic>

namespace wplx {
namespace {

std::atomic<int64_t> allocationsBeforeFailure{-1};

bool AllocationAllowed() {
  int64_t left = allocationsBeforeFailure.load(std::memory_order_relaxed);
  if (left < 0) return true;
  // Zero stays put: set to 2, two requests pass and later ones fail.
  if (left == 0) return false;
  allocationsBeforeFailure.store(left - 1, std::memory_order_relaxed);
  return true;
}

}  // namespace

void* AllocateZeroed(int64_t size) {
  // Size is tested first, so a refused size uses up no count.
  if (size <= 0 || !AllocationAllowed()) return nullptr;
  return std::calloc(1, static_cast<size_t>(size));
}

Buffer AllocateBuffer(int64_t size) {
  return Buffer(static_cast<uint8_t*>(AllocateZeroed(size)));
}

void SetAllocationFailureAfter(int64_t successes) {
  allocationsBeforeFailure.store(successes, std::memory_order_relaxed);
}

}  // namespace wplx
