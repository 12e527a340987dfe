// What the test process holds: descriptors, resident memory, and a child
// process for cases that change process-wide state (mounts, limits).
#ifndef WPLXNET_TESTS_SUPPORT_PROCESS_USAGE_H_
#define WPLXNET_TESTS_SUPPORT_PROCESS_USAGE_H_

#include <cstdint>
#include <functional>
#include <string>

namespace testing_support {

// Entries of /proc/self/fd (the directory's own descriptor not counted).
int OpenDescriptorCount();

// VmRSS and VmHWM of /proc/self/status, in KiB; -1 when unreadable.
int64_t ResidentKiB();
int64_t PeakResidentKiB();
// Resets VmHWM to the current VmRSS; false where the kernel refuses.
bool ResetPeakResident();

// Raises the soft (and if needed the hard) descriptor limit to at least
// wanted; the limit reached, or -1.
int64_t RaiseDescriptorLimit(int64_t wanted);

// Runs body in a forked child and returns what it returned: "" for
// success, else a reason. A child that dies or exits otherwise gives a
// text saying so. The child leaves with _exit, so nothing of the parent's
// (gtest, printers) runs down twice.
std::string RunInChild(const std::function<std::string()>& body,
                       int timeoutMs = 60000);

}  // namespace testing_support

#endif  // WPLXNET_TESTS_SUPPORT_PROCESS_USAGE_H_
