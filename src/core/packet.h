// The bytes on the wire: the 16-byte packet header and the command table.
// Every number is big-endian except the job number of the GetDeviceID
// request (least significant byte first).
#ifndef WPLXNET_CORE_PACKET_H_
#define WPLXNET_CORE_PACKET_H_

#include <cstdint>
#include <span>

#include "core/link.h"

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
// replyLength: in, the room offered in bytes; out, what was stored.
using ReplyHandler = int32_t (*)(PrinterLink* link, uint16_t status,
                                 void* replyBuffer, uint32_t* replyLength,
                                 const uint8_t* payload,
                                 uint32_t payloadLength);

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
