/*
 * Keeps one process-wide pointer to the clock in use, never null, and sends both wait calls
 * through it, loading it afresh at each call.
 */
#include "support/wait_clock.h"

#include <atomic>

#include "support/clock.h"

namespace wplx {
namespace {

constexpr WaitClock kRealClock{&NowMs, &SleepMs};

std::atomic<const WaitClock*> waitClock{&kRealClock};

}  // namespace

void SetWaitClock(const WaitClock* clock) {
  waitClock.store(clock != nullptr ? clock : &kRealClock);
}

uint32_t WaitNowMs() { return waitClock.load()->nowMs(); }

void WaitSleepMs(uint32_t milliseconds) {
  waitClock.load()->sleepMs(milliseconds);
}

}  // namespace wplx
