/*
 * Turns found printer records into MAC and IP texts, stores them in the cache file batch by batch,
 * and tallies on the link those that were not taken. StoreAddressCacheEntries leaves a status in
 * each update, which RecordInCache reads back after the batch. The tallies grow over calls until
 * ResetCacheDrops clears them.
 */
#include "discovery/cache_recording.h"

#include "discovery/address_cache.h"
#include "discovery/address_text.h"
#include "support/memory.h"

namespace wplx {
namespace {

struct RecordTexts {
  char mac[kAddressTextSize];
  char ip[kAddressTextSize];
};

// Records go to the file this many at a time: the working memory stays
// small however many a search found, at a pass over the file per batch.
constexpr int32_t kBatchRecords = 1024;

void NoteDrop(PrinterLink* link, int32_t status) {
  ++link->cacheDrops;
  link->cacheDropStatus = status;
}

}  // namespace

void ResetCacheDrops(PrinterLink* link) {
  link->cacheDrops = 0;
  link->cacheDropStatus = kCacheStored;
}

void RecordInCache(PrinterLink* link, const char* cachePath,
                   const PrinterAddress* records, int32_t count,
                   const char* methodWord) {
  if (cachePath == nullptr || records == nullptr || count <= 0) return;
  const int32_t batch = count < kBatchRecords ? count : kBatchRecords;
  auto* updates = static_cast<CacheUpdate*>(
      AllocateZeroed(static_cast<int64_t>(batch) * sizeof(CacheUpdate)));
  auto* texts = static_cast<RecordTexts*>(
      AllocateZeroed(static_cast<int64_t>(batch) * sizeof(RecordTexts)));
  if (updates == nullptr || texts == nullptr) {
    std::free(updates);
    std::free(texts);
    // Without working memory nothing reaches the file, so each record counts as refused.
    for (int32_t i = 0; i < count; ++i) NoteDrop(link, kCacheRefused);
    return;
  }
  // 2500 records go as 1024, 1024 and 452.
  for (int32_t first = 0; first < count; first += batch) {
    const int32_t n = count - first < batch ? count - first : batch;
    for (int32_t i = 0; i < n; ++i) {
      FormatMacText(records[first + i].mac, texts[i].mac);
      FormatIpv4Text(records[first + i].ipv4, texts[i].ip);
      // Assigning a whole CacheUpdate also replaces the status left there by the previous batch.
      updates[i] = CacheUpdate{texts[i].mac, texts[i].ip};
    }
    StoreAddressCacheEntries(cachePath, updates, n, methodWord,
                             kCacheLockWaitMs);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t status = updates[i].status;
      if (status != kCacheStored && status != kCacheNoFile) NoteDrop(link, status);
    }
  }
  std::free(updates);
  std::free(texts);
}

}  // namespace wplx
