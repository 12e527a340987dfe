// Time in tests: an elapsed-time watch and a bounded wait for a condition.
#ifndef WPLXNET_TESTS_SUPPORT_TIMING_H_
#define WPLXNET_TESTS_SUPPORT_TIMING_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace testing_support {

class Stopwatch {
 public:
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_ =
      std::chrono::steady_clock::now();
};

// Checks condition every 10 ms until it holds (true) or timeoutMs have
// passed (false).
inline bool WaitUntil(const std::function<bool()>& condition,
                      int timeoutMs = 2000) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support

#endif  // WPLXNET_TESTS_SUPPORT_TIMING_H_
