// Identity queries: the device ID record, the model name, the command set
// and the network interface data of an opened printer.
#ifndef WPLXNET_SERVICES_IDENTITY_H_
#define WPLXNET_SERVICES_IDENTITY_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

constexpr uint32_t kFieldResultSize = 1024;

// Finds KEY:value; in a device ID or status record (two length bytes, then
// the text). item < 0 asks for the whole value, n >= 1 for the n-th
// comma-separated item. Returns the calling thread's 1024-byte result
// buffer, valid until that thread's next call, or none.
const char* FindDeviceIdField(const uint8_t* record, uint32_t recordSize,
                              const char* key, int32_t item);

int32_t GetDeviceID(PrinterLink* link, void* buffer, int32_t* lengthOut,
                    int32_t bufferSize, int32_t attempts, uint32_t timeoutMs);
int32_t GetModelName(PrinterLink* link, char* nameBuffer, int32_t nameSize,
                     int32_t attempts, uint32_t timeoutMs);
int32_t GetCommandType(PrinterLink* link, int32_t* commandType,
                       int32_t attempts, uint32_t timeoutMs);
int32_t GetNICInfo(PrinterLink* link, char* macText, int32_t macSize,
                   char* ipText, int32_t ipSize, int32_t attempts,
                   uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_SERVICES_IDENTITY_H_
