// The C boundary of the connection core: each export checks nothing itself
// and calls the operation of the same name, and a failure leaves its reason
// on the link; none lets an exception out.
#include "core/failure_reason.h"
#include "core/link.h"
#include "core/open.h"
#include "wplxnet.h"

extern "C" {

XPRN_API int32_t XPRN_Init(PrinterLink** handle) { return wplx::Init(handle); }

XPRN_API int32_t XPRN_Config(PrinterLink* link, int32_t option, void* value,
                             const int32_t* length) {
  return wplx::ReportedCall(
      link, [&] { return wplx::Config(link, option, value, length); });
}

XPRN_API int32_t XPRN_Abort(PrinterLink* link) {
  // Runs while another call on the link waits, from another thread or a
  // signal handler: it touches only the link's atomic flags and wake-up
  // descriptor, never the failure reason that the waiting call owns.
  return wplx::Abort(link);
}

XPRN_API int32_t XPRN_Terminate(PrinterLink** handle) {
  return wplx::Terminate(handle);
}

XPRN_API int32_t XPRN_GetSearchProgress(const PrinterLink* link,
                                        int32_t* percent) {
  return wplx::GetSearchProgress(link, percent);
}

XPRN_API int32_t XPRN_Open(PrinterLink* link, const char* hostText) {
  return wplx::ReportedCall(link, [&] { return wplx::Open(link, hostText); });
}

XPRN_API int32_t XPRN_OpenEx(PrinterLink* link, const char* hostText,
                             int32_t portKind, int32_t attempts,
                             uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    return wplx::OpenEx(link, hostText, portKind, attempts, timeoutMs);
  });
}

XPRN_API int32_t XPRN_Close(PrinterLink* link) {
  return wplx::ReportedCall(link, [&] { return wplx::Close(link); });
}

XPRN_API int32_t XPRN_CheckVersion(PrinterLink* link, int32_t attempts,
                                   uint32_t timeoutMs) {
  return wplx::ReportedCall(
      link, [&] { return wplx::CheckVersion(link, attempts, timeoutMs); });
}

XPRN_API const char* XPRN_GetVersion(int32_t* major, int32_t* minor,
                                     int32_t* patch) {
  if (major != nullptr) *major = WPLXNET_VERSION_MAJOR;
  if (minor != nullptr) *minor = WPLXNET_VERSION_MINOR;
  if (patch != nullptr) *patch = WPLXNET_VERSION_PATCH;
  return WPLXNET_VERSION;
}

XPRN_API int32_t XPRN_GetLastReason(const PrinterLink* link, int32_t* reason,
                                    uint32_t* statusWord) {
  return wplx::GetLastReason(link, reason, statusWord);
}

XPRN_API const char* XPRN_ReasonText(int32_t reason) {
  return wplx::ReasonText(reason);
}

}  // extern "C"
