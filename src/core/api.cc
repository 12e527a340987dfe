// The C boundary of the connection core: each export checks nothing itself
// and calls the operation of the same name; none lets an exception out.
#include "core/link.h"
#include "core/open.h"
#include "wplxnet.h"

extern "C" {

XPRN_API int32_t XPRN_Init(PrinterLink** handle) { return wplx::Init(handle); }

XPRN_API int32_t XPRN_Config(PrinterLink* link, int32_t option, void* value,
                             const int32_t* length) {
  return wplx::Config(link, option, value, length);
}

XPRN_API int32_t XPRN_Abort(PrinterLink* link) { return wplx::Abort(link); }

XPRN_API int32_t XPRN_Terminate(PrinterLink** handle) {
  return wplx::Terminate(handle);
}

XPRN_API int32_t XPRN_GetSearchProgress(const PrinterLink* link,
                                        int32_t* percent) {
  return wplx::GetSearchProgress(link, percent);
}

XPRN_API int32_t XPRN_Open(PrinterLink* link, const char* hostText) {
  return wplx::Open(link, hostText);
}

XPRN_API int32_t XPRN_OpenEx(PrinterLink* link, const char* hostText,
                             int32_t portKind, int32_t attempts,
                             uint32_t timeoutMs) {
  return wplx::OpenEx(link, hostText, portKind, attempts, timeoutMs);
}

XPRN_API int32_t XPRN_Close(PrinterLink* link) { return wplx::Close(link); }

XPRN_API int32_t XPRN_CheckVersion(PrinterLink* link, int32_t attempts,
                                   uint32_t timeoutMs) {
  return wplx::CheckVersion(link, attempts, timeoutMs);
}

}  // extern "C"
