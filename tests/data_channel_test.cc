/*
 * Runs the library's data read and write calls against a simulated printer, checking the return
 * code, what reaches the caller's memory and which requests the printer received. Each test starts
 * its own printer and link on a separate loopback address, and scripted replies are queued before
 * the calls that use them. The order of calls matters: an unread reply waits on the link for the
 * next read, and an open session moves reads from UDP to TCP and is required for writes. The abort
 * test at the end also shares globals with a callback that takes no arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <poll.h>

#include "core/link.h"
#include "sim/printer.h"
#include "support/byte_pattern.h"
#include "support/service_link.h"
#include "wplxnet.h"

namespace {

using testing_support::Pattern;

using service_test::kAttempts;
using service_test::kTimeoutMs;
using service_test::PrinterAndLink;
using service_test::PrinterAt;
using service_test::Stopwatch;
using sim::Bytes;

// Neither zero nor a value the checks expect, so bytes the library cleared can be told from bytes
// it never wrote.
constexpr uint8_t kUntouched = 0xAA;

// A null buffer with size 0 only asks for the length. The reply stays with the link until a buffer
// takes it, and the different sizes, 40 and 25, show which reply a call returned.
TEST(DataRead, LengthQueryKeepsTheReplyForTheNextCall) {
  PrinterAndLink p(PrinterAt("127.0.4.100"));
  ASSERT_TRUE(p.Start());
  Bytes first = Pattern(40, 1);
  Bytes second = Pattern(25, 9);
  p.printer.On(sim::Command::DataRead)
      .Once(sim::Reply().Payload(first))
      .Once(sim::Reply().Payload(second));

  // Starts at a wrong value so that the call has to set it.
  uint32_t length = 99;
  EXPECT_EQ(XPRN_DataRead(p.link, nullptr, &length, 0, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 1u);
  // Asking again for the length sends nothing either.
  length = 0;
  EXPECT_EQ(XPRN_DataRead(p.link, nullptr, &length, 0, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(length, 40u);

  uint8_t buffer[64];
  std::memset(buffer, kUntouched, sizeof buffer);
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, sizeof buffer, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(Bytes(buffer, buffer + 40), first);
  EXPECT_EQ(buffer[40], 0);  // the rest was cleared
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 1u);

  // Handed over: the next call asks the printer again.
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, sizeof buffer, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(length, 25u);
  EXPECT_EQ(Bytes(buffer, buffer + 25), second);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 2u);
}

// A buffer that is too small gives 1 and the length needed, and the reply is kept, so the caller
// can come back with a larger one without losing data.
TEST(DataRead, TooSmallBufferThenExactFit) {
  PrinterAndLink p(PrinterAt("127.0.4.101"));
  ASSERT_TRUE(p.Start());
  Bytes data = Pattern(20, 3);
  p.printer.On(sim::Command::DataRead).Always(sim::Reply().Payload(data));

  uint8_t buffer[24];
  uint32_t length = 0;
  // The second round shows that a failed call does not use up the reply: the request count stays
  // at 1.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::memset(buffer, kUntouched, sizeof buffer);
    // The size passed is 19 although the array holds 24. Bytes 0 to 18 must be cleared and byte 19
    // left alone.
    EXPECT_EQ(XPRN_DataRead(p.link, buffer, &length, 19, kAttempts, kTimeoutMs), 1);
    EXPECT_EQ(length, 20u);  // the size needed
    EXPECT_EQ(std::count(buffer, buffer + 19, 0), 19);
    EXPECT_EQ(buffer[19], kUntouched);
  }
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 1u);

  // Exactly the size: filled to the last byte, nothing written behind it.
  std::memset(buffer, kUntouched, sizeof buffer);
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, 20, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 20), data);
  EXPECT_EQ(buffer[20], kUntouched);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 1u);

  // A fresh reply of exactly the size fills it the same way.
  std::memset(buffer, kUntouched, sizeof buffer);
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, 20, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 20), data);
  EXPECT_EQ(buffer[20], kUntouched);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 2u);
}

// Four failures in turn: an error status, an empty payload, an error status that carries data, and
// no answer. Each must clear the buffer and the length and leave nothing that the next read could
// mistake for its own reply.
TEST(DataRead, FailedReadLeavesNothingWaiting) {
  PrinterAndLink p(PrinterAt("127.0.4.102"));
  ASSERT_TRUE(p.Start());
  p.printer.On(sim::Command::DataRead)
      .Once(sim::Reply().Status(0x8400))
      .Once(sim::Reply().Payload(Bytes{}))
      .Once(sim::Reply().Status(0x8502).Payload(Bytes{0, 0, 0, 4}))
      .Once(sim::Reply().Drop())
      .Always(sim::Reply().Payload(Bytes{1, 2, 3}));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    uint8_t buffer[8];
    std::memset(buffer, kUntouched, sizeof buffer);
    uint32_t length = 99;
    // A single attempt, because a retry after the dropped reply would receive the good one and the
    // call would succeed. The short timeout keeps that round brief.
    EXPECT_EQ(XPRN_DataRead(p.link, buffer, &length, sizeof buffer, 1, 300), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(std::count(buffer, buffer + 8, 0), 8);
  }
  uint8_t buffer[8];
  uint32_t length = 0;
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, sizeof buffer, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(length, 3u);
  // Four failed reads and one good one, each sent once.
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 5u);

  // Out-pointers the caller must give: refused before anything is sent.
  EXPECT_EQ(XPRN_DataRead(p.link, buffer, nullptr, sizeof buffer, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataRead(p.link, nullptr, &length, sizeof buffer, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataRead(nullptr, buffer, &length, sizeof buffer, kAttempts, kTimeoutMs), 1);
  // The link must still work after the refusals, and this exchange gives a wrongly sent read time
  // to be counted before the check below.
  ASSERT_EQ(XPRN_CheckVersion(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 5u);
}

// The same call changes transport with the session: UDP before it, TCP during it, UDP again once
// it has ended.
TEST(DataRead, DatagramWithoutSessionStreamDuringIt) {
  PrinterAndLink p(PrinterAt("127.0.4.103"));
  ASSERT_TRUE(p.Start());
  uint8_t buffer[512];
  uint32_t length = 0;
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, sizeof buffer, kAttempts, kTimeoutMs), 0);
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, sizeof buffer, kAttempts, kTimeoutMs), 0);
  // The status record as the printer keeps it: length bytes, then text.
  EXPECT_EQ(Bytes(buffer, buffer + length), sim::LengthPrefixed(p.printer.CurrentStatusText()));
  ASSERT_EQ(XPRN_SessionEnd(p.link, kAttempts, kTimeoutMs), 0);
  ASSERT_EQ(XPRN_DataRead(p.link, buffer, &length, sizeof buffer, kAttempts, kTimeoutMs), 0);

  std::vector<sim::Request> reads = p.printer.Requests(sim::Command::DataRead);
  // Asserted before the three entries are indexed.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].transport, sim::Transport::Udp);
  EXPECT_EQ(reads[1].transport, sim::Transport::Tcp);
  EXPECT_EQ(reads[2].transport, sim::Transport::Udp);
  EXPECT_EQ(reads[1].header.code, 0x0120);
}

// A partial write returns 2 and reports how much was taken. Sending the remainder is left to the
// caller, who moves the pointer on by that count.
TEST(DataWrite, PartialAcceptancePausesAndAsksForTheRest) {
  PrinterAndLink p(PrinterAt("127.0.4.104"));
  ASSERT_TRUE(p.Start());
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  p.printer.On(sim::Command::DataWrite).Once(sim::Reply().AcceptOnly(600));
  Bytes data = Pattern(1000, 5);

  uint32_t accepted = 99;
  Stopwatch watch;
  EXPECT_EQ(XPRN_DataWrite(p.link, data.data(), 1000, &accepted, kAttempts, kTimeoutMs), 2);
  // The wait happens inside the call, so a caller may send the rest straight away.
  EXPECT_GE(watch.ElapsedMs(), 40);
  EXPECT_EQ(accepted, 600u);
  EXPECT_EQ(p.printer.PrintData(), Bytes(data.begin(), data.begin() + 600));

  EXPECT_EQ(XPRN_DataWrite(p.link, data.data() + 600, 400, &accepted, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(accepted, 400u);
  EXPECT_EQ(p.printer.PrintData(), data);

  std::vector<sim::Request> writes = p.printer.Requests(sim::Command::DataWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].transport, sim::Transport::Tcp);
  EXPECT_EQ(writes[0].header.code, 0x0121);
  // The first request carried all 1000 bytes although 600 were kept, so the second repeats bytes
  // 600 to 999.
  EXPECT_EQ(writes[0].payload, data);
  EXPECT_EQ(writes[1].payload, Bytes(data.begin() + 600, data.end()));
}

TEST(DataWrite, RefusalsSendNothing) {
  PrinterAndLink p(PrinterAt("127.0.4.105"));
  ASSERT_TRUE(p.Start());
  uint8_t data[16] = {1, 2, 3};
  uint32_t accepted = 99;
  // No session: no stream to write on.
  EXPECT_EQ(XPRN_DataWrite(p.link, data, 16, &accepted, kAttempts, kTimeoutMs), 1);
  // The count is reset even when nothing is sent, so an old value cannot pass for progress.
  EXPECT_EQ(accepted, 0u);

  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(XPRN_DataWrite(nullptr, data, 16, &accepted, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataWrite(p.link, data, 0, &accepted, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataWrite(p.link, data, -16, &accepted, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataWrite(p.link, nullptr, 16, &accepted, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_DataWrite(p.link, data, 16, nullptr, kAttempts, kTimeoutMs), 1);

  // A refused reply carries a count, but the write failed.
  p.printer.On(sim::Command::DataWrite)
      .Once(sim::Reply().Status(0x8502).Payload(Bytes{0, 0, 0, 16}));
  accepted = 99;
  // The count of 16 matches the length sent, but the error status decides: the result is 1 and the
  // count is cleared.
  EXPECT_EQ(XPRN_DataWrite(p.link, data, 16, &accepted, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(accepted, 0u);
  // Only the write with the scripted reply arrived; the six refused calls before it sent nothing.
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataWrite), 1u);
  EXPECT_EQ(p.printer.PrintedBytes(), 0u);
}

// Whatever count the printer reports other than the length sent is a
// partial write: fewer bytes, none, or more than were sent (a printer that
// claims more has not confirmed the write as it was sent).
TEST(DataWrite, AnyCountButTheLengthSentIsPartial) {
  PrinterAndLink p(PrinterAt("127.0.4.107"));
  ASSERT_TRUE(p.Start());
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  struct Case {
    // The count as four bytes, highest first: 00 00 03 E8 is 1000. The last row, 00 01 03 E8, is
    // 66536, whose low 16 bits are also 1000, so a comparison on fewer bits would wrongly call it
    // complete.
    Bytes reported;
    uint32_t accepted;
    int32_t result;
  } cases[] = {
      {{0x00, 0x00, 0x03, 0xE8}, 1000, 0},
      {{0x00, 0x00, 0x03, 0xE7}, 999, 2},
      {{0x00, 0x00, 0x03, 0xE9}, 1001, 2},
      {{0x00, 0x00, 0x04, 0x00}, 1024, 2},
      {{0x00, 0x00, 0x00, 0x00}, 0, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu, 2},
      {{0x00, 0x01, 0x03, 0xE8}, 66536, 2},
  };
  Bytes data = Pattern(1000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted);
    // Each scripted reply serves one write, so it is queued afresh for every row.
    p.printer.On(sim::Command::DataWrite).Once(sim::Reply().Payload(c.reported));
    uint32_t accepted = 99;
    EXPECT_EQ(XPRN_DataWrite(p.link, data.data(), 1000, &accepted, kAttempts, kTimeoutMs), c.result);
    EXPECT_EQ(accepted, c.accepted);
  }
  // One request for each row: the library does not resend after a partial count.
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataWrite), std::size(cases));
}

// Aborts the link from the callback once the printer's delayed reply to the
// write is waiting on the stream: the reply is then read in the same pass,
// but the link is already aborted when the partial count is seen.
sim::Printer* abortingPrinter = nullptr;
// Points at an object owned by the running test, as does the printer pointer above, so the
// callback must be removed before that test ends.
PrinterLink* abortingLink = nullptr;
std::atomic<bool> abortedFromCallback{false};

// Returns 0 on every path, so the abort comes from XPRN_Abort and not from the return value.
int AbortOnceTheReplyIsWaiting() {
  if (!abortedFromCallback &&
      abortingPrinter->RequestCount(sim::Command::DataWrite) >= 1) {
    // poll only waits until data is there and reads none of it, so the reply is still on the
    // stream for the library.
    pollfd stream{abortingLink->streamSocket.Get(), POLLIN, 0};
    if (poll(&stream, 1, 5000) != 1) return 0;  // the test then fails: no abort
    XPRN_Abort(abortingLink);
    abortedFromCallback = true;
  }
  return 0;
}

// With the link aborted, the partial count gives 0 and not 2, so the accepted count is what shows
// that only 600 of 1000 bytes were taken.
TEST(DataWrite, PartialAcceptanceAfterAbortReturnsAtOnce) {
  PrinterAndLink p(PrinterAt("127.0.4.106"));
  ASSERT_TRUE(p.Start());
  ASSERT_EQ(XPRN_SessionStart(p.link, "a", "b", "c", kAttempts, kTimeoutMs), 0);
  p.printer.On(sim::Command::DataWrite).Once(sim::Reply().AcceptOnly(600).Delay(100));
  // Both pointers are set before the callback is installed, since it uses them without a check.
  abortingPrinter = &p.printer;
  abortingLink = p.link;
  ASSERT_EQ(XPRN_Config(p.link, 1, reinterpret_cast<void*>(&AbortOnceTheReplyIsWaiting), nullptr), 0);

  Bytes data = Pattern(1000, 5);
  uint32_t accepted = 0;
  // The timeout of 6000 ms is longer than the 5000 ms the callback may spend in poll.
  EXPECT_EQ(XPRN_DataWrite(p.link, data.data(), 1000, &accepted, 1, 6000), 0);
  EXPECT_TRUE(abortedFromCallback);
  EXPECT_EQ(accepted, 600u);

  // Aborted for good: the next write is not sent.
  EXPECT_EQ(XPRN_DataWrite(p.link, data.data() + 600, 400, &accepted, 1, 6000), 1);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataWrite), 1u);
  // Removes the callback while the printer and link still exist. Ending the session must work even
  // on an aborted link.
  ASSERT_EQ(XPRN_Config(p.link, 1, nullptr, nullptr), 0);
  EXPECT_EQ(XPRN_SessionEnd(p.link, kAttempts, kTimeoutMs), 0);
}

}  // namespace
