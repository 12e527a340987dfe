// Print data out (stream socket) and printer data in, with a reply that does
// not fit the caller's buffer kept on the link for the next call.
#ifndef WPLXNET_SERVICES_DATA_CHANNEL_H_
#define WPLXNET_SERVICES_DATA_CHANNEL_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

constexpr uint32_t kPartialWritePauseMs = 40;

int32_t DataRead(PrinterLink* link, void* buffer, uint32_t* lengthOut,
                 uint32_t bufferSize, int32_t attempts, uint32_t timeoutMs);
int32_t DataWrite(PrinterLink* link, const void* data, int32_t length,
                  uint32_t* acceptedOut, int32_t attempts, uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_SERVICES_DATA_CHANNEL_H_
