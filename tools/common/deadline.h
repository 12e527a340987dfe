// One time limit for a whole task (a command, a job step), on the
// monotonic clock, so that every request of the task shares it instead of
// each taking the full limit again.
#ifndef WPLX_TOOLS_COMMON_DEADLINE_H_
#define WPLX_TOOLS_COMMON_DEADLINE_H_

#include <chrono>
#include <cstdint>

namespace wplx::tools {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // limitMs from now.
  static Deadline In(uint32_t limitMs);
  // A deadline that never passes.
  static Deadline Never();

  bool Passed() const;
  // Milliseconds left, 0 once passed; UINT32_MAX for Never().
  uint32_t LeftMs() const;
  // The smaller of LeftMs() and capMs.
  uint32_t LeftMs(uint32_t capMs) const;
  bool never() const { return never_; }

 private:
  Deadline(Clock::time_point at, bool never) : at_(at), never_(never) {}
  Clock::time_point at_;
  bool never_;
};

// Milliseconds since start on the same clock.
uint64_t ElapsedMs(Deadline::Clock::time_point start);

}  // namespace wplx::tools

#endif  // WPLX_TOOLS_COMMON_DEADLINE_H_
