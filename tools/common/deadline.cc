/*
 * Turns a time limit into a fixed point on the steady clock and answers how much of it is left, so
 * calls that share one Deadline share its time.
 */
#include "deadline.h"

#include <algorithm>

namespace wplx::tools {

Deadline Deadline::In(uint32_t limitMs) {
  return Deadline(Clock::now() + std::chrono::milliseconds(limitMs), false);
}

Deadline Deadline::Never() { return Deadline(Clock::time_point::max(), true); }

bool Deadline::Passed() const { return !never_ && Clock::now() >= at_; }

uint32_t Deadline::LeftMs() const {
  if (never_) return UINT32_MAX;
  // Rounded up, so 0.3 ms left gives 1 and 0 means the deadline has really passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
}

uint32_t Deadline::LeftMs(uint32_t capMs) const { return std::min(LeftMs(), capMs); }

uint64_t ElapsedMs(Deadline::Clock::time_point start) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::Clock::now() - start);
  return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

}  // namespace wplx::tools
