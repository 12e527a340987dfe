/*
 * Pins down how a device ID record is searched for a field and how the identity queries built on
 * such records answer. The first half calls wplx::FindDeviceIdField directly on records made by
 * Record(), with no printer involved. The second half sets or scripts a simulated printer, calls
 * the XPRN_ functions over a link to it, then compares the results, the output buffers and often
 * the requests the printer saw. Each printer test uses a loopback address of its own. Buffers are
 * mostly filled with 0xAA beforehand, so that a byte the library cleared can be told from one it
 * never touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "services/identity.h"
#include "sim/printer.h"
#include "support/service_link.h"
#include "wplxnet.h"

namespace {

// A record as the printer sends it: two length bytes, then the text.
std::vector<uint8_t> Record(const std::string& text) {
  // The length is big-endian and counts the text only, not its own two bytes: 30 characters give
  // the bytes 0 and 30 and a record of 32 bytes.
  std::vector<uint8_t> record(2 + text.size());
  record[0] = static_cast<uint8_t>(text.size() >> 8);
  record[1] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), record.begin() + 2);
  return record;
}

// One lookup and its answer. An item of -1 asks for the whole value, and items separated by commas
// count from 1. An item of 0 or past the last one answers an empty string; nullptr is kept for a
// key that is absent or a value that no ';' closes.
struct FieldCase {
  const char* text;
  const char* key;
  int32_t item;
  const char* answer;  // nullptr: no field found
};

// DES: holds two items, so the same text serves for a whole value, each item, and the numbers on
// both sides of the valid range.
const char kSample[] = "MFG:ACME;MDL:PX 100;DES:ACME PX 100,EXTRA;";

// The two CMD: rows fix where a key may match. It is found inside another field's value, so
// "DES:NOTE CMD:X;" answers X before the real CMD: field is reached. A key repeated before the ';'
// starts the value again, so "CMD:A,CMD:B;" has B as its first item. Empty items keep their place:
// in "A:1,,3;" item 2 is empty and item 3 is "3".
const FieldCase kFieldCases[] = {
    {kSample, "MDL:", -1, "PX 100"},
    {kSample, "DES:", 1, "ACME PX 100"},
    {kSample, "DES:", 2, "EXTRA"},
    {kSample, "DES:", 3, ""},
    {kSample, "DES:", 0, ""},
    {kSample, "DES:", -1, "ACME PX 100,EXTRA"},
    {kSample, "CLS:", 1, nullptr},
    {"MFG:ACME;MDL:PX 100", "MDL:", -1, nullptr},
    {"MFG:ACME;MDL:", "MDL:", -1, nullptr},
    {"DES:NOTE CMD:X;CMD:IVEC;", "CMD:", 1, "X"},
    {"CMD:A,CMD:B;", "CMD:", 1, "B"},
    {"MDL:;", "MDL:", 1, ""},
    {"MDL:;", "MDL:", -1, ""},
    {"", "MDL:", 1, nullptr},
    {"A:1,,3;", "A:", 2, ""},
    {"A:1,,3;", "A:", 3, "3"},
};

TEST(FindDeviceIdField, TableOfTexts) {
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(testing::Message() << c.text << " " << c.key << " " << c.item);
    std::vector<uint8_t> record = Record(c.text);
    const char* found =
        wplx::FindDeviceIdField(record.data(), record.size(), c.key, c.item);
    // A missing field and an empty one are different answers, so nullptr is checked apart from the
    // text comparison.
    if (c.answer == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.answer);
    }
  }
}

TEST(FindDeviceIdField, TextEndsAtZeroByteOrRecordSize) {
  // A zero byte ends the text even when the record goes on.
  std::vector<uint8_t> record = Record(std::string("A:1") + '\0' + "X;B:2;");
  // The field A: is open when the zero byte comes, so the ';' after the X must not close it.
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "A:", -1),
            nullptr);
  // B: is well formed but lies wholly behind the zero byte.
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "B:", -1),
            nullptr);
  // Only recordSize bytes are read: the ';' behind them does not count.
  record = Record("A:12;");
  // The length bytes still announce all 6 characters here. The size passed in is one less than the
  // record, and that is the limit that must hold.
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size() - 1, "A:", -1),
            nullptr);
  EXPECT_STREQ(wplx::FindDeviceIdField(record.data(), record.size(), "A:", -1),
               "12");
  // Two bytes or fewer hold no text.
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), 2, "A:", -1), nullptr);
  EXPECT_EQ(wplx::FindDeviceIdField(nullptr, 10, "A:", -1), nullptr);
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), nullptr, -1),
            nullptr);
}

TEST(FindDeviceIdField, SearchesFirst1023CharactersOnly) {
  // The field closes at character 1023 (0-based 1022): found. Moved one
  // character further, its ';' falls outside the searched text.
  std::string pad(1023 - std::strlen("K:v;"), 'x');
  // The pad is 1023 - 4 = 1019 characters, so "K:v;" takes the indexes 1019 to 1022 and its ';' is
  // the last character searched.
  std::vector<uint8_t> record = Record(pad + "K:v;");
  EXPECT_STREQ(wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1),
               "v");
  record = Record(pad + "yK:v;");
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1),
            nullptr);
  // A whole value of 1020 characters fits the result buffer, terminated.
  std::string value(1019, 'v');
  // Key, value and ';' make 2 + 1019 + 1 = 1022 characters, so the closing ';' is still within the
  // searched part.
  record = Record("K:" + value + ";");
  const char* found =
      wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), value);
}

// The returned pointer refers to a buffer that the next call on the same thread reuses. A caller
// who needs the text for longer must copy it first; this test keeps the old pointer on purpose to
// watch the buffer change.
TEST(FindDeviceIdField, EveryCallClearsTheResultBuffer) {
  std::vector<uint8_t> record = Record("K:long value;S:x;");
  const char* found =
      wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1);
  ASSERT_NE(found, nullptr);
  // A failed lookup clears it too, and a shorter answer leaves no tail.
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "Z:", -1),
            nullptr);
  EXPECT_STREQ(found, "");
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "S:", -1),
            found);
  // A string comparison would stop at the first zero. Comparing six bytes also shows that nothing
  // of "long value" is left behind the terminator.
  EXPECT_EQ(std::memcmp(found, "x\0\0\0\0\0", 6), 0);
}

// The lookup on the second thread must neither return the first thread's buffer nor change its
// text.
TEST(FindDeviceIdField, EachThreadHasItsOwnResultBuffer) {
  std::vector<uint8_t> mine = Record("K:mine;");
  const char* found = wplx::FindDeviceIdField(mine.data(), mine.size(), "K:", -1);
  ASSERT_NE(found, nullptr);
  const char* theirs = nullptr;
  std::thread other([&] {
    std::vector<uint8_t> record = Record("K:theirs;");
    theirs = wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1);
    // The text is read here because a buffer that belongs to this thread does not outlive it.
    // After the join only the address is compared.
    EXPECT_STREQ(theirs, "theirs");
  });
  other.join();
  EXPECT_NE(theirs, found);
  EXPECT_STREQ(found, "mine");
}

}  // namespace

// ---- The identity queries against the simulated printer ----

namespace {

using service_test::kAttempts;
using service_test::kTimeoutMs;
using service_test::PrinterAndLink;
using service_test::PrinterAt;

// The record is copied whole, its two length bytes included: 15 characters of text give a length
// of 17, and the other 47 bytes of the buffer must be zero.
TEST(GetDeviceID, CopiesRecordOverTheDatagramSocket) {
  PrinterAndLink p(PrinterAt("127.0.4.1"));
  ASSERT_TRUE(p.Start());
  p.printer.SetDeviceId("MFG:ACME;MDL:Q;");
  uint8_t buffer[64];
  std::memset(buffer, 0xAA, sizeof buffer);
  int32_t length = -1;
  ASSERT_EQ(XPRN_GetDeviceID(p.link, buffer, &length, sizeof buffer, kAttempts,
                             kTimeoutMs),
            0);
  std::vector<uint8_t> expected = Record("MFG:ACME;MDL:Q;");
  ASSERT_EQ(length, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0);
  for (size_t i = expected.size(); i < sizeof buffer; ++i)
    ASSERT_EQ(buffer[i], 0) << "byte " << i;

  std::vector<sim::Request> requests =
      p.printer.Requests(sim::Command::GetDeviceID);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].transport, sim::Transport::Udp);
  EXPECT_EQ(requests[0].header.code, 0x0130);
  EXPECT_EQ(requests[0].payload, (sim::Bytes{0, 0, 0, 0}));  // no job yet
}

// The record needs one byte more than its own size, so that a zero always follows it: 32 bytes fit
// a buffer of 33 but not one of 32. A record that does not fit is refused, not cut, with the
// length set to 0 and the whole buffer cleared.
TEST(GetDeviceID, RecordMustLeaveTheLastByteFree) {
  PrinterAndLink p(PrinterAt("127.0.4.2"));
  ASSERT_TRUE(p.Start());
  std::string text(30, 'x');  // a record of 32 bytes
  p.printer.SetDeviceId(text);
  struct Case {
    int32_t bufferSize;
    int32_t result;
  } cases[] = {{33, 0}, {32, 1}, {31, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    std::vector<uint8_t> buffer(c.bufferSize, 0xAA);
    int32_t length = -1;
    EXPECT_EQ(XPRN_GetDeviceID(p.link, buffer.data(), &length, c.bufferSize,
                               kAttempts, kTimeoutMs),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(length, 32);
      EXPECT_EQ(buffer[32], 0);
    } else {
      EXPECT_EQ(length, 0);
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0),
                static_cast<long>(buffer.size()));
    }
  }
}

TEST(GetDeviceID, FailedQueriesLeaveClearedBuffer) {
  PrinterAndLink p(PrinterAt("127.0.4.3"));
  ASSERT_TRUE(p.Start());
  // The scripted replies are used up in order, one for each call below: a failing status, a reply
  // without payload, and no reply at all.
  p.printer.On(sim::Command::GetDeviceID)
      .Once(sim::Reply().Status(0x8400))
      .Once(sim::Reply().Payload(sim::Bytes{}))  // refused: empty record
      .Once(sim::Reply().Drop());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    uint8_t buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    int32_t length = -1;
    // A single attempt ties each call to one scripted reply; a retry would take the reply meant
    // for the next round. The 500 ms bound the wait for the dropped one.
    EXPECT_EQ(XPRN_GetDeviceID(p.link, buffer, &length, sizeof buffer, 1, 500),
              1);
    EXPECT_EQ(length, 0);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0);
  }
  EXPECT_EQ(p.printer.RequestCount(sim::Command::GetDeviceID), 3u);
}

// Every call breaks one argument and leaves the others valid, so each check is tested alone. The
// final count of 1 is the version query itself.
TEST(Identity, BadArgumentsAnswerOneWithoutSending) {
  PrinterAndLink p(PrinterAt("127.0.4.4"));
  ASSERT_TRUE(p.Start());
  uint8_t buffer[64];
  char text[64];
  int32_t length = 0;
  int32_t type = 0;
  EXPECT_EQ(XPRN_GetDeviceID(nullptr, buffer, &length, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetDeviceID(p.link, buffer, &length, 0, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetDeviceID(p.link, nullptr, &length, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetDeviceID(p.link, buffer, nullptr, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetModelName(nullptr, text, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetModelName(p.link, text, 0, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetModelName(p.link, text, -1, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetModelName(p.link, nullptr, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetCommandType(nullptr, &type, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetCommandType(p.link, nullptr, kAttempts, kTimeoutMs), 1);
  // The sizes 19 and 17 are the least that hold the longest texts: 17 characters of MAC and 15 of
  // address, plus two each.
  EXPECT_EQ(XPRN_GetNICInfo(nullptr, text, 19, text, 17, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetNICInfo(p.link, text, 0, text, 17, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetNICInfo(p.link, text, 19, text, 0, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetNICInfo(p.link, nullptr, 19, text, 17, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetNICInfo(p.link, text, 19, nullptr, 17, kAttempts, kTimeoutMs), 1);
  // A query that does go out, so that anything sent before it has arrived.
  ASSERT_EQ(XPRN_CheckVersion(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(p.printer.RequestCount(), 1u);
}

TEST(GetModelName, KeyFollowsTheChannelClass) {
  // Each channel has its own port, so the port on which a request arrives shows which channel the
  // link used.
  sim::Config config = PrinterAt("127.0.4.5");
  config.ports = {sim::PortEntry{8611, {1, 0, 0, 0, 0, 0}},
                  sim::PortEntry{8612, {2, 0, 0, 0, 0, 0}},
                  sim::PortEntry{8613, {3, 0, 0, 0, 0, 0}},
                  sim::PortEntry{8614, {4, 0, 0, 0, 0, 0}}};
  // MDL: and DES: name different models, so the answer tells which key was read. Both have a
  // second item, which must not appear in the name.
  config.deviceId = "MFG:ACME;MDL:PX 200,B;DES:ACME PX 200 Deluxe,C;";
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  // Only the class-2 channel names the model under MDL:; every other class,
  // 0 included, reads DES:.
  struct Case {
    int32_t portKind;  // 0: XPRN_Open
    uint16_t code;
    uint16_t port;
    const char* name;
  } cases[] = {
      {0, 0x0130, 8611, "ACME PX 200 Deluxe"},
      {1, 0x0130, 8611, "ACME PX 200 Deluxe"},
      {2, 0x0230, 8612, "PX 200"},
      {3, 0x0330, 8613, "ACME PX 200 Deluxe"},
      {4, 0x0030, 8614, "ACME PX 200 Deluxe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portKind);
    // The fixture, and then each round, leaves the link open; it is closed before it is opened on
    // another channel.
    ASSERT_EQ(XPRN_Close(p.link), 0);
    ASSERT_EQ(c.portKind == 0
                  ? XPRN_Open(p.link, "127.0.4.5")
                  : XPRN_OpenEx(p.link, "127.0.4.5", c.portKind, kAttempts,
                                kTimeoutMs),
              0);
    // Without this the device ID request of the round before would still be counted, and the check
    // for exactly one request would fail from the second round on.
    p.printer.ClearRequests();
    char name[64];
    std::memset(name, 0xAA, sizeof name);
    ASSERT_EQ(XPRN_GetModelName(p.link, name, sizeof name, kAttempts, kTimeoutMs), 0);
    EXPECT_STREQ(name, c.name);
    std::vector<sim::Request> requests =
        p.printer.Requests(sim::Command::GetDeviceID);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.code, c.code);
    EXPECT_EQ(requests[0].localPort, c.port);
  }
}

// A name that is too long is cut and still counts as success, unlike a record that is too long for
// XPRN_GetDeviceID. With a size of 8, seven characters and the zero remain; with a size of 1 only
// the zero does.
TEST(GetModelName, CutToTheBufferOrMissing) {
  sim::Config config = PrinterAt("127.0.4.6");
  config.deviceId = "DES:ABCDEFGHIJKL;";
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  char name[16];
  std::memset(name, 0xAA, sizeof name);
  ASSERT_EQ(XPRN_GetModelName(p.link, name, 8, kAttempts, kTimeoutMs), 0);
  EXPECT_STREQ(name, "ABCDEFG");
  EXPECT_EQ(static_cast<uint8_t>(name[8]), 0xAA);  // only nameSize cleared
  ASSERT_EQ(XPRN_GetModelName(p.link, name, 1, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(name[0], 0);

  // There is no falling back to the other key: the DES: value is not closed, so the call fails
  // although MDL: has a usable name.
  p.printer.SetDeviceId("MDL:ABC;DES:unclosed");
  std::memset(name, 0xAA, sizeof name);
  EXPECT_EQ(XPRN_GetModelName(p.link, name, sizeof name, kAttempts, kTimeoutMs), 1);
  for (char c : name) ASSERT_EQ(c, 0);
  p.printer.On(sim::Command::GetDeviceID).Once(sim::Reply().Status(0x8100));
  EXPECT_EQ(XPRN_GetModelName(p.link, name, sizeof name, kAttempts, kTimeoutMs), 1);
}

// The type is 0 if one of the first eight CMD: items is exactly IVEC, case included, and 1
// otherwise. A missing or unclosed CMD: field is no error: the call still returns 0 and gives type
// 1.
TEST(GetCommandType, IvecAmongTheFirstEightItems) {
  PrinterAndLink p(PrinterAt("127.0.4.7"));
  ASSERT_TRUE(p.Start());
  struct Case {
    const char* deviceId;
    int32_t commandType;
  } cases[] = {
      {"CMD:ACMEPL,IVEC;", 0},
      {"CMD:IVEC;", 0},
      {"CMD:A,B,C,D,E,F,G,IVEC;", 0},     // eighth item
      {"CMD:A,B,C,D,E,F,G,H,IVEC;", 1},   // ninth item is not looked at
      {"CMD:ACMEPL,ivec;", 1},
      {"CMD:ACMEPL,IVEC2;", 1},
      {"CMD:ACMEPL,IVEC", 1},                // value not closed
      {"MDL:X;", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceId);
    p.printer.SetDeviceId(c.deviceId);
    // A fresh opening each time: ivecSupported, once set, stays until close.
    ASSERT_EQ(XPRN_Close(p.link), 0);
    ASSERT_EQ(XPRN_Open(p.link, "127.0.4.7"), 0);
    // 77 is neither of the two answers, so a type that was not written would show.
    int32_t type = 77;
    EXPECT_EQ(XPRN_GetCommandType(p.link, &type, kAttempts, kTimeoutMs), 0);
    EXPECT_EQ(type, c.commandType);
  }
}

TEST(GetCommandType, IvecStaysKnownUntilClose) {
  sim::Config config = PrinterAt("127.0.4.8");
  config.deviceId = "CMD:IVEC;";
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  int32_t type = 77;
  ASSERT_EQ(XPRN_GetCommandType(p.link, &type, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(type, 0);

  // The printer now lists no IVEC; the link still knows it does.
  p.printer.SetDeviceId("CMD:ACMEPL;");
  // Once IVEC is known and the printer no longer lists it, the call returns 0 but leaves the out
  // value as it was. The 77 set here must therefore survive.
  type = 77;
  EXPECT_EQ(XPRN_GetCommandType(p.link, &type, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(type, 77);

  // A failed read leaves the out value alone.
  p.printer.On(sim::Command::GetDeviceID).Once(sim::Reply().Status(0x8400));
  EXPECT_EQ(XPRN_GetCommandType(p.link, &type, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(type, 77);

  // Closing the link forgets what was known about IVEC, so the same device ID now gives type 1.
  ASSERT_EQ(XPRN_Close(p.link), 0);
  ASSERT_EQ(XPRN_Open(p.link, "127.0.4.8"), 0);
  EXPECT_EQ(XPRN_GetCommandType(p.link, &type, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(type, 1);
}

// Two bytes of each size are held back, not just one for the terminator. The MAC text has 17
// characters, so a size of 19 holds it whole and 18 cuts it to 16. Sizes of 2 and 1 give an empty
// text, and the call still succeeds.
TEST(GetNICInfo, TextsTakeAtMostSizeMinusTwoCharacters) {
  sim::Config config = PrinterAt("127.0.4.9");
  config.mac = {0x02, 0x00, 0x00, 0x0c, 0xde, 0xf9};
  config.reportedAddress = "203.100.113.255";  // the longest form, 15 chars
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  struct Case {
    int32_t macSize;
    int32_t ipSize;
    const char* mac;
    const char* ip;
  } cases[] = {
      {19, 17, "02-00-00-0c-de-f9", "203.100.113.255"},
      {18, 16, "02-00-00-0c-de-f", "203.100.113.25"},
      {64, 64, "02-00-00-0c-de-f9", "203.100.113.255"},
      {3, 3, "0", "2"},
      {2, 2, "", ""},
      {1, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.macSize << "/" << c.ipSize);
    // The arrays are larger than the largest size passed, 64, so the byte just behind the
    // announced size can be read and checked.
    char mac[80];
    char ip[80];
    std::memset(mac, 0xAA, sizeof mac);
    std::memset(ip, 0xAA, sizeof ip);
    ASSERT_EQ(XPRN_GetNICInfo(p.link, mac, c.macSize, ip, c.ipSize, kAttempts,
                              kTimeoutMs),
              0);
    EXPECT_STREQ(mac, c.mac);
    EXPECT_STREQ(ip, c.ip);
    for (int i = static_cast<int>(std::strlen(c.mac)); i < c.macSize; ++i)
      ASSERT_EQ(mac[i], 0) << i;
    // The cast is needed where char is signed: 0xAA would otherwise read as -86 and never equal
    // 0xAA.
    EXPECT_EQ(static_cast<uint8_t>(mac[c.macSize]), 0xAA);
    EXPECT_EQ(static_cast<uint8_t>(ip[c.ipSize]), 0xAA);
  }
}

// Every hex digit in both places of a byte, and every decimal width of an
// address byte, 0 and 255 included.
TEST(GetNICInfo, TextsSpellEveryByteValue) {
  PrinterAndLink p(PrinterAt("127.0.4.11"));
  ASSERT_TRUE(p.Start());
  struct Case {
    std::array<uint8_t, 6> mac;
    const char* address;
    const char* macText;
  } cases[] = {
      {{0x02, 0x01, 0x23, 0x45, 0x67, 0x89}, "0.0.0.0", "02-01-23-45-67-89"},
      {{0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba}, "255.255.255.255",
       "ab-cd-ef-fe-dc-ba"},
      {{0x12, 0x9f, 0xa0, 0x0f, 0xf0, 0xff}, "9.10.99.100", "12-9f-a0-0f-f0-ff"},
      {{0x02, 0x00, 0x00, 0x0c, 0x7e, 0x81}, "199.200.101.1",
       "02-00-00-0c-7e-81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    p.printer.SetMac(c.mac);
    p.printer.SetReportedAddress(c.address);
    char mac[19];
    char ip[17];
    ASSERT_EQ(XPRN_GetNICInfo(p.link, mac, sizeof mac, ip, sizeof ip,
                              kAttempts, kTimeoutMs),
              0);
    EXPECT_STREQ(mac, c.macText);
    EXPECT_STREQ(ip, c.address);
  }
}

TEST(GetNICInfo, FailedQueryLeavesClearedTexts) {
  PrinterAndLink p(PrinterAt("127.0.4.10"));
  ASSERT_TRUE(p.Start());
  // A record whose address lengths are not 6 (MAC) and 4 (IPv4) is not an
  // address record, however many bytes follow.
  const sim::Bytes badLengths[] = {
      {0, 1, 8, 0, 8, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
      {0, 1, 8, 0, 6, 6, 2, 0, 0, 0, 0, 9, 192, 0, 2, 7, 0, 0},
      {0, 1, 8, 0, 6, 0, 2, 0, 0, 0, 0, 9, 192, 0, 2, 7},
      {0, 1, 8, 0, 4, 6, 2, 0, 0, 0, 0, 9, 192, 0, 2, 7},
  };
  // The bytes at index 4 and 5 hold the two lengths; the rows have 8 and 4, 6 and 6, 6 and 0, 4
  // and 6, so each length is wrong at least once while the other is right.
  for (const sim::Bytes& payload : badLengths) {
    p.printer.On(sim::Command::GetNicInfo).Once(sim::Reply().Payload(payload));
  }
  p.printer.On(sim::Command::GetNicInfo).Once(sim::Reply().Status(0x8300));
  // One round for each bad record and one for the failing status, five in all.
  for (size_t i = 0; i < std::size(badLengths) + 1; ++i) {
    SCOPED_TRACE(i);
    char mac[19];
    char ip[17];
    std::memset(mac, 0xAA, sizeof mac);
    std::memset(ip, 0xAA, sizeof ip);
    EXPECT_EQ(XPRN_GetNICInfo(p.link, mac, sizeof mac, ip, sizeof ip,
                              kAttempts, kTimeoutMs),
              1);
    for (char c : mac) ASSERT_EQ(c, 0);
    for (char c : ip) ASSERT_EQ(c, 0);
  }
  // Several attempts were allowed, yet five calls made five requests: a reply that is refused ends
  // the call and is not asked for again.
  EXPECT_EQ(p.printer.RequestCount(sim::Command::GetNicInfo), std::size(badLengths) + 1);
}

}  // namespace
