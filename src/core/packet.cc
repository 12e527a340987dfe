#include "core/packet.h"

#include "core/reply_handlers.h"
#include "support/bytes.h"

namespace wplx {

void EncodeHeader(const PacketHeader& header,
                  std::span<uint8_t, kHeaderSize> out) {
  uint8_t* p = out.data();
  for (int i = 0; i < 4; ++i) p[i] = kMagic[i];
  StoreBe16(p + 4, header.code);
  StoreBe16(p + 6, header.status);
  StoreBe16(p + 8, header.sequence);
  StoreBe16(p + 10, header.session);
  StoreBe32(p + kLengthOffset, header.payloadLength);
}

bool DecodeHeader(std::span<const uint8_t> bytes, PacketHeader* header) {
  if (header == nullptr || bytes.size() < kHeaderSize) return false;
  const uint8_t* p = bytes.data();
  if (BytesEqual(p, kMagic, 4) != 1) return false;
  header->code = LoadBe16(p + 4);
  header->status = LoadBe16(p + 6);
  header->sequence = LoadBe16(p + 8);
  header->session = LoadBe16(p + 10);
  header->payloadLength = LoadBe32(p + kLengthOffset);
  return true;
}

uint16_t ComposeCommandCode(uint16_t baseCode, uint16_t channelClass) {
  if (baseCode == 0) return 0;
  return static_cast<uint16_t>((baseCode & 0xF0FF) | channelClass);
}

// Search shares GetNicInfo's code: a Search is a GetNicInfo request sent to
// a broadcast address, answered by every printer that hears it.
const CommandEntry kCommandTable[kCommandCount + 1] = {
    {"GetPortConfig", 0x0000, 0, -1, OnPortConfigReply},
    {"GetVersionInfo", 0x0100, 0, 4, OnVersionReply},
    {"GetNicInfo", 0x0101, 0, -1, OnNicInfoReply},
    {"SessionStart", 0x0110, 392, 4, OnSessionStartReply},
    {"SessionEnd", 0x0111, 0, 0, OnSessionEndReply},
    {"GetSessionInfo", 0x0112, 0, -1, OnSessionInfoReply},
    {"GetTimeout", 0x0113, 0, 4, OnUInt32Reply},
    {"SetTimeout", 0x0114, 4, 0, nullptr},
    {"DataRead", 0x0120, 0, -1, OnCopyReply},
    {"DataWrite", 0x0121, -1, 4, OnUInt32Reply},
    {"GetDeviceID", 0x0130, 4, -1, OnCopyReply},
    {"SoftReset", 0x0131, 0, 0, nullptr},
    {"Search", 0x0101, -1, -1, OnSearchReply},
    {"__end__", kEndOfTable, 0, 0, nullptr},
};

const CommandEntry* FindCommand(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CommandEntry& entry : kCommandTable) {
    if (entry.baseCode == kEndOfTable) break;
    if (TextCompare(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace wplx
