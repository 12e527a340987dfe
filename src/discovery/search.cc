/*
 * Runs a printer search by a chosen method and, on top of it, looks up one printer's IPv4 address
 * by its MAC. SearchPrintersEx and GetIPAddressEx both go through RunSearch, which clears the
 * link's drop tally, turns the MAC text into bytes, picks the method and folds the inner statuses
 * into 0 or 1. The caller's array and *count carry the results through these layers.
 * SearchPrinters and GetIPAddress do the same on a link made for the single call.
 */
#include "discovery/search.h"

#include <cstdio>
#include <cstring>

#include "core/open.h"
#include "discovery/address_cache.h"
#include "discovery/address_text.h"
#include "discovery/broadcast_search.h"
#include "discovery/cache_recording.h"
#include "discovery/unicast_scan.h"
#include "services/identity.h"
#include "support/clock.h"
#include "support/memory.h"

namespace wplx {
namespace {

// Above this apiLevel a combined search that was given a MAC text divides the caller's timeout;
// otherwise the two fixed times below apply.
constexpr int32_t kSplitLevel = 100;
constexpr uint32_t kCombinedBroadcastMs = 4000;
constexpr uint32_t kCombinedUnicastMs = 10000;
constexpr uint32_t kCacheCheckMs = 1000;
constexpr uint32_t kVerifyOpenMs = 200;
constexpr uint32_t kVerifyAskMs = 1000;
constexpr int32_t kLookupRecords = 64;
constexpr uint32_t kMinLookupMs = 1500;
constexpr uint32_t kMinIpTextSize = 32;
constexpr size_t kLookupIpRoom = 31;

// The first 63 characters of text, lower-cased, in a cleared buffer.
void CopyLowerCase(const char* text, char out[kAddressTextSize]) {
  std::memset(out, 0, kAddressTextSize);
  // strncpy adds no terminator when it cuts a long text, so the last byte cleared above ends the
  // string.
  std::strncpy(out, text, kAddressTextSize - 1);
  LowerCase(out);
}

// Asks the printer at ipText for its MAC and compares it, lower-cased, with
// macText (already lower-case). The link is left closed.
bool PrinterAnswersWithMac(PrinterLink* link, const char* ipText,
                           const char* macText, uint32_t openMs) {
  if (OpenPrinterPort(link, ipText, 0, LinkMode::Unicast, 1, openMs) != 0) {
    Close(link);
    return false;
  }
  char answeredMac[kAddressTextSize] = {};
  char answeredIp[kAddressTextSize] = {};
  bool same = GetNICInfo(link, answeredMac, kAddressTextSize, answeredIp,
                         kAddressTextSize, 1, kVerifyAskMs) == 0;
  if (same) {
    // macText is lower-case by contract, and strcmp would take the same MAC in capitals for
    // another printer.
    LowerCase(answeredMac);
    same = std::strcmp(answeredMac, macText) == 0;
  }
  Close(link);
  return same;
}

// The cache check of a combined search: the cached address of the wanted
// printer, when that printer still answers there with its MAC.
bool FindInCache(PrinterLink* link, const char* macText,
                 const char* cachePath, PrinterAddress* slot) {
  char mac[kAddressTextSize];
  char ip[kAddressTextSize] = {};
  CopyLowerCase(macText, mac);
  if (ReadAddressCache(cachePath, mac, ip, -1) != 0) return false;
  PrinterAddress record{};
  // Both texts must parse before the network is asked. The slot is written only after the printer
  // has confirmed its MAC, so a failed check leaves the caller's array as it was.
  if (!ScanMacText(mac, record.mac) || !ScanIpv4Text(ip, record.ipv4)) {
    return false;
  }
  if (!PrinterAnswersWithMac(link, ip, mac, kCacheCheckMs)) return false;
  *slot = record;
  return true;
}

// Each round tries the cache (only with a parsed MAC), then a broadcast, then a unicast scan.
// Rounds repeat until the target is found, the scan fails or sets finished, the array is full, or
// loopsEnabled is 0. Status 2 means the target answered the broadcast, while a cache hit gives 0;
// RunSearch takes both as success.
int32_t RunCombined(PrinterLink* link, const char* macText,
                    const uint8_t* targetMac, PrinterAddress* array,
                    const char* cachePath, int32_t capacity, int32_t* count,
                    int32_t attempts, uint32_t timeoutMs) {
  uint32_t broadcastMs = kCombinedBroadcastMs;
  uint32_t unicastMs = kCombinedUnicastMs;
  if (link->apiLevel > kSplitLevel && macText != nullptr) {
    // 8000 ms gives 2000 and 6000. Subtracting keeps the remainder of the division: 1003 ms gives
    // 250 and 753.
    broadcastMs = timeoutMs / 4;
    unicastMs = timeoutMs - broadcastMs;
  }
  int32_t finished = 0;
  int32_t broadcastCount = 0;
  int32_t unicastCount = 0;
  int32_t status = 0;
  while (finished == 0) {
    // The counts start over each round, so *count tells of the last round alone and not of a sum
    // over rounds.
    broadcastCount = 0;
    unicastCount = 0;
    // Slot 0 must exist to take the cached printer.
    if (targetMac != nullptr && capacity >= 1 &&
        FindInCache(link, macText, cachePath, &array[0])) {
      broadcastCount = 1;
      status = 0;
      break;
    }
    int32_t broadcast =
        SearchByBroadcast(link, targetMac, array, cachePath, capacity,
                          &broadcastCount, attempts, broadcastMs);
    if (broadcast == 2) {
      status = 2;
      break;
    }
    // With no MAC text, a broadcast that found something is enough. One that failed or found
    // nothing does not end the round: the scan still runs, and its status decides.
    if (macText == nullptr && broadcastCount > 0) {
      status = broadcast;
      break;
    }
    int32_t unicast = SearchByUnicast(
        link, targetMac, array, cachePath, &finished, broadcastCount,
        capacity, &unicastCount, attempts, unicastMs);
    if (unicast == -1) {
      status = -1;
      break;
    }
    status = 0;
    // Added in 64 bits, since two int32_t counts could overflow. With a capacity of 64, 10
    // broadcast and 54 scanned records end the search.
    if (broadcastCount + static_cast<int64_t>(unicastCount) >= capacity ||
        link->loopsEnabled.load() == 0) {
      break;
    }
  }
  *count = broadcastCount + unicastCount;
  return status;
}

// The entries in file order, read in one pass: entry number i is what a
// lookup by number i would give. The file is held locked while a listing
// reads it, and let go while a verification asks the network.
int32_t RunCacheListing(PrinterLink* link, bool verify, PrinterAddress* array,
                        const char* cachePath, int32_t capacity,
                        int32_t* count, uint32_t timeoutMs) {
  // The unsigned difference from start stays right when the clock wraps: from 0xFFFFFFF0 to 0x10
  // is 32 ms. The limit is looked at once per entry, before the printer is asked, so a check under
  // way can run past it. Running out of time still returns 0 with the records counted so far.
  const uint32_t start = NowMs();
  link->progress.store(0);
  AddressCacheWalk walk(cachePath, kCacheLockWaitMs);
  int32_t slot = 0;
  int32_t shown = 0;
  // The capacity bounds the entries read, not the printers kept: with 10, a verification asks the
  // first ten entries at most, and may count only three.
  for (int32_t i = 0; i < capacity; ++i) {
    // Next writes all 64 bytes of both.
    char mac[kAddressTextSize];
    char ip[kAddressTextSize];
    // Past the last entry no number finds one, and the listing is over.
    if (walk.Next(mac, ip) != 0) break;
    if (!ScanMacText(mac, array[slot].mac) ||
        !ScanIpv4Text(ip, array[slot].ipv4)) {
      // An entry that does not parse ends the listing as failed, but records already counted stay
      // in the array and in *count.
      link->progress.store(100);
      return -1;
    }
    // The entry just read stays in its slot, uncounted.
    if (NowMs() - start >= timeoutMs) break;
    bool counted = true;
    if (verify) {
      walk.Pause();
      LowerCase(mac);
      counted = PrinterAnswersWithMac(link, ip, mac, kVerifyOpenMs);
    }
    if (counted) {
      // The slot moves on only for a counted entry, so the next one overwrites a printer that did
      // not answer and the counted records stay without gaps.
      ++slot;
      ++*count;
    }
    // Stored when it changes: readers see the same values, and a long
    // listing does not pay for a store per entry.
    const auto percent = static_cast<int32_t>(100ll * i / capacity);
    if (percent != shown) link->progress.store(shown = percent);
  }
  link->progress.store(100);
  return 0;
}

}  // namespace

// A MAC text that does not parse leaves targetMac null, and the search runs without a target. The
// text itself still goes to RunCombined, where it affects the time split and whether a broadcast
// alone is enough.
int32_t RunSearch(PrinterLink* link, const char* macText,
                  PrinterAddress* array, const char* cachePath,
                  int32_t capacity, int32_t* count, int32_t method,
                  int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return 1;
  if (array == nullptr || count == nullptr) return 1;
  uint8_t target[6] = {};
  const uint8_t* targetMac = nullptr;
  if (macText != nullptr && ScanMacText(macText, target)) targetMac = target;

  ResetCacheDrops(link);
  int32_t status = -1;
  switch (static_cast<uint32_t>(method)) {
    case static_cast<uint32_t>(SearchMethod::ByBroadcast):
      status = SearchByBroadcast(link, targetMac, array, cachePath, capacity,
                                 count, attempts, timeoutMs);
      break;
    case static_cast<uint32_t>(SearchMethod::ByUnicastScan): {
      int32_t finished = 0;
      status = SearchByUnicast(link, targetMac, array, cachePath, &finished, 0,
                               capacity, count, attempts, timeoutMs);
      break;
    }
    case static_cast<uint32_t>(SearchMethod::Combined):
      status = RunCombined(link, macText, targetMac, array, cachePath,
                           capacity, count, attempts, timeoutMs);
      break;
    case static_cast<uint32_t>(SearchMethod::CacheList):
      status = RunCacheListing(link, false, array, cachePath, capacity, count,
                               timeoutMs);
      break;
    case static_cast<uint32_t>(SearchMethod::CacheVerified):
      status = RunCacheListing(link, true, array, cachePath, capacity, count,
                               timeoutMs);
      break;
    default:
      // An unknown method returns with the array and *count untouched, though the drop tally has
      // been cleared by then.
      return 1;
  }
  return status == 0 || status == 2 ? 0 : 1;
}

int32_t SearchPrintersEx(PrinterLink* link, PrinterAddress* array,
                         const char* cachePath, int32_t capacity,
                         int32_t* count, int32_t method, int32_t attempts,
                         uint32_t timeoutMs) {
  return RunSearch(link, nullptr, array, cachePath, capacity, count, method,
                   attempts, timeoutMs);
}

int32_t SearchPrinters(PrinterAddress* array, const char* cachePath,
                       int32_t capacity, int32_t* count, int32_t method,
                       int32_t attempts, uint32_t timeoutMs) {
  // This link lasts for the one call, so a caller who wants its progress or drop tally passes a
  // link of its own to SearchPrintersEx.
  PrinterLink* link = nullptr;
  if (Init(&link) != 0) return 1;
  int32_t result = SearchPrintersEx(link, array, cachePath, capacity, count,
                                    method, attempts, timeoutMs);
  Terminate(&link);
  return result;
}

int32_t GetIPAddressEx(PrinterLink* link, const char* cachePath,
                       const char* macText, char* ipText, uint32_t ipTextSize,
                       int32_t method, int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr || ipTextSize < kMinIpTextSize) return 1;
  if (macText == nullptr || ipText == nullptr) return 1;
  Buffer work = AllocateBuffer(kLookupRecords * sizeof(PrinterAddress));
  if (work == nullptr) return 1;
  auto* records = reinterpret_cast<PrinterAddress*>(work.get());

  char target[kAddressTextSize];
  CopyLowerCase(macText, target);
  // A timeout of 500 ms is raised to 1500; longer ones pass unchanged.
  const uint32_t searchMs = timeoutMs < kMinLookupMs ? kMinLookupMs : timeoutMs;
  int32_t count = 0;
  if (RunSearch(link, target, records, cachePath, kLookupRecords, &count,
                method, attempts, searchMs) != 0) {
    return 1;
  }
  if (count > kLookupRecords) count = kLookupRecords;
  // The search may return other printers too, so each record is turned back into text and
  // compared. The target must therefore be written the way FormatMacText writes a MAC, apart from
  // capitals.
  for (int32_t i = 0; i < count; ++i) {
    char mac[kAddressTextSize];
    FormatMacText(records[i].mac, mac);
    LowerCase(mac);
    if (std::strcmp(mac, target) == 0) {
      std::snprintf(ipText, kLookupIpRoom, "%d.%d.%d.%d", records[i].ipv4[0],
                    records[i].ipv4[1], records[i].ipv4[2],
                    records[i].ipv4[3]);
      return 0;
    }
  }
  // A search that succeeded without this MAC among its records is a failed lookup, and ipText is
  // left unwritten.
  return 1;
}

int32_t GetIPAddress(const char* cachePath, const char* macText, char* ipText,
                     uint32_t ipTextSize, int32_t method, int32_t attempts,
                     uint32_t timeoutMs) {
  PrinterLink* link = nullptr;
  if (Init(&link) != 0) return 1;
  int32_t result = GetIPAddressEx(link, cachePath, macText, ipText,
                                  ipTextSize, method, attempts, timeoutMs);
  Terminate(&link);
  return result;
}

}  // namespace wplx
