// The clock of the status waits: their wait limit and the pauses between
// their polls. Normally NowMs and SleepMs; a test may put a clock of its
// own in their place, so that a wait runs its whole course of polls and
// pauses without sleeping through them.
#ifndef WPLXNET_SUPPORT_WAIT_CLOCK_H_
#define WPLXNET_SUPPORT_WAIT_CLOCK_H_

#include <cstdint>

namespace wplx {

struct WaitClock {
  uint32_t (*nowMs)();
  void (*sleepMs)(uint32_t milliseconds);
};

// Puts clock in place of NowMs and SleepMs for the waits until the next
// call; nullptr puts the real clock back. The clock must outlive its use.
void SetWaitClock(const WaitClock* clock);

uint32_t WaitNowMs();
void WaitSleepMs(uint32_t milliseconds);

}  // namespace wplx

#endif  // WPLXNET_SUPPORT_WAIT_CLOCK_H_
