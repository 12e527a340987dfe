// Print sessions and the printer's timeout value.
#ifndef WPLXNET_SERVICES_SESSION_H_
#define WPLXNET_SERVICES_SESSION_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

// Two 32-bit numbers, then texts of 64, 64 and 256 bytes: 8 + 64 + 64 + 256 = 392.
constexpr uint32_t kSessionStartPayloadSize = 392;
// Same texts behind two 16-bit numbers: 4 + 384 = 388.
constexpr uint32_t kSessionInfoReplySize = 388;

// Returns 0 when started or already started, 2 when only the job number was kept, otherwise 1.
int32_t SessionStart(PrinterLink* link, const char* text1, const char* text2,
                     const char* text3, int32_t attempts, uint32_t timeoutMs);
// Clears the job number and start count even if the command then fails.
int32_t SessionEnd(PrinterLink* link, int32_t attempts, uint32_t timeoutMs);
int32_t GetSessionInfo(PrinterLink* link, int32_t* number1, int32_t* number2,
                       char* text1, int32_t size1, char* text2, int32_t size2,
                       char* text3, int32_t size3, int32_t attempts,
                       uint32_t timeoutMs);
// A value of 0x10000 or more gives 1 and nothing is sent.
int32_t SetTimeout(PrinterLink* link, uint32_t value, int32_t attempts,
                   uint32_t timeoutMs);
int32_t GetTimeout(PrinterLink* link, uint32_t* valueOut, int32_t attempts,
                   uint32_t timeoutMs);
// Clears the job number but, unlike SessionEnd, keeps the start count.
int32_t SoftReset(PrinterLink* link, int32_t attempts, uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_SERVICES_SESSION_H_
