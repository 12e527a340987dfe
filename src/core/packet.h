// The bytes on the wire: the 16-byte packet header and the command table.
// Every number is big-endian except the job number of the GetDeviceID
// request (least significant byte first).
#ifndef WPLXNET_CORE_PACKET_H_
#define WPLXNET_CORE_PACKET_H_

#include <cstdint>
#include <span>
#include <variant>

#include "core/link.h"
#include "core/reply_target.h"

namespace wplx {

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kLengthOffset = 12;
constexpr uint32_t kLengthSize = 4;
constexpr uint8_t kMagic[4] = {'Q', 'Z', 'N', 'T'};
constexpr uint16_t kReplyBit = 0x8000;
constexpr uint16_t kEndOfTable = 0xFFFF;

struct PacketHeader {
  uint16_t code = 0;
  uint16_t status = 0;
  uint16_t sequence = 0;
  uint16_t session = 0;
  uint32_t payloadLength = 0;
};

// Writes the magic and the fields into out[0..15].
void EncodeHeader(const PacketHeader& header, std::span<uint8_t, kHeaderSize> out);
// False when bytes is shorter than a header or lacks the magic.
bool DecodeHeader(std::span<const uint8_t> bytes, PacketHeader* header);

// 0 for base code 0, else the base code with bits 8..11 replaced by the
// channel class.
uint16_t ComposeCommandCode(uint16_t baseCode, uint16_t channelClass);

// Turns an accepted reply's payload into the caller's result: 0 success,
// 1 reply taken while a collection goes on (Search), or a negative status.
// replyLength: in, the room offered in bytes; out, what was stored. Each
// kind of reply target has its own kind of handler.
using BytesHandler = int32_t (*)(PrinterLink* link, uint16_t status,
                                 ByteRoom room, uint32_t* replyLength,
                                 const uint8_t* payload,
                                 uint32_t payloadLength);
using NumberHandler = int32_t (*)(PrinterLink* link, uint16_t status,
                                  NumberTarget number, uint32_t* replyLength,
                                  const uint8_t* payload,
                                  uint32_t payloadLength);
using SlotHandler = int32_t (*)(PrinterLink* link, uint16_t status,
                                BufferSlot slot, uint32_t* replyLength,
                                const uint8_t* payload, uint32_t payloadLength);
using CursorHandler = int32_t (*)(PrinterLink* link, uint16_t status,
                                  RecordCursor cursor, uint32_t* replyLength,
                                  const uint8_t* payload,
                                  uint32_t payloadLength);
// A handler whose command stores nothing for the caller.
using BareHandler = int32_t (*)(PrinterLink* link, uint16_t status,
                                std::nullptr_t none, uint32_t* replyLength,
                                const uint8_t* payload, uint32_t payloadLength);

// The handler of a command table row, or none.
class ReplyHandler {
 public:
  constexpr ReplyHandler() = default;
  constexpr ReplyHandler(std::nullptr_t) {}
  constexpr ReplyHandler(BytesHandler handler) : handler_(handler) {}
  constexpr ReplyHandler(NumberHandler handler) : handler_(handler) {}
  constexpr ReplyHandler(SlotHandler handler) : handler_(handler) {}
  constexpr ReplyHandler(CursorHandler handler) : handler_(handler) {}
  constexpr ReplyHandler(BareHandler handler) : handler_(handler) {}

  // The reply goes into a slot for an address (a new buffer, or the next
  // record of an array), not into room for bytes or a number.
  bool RepliesIntoSlot() const;
  // The handler collects one record per reply (Search).
  bool CollectsRecords() const;
  // Runs the handler. A target of another kind than the handler takes is a
  // missing argument (-7); no target is handed over as a null of its kind.
  int32_t operator()(PrinterLink* link, uint16_t status,
                     const ReplyTarget& target, uint32_t* replyLength,
                     const uint8_t* payload, uint32_t payloadLength) const;

  friend bool operator==(const ReplyHandler&, const ReplyHandler&) = default;

 private:
  std::variant<std::monostate, BytesHandler, NumberHandler, SlotHandler,
               CursorHandler, BareHandler>
      handler_;
};

struct CommandEntry {
  const char* name;
  uint16_t baseCode;
  int32_t requestLength;  // -1: the caller's length
  int32_t replyLength;    // -1: any; for reference only
  ReplyHandler handler;   // none: an accepted reply is success
};

constexpr int kCommandCount = 13;
// The thirteen commands in lookup order, then the end row.
extern const CommandEntry kCommandTable[kCommandCount + 1];

// The first row whose name equals name byte for byte, or none; the end row
// is never compared and a missing name matches nothing.
const CommandEntry* FindCommand(const char* name);

}  // namespace wplx

#endif  // WPLXNET_CORE_PACKET_H_
