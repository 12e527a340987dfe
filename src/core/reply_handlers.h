// The nine reply handlers of the command table. Each checks what it needs of
// the payload and writes nothing into the reply buffer when it refuses (-1).
#ifndef WPLXNET_CORE_REPLY_HANDLERS_H_
#define WPLXNET_CORE_REPLY_HANDLERS_H_

#include <cstddef>
#include <cstdint>

#include "core/link.h"
#include "core/reply_target.h"

namespace wplx {

constexpr uint32_t kPrinterAddressSize = 10;  // MAC (6) then IPv4 (4)
constexpr uint32_t kNicInfoReplySize = 16;
constexpr uint32_t kPortConfigEntrySize = 8;

// A port table entry as OnPortConfigReply stores it: the port in host order
// (decoded from four BCD digits), then six port-kind bytes.
struct PortConfigEntry {
  uint16_t port;
  uint8_t kinds[6];
};
static_assert(sizeof(PortConfigEntry) == kPortConfigEntrySize);

int32_t OnPortConfigReply(PrinterLink* link, uint16_t status, ByteRoom table,
                          uint32_t* replyLength, const uint8_t* payload,
                          uint32_t payloadLength);
int32_t OnVersionReply(PrinterLink* link, uint16_t status, ByteRoom version,
                       uint32_t* replyLength, const uint8_t* payload,
                       uint32_t payloadLength);
// room holds one PrinterAddress record.
int32_t OnNicInfoReply(PrinterLink* link, uint16_t status, ByteRoom record,
                       uint32_t* replyLength, const uint8_t* payload,
                       uint32_t payloadLength);
// number is the link's jobId.
int32_t OnSessionStartReply(PrinterLink* link, uint16_t status,
                            NumberTarget number, uint32_t* replyLength,
                            const uint8_t* payload, uint32_t payloadLength);
int32_t OnSessionEndReply(PrinterLink* link, uint16_t status,
                          std::nullptr_t none, uint32_t* replyLength,
                          const uint8_t* payload, uint32_t payloadLength);
int32_t OnSessionInfoReply(PrinterLink* link, uint16_t status, ByteRoom info,
                           uint32_t* replyLength, const uint8_t* payload,
                           uint32_t payloadLength);
int32_t OnUInt32Reply(PrinterLink* link, uint16_t status, NumberTarget number,
                      uint32_t* replyLength, const uint8_t* payload,
                      uint32_t payloadLength);
// The steps of OnUInt32Reply into the first four bytes of room.
int32_t StoreNumberReply(uint8_t* room, uint32_t* replyLength,
                         const uint8_t* payload, uint32_t payloadLength);
// slot receives the new allocation.
int32_t OnCopyReply(PrinterLink* link, uint16_t status, BufferSlot slot,
                    uint32_t* replyLength, const uint8_t* payload,
                    uint32_t payloadLength);
// *cursor is the next free PrinterAddress of the caller's array;
// *replyLength the room left in bytes. Always 1.
int32_t OnSearchReply(PrinterLink* link, uint16_t status, RecordCursor cursor,
                      uint32_t* replyLength, const uint8_t* payload,
                      uint32_t payloadLength);

}  // namespace wplx

#endif  // WPLXNET_CORE_REPLY_HANDLERS_H_
