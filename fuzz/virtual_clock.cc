// The fuzz targets' clock, in place of src/support/clock.cc: every reading
// moves on by one millisecond and a pause moves it on by its length at
// once. Deadlines, pauses and retry loops of the library then run their
// whole course in microseconds and the same way every time, so that an
// iteration is fast and a finding reproduces. The clock starts shortly
// before it wraps, so that elapsed times cross the wrap often.
#include <atomic>
#include <cstdint>

#include "support/clock.h"

namespace wplx {
namespace {

std::atomic<uint32_t> virtualNow{0xFFFFF000u};

}  // namespace

uint32_t NowMs() { return virtualNow.fetch_add(1) + 1; }

void SleepMs(uint32_t milliseconds) { virtualNow.fetch_add(milliseconds); }

}  // namespace wplx
