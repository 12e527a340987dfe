// The bytes of the wire format and the reply handlers, without a printer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "core/link.h"
#include "core/packet.h"
#include "core/reply_handlers.h"
#include "support/link_holder.h"
#include "wplxnet.h"

namespace {

using testing_support::LinkHolder;

using wplx::Buffer;
using wplx::PortConfigEntry;

// The values have different high and low bytes, so a swapped byte order or two exchanged fields
// would show. Four magic bytes, four 16-bit fields and the 32-bit length make up the 16 bytes.
TEST(Packet, HeaderEncodesBigEndianAfterMagic) {
  wplx::PacketHeader header{0x8230, 0x8502, 0x0102, 0xA0B0, 0x01020304};
  uint8_t bytes[16] = {};
  wplx::EncodeHeader(header, std::span<uint8_t, 16>(bytes));
  const uint8_t expected[16] = {'Q',  'Z',  'N',  'T',  0x82, 0x30, 0x85, 0x02,
                                0x01, 0x02, 0xA0, 0xB0, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);

  wplx::PacketHeader decoded;
  // Decoding the bytes just written must give back the same five fields, which ties both
  // directions to one layout.
  ASSERT_TRUE(wplx::DecodeHeader(bytes, &decoded));
  EXPECT_EQ(decoded.code, 0x8230);
  EXPECT_EQ(decoded.status, 0x8502);
  EXPECT_EQ(decoded.sequence, 0x0102);
  EXPECT_EQ(decoded.session, 0xA0B0);
  EXPECT_EQ(decoded.payloadLength, 0x01020304u);
}

TEST(Packet, DecodeRefusesShortOrWrongMagic) {
  // The magic is right and the other twelve bytes are zero, so the first refusal comes from the
  // length of 15 alone and the second from the changed letter.
  uint8_t bytes[16] = {'Q', 'Z', 'N', 'T'};
  wplx::PacketHeader decoded;
  EXPECT_FALSE(wplx::DecodeHeader(std::span<const uint8_t>(bytes, 15), &decoded));
  bytes[3] = 't';
  EXPECT_FALSE(wplx::DecodeHeader(bytes, &decoded));
}

TEST(Packet, CommandCodeCarriesChannelClass) {
  // The class replaces bits 8 to 11 of the base: 0x0130 with 0x0200 gives 0x0230, and with class 0
  // it gives 0x0030. A base of 0 is the exception and stays 0 whatever the class, which is why the
  // port table query has code 0.
  struct Case {
    uint16_t base, channelClass, code;
  } cases[] = {
      {0x0130, 0x0100, 0x0130}, {0x0130, 0x0200, 0x0230},
      {0x0130, 0x0300, 0x0330}, {0x0130, 0x0000, 0x0030},
      {0x0000, 0x0100, 0x0000}, {0x0000, 0x0300, 0x0000},
      {0x0000, 0x0000, 0x0000}, {0x0121, 0x0200, 0x0221},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << " class " << c.channelClass);
    EXPECT_EQ(wplx::ComposeCommandCode(c.base, c.channelClass), c.code);
  }
}

// Every command is found by its exact name; what each sends is checked on
// the wire (command_test.cc).
TEST(Packet, EveryCommandIsFoundByItsName) {
  const char* names[] = {"GetPortConfig", "GetVersionInfo", "GetNicInfo", "SessionStart",
                         "SessionEnd", "GetSessionInfo", "GetTimeout", "SetTimeout",
                         "DataRead", "DataWrite", "GetDeviceID", "SoftReset", "Search"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(wplx::FindCommand(name), nullptr);
  }
}

TEST(Packet, LookupIsExactAndNeverMatchesTheEndRow) {
  // The table's closing row must not be returned as a command. Null, an empty name, other letter
  // case and a trailing space all give null too.
  EXPECT_EQ(wplx::FindCommand("__end__"), nullptr);
  EXPECT_EQ(wplx::FindCommand(nullptr), nullptr);
  EXPECT_EQ(wplx::FindCommand("search"), nullptr);
  EXPECT_EQ(wplx::FindCommand("Search "), nullptr);
  EXPECT_EQ(wplx::FindCommand(""), nullptr);
  // Search and GetNicInfo share a code but stay separate rows.
  EXPECT_NE(wplx::FindCommand("Search"), wplx::FindCommand("GetNicInfo"));
}

// ---- Reply handlers -------------------------------------------------------

TEST(ReplyHandlers, UInt32NeedsFourBytesAndRoomForThem) {
  // Holds a fifth byte so that the case with payload length 5 reads no memory outside the array.
  const uint8_t four[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  // The payload must be exactly 4 bytes and the room at least 4. A room of 8 is accepted and then
  // lowered to the 4 bytes written.
  struct Case {
    uint32_t payloadLength, room;
    int32_t result;
  } cases[] = {{4, 4, 0}, {4, 8, 0}, {3, 4, -1}, {5, 8, -1}, {0, 4, -1}, {4, 3, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payloadLength << " into " << c.room);
    uint32_t value = 0xEEEEEEEE;
    uint32_t length = c.room;
    EXPECT_EQ(wplx::OnUInt32Reply(nullptr, 0, &value, &length, four, c.payloadLength), c.result);
    // The big-endian bytes 01 02 03 04 become 0x01020304. On a refusal the marker value and the
    // offered room must both be unchanged.
    EXPECT_EQ(value, c.result == 0 ? 0x01020304u : 0xEEEEEEEEu);
    EXPECT_EQ(length, c.result == 0 ? 4u : c.room);
  }
}

TEST(ReplyHandlers, VersionTakesFirstTwoOfFourBytes) {
  const uint8_t payload[5] = {1, 0, 7, 7, 9};
  // The third byte is a guard. The room offered is 3, but the handler writes two bytes and reports
  // 2.
  uint8_t out[3] = {0xEE, 0xEE, 0xEE};
  uint32_t length = 3;
  EXPECT_EQ(wplx::OnVersionReply(nullptr, 0, out, &length, payload, 4), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(length, 2u);

  uint8_t untouched[2] = {0xEE, 0xEE};
  length = 2;
  EXPECT_EQ(wplx::OnVersionReply(nullptr, 0, untouched, &length, payload, 5), -1);
  EXPECT_EQ(wplx::OnVersionReply(nullptr, 0, untouched, &length, payload, 3), -1);
  // A room of 1 cannot take the two version bytes, even though the payload is right.
  length = 1;
  EXPECT_EQ(wplx::OnVersionReply(nullptr, 0, untouched, &length, payload, 4), -1);
  EXPECT_EQ(untouched[0], 0xEE);
}

// Builds a 16-byte payload: four leading bytes, two length bytes, the MAC and the IPv4 address.
// Six and four address bytes are written whatever the length bytes claim, so a test can spoil one
// length without changing the size.
std::vector<uint8_t> NicInfo(const uint8_t mac[6], const uint8_t ip[4],
                             uint8_t hardwareLength = 6, uint8_t protocolLength = 4) {
  std::vector<uint8_t> p = {0xAB, 0xCD, 0x12, 0x34, hardwareLength, protocolLength};
  p.insert(p.end(), mac, mac + 6);
  p.insert(p.end(), ip, ip + 4);
  return p;
}

TEST(ReplyHandlers, NicInfoCopiesMacThenAddress) {
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t ip[4] = {192, 0, 2, 7};
  auto payload = NicInfo(mac, ip);
  payload.push_back(0x99);  // longer payloads are fine
  PrinterAddress out;
  std::memset(&out, 0xEE, sizeof out);
  uint32_t length = 10;
  // The payload is 17 bytes, one more than needed, and the extra byte is ignored; length still
  // reports the 10 bytes of MAC and address.
  EXPECT_EQ(wplx::OnNicInfoReply(nullptr, 0, &out, &length, payload.data(), 17), 0);
  EXPECT_EQ(std::memcmp(out.mac, mac, 6), 0);
  EXPECT_EQ(std::memcmp(out.ipv4, ip, 4), 0);
  EXPECT_EQ(length, 10u);

  // Every row breaks one condition and keeps the others valid: a wrong length byte, a payload one
  // byte short, or a room one byte below the 10 needed.
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    uint32_t room;
  } refused[] = {
      {"hardware length 8", NicInfo(mac, ip, 8, 4), 10},
      {"protocol length 6", NicInfo(mac, ip, 6, 6), 10},
      {"15 bytes", std::vector<uint8_t>(payload.begin(), payload.begin() + 15), 10},
      {"room 9", NicInfo(mac, ip), 9},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    PrinterAddress untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    uint32_t room = c.room;
    EXPECT_EQ(wplx::OnNicInfoReply(nullptr, 0, &untouched, &room, c.payload.data(),
                                   static_cast<uint32_t>(c.payload.size())),
              -1);
    EXPECT_EQ(untouched.mac[0], 0xEE);
    EXPECT_EQ(room, c.room);
  }
}

TEST(ReplyHandlers, PortConfigDecodesBcdEntriesAndIgnoresTrailingBytes) {
  const uint8_t payload[20] = {0x86, 0x12, 2, 3, 0, 0, 0, 0,     // 8612: kinds 2, 3
                               0x86, 0x14, 1, 0, 0, 0, 0, 9,     // 8614: kinds 1, 9
                               0x86, 0x11, 1, 1};                // not a whole entry
  // Starts as zeros, so the third row can show that the four leftover bytes were not decoded as an
  // entry.
  PortConfigEntry table[4] = {};
  uint32_t length = 32;
  EXPECT_EQ(wplx::OnPortConfigReply(nullptr, 0, table, &length, payload, 20), 0);
  EXPECT_EQ(table[0].port, 8612);
  EXPECT_EQ(table[0].kinds[0], 2);
  EXPECT_EQ(table[0].kinds[1], 3);
  EXPECT_EQ(table[1].port, 8614);
  EXPECT_EQ(table[1].kinds[5], 9);
  EXPECT_EQ(table[2].port, 0);
  EXPECT_EQ(table[2].kinds[0], 0);
  // The other handlers set length to what they wrote. Here the caller has to find the end of the
  // table by its zero ports.
  EXPECT_EQ(length, 32u);  // left as the caller set it
}

TEST(ReplyHandlers, PortConfigTakesNibblesAtTheirValue) {
  const uint8_t payload[8] = {0x1A, 0xF0, 4, 0, 0, 0, 0, 0};
  PortConfigEntry table[1] = {};
  uint32_t length = 8;
  EXPECT_EQ(wplx::OnPortConfigReply(nullptr, 0, table, &length, payload, 8), 0);
  // The nibbles 1, 10, 15 and 0 make 1000 + 1000 + 150 + 0 = 2150. That is no port a printer opens
  // on, so the handler decodes without judging the range and leaves that to the opening.
  EXPECT_EQ(table[0].port, 1 * 1000 + 10 * 100 + 15 * 10 + 0);
}

TEST(ReplyHandlers, PortConfigRefusesMoreThanTheRoomAndWritesNothing) {
  uint8_t payload[40];
  // Five entries of 8 bytes against a room of 32. The table must stay zero, so the size is checked
  // before the first entry is stored.
  for (int i = 0; i < 40; i += 8) {
    const uint8_t entry[8] = {0x86, 0x11, 1, 2, 3, 0, 0, 0};
    std::memcpy(payload + i, entry, 8);
  }
  PortConfigEntry table[4] = {};
  uint32_t length = 32;
  EXPECT_EQ(wplx::OnPortConfigReply(nullptr, 0, table, &length, payload, 40), -1);
  EXPECT_EQ(table[0].port, 0);
  // Shorter than one entry: success with nothing written.
  EXPECT_EQ(wplx::OnPortConfigReply(nullptr, 0, table, &length, payload, 7), 0);
  EXPECT_EQ(table[0].port, 0);
}

TEST(ReplyHandlers, SessionInfoTurnsNumbersToHostOrder) {
  // Just the two leading 16-bit numbers are converted; the other 384 bytes are copied as they
  // come. The second number has its top bit set, 0x8001, to catch a wrong sign or byte order.
  uint8_t payload[388] = {0x01, 0x02, 0x80, 0x01};
  for (int i = 4; i < 388; ++i) payload[i] = static_cast<uint8_t>(i);
  uint8_t out[388];
  std::memset(out, 0xEE, sizeof out);
  uint32_t length = sizeof out;
  EXPECT_EQ(wplx::OnSessionInfoReply(nullptr, 0, out, &length, payload, 388), 0);
  // Copied out with memcpy because out is a plain byte array with no alignment promised for a
  // uint16_t.
  uint16_t first, second;
  std::memcpy(&first, out, 2);
  std::memcpy(&second, out + 2, 2);
  EXPECT_EQ(first, 0x0102);
  EXPECT_EQ(second, 0x8001);
  EXPECT_EQ(std::memcmp(out + 4, payload + 4, 384), 0);
  EXPECT_EQ(length, 388u);

  std::memset(out, 0xEE, sizeof out);
  // One byte less room than the payload needs is refused; three payload bytes, which do not even
  // hold both numbers, are refused as well.
  length = 387;
  EXPECT_EQ(wplx::OnSessionInfoReply(nullptr, 0, out, &length, payload, 388), -1);
  length = 388;
  EXPECT_EQ(wplx::OnSessionInfoReply(nullptr, 0, out, &length, payload, 3), -1);
  EXPECT_EQ(out[0], 0xEE);
}

TEST(ReplyHandlers, CopyHandsOverANewBufferAndRefusesEmptyPayload) {
  const uint8_t payload[5] = {'h', 'e', 'l', 'l', 'o'};
  Buffer slot;
  uint32_t length = 1;  // the room offered is not compared
  EXPECT_EQ(wplx::OnCopyReply(nullptr, 0, &slot, &length, payload, 5), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(std::memcmp(slot.get(), payload, 5), 0);
  EXPECT_EQ(length, 5u);

  // A refused empty payload must keep the buffer from the call before and leave length at 99, so
  // earlier data is not lost.
  uint8_t* before = slot.get();
  length = 99;
  EXPECT_EQ(wplx::OnCopyReply(nullptr, 0, &slot, &length, nullptr, 0), -1);
  EXPECT_EQ(slot.get(), before);
  EXPECT_EQ(length, 99u);
}

TEST(ReplyHandlers, CopyWithoutMemoryLeavesSlotAlone) {
  const uint8_t payload[3] = {1, 2, 3};
  Buffer slot;
  uint32_t length = 0;
  // Makes the next allocation fail. The setting lives outside this test, so -1 turns it off again
  // straight after the call; otherwise later tests would fail to allocate.
  wplx::SetAllocationFailureAfter(0);
  EXPECT_EQ(wplx::OnCopyReply(nullptr, 0, &slot, &length, payload, 3), -1);
  wplx::SetAllocationFailureAfter(-1);
  EXPECT_EQ(slot, nullptr);
}

TEST(ReplyHandlers, SearchStoresWhileRoomLastsAndSkipsBadReplies) {
  const uint8_t ip[4] = {192, 0, 2, 1};
  uint8_t macs[3][6] = {{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3}};
  // Two records of 10 bytes make a room of 20. After one reply the cursor points at array[1] and
  // the room is 10.
  PrinterAddress array[2];
  std::memset(array, 0xEE, sizeof array);
  uint8_t* next = reinterpret_cast<uint8_t*>(array);
  uint32_t room = sizeof array;

  auto first = NicInfo(macs[0], ip);
  // The result is 1 for stored, skipped and surplus replies alike, so it does not tell whether a
  // record was added. The moved cursor and the reduced room do.
  EXPECT_EQ(wplx::OnSearchReply(nullptr, 0, &next, &room, first.data(), 16), 1);
  EXPECT_EQ(next, reinterpret_cast<uint8_t*>(&array[1]));
  EXPECT_EQ(room, 10u);

  // The wrong hardware length gets this reply skipped without using up a place, which is why the
  // third printer lands in array[1] further down.
  auto bad = NicInfo(macs[1], ip, 8, 4);
  EXPECT_EQ(wplx::OnSearchReply(nullptr, 0, &next, &room, bad.data(), 16), 1);
  EXPECT_EQ(next, reinterpret_cast<uint8_t*>(&array[1]));
  EXPECT_EQ(room, 10u);

  auto third = NicInfo(macs[2], ip);
  EXPECT_EQ(wplx::OnSearchReply(nullptr, 0, &next, &room, third.data(), 16), 1);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(std::memcmp(array[0].mac, macs[0], 6), 0);
  EXPECT_EQ(std::memcmp(array[1].mac, macs[2], 6), 0);
  EXPECT_EQ(std::memcmp(array[1].ipv4, ip, 4), 0);

  // No room left: taken, not stored, nothing written past the array.
  uint8_t* end = next;
  EXPECT_EQ(wplx::OnSearchReply(nullptr, 0, &next, &room, first.data(), 16), 1);
  EXPECT_EQ(next, end);
}

TEST(ReplyHandlers, SessionEndClearsSessionAndClosesStream) {
  LinkHolder h;
  // The pair plays the session's connection: the link owns one end and other keeps the far end to
  // watch it being closed.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  wplx::Descriptor other(pair[1]);
  h.link->streamSocket.Reset(pair[0]);
  h.link->sessionId = 77;
  // Target, length and payload may all be null here, since the handler works on the link alone.
  EXPECT_EQ(wplx::OnSessionEndReply(h.link, 0, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(h.link->sessionId, 0);
  EXPECT_FALSE(h.link->streamSocket.IsOpen());
  // The far end sees the close.
  char byte;
  // A recv result of 0 means end of stream. Had the link kept its end open, MSG_DONTWAIT would
  // make this return -1 instead of blocking.
  EXPECT_EQ(recv(other.Get(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST(ReplyHandlers, SessionStartKeepsJobNumberWhenConnectionFails) {
  LinkHolder h;
  // Nothing listens on this address: the connection is refused.
  std::strcpy(h.link->hostText, "127.0.2.250");
  const uint8_t payload[4] = {0x00, 0x00, 0x30, 0x39};
  uint32_t length = 4;
  // The payload 0x00003039 is 12345. The job number is kept although the result is -3, so a caller
  // that sees -3 must not assume that jobId is unchanged.
  EXPECT_EQ(wplx::OnSessionStartReply(h.link, 0, &h.link->jobId, &length, payload, 4), -3);
  EXPECT_EQ(h.link->jobId, 12345u);
  EXPECT_FALSE(h.link->streamSocket.IsOpen());

  // Reset first, so that the refusal of a three-byte payload can be seen to write nothing.
  h.link->jobId = 0;
  EXPECT_EQ(wplx::OnSessionStartReply(h.link, 0, &h.link->jobId, &length, payload, 3), -1);
  EXPECT_EQ(h.link->jobId, 0u);
}

}  // namespace

// Each handler takes one kind of reply target; a target of another kind is
// refused as a missing argument instead of being read as the wrong thing,
// and no target reaches the handler as a null of its kind.
TEST(ReplyHandlers, TargetOfAnotherKindIsRefused) {
  // These handlers are reached through the command table and take a ReplyTarget, which carries the
  // kind of its pointer; the tests above call the reply functions directly with plain pointers.
  const uint8_t four[4] = {0, 0, 0, 9};
  const wplx::CommandEntry* timeout = wplx::FindCommand("GetTimeout");
  const wplx::CommandEntry* read = wplx::FindCommand("DataRead");
  ASSERT_NE(timeout, nullptr);
  ASSERT_NE(read, nullptr);
  Buffer slot;
  uint32_t number = 0;
  uint8_t bytes[8] = {};
  uint8_t* cursor = bytes;
  uint32_t length = 4;
  // GetTimeout wants a uint32_t. A buffer slot, raw bytes and a cursor each give -7, an empty
  // target gives -1, and the matching kind gives 0 and stores 9.
  EXPECT_EQ(timeout->handler(nullptr, 0, wplx::ReplyTarget(&slot), &length, four, 4), -7);
  EXPECT_EQ(timeout->handler(nullptr, 0, wplx::ReplyTarget(bytes), &length, four, 4), -7);
  EXPECT_EQ(timeout->handler(nullptr, 0, wplx::ReplyTarget(&cursor), &length, four, 4), -7);
  EXPECT_EQ(timeout->handler(nullptr, 0, wplx::ReplyTarget(), &length, four, 4), -1);
  EXPECT_EQ(timeout->handler(nullptr, 0, wplx::ReplyTarget(&number), &length, four, 4), 0);
  EXPECT_EQ(number, 9u);
  // The same number that GetTimeout accepted is refused by DataRead, which hands its payload over
  // in a buffer slot.
  EXPECT_EQ(read->handler(nullptr, 0, wplx::ReplyTarget(&number), &length, four, 4), -7);
  EXPECT_EQ(read->handler(nullptr, 0, wplx::ReplyTarget(&slot), &length, four, 4), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot[3], 9);
  // The handler can be asked which kind of target it fills before a command runs: a slot for
  // DataRead, not for GetTimeout, and a series of records for Search.
  EXPECT_TRUE(read->handler.RepliesIntoSlot());
  EXPECT_FALSE(timeout->handler.RepliesIntoSlot());
  EXPECT_TRUE(wplx::FindCommand("Search")->handler.CollectsRecords());
}
