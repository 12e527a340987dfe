// The millisecond clock of every deadline, and the library's pauses.
#ifndef WPLXNET_SUPPORT_CLOCK_H_
#define WPLXNET_SUPPORT_CLOCK_H_

#include <cstdint>

namespace wplx {

// Time of day as seconds * 1000 + microseconds / 1000, wrapping at 2^32;
// 0 when the clock cannot be read. Elapsed times are unsigned differences,
// so a wrap does no harm.
uint32_t NowMs();

// The same clock in nanoseconds since the epoch, as the kernel stamps the
// arrival of a datagram with it; 0 when it cannot be read. The only use:
// telling whether a datagram arrived before a request went out.
uint64_t WallClockNs();

// Sleeps the whole time, also across signals.
void SleepMs(uint32_t milliseconds);

}  // namespace wplx

#endif  // WPLXNET_SUPPORT_CLOCK_H_
