/*
 * Checks the payload of an accepted reply and stores it for the caller in the form the caller
 * reads. The handlers are reached through the command table; on entry replyLength is the room
 * offered, except for OnCopyReply, which allocates its own buffer and uses it only for output.
 * Numbers are converted from big-endian to host order, while plain bytes are copied as they came.
 * The session handlers also change the link: a start reply opens the stream and an end reply
 * closes it. OnSearchReply builds on OnNicInfoReply to gather one record per answer.
 */
#include "core/reply_handlers.h"

#include <cstring>

#include "core/failure_reason.h"
#include "core/open.h"
#include "core/transport.h"
#include "support/bytes.h"
#include "support/clock.h"
#include "support/memory.h"

namespace wplx {
namespace {

// The room the caller offered; a missing length offers none.
uint32_t Room(const uint32_t* replyLength) {
  return replyLength == nullptr ? 0 : *replyLength;
}

void StoreHost16(uint8_t* destination, uint16_t value) {
  // A byte copy, because the destination in the caller's buffer need not be aligned for a 16-bit
  // store.
  std::memcpy(destination, &value, sizeof value);
}

}  // namespace

int32_t StoreNumberReply(uint8_t* room, uint32_t* replyLength,
                         const uint8_t* payload, uint32_t payloadLength) {
  // Room gives 0 for a null replyLength, so this test also guards the store through it below.
  if (payloadLength != 4 || payload == nullptr || Room(replyLength) < 4 ||
      room == nullptr)
    return -1;
  uint32_t value = LoadBe32(payload);
  std::memcpy(room, &value, sizeof value);
  *replyLength = 4;
  return 0;
}

int32_t OnUInt32Reply(PrinterLink* /*link*/, uint16_t /*status*/,
                      NumberTarget number, uint32_t* replyLength,
                      const uint8_t* payload, uint32_t payloadLength) {
  return StoreNumberReply(reinterpret_cast<uint8_t*>(number), replyLength,
                          payload, payloadLength);
}

int32_t OnVersionReply(PrinterLink* /*link*/, uint16_t /*status*/,
                       ByteRoom version, uint32_t* replyLength,
                       const uint8_t* payload, uint32_t payloadLength) {
  // The payload must be four bytes although only the first two are kept; CheckVersion compares
  // them as major and minor.
  if (payloadLength != 4 || payload == nullptr || Room(replyLength) < 2 ||
      version.get() == nullptr)
    return -1;
  std::memcpy(version.get(), payload, 2);
  *replyLength = 2;
  return 0;
}

int32_t OnNicInfoReply(PrinterLink* /*link*/, uint16_t /*status*/,
                       ByteRoom record, uint32_t* replyLength,
                       const uint8_t* payload, uint32_t payloadLength) {
  // Bytes 4 and 5 must equal the sizes of the two address parts, 6 and 4, so the ten bytes from
  // offset 6 split as the record expects. A payload longer than 16 bytes is accepted and its tail
  // ignored.
  if (payloadLength < kNicInfoReplySize || payload == nullptr ||
      payload[4] != 6 || payload[5] != 4 ||
      Room(replyLength) < kPrinterAddressSize || record.get() == nullptr)
    return -1;
  std::memcpy(record.get(), payload + 6, kPrinterAddressSize);
  *replyLength = kPrinterAddressSize;
  return 0;
}

int32_t OnPortConfigReply(PrinterLink* link, uint16_t /*status*/,
                          ByteRoom table, uint32_t* replyLength,
                          const uint8_t* payload, uint32_t payloadLength) {
  if (Room(replyLength) < payloadLength) {
    NoteFailure(link, XPRN_REASON_REPLY_TOO_LARGE);
    return -1;
  }
  // Rounds down: a 20-byte payload gives two entries and its last 4 bytes are ignored. Fewer than
  // 8 bytes give none, which is success with the table untouched; OpenPrinterPort zeroes its table
  // first, so unfilled entries have port 0 and ChoosePort skips them.
  uint32_t entries = payloadLength / kPortConfigEntrySize;
  if (entries == 0) return 0;
  if (table.get() == nullptr || payload == nullptr) return -1;
  uint8_t* out = table.get();
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* in = payload + i * kPortConfigEntrySize;
    // The bytes 86 11 load as 0x8611 and become 8000 + 600 + 10 + 1 = 8611. Even 0xFFFF gives only
    // 16665, so the result fits 16 bits.
    uint16_t bcd = LoadBe16(in);
    // Each nibble is taken at its value, also above 9.
    auto port = static_cast<uint16_t>(((bcd >> 12) & 0xF) * 1000 +
                                      ((bcd >> 8) & 0xF) * 100 +
                                      ((bcd >> 4) & 0xF) * 10 + (bcd & 0xF));
    PortConfigEntry entry{};
    entry.port = port;
    std::memcpy(entry.kinds, in + 2, sizeof entry.kinds);
    std::memcpy(out + i * kPortConfigEntrySize, &entry, sizeof entry);
  }
  return 0;
}

int32_t OnSessionStartReply(PrinterLink* link, uint16_t status,
                            NumberTarget number, uint32_t* replyLength,
                            const uint8_t* payload, uint32_t payloadLength) {
  // The number is stored before the stream is opened, so it and replyLength are already set when
  // the connection fails with -3.
  if (OnUInt32Reply(link, status, number, replyLength, payload,
                    payloadLength) != 0)
    return -1;
  // The datagram socket is open, so the transport keeps the peer: the stream
  // goes to the printer's address and the port the link was opened on. The
  // connection has what is left of the command's time (the transport gives
  // it a floor of its own).
  const uint32_t elapsed = NowMs() - link->commandStart;
  // Clamped at 0 because the unsigned difference would wrap to a huge limit. With a limit of 5000,
  // 1200 ms elapsed leaves 3800, and 5200 ms leaves 0.
  const uint32_t left =
      elapsed >= link->commandLimitMs ? 0 : link->commandLimitMs - elapsed;
  const int32_t opened = OpenTransport(link, 1, link->hostText, kDefaultPort,
                                       LinkMode::Unicast, left);
  if (opened != 0) {
    // Refused, out of time, aborted or cancelled: the host learns which.
    NoteFailure(link, TransportFailureReason(opened, true));
    return -3;
  }
  return 0;
}

int32_t OnSessionEndReply(PrinterLink* link, uint16_t /*status*/,
                          std::nullptr_t /*none*/, uint32_t* /*replyLength*/,
                          const uint8_t* /*payload*/,
                          uint32_t /*payloadLength*/) {
  link->sessionId = 0;
  CloseTransport(link, 1);
  return 0;
}

int32_t OnSessionInfoReply(PrinterLink* link, uint16_t /*status*/,
                           ByteRoom info, uint32_t* replyLength,
                           const uint8_t* payload, uint32_t payloadLength) {
  if (Room(replyLength) < payloadLength)
    NoteFailure(link, XPRN_REASON_REPLY_TOO_LARGE);
  // Needing at least 4 bytes keeps payloadLength - 4 below from wrapping. A malformed payload
  // fails here without a noted reason, unlike a room that is too small.
  if (Room(replyLength) < payloadLength || payloadLength < 4 ||
      payload == nullptr || info.get() == nullptr)
    return -1;
  uint8_t* out = info.get();
  StoreHost16(out, LoadBe16(payload));
  StoreHost16(out + 2, LoadBe16(payload + 2));
  std::memcpy(out + 4, payload + 4, payloadLength - 4);
  *replyLength = payloadLength;
  return 0;
}

int32_t OnCopyReply(PrinterLink* link, uint16_t /*status*/, BufferSlot slot,
                    uint32_t* replyLength, const uint8_t* payload,
                    uint32_t payloadLength) {
  if (slot == nullptr || replyLength == nullptr || payload == nullptr)
    return -1;
  // An empty payload yields no buffer and fails like an exhausted heap.
  Buffer copy = AllocateBuffer(payloadLength);
  if (copy == nullptr) {
    NoteFailure(link, payloadLength == 0 ? XPRN_REASON_BAD_REPLY
                                         : XPRN_REASON_NO_MEMORY);
    return -1;
  }
  // The slot and length are set only after the copy is complete, so a failure leaves both as they
  // were.
  std::memcpy(copy.get(), payload, payloadLength);
  *slot = std::move(copy);
  *replyLength = payloadLength;
  return 0;
}

int32_t OnSearchReply(PrinterLink* link, uint16_t status, RecordCursor cursor,
                      uint32_t* replyLength, const uint8_t* payload,
                      uint32_t payloadLength) {
  uint8_t** slot = cursor;
  // A full array is no error: with 25 bytes of room two records fit, 5 bytes remain, and later
  // answers are dropped while the collection goes on.
  if (slot == nullptr || *slot == nullptr ||
      Room(replyLength) < kPrinterAddressSize)
    return 1;
  uint8_t record[kPrinterAddressSize] = {};
  // A length of its own, since OnNicInfoReply overwrites the one it is given with 10: passing the
  // caller's 30 would lose the 20 bytes still free. A refused answer leaves the cursor and the
  // room unchanged.
  uint32_t recordLength = sizeof record;
  if (OnNicInfoReply(link, status, record, &recordLength, payload,
                     payloadLength) != 0)
    return 1;
  std::memcpy(*slot, record, sizeof record);
  *slot += kPrinterAddressSize;
  *replyLength -= kPrinterAddressSize;
  return 1;
}

}  // namespace wplx
