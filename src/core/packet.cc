/*
 * Lays out and reads the fixed packet header, builds command codes, and holds the table that ties
 * a command name to its base code, lengths and reply handler. FindCommand yields a row, whose base
 * code is the input of ComposeCommandCode and whose ReplyHandler turns an accepted reply into the
 * caller's result. The handler's function type decides which kind of target it takes, and a
 * mismatch is refused at run time. The table is constant and the functions keep no state between
 * calls.
 */
#include "core/packet.h"

#include <tuple>
#include <type_traits>

#include "core/reply_handlers.h"
#include "support/bytes.h"

namespace wplx {
namespace {

// The argument types of a handler, to find the kind of target it takes.
template <typename Handler>
struct HandlerArguments;
template <typename... Arguments>
struct HandlerArguments<int32_t (*)(Arguments...)> {
  using type = std::tuple<Arguments...>;
};

}  // namespace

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
  // The size is tested before any byte is read, and on false the header keeps its old values. On
  // true payloadLength is the sender's figure as it came, not compared with bytes.size().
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
  // Clears bits 8..11 and puts the class there: 0x0101 with class 0x0200 gives 0x0001 | 0x0200 =
  // 0x0201. The class is not masked, so it must carry no other bits.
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

uint8_t* ReplyTarget::StartOfRoom() const {
  if (const ByteRoom* room = std::get_if<ByteRoom>(&target_))
    return room->get();
  if (const NumberTarget* number = std::get_if<NumberTarget>(&target_))
    return reinterpret_cast<uint8_t*>(*number);
  // A slot or cursor leads to an address, not to room for reply bytes, so it has no start to give.
  return nullptr;
}

bool ReplyHandler::RepliesIntoSlot() const {
  return std::holds_alternative<SlotHandler>(handler_) ||
         std::holds_alternative<CursorHandler>(handler_);
}

bool ReplyHandler::CollectsRecords() const {
  return std::holds_alternative<CursorHandler>(handler_);
}

int32_t ReplyHandler::operator()(PrinterLink* link, uint16_t status,
                                 const ReplyTarget& target,
                                 uint32_t* replyLength, const uint8_t* payload,
                                 uint32_t payloadLength) const {
  constexpr int32_t kWrongTarget = -7;
  return std::visit(
      [&](auto handler) -> int32_t {
        using Handler = decltype(handler);
        // Rows without a handler (SetTimeout, SoftReset) leave the target and replyLength
        // untouched.
        if constexpr (std::is_same_v<Handler, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<Handler, BareHandler>) {
          return handler(link, status, nullptr, replyLength, payload,
                         payloadLength);
        } else {
          using Target = std::remove_cvref_t<std::tuple_element_t<
              2, typename HandlerArguments<Handler>::type>>;
          bool matches = false;
          // Target is the type of the handler's third parameter, so a NumberHandler given a
          // ByteRoom ends in -7 before the handler runs.
          Target typed = target.As<Target>(&matches);
          if (!matches) return kWrongTarget;
          return handler(link, status, typed, replyLength, payload,
                         payloadLength);
        }
      },
      handler_);
}

const CommandEntry* FindCommand(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CommandEntry& entry : kCommandTable) {
    if (entry.baseCode == kEndOfTable) break;
    if (TextCompare(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace wplx
