// The C boundary of discovery: each export calls the operation of the same
// name; none lets an exception out.
#include "discovery/search.h"
#include "wplxnet.h"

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
  return wplx::SearchPrintersEx(link, array, cachePath, capacity, count,
                                method, attempts, timeoutMs);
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
  return wplx::GetIPAddressEx(link, cachePath, macText, ipText, ipTextSize,
                              method, attempts, timeoutMs);
}

}  // extern "C"
