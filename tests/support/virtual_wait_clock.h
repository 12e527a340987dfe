// A virtual clock for the status waits: while it lives, their pauses
// between polls move it on at once instead of sleeping, and otherwise it
// follows real time. A wait of thirty polls then takes as long as thirty
// reads, with every poll and every pause still counted.
#ifndef WPLXNET_TESTS_SUPPORT_VIRTUAL_WAIT_CLOCK_H_
#define WPLXNET_TESTS_SUPPORT_VIRTUAL_WAIT_CLOCK_H_

#include <cstdint>
#include <vector>

namespace testing_support {

class VirtualWaitClock {
 public:
  // One at a time: the waits have one clock.
  VirtualWaitClock();
  ~VirtualWaitClock();
  VirtualWaitClock(const VirtualWaitClock&) = delete;
  VirtualWaitClock& operator=(const VirtualWaitClock&) = delete;

  // The pauses asked for, in milliseconds, in order.
  std::vector<uint32_t> Pauses() const;
};

}  // namespace testing_support

#endif  // WPLXNET_TESTS_SUPPORT_VIRTUAL_WAIT_CLOCK_H_
