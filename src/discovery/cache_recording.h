// Records what a search found in the address cache file, and keeps on the
// link what the file did not take.
#ifndef WPLXNET_DISCOVERY_CACHE_RECORDING_H_
#define WPLXNET_DISCOVERY_CACHE_RECORDING_H_

#include <cstdint>

#include "core/link.h"
#include "wplxnet.h"

namespace wplx {

// Records count records with methodWord in one pass over the file, waiting
// up to kCacheLockWaitMs for its lock. Each record the file did not take
// (busy, full, a failed write) counts in link->cacheDrops, and
// link->cacheDropStatus holds the cache status of the last; no file at the
// path counts as nothing to record, as before.
void RecordInCache(PrinterLink* link, const char* cachePath,
                   const PrinterAddress* records, int32_t count,
                   const char* methodWord);

// Starts a search's count of dropped records afresh.
void ResetCacheDrops(PrinterLink* link);

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_CACHE_RECORDING_H_
