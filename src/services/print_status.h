// Waiting on the printer's status record around a print job.
#ifndef WPLXNET_SERVICES_PRINT_STATUS_H_
#define WPLXNET_SERVICES_PRINT_STATUS_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

constexpr uint32_t kStatusRecordSize = 512;
constexpr uint32_t kDefaultWaitLimitMs = 300000;
constexpr int32_t kCallerLimitApiLevel = 110;
constexpr uint32_t kPollTimeoutMs = 2000;
constexpr uint32_t kPollPauseMs = 1000;
constexpr int32_t kFailureLimit = 15;

// Results of ReadPrintStatus.
constexpr int32_t kJobRunning = 0;   // or a needed field missing
constexpr int32_t kNoStatus = 1;
constexpr int32_t kJobEnded = 3;     // DBS:DS, or the combined rule
constexpr int32_t kJobEndedSl = 4;   // DBS:SL or DBS:SD

int32_t ReadPrintStatus(PrinterLink* link, int32_t attempts,
                        uint32_t timeoutMs);
int32_t StartPrint(PrinterLink* link, int32_t unused, uint32_t timeoutMs);
int32_t EndPrint(PrinterLink* link, int32_t unused, uint32_t timeoutMs);
int32_t CheckPrint(PrinterLink* link, int32_t attempts, uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_SERVICES_PRINT_STATUS_H_
