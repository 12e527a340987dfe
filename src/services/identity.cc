#include "services/identity.h"

#include <algorithm>
#include <cstring>

#include "core/command.h"
#include "core/failure_reason.h"
#include "core/reply_handlers.h"
#include "support/bytes.h"
#include "support/memory.h"

namespace wplx {
namespace {

constexpr uint32_t kRecordTextOffset = 2;  // behind the two length bytes
constexpr uint32_t kMaxFieldText = kFieldResultSize - 1;
constexpr int32_t kDeviceIdRequestSize = 4;
constexpr int32_t kCommandTypeBufferSize = 1024;
constexpr int32_t kCommandListItems = 8;

// One result buffer per thread: a single-threaded host sees exactly one
// buffer that every call overwrites, while links driven from separate
// threads cannot overwrite each other's answers.
thread_local char fieldResult[kFieldResultSize];

// Runs GetDeviceID; on success *reply holds the whole payload and
// *replyLength its size. The job number goes least significant byte first,
// unlike every other number on the wire.
int32_t FetchDeviceId(PrinterLink* link, uint32_t room, Buffer* reply,
                      uint32_t* replyLength, int32_t attempts,
                      uint32_t timeoutMs) {
  uint8_t request[kDeviceIdRequestSize];
  for (int i = 0; i < kDeviceIdRequestSize; ++i)
    request[i] = static_cast<uint8_t>(link->jobId >> (8 * i));
  *replyLength = room;
  int32_t status =
      RunCommand(link, kAbortable, kOverDatagram, "GetDeviceID", request,
                 kDeviceIdRequestSize, reply, replyLength, attempts, timeoutMs);
  if (status != kCommandOk || *reply == nullptr) {
    reply->reset();
    *replyLength = 0;
    return 1;
  }
  return 0;
}

// Each text is built by hand: this query may run call after call, and a
// general formatter costs more than the exchange's own work.
constexpr uint32_t kMacSize = 6;
constexpr size_t kAddressTextRoom = 24;  // "xx-xx-xx-xx-xx-xx", "255.255.255.255"

// The six bytes as two lower-case hex digits each, joined by '-'; the
// text's length.
size_t FormatMac(const uint8_t* mac, char* text) {
  constexpr char kDigits[] = "0123456789abcdef";
  size_t n = 0;
  for (uint32_t i = 0; i < kMacSize; ++i) {
    if (i != 0) text[n++] = '-';
    text[n++] = kDigits[mac[i] >> 4];
    text[n++] = kDigits[mac[i] & 0xF];
  }
  return n;
}

// The four bytes in order as decimal numbers joined by '.'; the text's
// length.
size_t FormatIpv4(const uint8_t* address, char* text) {
  size_t n = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (i != 0) text[n++] = '.';
    const unsigned value = address[i];
    if (value >= 100) text[n++] = static_cast<char>('0' + value / 100);
    if (value >= 10) text[n++] = static_cast<char>('0' + value / 10 % 10);
    text[n++] = static_cast<char>('0' + value % 10);
  }
  return n;
}

// Writes text into a cleared buffer of size bytes with room for size - 1
// including the terminating zero, as snprintf(out, size - 1, ...) would: at
// most size - 2 characters, nothing for a size of 1 or less.
void PutText(char* out, int32_t size, const char* text, size_t length) {
  if (size < 2) return;
  const size_t room = static_cast<size_t>(size) - 2;
  std::memcpy(out, text, std::min(length, room));
  out[std::min(length, room)] = '\0';
}

}  // namespace

const char* FindDeviceIdField(const uint8_t* record, uint32_t recordSize,
                              const char* key, int32_t item) {
  if (record == nullptr || key == nullptr) return nullptr;

  uint32_t n = 0;
  while (kRecordTextOffset + n < recordSize && n < kMaxFieldText &&
         record[kRecordTextOffset + n] != 0)
    ++n;
  ByteFill(fieldResult, 0, kFieldResultSize);
  if (n == 0) return nullptr;

  // Field ends become zero bytes, so a value is closed by the first zero.
  char text[kMaxFieldText];
  for (uint32_t i = 0; i < n; ++i) {
    char c = static_cast<char>(record[kRecordTextOffset + i]);
    text[i] = (c == ';') ? '\0' : c;
  }

  const uint32_t keyLength = static_cast<uint32_t>(std::strlen(key));
  bool started = false;
  uint32_t start = 0;
  uint32_t end = 0;
  bool closed = false;
  for (uint32_t p = 0; p < n; ++p) {
    // The key is looked for everywhere, also inside values: a later
    // occurrence before the closing ';' moves the value start behind it.
    if (p + keyLength <= n && std::memcmp(text + p, key, keyLength) == 0) {
      start = p + keyLength;
      if (start >= n) return nullptr;
      started = true;
    }
    if (started && text[p] == '\0') {
      end = p;
      closed = true;
      break;
    }
  }
  if (!closed) return nullptr;  // a value running to the end is not found

  if (item < 0) {
    ByteCopy(text + start, fieldResult, end - start);
    return fieldResult;
  }
  int32_t current = 1;
  uint32_t itemStart = start;
  for (uint32_t p = start; p <= end; ++p) {
    if (p == end || text[p] == ',') {
      if (current == item) {
        ByteCopy(text + itemStart, fieldResult, p - itemStart);
        break;
      }
      ++current;
      itemStart = p + 1;
    }
  }
  return fieldResult;
}

int32_t GetDeviceID(PrinterLink* link, void* buffer, int32_t* lengthOut,
                    int32_t bufferSize, int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr || bufferSize == 0) return 1;
  if (buffer == nullptr || lengthOut == nullptr) return 1;
  if (bufferSize > 0) ByteFill(buffer, 0, bufferSize);
  *lengthOut = 0;

  Buffer reply;
  uint32_t replyLength = 0;
  uint32_t room = bufferSize > 0 ? static_cast<uint32_t>(bufferSize) : 0;
  if (FetchDeviceId(link, room, &reply, &replyLength, attempts, timeoutMs) != 0)
    return 1;
  // The last byte stays zero, so the text in the buffer is terminated.
  if (static_cast<int64_t>(replyLength) >
      static_cast<int64_t>(bufferSize) - 1) {
    NoteFailure(link, XPRN_REASON_REPLY_TOO_LARGE);
    return 1;
  }
  ByteCopy(reply.get(), buffer, replyLength);
  *lengthOut = static_cast<int32_t>(replyLength);
  return 0;
}

int32_t GetModelName(PrinterLink* link, char* nameBuffer, int32_t nameSize,
                     int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr || nameSize <= 0) return 1;
  if (nameBuffer == nullptr) return 1;
  ByteFill(nameBuffer, 0, nameSize);

  Buffer reply;
  uint32_t replyLength = 0;
  if (FetchDeviceId(link, static_cast<uint32_t>(nameSize), &reply,
                    &replyLength, attempts, timeoutMs) != 0)
    return 1;
  // Printers on the class-2 channel name the model under MDL:, all others
  // under DES:.
  const char* key = (link->channelClass == kChannelClass2) ? "MDL:" : "DES:";
  const char* name = FindDeviceIdField(reply.get(), replyLength, key, 1);
  if (name == nullptr) {
    NoteFailure(link, XPRN_REASON_BAD_REPLY);
    return 1;
  }
  ByteCopy(name, nameBuffer,
           std::min<int64_t>(TextLength(name), int64_t{nameSize} - 1));
  return 0;
}

int32_t GetCommandType(PrinterLink* link, int32_t* commandType,
                       int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr || commandType == nullptr) return 1;
  uint8_t deviceId[kCommandTypeBufferSize];
  int32_t length = 0;
  if (GetDeviceID(link, deviceId, &length, kCommandTypeBufferSize, attempts,
                  timeoutMs) != 0)
    return 1;
  for (int32_t item = 1; item <= kCommandListItems; ++item) {
    const char* command =
        FindDeviceIdField(deviceId, kCommandTypeBufferSize, "CMD:", item);
    if (TextCompare(command, "IVEC") == 0) {
      link->ivecSupported = 1;
      *commandType = 0;
      break;
    }
  }
  // Once set, ivecSupported stays until the link is closed, and then a
  // device ID without IVEC leaves commandType as the caller had it.
  if (link->ivecSupported == 0) *commandType = 1;
  return 0;
}

int32_t GetNICInfo(PrinterLink* link, char* macText, int32_t macSize,
                   char* ipText, int32_t ipSize, int32_t attempts,
                   uint32_t timeoutMs) {
  if (link == nullptr || macSize <= 0 || ipSize <= 0) return 1;
  if (macText == nullptr || ipText == nullptr) return 1;
  ByteFill(macText, 0, macSize);
  ByteFill(ipText, 0, ipSize);

  uint8_t address[kPrinterAddressSize] = {};
  uint32_t replyLength = kPrinterAddressSize;
  if (RunCommand(link, kAbortable, kOverDatagram, "GetNicInfo", nullptr, 0,
                 address, &replyLength, attempts, timeoutMs) != kCommandOk)
    return 1;
  // Room for size - 1 bytes with the terminating zero: callers size their
  // buffers to this (19 for the MAC text, 17 for the longest address).
  char text[kAddressTextRoom];
  PutText(macText, macSize, text, FormatMac(address, text));
  PutText(ipText, ipSize, text, FormatIpv4(address + kMacSize, text));
  return 0;
}

}  // namespace wplx
