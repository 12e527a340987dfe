// Unicast scan: every host address of every local subnet, one at a time.
#ifndef WPLXNET_DISCOVERY_UNICAST_SCAN_H_
#define WPLXNET_DISCOVERY_UNICAST_SCAN_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

constexpr uint32_t kTargetHostTotal = 50;
constexpr uint32_t kMinHostBudgetMs = 200;

// 0 the scan ran, -1 it could not run or was cut off.
int32_t SearchByUnicast(PrinterLink* link, const uint8_t* targetMac,
                        PrinterAddress* results, const char* cachePath,
                        int32_t* finished, int32_t startIndex,
                        int32_t capacity, int32_t* foundCount,
                        int32_t attempts, uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_UNICAST_SCAN_H_
