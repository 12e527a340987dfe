// How the library obtains memory: every buffer is zero-filled, a request
// for 0 bytes or fewer yields none (the same path as an exhausted heap),
// and releasing none does nothing. Buffers own their memory.
#ifndef WPLXNET_SUPPORT_MEMORY_H_
#define WPLXNET_SUPPORT_MEMORY_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace wplx {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// A zero-filled buffer of size bytes, or none for size <= 0 or no memory.
Buffer AllocateBuffer(int64_t size);

// Raw zero-filled block for records that are not byte buffers; same rules.
void* AllocateZeroed(int64_t size);

// Test seam: after `successes` more allocations succeed, every further one
// fails until reset with -1 (the default: never fail). Not thread-safe by
// design; only tests call it.
void SetAllocationFailureAfter(int64_t successes);

}  // namespace wplx

#endif  // WPLXNET_SUPPORT_MEMORY_H_
