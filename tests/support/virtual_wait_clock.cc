/*
 * Answers the waits' clock calls from one mutex-guarded state: time read is real time plus the
 * total of pauses asked for, so a pause only adds to that total and to the list that Pauses()
 * copies out. The constructor resets this state before handing the two functions to SetWaitClock.
 */
#include "support/virtual_wait_clock.h"

#include <cstdlib>
#include <mutex>

#include "support/clock.h"
#include "support/wait_clock.h"

namespace testing_support {
namespace {

std::mutex clockMutex;
bool installed = false;
uint32_t skippedMs = 0;  // pauses taken so far: how far ahead of real time
std::vector<uint32_t> pauses;

uint32_t VirtualNowMs() {
  std::lock_guard<std::mutex> lock(clockMutex);
  return wplx::NowMs() + skippedMs;
}

void VirtualSleepMs(uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(clockMutex);
  skippedMs += milliseconds;
  pauses.push_back(milliseconds);
}

constexpr wplx::WaitClock kVirtualClock{&VirtualNowMs, &VirtualSleepMs};

}  // namespace

VirtualWaitClock::VirtualWaitClock() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (installed) std::abort();  // two virtual clocks would share one state
    installed = true;
    skippedMs = 0;
    pauses.clear();
  }
  wplx::SetWaitClock(&kVirtualClock);
}

VirtualWaitClock::~VirtualWaitClock() {
  // The clock is taken out before installed is cleared, so a successor cannot set its own clock
  // and then lose it to this call.
  wplx::SetWaitClock(nullptr);
  std::lock_guard<std::mutex> lock(clockMutex);
  installed = false;
}

std::vector<uint32_t> VirtualWaitClock::Pauses() const {
  std::lock_guard<std::mutex> lock(clockMutex);
  return pauses;
}

}  // namespace testing_support
