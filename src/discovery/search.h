// Search strategies and MAC-to-address lookup.
#ifndef WPLXNET_DISCOVERY_SEARCH_H_
#define WPLXNET_DISCOVERY_SEARCH_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

// The numbers are what callers hand over as the int32_t method argument, so renumbering a value
// changes what their calls ask for.
enum class SearchMethod : int32_t {
  ByBroadcast = 0,
  // The attempts argument has no effect in SearchByUnicast, which asks each address once.
  ByUnicastScan = 1,
  Combined = 2,
  CacheList = 3,
  CacheVerified = 4,
};

// 0 when the method ended with status 0 or 2, else 1.
int32_t RunSearch(PrinterLink* link, const char* macText,
                  PrinterAddress* array, const char* cachePath,
                  int32_t capacity, int32_t* count, int32_t method,
                  int32_t attempts, uint32_t timeoutMs);

int32_t SearchPrinters(PrinterAddress* array, const char* cachePath,
                       int32_t capacity, int32_t* count, int32_t method,
                       int32_t attempts, uint32_t timeoutMs);
int32_t SearchPrintersEx(PrinterLink* link, PrinterAddress* array,
                         const char* cachePath, int32_t capacity,
                         int32_t* count, int32_t method, int32_t attempts,
                         uint32_t timeoutMs);
int32_t GetIPAddress(const char* cachePath, const char* macText, char* ipText,
                     uint32_t ipTextSize, int32_t method, int32_t attempts,
                     uint32_t timeoutMs);
// With a target MAC, SearchByUnicast stops after a window per subnet and keeps the next address on
// the link, so a later scan through the same link resumes there. One counted subnet gives 50 / 1 +
// 1 = 51, which allows at most 50 probes.
int32_t GetIPAddressEx(PrinterLink* link, const char* cachePath,
                       const char* macText, char* ipText, uint32_t ipTextSize,
                       int32_t method, int32_t attempts, uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_SEARCH_H_
