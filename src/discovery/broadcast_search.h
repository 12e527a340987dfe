// Broadcast search on every usable IPv4 interface in turn.
#ifndef WPLXNET_DISCOVERY_BROADCAST_SEARCH_H_
#define WPLXNET_DISCOVERY_BROADCAST_SEARCH_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

constexpr int kInterfaceListEntries = 16;  // 512 bytes of 32-byte entries

// -1 no link or no usable interface, 2 target answered, 0 otherwise.
int32_t SearchByBroadcast(PrinterLink* link, const uint8_t* targetMac,
                          PrinterAddress* array, const char* cachePath,
                          int32_t capacity, int32_t* foundCount,
                          int32_t attempts, uint32_t timeoutMs);

// Interface time: budget clamped to [1000u, 10000u] ms, / u, + 1.
uint32_t InterfaceTimeMs(uint32_t budgetMs, uint32_t usableInterfaces);

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_BROADCAST_SEARCH_H_
