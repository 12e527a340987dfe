// The C boundary of discovery: each export calls the operation of the same
// name; none lets an exception out. The Ex forms report on every call: a
// search survives many failures of its own (silent addresses, a busy cache
// file), so its reason is judged once it has ended.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "core/failure_reason.h"
#include "discovery/interface_list.h"
#include "discovery/search.h"
#include "support/descriptor.h"
#include "wplxnet.h"

namespace {

constexpr int32_t kHighestMethod = XPRN_SEARCH_CACHE_VERIFIED;
constexpr uint32_t kIpTextMinSize = 32;

bool CacheMethod(int32_t method) {
  return method == XPRN_SEARCH_CACHE_LIST ||
         method == XPRN_SEARCH_CACHE_VERIFIED;
}

// The cache file opens, and locks, as a search needs it to record a find.
// probeLock false: opening it is enough (the search itself saw the lock).
bool CacheFileUsable(const char* path, int access, bool probeLock = true) {
  // O_NONBLOCK: a FIFO at the path must not hold the call in its open.
  wplx::Descriptor file(::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0 ||
      !S_ISREG(status.st_mode))
    return false;
  if (access == O_RDONLY || !probeLock) return true;
  bool locked = ::flock(file.Get(), LOCK_EX | LOCK_NB) == 0;
  if (locked) ::flock(file.Get(), LOCK_UN);
  return locked;
}

bool AnyUsableInterface() {
  wplx::Descriptor request = wplx::OpenRequestSocket();
  if (!request.IsOpen()) return false;
  wplx::InterfaceList list;
  wplx::ReadInterfaceList(request.Get(), &list);
  for (int i = 0; i < list.count; ++i) {
    if (wplx::IsUsableInterface(request.Get(), list.entries[i])) return true;
  }
  return false;
}

// Why a search on link that did not succeed failed. notFound: the search
// ran but the wanted printer was not among what it found.
int32_t SearchFailureReason(const PrinterLink* link, const char* cachePath,
                            int32_t method, bool notFound) {
  if (static_cast<uint32_t>(method) > kHighestMethod)
    return XPRN_REASON_BAD_ARGUMENT;
  if (link->loopsEnabled.load() == 0 || link->ioEnabled.load() == 0)
    return XPRN_REASON_ABORTED;
  if (link->notedFailure.reason == XPRN_REASON_CANCELLED)
    return XPRN_REASON_CANCELLED;
  if (CacheMethod(method))
    return cachePath != nullptr && !CacheFileUsable(cachePath, O_RDONLY)
               ? XPRN_REASON_CACHE_FILE
               : (notFound ? XPRN_REASON_NOT_FOUND : XPRN_REASON_CACHE_FILE);
  if (!AnyUsableInterface()) return XPRN_REASON_NO_INTERFACE;
  return notFound ? XPRN_REASON_NOT_FOUND : XPRN_REASON_SOCKET;
}

// Sets the link's reason after a search: none, or a cache file that could
// not take what the network search found, on success.
void ReportSearch(PrinterLink* link, const char* cachePath, int32_t method,
                  int32_t result, bool notFound) {
  if (result != 0) {
    link->lastFailure = wplx::Failure{
        SearchFailureReason(link, cachePath, method, notFound), 0};
    return;
  }
  // A listing reads the file. The network searches record in it, and
  // count on the link every find the file did not take while they ran
  // (its lock held past their wait, the file full, a failed write).
  const bool recorded =
      cachePath == nullptr ||
      (CacheMethod(method)
           ? CacheFileUsable(cachePath, O_RDONLY)
           : CacheFileUsable(cachePath, O_RDWR, false) && link->cacheDrops == 0);
  link->lastFailure =
      wplx::Failure{recorded ? XPRN_REASON_NONE : XPRN_REASON_CACHE_FILE, 0};
}

}  // namespace

extern "C" {

XPRN_API int32_t XPRN_SearchPrinters(PrinterAddress* array,
                                     const char* cachePath, int32_t capacity,
                                     int32_t* count, int32_t method,
                                     int32_t attempts, uint32_t timeoutMs) {
  return wplx::SearchPrinters(array, cachePath, capacity, count, method,
                              attempts, timeoutMs);
}

XPRN_API int32_t XPRN_SearchPrintersEx(PrinterLink* link,
                                       PrinterAddress* array,
                                       const char* cachePath, int32_t capacity,
                                       int32_t* count, int32_t method,
                                       int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return 1;
  link->notedFailure = wplx::Failure{};
  const int32_t result = wplx::SearchPrintersEx(
      link, array, cachePath, capacity, count, method, attempts, timeoutMs);
  if (result != 0 && (array == nullptr || count == nullptr)) {
    link->lastFailure = wplx::Failure{XPRN_REASON_BAD_ARGUMENT, 0};
    return result;
  }
  ReportSearch(link, cachePath, method, result, false);
  return result;
}

XPRN_API int32_t XPRN_GetIPAddress(const char* cachePath, const char* macText,
                                   char* ipText, uint32_t ipTextSize,
                                   int32_t method, int32_t attempts,
                                   uint32_t timeoutMs) {
  return wplx::GetIPAddress(cachePath, macText, ipText, ipTextSize, method,
                            attempts, timeoutMs);
}

XPRN_API int32_t XPRN_GetIPAddressEx(PrinterLink* link, const char* cachePath,
                                     const char* macText, char* ipText,
                                     uint32_t ipTextSize, int32_t method,
                                     int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return 1;
  link->notedFailure = wplx::Failure{};
  const int32_t result =
      wplx::GetIPAddressEx(link, cachePath, macText, ipText, ipTextSize, method,
                           attempts, timeoutMs);
  if (result != 0 && (macText == nullptr || ipText == nullptr ||
                      ipTextSize < kIpTextMinSize)) {
    link->lastFailure = wplx::Failure{XPRN_REASON_BAD_ARGUMENT, 0};
    return result;
  }
  ReportSearch(link, cachePath, method, result, true);
  return result;
}

}  // extern "C"
