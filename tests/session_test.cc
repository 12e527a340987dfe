/*
 * Drives the XPRN session calls (start, end, session info, timeout, soft reset, abort) against a
 * simulated printer on a loopback address, and checks both sides: what the printer recorded and
 * what the link still holds. Each test builds its own printer and link on a separate address and
 * must start the pair before the first call. The link carries a start count, a job number, a
 * session id and a stream socket from call to call, so the order of calls within a test matters.
 * Replies can be scripted in advance to provoke refusals, lost answers and malformed data. The
 * helpers at the top build the expected wire fields and cut recorded payloads apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/printer.h"
#include "support/service_link.h"
#include "wplxnet.h"

// Internals the tests look at: the link's session fields.
#include "core/link.h"

namespace {

using service_test::kAttempts;
using service_test::kTimeoutMs;
using service_test::PrinterAndLink;
using service_test::PrinterAt;
using service_test::Stopwatch;
using sim::Bytes;

// The payload opens with the 4-byte count and the 4-byte job number, so the fields start at 8. Two
// fields of 64 bytes follow, then one of 256: 8 + 64 = 72, 72 + 64 = 136, and 136 + 256 = 392, the
// payload size the tests expect.
constexpr size_t kField1 = 8;    // the host's second text
constexpr size_t kField2 = 72;   // the host's first text
constexpr size_t kField3 = 136;  // the host's third text

// A field as the printer must receive it: FE FF, then one unit per
// character (given here as UTF-16 units), zero-padded.
Bytes Field(const std::u16string& units, size_t size) {
  // The caller keeps 2 + 2 * units.size() within size, since the loop writes without checking: at
  // most 31 units for 64 bytes and 127 for 256.
  Bytes field(size, 0);
  // An empty text gets no mark either, so the field is zero from its first byte.
  if (units.empty()) return field;
  field[0] = 0xFE;
  field[1] = 0xFF;
  for (size_t i = 0; i < units.size(); ++i) {
    // High byte first: U+20AC becomes 20 AC, and 'A' becomes 00 41.
    field[2 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
    field[3 + 2 * i] = static_cast<uint8_t>(units[i]);
  }
  return field;
}
// Widens byte by byte, without decoding UTF-8, so it suits ASCII only. Texts with other characters
// go to the UTF-16 overload as u"" literals.
Bytes Field(const std::string& ascii, size_t size) {
  return Field(std::u16string(ascii.begin(), ascii.end()), size);
}

// The range must lie inside bytes. The tests assert the payload's size before they slice it.
Bytes Slice(const Bytes& bytes, size_t offset, size_t size) {
  return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
}

// Needs four bytes from offset on; the number is read most significant byte first.
uint32_t Be32(const Bytes& bytes, size_t offset) { return sim::GetU32(&bytes[offset]); }

// With no start recorded this returns an empty payload, as back() on an empty vector is undefined.
// Callers that assert the size of 392 then fail there with a clear message.
Bytes LastStartPayload(const sim::Printer& printer) {
  std::vector<sim::Request> starts = printer.Requests(sim::Command::SessionStart);
  return starts.empty() ? Bytes() : starts.back().payload;
}

TEST(SessionStart, PayloadCarriesTheTextsInFieldOrder) {
  PrinterAndLink p(PrinterAt("127.0.4.50"));
  ASSERT_TRUE(p.Start());
  // The first two texts swap places on the wire: "first" is expected at offset 72 and "second" at
  // offset 8. Distinct words make a mix-up visible.
  ASSERT_EQ(XPRN_SessionStart(p.link, "first", "second",
                              "caf\xc3\xa9 \xe2\x82\xac 5", kAttempts,
                              kTimeoutMs),
            0);
  std::vector<sim::Request> starts = p.printer.Requests(sim::Command::SessionStart);
  // Fatal on purpose, because starts[0] is read next.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].transport, sim::Transport::Udp);
  EXPECT_EQ(starts[0].header.code, 0x0110);
  const Bytes& payload = starts[0].payload;
  ASSERT_EQ(payload.size(), 392u);
  EXPECT_EQ(Slice(payload, 0, 8), Bytes(8, 0));  // count 0, no job yet
  EXPECT_EQ(Slice(payload, kField1, 64), Field("second", 64));
  EXPECT_EQ(Slice(payload, kField2, 64), Field("first", 64));
  // The third text is 11 bytes of UTF-8 but 8 characters, so the field holds the mark, 16 bytes of
  // units and 238 zeros. A byte-by-byte copy would give 11 units and fail here.
  EXPECT_EQ(Slice(payload, kField3, 256), Field(u"caf\u00e9 \u20ac 5", 256));

  // Started: the printer's job number is kept and the stream is connected.
  EXPECT_EQ(p.link->jobId, p.printer.CurrentJobId());
  EXPECT_TRUE(p.link->streamSocket.IsOpen());
  // The printer's thread takes the connection in its own time.
  for (int i = 0; i < 200 && p.printer.ConnectionsAccepted() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after at most 200 rounds of 10 ms, so a connection that never comes fails
  // here after about two seconds and does not hang the test.
  EXPECT_EQ(p.printer.ConnectionsAccepted(), 1);
  EXPECT_TRUE(p.printer.SessionActive());
}

// The steps share one link, and each expects the state left by those before it. The ASSERTs
// therefore end the whole test at the first call that fails, since later rows would mean nothing.
TEST(SessionStart, StartCountsAndJobNumbers) {
  sim::Config config = PrinterAt("127.0.4.51");
  // The four bytes differ, so a number sent in the wrong byte order cannot pass. The printer adds
  // the step for each new job: five starts yield 0x01020304, 0x02030405, 0x03040506, 0x04050607
  // and 0x05060708, and the last row sends the fifth one back.
  config.firstJobId = 0x01020304;
  config.jobIdStep = 0x01010101;
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  struct Step {
    enum { Start, End, Reset, DeviceId } what;
    // A start sends the count as it stood before that start, so the first one sends 0.
    uint32_t count;  // Start: the count sent
    uint32_t job;    // Start: the job number sent; DeviceId: the one held
  } steps[] = {
      {Step::Start, 0, 0},
      {Step::DeviceId, 0, 0x01020304},
      {Step::Start, 1, 0x01020304},
      {Step::Start, 2, 0x02030405},
      {Step::End, 0, 0},
      {Step::Start, 0, 0},           // the end restarts the count
      {Step::Reset, 0, 0},
      {Step::Start, 1, 0},           // a reset clears the job, not the count
      {Step::Start, 2, 0x05060708},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << i++);
    switch (s.what) {
      case Step::Start: {
        ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
        Bytes payload = LastStartPayload(p.printer);
        ASSERT_EQ(payload.size(), 392u);
        EXPECT_EQ(Be32(payload, 0), s.count);
        EXPECT_EQ(Be32(payload, 4), s.job);  // big-endian here
        break;
      }
      case Step::End:
        ASSERT_EQ(XPRN_SessionEnd(p.link, kAttempts, kTimeoutMs), 0);
        break;
      case Step::Reset:
        ASSERT_EQ(XPRN_SoftReset(p.link, kAttempts, kTimeoutMs), 0);
        EXPECT_EQ(p.link->jobId, 0u);
        break;
      // With job 0x01020304 held, the request must carry 04 03 02 01, while a start sends the same
      // number as 01 02 03 04. Only the request is judged here, not the id that comes back.
      case Step::DeviceId: {
        uint8_t id[256];
        int32_t length = 0;
        ASSERT_EQ(XPRN_GetDeviceID(p.link, id, &length, sizeof id, kAttempts, kTimeoutMs), 0);
        std::vector<sim::Request> reads = p.printer.Requests(sim::Command::GetDeviceID);
        ASSERT_FALSE(reads.empty());
        // Least significant byte first here, unlike everywhere else.
        EXPECT_EQ(reads.back().payload,
                  (Bytes{static_cast<uint8_t>(s.job), static_cast<uint8_t>(s.job >> 8),
                         static_cast<uint8_t>(s.job >> 16),
                         static_cast<uint8_t>(s.job >> 24)}));
        break;
      }
    }
  }
}

// Two separate limits are at work. A text of 64 bytes (256 for the third) is refused outright,
// while an accepted one is cut to 30 units (126 for the third). The cut leaves a zero unit at the
// end of the field: 2 + 2 * 30 = 62 of 64 bytes, and 2 + 2 * 126 = 254 of 256.
TEST(SessionStart, TextLengthLimitsAndCuts) {
  PrinterAndLink p(PrinterAt("127.0.4.52"));
  ASSERT_TRUE(p.Start());
  // Five runs of 62 characters give 310 bytes, more than the longest case of 256. With a shorter
  // string substr would quietly return less than the case asks for.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    int text;       // 1, 2 or 3
    size_t length;  // bytes of ASCII text
    bool accepted;
    // Not read for refused cases, which leave the loop early.
    size_t unitsSent;
  } cases[] = {
      {1, 63, true, 30}, {1, 64, false, 0}, {2, 63, true, 30},
      {2, 64, false, 0}, {3, 255, true, 126}, {3, 256, false, 0},
      {1, 40, true, 30}, {2, 30, true, 30},  {3, 126, true, 126},
      {3, 127, true, 126}, {1, 29, true, 29},
  };
  // Goes up only for accepted starts, so it is both the count the next start must send and the
  // number of requests so far. The table accepts 8 of its 11 cases, which makes the final value 8.
  uint32_t expectedCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text" << c.text << " of " << c.length);
    std::string text = alphabet.substr(0, c.length);
    // The other two texts stay one letter long, so only the text under test can cause a refusal.
    std::string texts[3] = {"x", "y", "z"};
    texts[c.text - 1] = text;
    size_t before = p.printer.RequestCount(sim::Command::SessionStart);
    int32_t result = XPRN_SessionStart(p.link, texts[0].c_str(), texts[1].c_str(),
                                       texts[2].c_str(), kAttempts, kTimeoutMs);
    if (!c.accepted) {
      EXPECT_EQ(result, 1);
      continue;  // the count check of the next start proves nothing went out
    }
    ASSERT_EQ(result, 0);
    // Exactly one more request: the start was neither skipped nor sent twice.
    ASSERT_EQ(p.printer.RequestCount(sim::Command::SessionStart), before + 1);
    Bytes payload = LastStartPayload(p.printer);
    ASSERT_EQ(payload.size(), 392u);
    // The comparison uses the value before the increment, so the first accepted start is expected
    // to send 0.
    EXPECT_EQ(Be32(payload, 0), expectedCount++);  // refused starts not counted
    size_t offset = c.text == 1 ? kField2 : c.text == 2 ? kField1 : kField3;
    size_t size = c.text == 3 ? 256 : 64;
    // Compares the whole field, so the zeros behind the text count too. For text 1 of 40 bytes
    // that is the mark, 30 letters and one zero unit.
    EXPECT_EQ(Slice(payload, offset, size), Field(text.substr(0, c.unitsSent), size));
  }
  EXPECT_EQ(p.printer.RequestCount(sim::Command::SessionStart), expectedCount);
}

// A text that is empty or not valid UTF-8 does not fail the start: the result is still 0, and only
// that text's field is blank. FF and FE occur nowhere in UTF-8, and BE is a continuation byte with
// no lead byte before it.
TEST(SessionStart, UnconvertibleTextLeavesAnAllZeroField) {
  PrinterAndLink p(PrinterAt("127.0.4.53"));
  ASSERT_TRUE(p.Start());
  struct Case {
    const char* text1;
    const char* text2;
    // The last row splits its literal before the "e" because a hex escape takes in every hex digit
    // that follows, and e is one.
    const char* text3;
    size_t zeroOffset;
    size_t zeroSize;
  } cases[] = {
      {"one", "", "three", kField1, 64},
      {"", "two", "three", kField2, 64},
      {"one", "two", "", kField3, 256},
      {"o\xffne", "two", "three", kField2, 64},
      {"one", "\xfe", "three", kField1, 64},
      {"one", "two", "thr\xbe" "e", kField3, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zeroOffset << " " << c.text1);
    ASSERT_EQ(XPRN_SessionStart(p.link, c.text1, c.text2, c.text3, kAttempts,
                                kTimeoutMs),
              0);
    Bytes payload = LastStartPayload(p.printer);
    ASSERT_EQ(payload.size(), 392u);
    // All zero includes the first two bytes: a field holding just the mark FE FF would fail.
    EXPECT_EQ(Slice(payload, c.zeroOffset, c.zeroSize), Bytes(c.zeroSize, 0));
    // The other fields are filled as usual.
    if (c.zeroOffset != kField3 && std::strlen(c.text3) == 5) {
      // The offset test is what keeps out the last row, whose broken text is also five bytes long.
      EXPECT_EQ(Slice(payload, kField3, 256), Field("three", 256));
    }
  }
}

TEST(SessionStart, ReplyStatusesDecideTheResult) {
  PrinterAndLink p(PrinterAt("127.0.4.54"));
  ASSERT_TRUE(p.Start());
  // The scripted replies are used up in order, one per start, so the calls below must keep this
  // order.
  p.printer.On(sim::Command::SessionStart)
      .Once(sim::Reply().Status(0x8501))
      .Once(sim::Reply().Status(0x8502).Payload(Bytes{0, 0, 0, 7}))
      .Once(sim::Reply().Status(0x8400))
      .Once(sim::Reply().Drop());

  // 0x8501 counts as started; nothing changes on the link.
  EXPECT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(p.link->jobId, 0u);
  EXPECT_FALSE(p.link->streamSocket.IsOpen());

  // 0x8502: a job number, but no session and no stream.
  EXPECT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 2);
  EXPECT_EQ(p.link->jobId, 7u);
  EXPECT_FALSE(p.link->streamSocket.IsOpen());

  EXPECT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 1);
  // One attempt, so the single dropped reply settles the result. A second attempt could be
  // answered normally, as the script is empty by then.
  EXPECT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", 1, 300), 1);
  // Neither the refusal nor the silence touches the job number kept from the 0x8502 reply.
  EXPECT_EQ(p.link->jobId, 7u);
  EXPECT_EQ(p.printer.ConnectionsAccepted(), 0);

  // Failed starts were counted; the job number of 0x8502 goes out again.
  p.printer.ClearScripts();
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  Bytes payload = LastStartPayload(p.printer);
  ASSERT_EQ(payload.size(), 392u);
  // The four starts above sent counts 0 to 3, whatever their result, so this one sends 4.
  EXPECT_EQ(Be32(payload, 0), 4u);
  EXPECT_EQ(Be32(payload, 4), 7u);
  EXPECT_TRUE(p.link->streamSocket.IsOpen());
}

// The count is a 32-bit field on the wire: past the largest signed value it
// goes on as the field does (under the sanitizer build an overflowing signed
// increment would stop the test).
TEST(SessionStart, StartCountWrapsLikeItsField) {
  PrinterAndLink p(PrinterAt("127.0.14.1"));
  ASSERT_TRUE(p.Start());
  // This status yields result 0 without a job number or a stream, so the count is the only thing
  // that changes between the starts.
  p.printer.On(sim::Command::SessionStart).Always(sim::Reply().Status(0x8501));
  // Set directly, since reaching this value by real starts would take over two billion of them.
  p.link->startCount = INT32_MAX;
  const uint32_t sent[] = {0x7FFFFFFFu, 0x80000000u, 0x80000001u};
  for (uint32_t count : sent) {
    SCOPED_TRACE(count);
    ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
    EXPECT_EQ(Be32(LastStartPayload(p.printer), 0), count);
  }
  // Three increments from INT32_MAX: the first wraps to INT32_MIN, the other two add 2.
  EXPECT_EQ(p.link->startCount, INT32_MIN + 2);
}

TEST(SessionStart, NullTextsAnswerOneWithoutSending) {
  PrinterAndLink p(PrinterAt("127.0.4.55"));
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(XPRN_SessionStart(nullptr, "a", "b", "c", kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_SessionStart(p.link, nullptr, "b", "c", kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_SessionStart(p.link, "a", nullptr, "c", kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_SessionStart(p.link, "a", "b", nullptr, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(p.link->startCount, 0);
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  // One request in total, counted after a good start: had a call with a null text sent anything,
  // it would show up here.
  EXPECT_EQ(p.printer.RequestCount(), 1u);
  EXPECT_EQ(Be32(LastStartPayload(p.printer), 0), 0u);
}

// The end clears the job number and the start count before it sends, but drops the stream and the
// session id only once the printer has answered. After an unanswered end the caller can therefore
// call it again, as done here.
TEST(SessionEnd, ClosesTheStreamOrKeepsItWhenUnanswered) {
  PrinterAndLink p(PrinterAt("127.0.4.56"));
  ASSERT_TRUE(p.Start());
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  ASSERT_TRUE(p.link->streamSocket.IsOpen());
  // Kept to show later that the unanswered end left the same session in place.
  uint16_t session = p.link->sessionId;
  EXPECT_NE(session, 0);

  // Unanswered: the counters are cleared before sending, the session stays.
  p.printer.On(sim::Command::SessionEnd).Once(sim::Reply().Drop());
  EXPECT_EQ(XPRN_SessionEnd(p.link, 1, 300), 1);
  EXPECT_EQ(p.link->jobId, 0u);
  EXPECT_EQ(p.link->startCount, 0);
  EXPECT_TRUE(p.link->streamSocket.IsOpen());
  EXPECT_EQ(p.link->sessionId, session);

  ASSERT_EQ(XPRN_SessionEnd(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_FALSE(p.link->streamSocket.IsOpen());
  EXPECT_EQ(p.link->sessionId, 0);
  std::vector<sim::Request> ends = p.printer.Requests(sim::Command::SessionEnd);
  // The dropped request is recorded too, so the answered one is ends[1].
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].transport, sim::Transport::Udp);
  EXPECT_EQ(ends[1].header.code, 0x0111);
  EXPECT_TRUE(ends[1].payload.empty());
  // Only the answered end counts as a session ended, although the printer received two.
  EXPECT_EQ(p.printer.SessionsEnded(), 1);
  EXPECT_EQ(XPRN_SessionEnd(nullptr, kAttempts, kTimeoutMs), 1);
}

// A round trip: texts go out as UTF-8, travel as UTF-16 and must come back byte for byte. A swap
// of texts 1 and 2 made in both directions would cancel out here; the payload test and the
// scripted replies below pin the wire order.
TEST(GetSessionInfo, ReturnsTheTextsOfTheSession) {
  PrinterAndLink p(PrinterAt("127.0.4.57"));
  ASSERT_TRUE(p.Start());
  const char* text1 = "Host \xc3\xa9";
  const char* text2 = "Job 42";
  const char* text3 = "Document \xe2\x82\xac";
  ASSERT_EQ(XPRN_SessionStart(p.link, text1, text2, text3, kAttempts, kTimeoutMs), 0);
  int32_t number1 = -1;
  int32_t number2 = -1;
  char out1[64], out2[64], out3[256];
  ASSERT_EQ(XPRN_GetSessionInfo(p.link, &number1, &number2, out1, sizeof out1,
                                out2, sizeof out2, out3, sizeof out3, kAttempts,
                                kTimeoutMs),
            0);
  EXPECT_STREQ(out1, text1);
  EXPECT_STREQ(out2, text2);
  EXPECT_STREQ(out3, text3);
  // The simulated printer reports the job's low half and 1 while it runs.
  EXPECT_EQ(number1, static_cast<int32_t>(p.link->jobId & 0xFFFF));
  EXPECT_EQ(number2, 1);
  std::vector<sim::Request> reads = p.printer.Requests(sim::Command::GetSessionInfo);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].transport, sim::Transport::Udp);
}

// A GetSessionInfo reply: the two numbers, then up to three fields.
Bytes InfoReply(uint16_t n1, uint16_t n2, const Bytes& field1 = {},
                const Bytes& field2 = {}, const Bytes& field3 = {}) {
  // A full reply is 4 + 64 + 64 + 256 = 388 bytes, and one without fields is just the 4 bytes of
  // numbers. As in the start, the first field holds text 2 and the second text 1, which is why the
  // cases below list them crosswise.
  Bytes reply;
  sim::PutU16(&reply, n1);
  sim::PutU16(&reply, n2);
  reply.insert(reply.end(), field1.begin(), field1.end());
  reply.insert(reply.end(), field2.begin(), field2.end());
  reply.insert(reply.end(), field3.begin(), field3.end());
  return reply;
}

TEST(GetSessionInfo, ConversionsAndBufferSizes) {
  PrinterAndLink p(PrinterAt("127.0.4.58"));
  ASSERT_TRUE(p.Start());
  // 26 + 5 = 31 letters fill all 62 bytes behind the mark, so no zero unit ends the text and the
  // reader must stop at the field's end.
  const std::string letters31 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde";
  Bytes noMark = Field("ABC", 64);
  // The letters stay in place and only the mark goes, which must be enough for the text to read as
  // empty.
  noMark[0] = 0;
  noMark[1] = 0;
  struct Case {
    const char* name;
    Bytes reply;
    // Sizes are in bytes and include the closing zero. "ABCDEF" into 4 bytes gives "ABC". An
    // e-acute (2 bytes) and a euro sign (3 bytes) fit into 6, but into 4 only the first fits. A
    // euro sign and "z" into 3 give nothing, as the z must not move up into the gap.
    int32_t size1, size2, size3;
    const char* text1;
    const char* text2;
    const char* text3;
    // The wire numbers are 16 bits wide and unsigned: 0xABCD must arrive as 43981, not as a
    // negative number.
    int32_t number1, number2;
  } cases[] = {
      {"31 units without a zero unit", InfoReply(1, 2, Field("f1", 64), Field(letters31, 64), Field("f3", 256)),
       32, 64, 256, letters31.c_str(), "f1", "f3", 1, 2},
      // Only the 62 bytes behind a field's mark are read: the next field's
      // mark (FE FF, U+FEFF) must not end up behind a full text.
      {"full fields stop before the next field's mark",
       InfoReply(1, 2, Field(letters31, 64), Field(letters31, 64), Field("f3", 256)),
       79, 79, 256, letters31.c_str(), letters31.c_str(), "f3", 1, 2},
      {"cut to the buffer", InfoReply(3, 4, Field("ABCDEF", 64), Field("x", 64), Field("y", 256)),
       64, 4, 256, "x", "ABC", "y", 3, 4},
      {"numbers only, widened unsigned", InfoReply(0x1234, 0xABCD),
       64, 64, 256, "", "", "", 0x1234, 0xABCD},
      {"size 1 holds no text", InfoReply(5, 6, Field("a", 64), Field("b", 64), Field("c", 256)),
       1, 1, 1, "", "", "", 5, 6},
      {"UTF-8 cut at a character boundary",
       InfoReply(7, 8, Field(u"\u00e9\u20ac", 64), Field(u"\u00e9\u20ac", 64), Field(u"\u20acz", 256)),
       4, 6, 3, "\xc3\xa9", "\xc3\xa9\xe2\x82\xac", "", 7, 8},
      {"a zero unit ends the text", InfoReply(9, 10, Field(std::u16string(u"AB\0CD", 5), 64), Field("q", 64), Field("r", 256)),
       64, 64, 256, "q", "AB", "r", 9, 10},
      {"field without the mark", InfoReply(11, 12, noMark, Field("q", 64), noMark),
       64, 64, 256, "q", "", "", 11, 12},
      {"short reply: second field cut", InfoReply(13, 14, Field("AB", 64), Bytes{0xFE, 0xFF, 0, 'Z'}),
       64, 64, 256, "Z", "AB", "", 13, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.printer.On(sim::Command::GetSessionInfo).Once(sim::Reply().Payload(c.reply));
    int32_t number1 = -1;
    int32_t number2 = -1;
    // Larger than the biggest sizes in the table (79, 79 and 256), so the byte just behind each
    // stated size still lies inside the array and can be checked.
    char out1[80], out2[80], out3[300];
    // The fill byte differs from the zeros a cleared buffer holds, so both missing and excess
    // writes show.
    std::memset(out1, 0xAA, sizeof out1);
    std::memset(out2, 0xAA, sizeof out2);
    std::memset(out3, 0xAA, sizeof out3);
    ASSERT_EQ(XPRN_GetSessionInfo(p.link, &number1, &number2, out1, c.size1, out2,
                                  c.size2, out3, c.size3, kAttempts, kTimeoutMs),
              0);
    EXPECT_EQ(number1, c.number1);
    EXPECT_EQ(number2, c.number2);
    EXPECT_STREQ(out1, c.text1);
    EXPECT_STREQ(out2, c.text2);
    EXPECT_STREQ(out3, c.text3);
    // Each buffer is written over its own size, not beyond.
    EXPECT_EQ(static_cast<uint8_t>(out1[c.size1]), 0xAA);
    EXPECT_EQ(static_cast<uint8_t>(out2[c.size2]), 0xAA);
    EXPECT_EQ(static_cast<uint8_t>(out3[c.size3]), 0xAA);
  }
}

TEST(GetSessionInfo, RefusedReplyLeavesClearedTextsAndNumbers) {
  PrinterAndLink p(PrinterAt("127.0.4.59"));
  ASSERT_TRUE(p.Start());
  p.printer.On(sim::Command::GetSessionInfo)
      .Once(sim::Reply().Payload(Bytes(389, 0x41)))  // longer than 388
      .Once(sim::Reply().Payload(Bytes{0, 1, 0}))    // shorter than 4
      .Once(sim::Reply().Status(0x8300));
  // Each round uses up one of the three scripted replies, and all three must end the same way.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Odd starting values show that a failed call leaves the numbers alone, while it does clear
    // the texts.
    int32_t number1 = -5;
    int32_t number2 = -6;
    char out1[64], out2[64], out3[256];
    std::memset(out1, 0xAA, sizeof out1);
    std::memset(out2, 0xAA, sizeof out2);
    std::memset(out3, 0xAA, sizeof out3);
    EXPECT_EQ(XPRN_GetSessionInfo(p.link, &number1, &number2, out1, sizeof out1,
                                  out2, sizeof out2, out3, sizeof out3,
                                  kAttempts, kTimeoutMs),
              1);
    EXPECT_EQ(number1, -5);
    EXPECT_EQ(number2, -6);
    // Built with an explicit length so that every byte is compared. From a plain char pointer the
    // string would end at the first zero.
    EXPECT_EQ(std::string(out1, sizeof out1), std::string(sizeof out1, '\0'));
    EXPECT_EQ(std::string(out3, sizeof out3), std::string(sizeof out3, '\0'));
  }

  // Bad arguments go nowhere.
  int32_t n = 0;
  char t[8];
  size_t before = p.printer.RequestCount();
  EXPECT_EQ(XPRN_GetSessionInfo(nullptr, &n, &n, t, 8, t, 8, t, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, nullptr, &n, t, 8, t, 8, t, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &n, nullptr, t, 8, t, 8, t, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &n, &n, nullptr, 8, t, 8, t, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &n, &n, t, 8, nullptr, 8, t, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &n, &n, t, 8, t, 8, nullptr, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &n, &n, t, 0, t, 8, t, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &n, &n, t, 8, t, -1, t, 8, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &n, &n, t, 8, t, 8, t, 0, kAttempts, kTimeoutMs), 1);
  // A valid call closes the series, so the total may grow by exactly this one request; any bad
  // call that had sent something would raise it further.
  ASSERT_EQ(XPRN_CheckVersion(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(p.printer.RequestCount(), before + 1);
}

TEST(Timeout, TravelsOverTheSessionStream) {
  PrinterAndLink p(PrinterAt("127.0.4.60"));
  ASSERT_TRUE(p.Start());
  // A value other than 0 shows that even a failed read writes to the caller's variable.
  uint32_t value = 99;
  // No session, no stream.
  EXPECT_EQ(XPRN_SetTimeout(p.link, 100, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetTimeout(p.link, &value, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(value, 0u);

  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  // The wire field is four bytes wide, yet values above 65535 are refused before sending. 65535
  // itself goes out as 00 00 FF FF.
  EXPECT_EQ(XPRN_SetTimeout(p.link, 65536, kAttempts, kTimeoutMs), 1);
  ASSERT_EQ(XPRN_SetTimeout(p.link, 65535, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(p.printer.TimeoutValue(), 65535u);
  ASSERT_EQ(XPRN_GetTimeout(p.link, &value, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(value, 65535u);

  std::vector<sim::Request> sets = p.printer.Requests(sim::Command::SetTimeout);
  ASSERT_EQ(sets.size(), 1u);  // neither the refused value nor the early one
  EXPECT_EQ(sets[0].transport, sim::Transport::Tcp);
  EXPECT_EQ(sets[0].payload, (Bytes{0, 0, 0xFF, 0xFF}));
  std::vector<sim::Request> gets = p.printer.Requests(sim::Command::GetTimeout);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].transport, sim::Transport::Tcp);

  // A refused reply carries a number too; the caller still gets 0.
  p.printer.On(sim::Command::GetTimeout)
      .Once(sim::Reply().Status(0x8502).Payload(Bytes{0, 0, 0, 9}));
  // Set again because the last read left 65535. The 0 expected below can then be neither a
  // leftover nor the 9 in the refused reply.
  value = 99;
  EXPECT_EQ(XPRN_GetTimeout(p.link, &value, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(XPRN_GetTimeout(p.link, nullptr, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_SetTimeout(nullptr, 5, kAttempts, kTimeoutMs), 1);
}

TEST(SoftReset, ClearsOnlyTheJobNumber) {
  PrinterAndLink p(PrinterAt("127.0.4.61"));
  ASSERT_TRUE(p.Start());
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  uint16_t session = p.link->sessionId;
  ASSERT_NE(p.link->jobId, 0u);
  ASSERT_EQ(XPRN_SoftReset(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(p.link->jobId, 0u);
  // Still 1 from the one start above, so the next start would go out with count 1 and job 0.
  EXPECT_EQ(p.link->startCount, 1);
  EXPECT_EQ(p.link->sessionId, session);
  EXPECT_TRUE(p.link->streamSocket.IsOpen());
  EXPECT_EQ(p.printer.SoftResets(), 1);
  std::vector<sim::Request> resets = p.printer.Requests(sim::Command::SoftReset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].transport, sim::Transport::Udp);

  p.printer.On(sim::Command::SoftReset).Once(sim::Reply().Status(0x8100));
  EXPECT_EQ(XPRN_SoftReset(p.link, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_SoftReset(nullptr, kAttempts, kTimeoutMs), 1);
}

// After an abort the listed commands answer 1 at once and send nothing, while soft reset and
// session end still work, so a caller can clean up without first undoing the abort.
TEST(Abort, AbortableCommandsStopWhileSessionEndAndSoftResetGoOut) {
  PrinterAndLink p(PrinterAt("127.0.4.62"));
  ASSERT_TRUE(p.Start());
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  ASSERT_EQ(XPRN_Abort(p.link), 0);

  Stopwatch watch;
  uint8_t buffer[64];
  char text[64];
  int32_t length = 0, number = 0;
  uint32_t value = 0;
  EXPECT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetSessionInfo(p.link, &number, &number, text, 64, text, 64,
                                text, 64, kAttempts, kTimeoutMs),
            1);
  EXPECT_EQ(XPRN_SetTimeout(p.link, 10, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetTimeout(p.link, &value, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetDeviceID(p.link, buffer, &length, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetModelName(p.link, text, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_GetCommandType(p.link, &number, kAttempts, kTimeoutMs), 1);
  // Both texts share one array: 19 bytes from 0 and 17 from 20, which ends at 37 of 64.
  EXPECT_EQ(XPRN_GetNICInfo(p.link, text, 19, text + 20, 17, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataRead(p.link, buffer, &value, 64, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataWrite(p.link, "data", 4, &value, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_CheckPrint(p.link, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, kTimeoutMs), 1);
  EXPECT_LT(watch.ElapsedMs(), 1000);  // none waited for its time limit

  EXPECT_EQ(XPRN_SoftReset(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(XPRN_SessionEnd(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_FALSE(p.link->streamSocket.IsOpen());
  // Loopback keeps order: anything sent before the end would be recorded.
  std::vector<sim::Request> requests = p.printer.Requests();
  // The start made before the abort, the reset and the end. A fourth entry would mean that an
  // aborted command had still reached the printer.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].command, sim::Command::SessionStart);
  EXPECT_EQ(requests[1].command, sim::Command::SoftReset);
  EXPECT_EQ(requests[2].command, sim::Command::SessionEnd);
}

}  // namespace
