// The fuzz targets' clock, in place of src/support/clock.cc: every reading
// moves on by one millisecond and a pause moves it on by its length at
// once. Deadlines, pauses and retry loops of the library then run their
// whole course in microseconds and the same way every time, so that an
// iteration is fast and a finding reproduces. The clock starts shortly
// before it wraps, so that elapsed times cross the wrap often.
#include <atomic>
#include <cstdint>
#include <ctime>

#include "support/clock.h"

namespace wplx {
namespace {

std::atomic<uint32_t> virtualNow{0xFFFFF000u};

}  // namespace

uint32_t NowMs() { return virtualNow.fetch_add(1) + 1; }

void SleepMs(uint32_t milliseconds) { virtualNow.fetch_add(milliseconds); }

// Compared with the kernel's arrival stamps of real datagrams, so it stays
// the real clock.
uint64_t WallClockNs() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace wplx
