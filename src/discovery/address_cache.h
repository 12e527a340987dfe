// The address cache file: fixed-width lines "IPADDR_CACHE mac ip method",
// looked up by MAC text or by entry number, rewritten in place or appended,
// under an exclusive advisory lock.
#ifndef WPLXNET_DISCOVERY_ADDRESS_CACHE_H_
#define WPLXNET_DISCOVERY_ADDRESS_CACHE_H_

#include <cstdint>

#include "support/descriptor.h"
#include "support/memory.h"

namespace wplx {

constexpr uint32_t kCacheLineSize = 576;
constexpr uint32_t kCacheFieldChars = 62;
constexpr uint32_t kCacheTextSize = 64;

// The file takes no new entry once it holds this many entry lines (about
// 37 MiB): answers made up by anyone on the network cannot grow it past
// that, and no entry is ever taken out to make room, so none that a host
// relies on is lost. Entries already there are still rewritten.
constexpr uint64_t kMaxCacheEntries = 65536;

// How long a search waits for the file while another program holds its
// lock, per store, before the answers of that store are dropped.
constexpr uint32_t kCacheLockWaitMs = 500;

// macText and ipText are 64-byte buffers; index -1 looks up by MAC alone.
// 0 found (both buffers rewritten), 1 not found or file unusable. The lock
// is not waited for.
int32_t ReadAddressCache(const char* path, char* macText, char* ipText,
                         int32_t index);

// 0 written, 1 bad argument, file missing, busy, full, or the write failed.
// The lock is not waited for.
int32_t UpdateAddressCache(const char* path, const char* macText,
                           const char* ipText, const char* methodWord);

// What became of one entry of StoreAddressCacheEntries.
constexpr int32_t kCacheStored = 0;
constexpr int32_t kCacheRefused = 1;    // bad texts, or a failed read or write
constexpr int32_t kCacheBusy = 2;       // the lock was not had in time
constexpr int32_t kCacheFull = 3;       // new, and the file holds kMaxCacheEntries
constexpr int32_t kCacheNotStored = 4;  // working value only
constexpr int32_t kCacheNoFile = 5;     // no path, or no file at it: nothing to report

struct CacheUpdate {
  const char* macText;
  const char* ipText;
  int32_t status = kCacheNotStored;  // out
  uint8_t line[kCacheLineSize] = {};  // working room
};

// Stores every update in one pass over the file, under one lock taken
// within lockWaitMs: what UpdateAddressCache does for each, at the cost of
// one. Each update's status says what became of it.
void StoreAddressCacheEntries(const char* path, CacheUpdate* updates,
                              int32_t count, const char* methodWord,
                              uint32_t lockWaitMs);

// The entries of the file in order, from the first, read in one pass: what
// ReadAddressCache gives for index 0, 1, 2, ... with an empty MAC text. The
// file is locked (waited for up to lockWaitMs) only while Next reads; between
// two calls other programs may update it.
class AddressCacheWalk {
 public:
  AddressCacheWalk(const char* path, uint32_t lockWaitMs);
  // 0 and both 64-byte buffers filled with the next entry's field 1 and 2;
  // 1 at the end, or when the file cannot be used (missing, busy, unreadable).
  int32_t Next(char* macText, char* ipText);
  // Lets the file go until the next call of Next (for a walk that waits on
  // the network between entries).
  void Pause();
  ~AddressCacheWalk() { Pause(); }
  AddressCacheWalk(const AddressCacheWalk&) = delete;
  AddressCacheWalk& operator=(const AddressCacheWalk&) = delete;

 private:
  const char* path_;
  uint32_t lockWaitMs_;
  Descriptor fd_;
  Buffer chunk_;
  size_t filled_ = 0;    // bytes of chunk_ read from the file
  size_t next_ = 0;      // the first of them not yet looked at
  uint64_t offset_ = 0;  // where the next line begins
  // An entry with an empty MAC text answers every later number of a lookup
  // by number with an empty MAC text: the walk gives it again from then on.
  bool repeat_ = false;
  char repeatMac_[kCacheTextSize] = {};
  char repeatIp_[kCacheTextSize] = {};
  bool ended_ = false;
};

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_ADDRESS_CACHE_H_
