// The C boundary of the printer services: each export calls the operation
// of the same name, which checks its arguments, and a failure leaves its
// reason on the link; none lets an exception out.
#include "core/failure_reason.h"
#include "services/data_channel.h"
#include "services/identity.h"
#include "services/print_status.h"
#include "services/session.h"
#include "wplxnet.h"

extern "C" {

// ---- Identity ----

XPRN_API int32_t XPRN_GetDeviceID(PrinterLink* link, void* buffer,
                                  int32_t* lengthOut, int32_t bufferSize,
                                  int32_t attempts, uint32_t timeoutMs) {
  // The link is not tested here: GetDeviceID itself returns 1 for a null one.
  return wplx::ReportedCall(link, [&] {
    // One byte of the buffer is kept for the terminating zero, so a bufferSize of 100 takes a
    // reply of up to 99 bytes; a longer one fails with 1 and a length of 0 instead of being cut.
    return wplx::GetDeviceID(link, buffer, lengthOut, bufferSize, attempts,
                             timeoutMs);
  });
}

XPRN_API int32_t XPRN_GetModelName(PrinterLink* link, char* nameBuffer,
                                   int32_t nameSize, int32_t attempts,
                                   uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    // The name is the first comma-separated item of the model field and, unlike the device ID, is
    // cut to nameSize - 1 characters without an error.
    return wplx::GetModelName(link, nameBuffer, nameSize, attempts, timeoutMs);
  });
}

XPRN_API int32_t XPRN_GetCommandType(PrinterLink* link, int32_t* commandType,
                                     int32_t attempts, uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    // Reads the device ID afresh and compares the first eight CMD: items with IVEC: "CMD:A,IVEC;"
    // matches at item 2 and gives 0. Callers should set commandType beforehand, since a success
    // can leave it unwritten.
    return wplx::GetCommandType(link, commandType, attempts, timeoutMs);
  });
}

XPRN_API int32_t XPRN_GetNICInfo(PrinterLink* link, char* macText,
                                 int32_t macSize, char* ipText, int32_t ipSize,
                                 int32_t attempts, uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    // A short buffer cuts the text and still returns 0: a macSize of 18 leaves room for 16
    // characters, so the last digit of the 17-character MAC text is lost.
    return wplx::GetNICInfo(link, macText, macSize, ipText, ipSize, attempts,
                            timeoutMs);
  });
}

// ---- Session ----

XPRN_API int32_t XPRN_SessionStart(PrinterLink* link, const char* text1,
                                   const char* text2, const char* text3,
                                   int32_t attempts, uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    return wplx::SessionStart(link, text1, text2, text3, attempts, timeoutMs);
  });
}

XPRN_API int32_t XPRN_SessionEnd(PrinterLink* link, int32_t attempts,
                                 uint32_t timeoutMs) {
  return wplx::ReportedCall(
      link, [&] { return wplx::SessionEnd(link, attempts, timeoutMs); });
}

XPRN_API int32_t XPRN_GetSessionInfo(PrinterLink* link, int32_t* number1,
                                     int32_t* number2, char* text1,
                                     int32_t size1, char* text2, int32_t size2,
                                     char* text3, int32_t size3,
                                     int32_t attempts, uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    // Each size must follow its own text; all three are int32_t, so a swapped pair would still
    // compile.
    return wplx::GetSessionInfo(link, number1, number2, text1, size1, text2,
                                size2, text3, size3, attempts, timeoutMs);
  });
}

XPRN_API int32_t XPRN_SetTimeout(PrinterLink* link, uint32_t value,
                                 int32_t attempts, uint32_t timeoutMs) {
  // The value to set comes before attempts and the call's own timeoutMs; these integers convert
  // silently, so a wrong order would compile.
  return wplx::ReportedCall(
      link, [&] { return wplx::SetTimeout(link, value, attempts, timeoutMs); });
}

XPRN_API int32_t XPRN_GetTimeout(PrinterLink* link, uint32_t* valueOut,
                                 int32_t attempts, uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    return wplx::GetTimeout(link, valueOut, attempts, timeoutMs);
  });
}

XPRN_API int32_t XPRN_SoftReset(PrinterLink* link, int32_t attempts,
                                uint32_t timeoutMs) {
  return wplx::ReportedCall(
      link, [&] { return wplx::SoftReset(link, attempts, timeoutMs); });
}

// ---- Data ----

XPRN_API int32_t XPRN_DataRead(PrinterLink* link, void* buffer,
                               uint32_t* lengthOut, uint32_t bufferSize,
                               int32_t attempts, uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    // A bufferSize of 0 asks only for the length. With 300 bytes waiting on the link, size 0
    // returns 0 and reports 300, size 200 returns 1 and still reports 300, and size 300 copies the
    // data and releases it, so the next call asks the printer again.
    return wplx::DataRead(link, buffer, lengthOut, bufferSize, attempts,
                          timeoutMs);
  });
}

XPRN_API int32_t XPRN_DataWrite(PrinterLink* link, const void* data,
                                int32_t length, uint32_t* acceptedOut,
                                int32_t attempts, uint32_t timeoutMs) {
  return wplx::ReportedCall(link, [&] {
    // A result of 2 means only part was taken: with 600 of 1000 bytes accepted, the call pauses 40
    // ms and the caller still has the last 400 to send. After an abort a partial write returns 0,
    // so acceptedOut, not the result, tells how much went through.
    return wplx::DataWrite(link, data, length, acceptedOut, attempts,
                           timeoutMs);
  });
}

// ---- Job status ----

XPRN_API int32_t XPRN_StartPrint(PrinterLink* link, int32_t unused,
                                 uint32_t timeoutMs) {
  // The unused argument is handed on as given, and there is no attempts count to pass, unlike in
  // CheckPrint.
  return wplx::ReportedCall(
      link, [&] { return wplx::StartPrint(link, unused, timeoutMs); });
}

XPRN_API int32_t XPRN_EndPrint(PrinterLink* link, int32_t unused,
                               uint32_t timeoutMs) {
  return wplx::ReportedCall(
      link, [&] { return wplx::EndPrint(link, unused, timeoutMs); });
}

XPRN_API int32_t XPRN_CheckPrint(PrinterLink* link, int32_t attempts,
                                 uint32_t timeoutMs) {
  return wplx::ReportedCall(
      link, [&] { return wplx::CheckPrint(link, attempts, timeoutMs); });
}

}  // extern "C"
