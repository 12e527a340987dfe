// What the two reply fuzz targets share: running one command, or the export
// built on it, against the made-up replies, and the checks on the outcome
// that hold whatever the replies were.
#ifndef WPLXNET_FUZZ_REPLY_FUZZING_H_
#define WPLXNET_FUZZ_REPLY_FUZZING_H_

#include <cstdint>

#include "core/link.h"
#include "fuzz/loopback.h"

namespace fuzz {

// The command and how it is run, from the front of the input:
//   [command][flags][attempts][room, 2 bytes][request length][target MAC, 6]
struct Plan {
  int command = 0;  // row of the command table
  uint8_t flags = 0;
  int32_t attempts = 1;
  uint32_t room = 0;
  uint32_t requestLength = 0;
  uint8_t target[6] = {};
};

enum PlanFlag : uint8_t {
  kClassMask = 3,      // channel class 0, 0x0100, 0x0200, 0x0300
  kInSession = 4,      // the link holds session value 0x1001
  kListenOnly = 8,     // datagrams: collect, send nothing
  kNoReplyBuffer = 16,
  kWithTarget = 32,    // Search: stop at the target MAC
  kThroughExport = 64, // run the export built on the command instead
  kVariant = 128,      // the export's second form (model name, status waits)
};

Plan ReadPlan(Input* input);

// Virtual milliseconds (see virtual_clock.cc) each call may take.
constexpr uint32_t kCallTimeoutMs = 60;

// Runs the plan on link with the stream or the datagram socket; traps when
// an outcome breaks what the library promises.
void RunPlan(const Plan& plan, PrinterLink* link, bool useStream);

}  // namespace fuzz

#endif  // WPLXNET_FUZZ_REPLY_FUZZING_H_
