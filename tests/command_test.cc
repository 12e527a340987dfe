// RunCommand against a simulated printer over real loopback sockets. Each
// test owns one address of 127.0.2.0/24; the ListenOnly cases, which bind
// the any-address on port 8611, run inside a network namespace of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/link.h"
#include "core/open.h"
#include "core/packet.h"
#include "core/transport.h"
#include "sim/packet.h"
#include "sim/printer.h"
#include "support/clock.h"
#include "support/link_holder.h"
#include "support/timing.h"
#include "support/memory.h"
#include "wplxnet.h"

namespace {

using testing_support::LinkHolder;
using testing_support::WaitUntil;
using wplx::LinkMode;
using wplx::RunCommand;

std::string Address(int host) { return "127.0.2." + std::to_string(host); }

uint32_t Since(uint32_t start) { return wplx::NowMs() - start; }

// A simulated printer on its own address and a link opened on it.
struct Bench {
  sim::Printer printer;
  LinkHolder link;
  bool started = false;

  explicit Bench(int host, std::function<void(sim::Config&)> adjust = {})
      : printer(MakeConfig(host, adjust)) {
    std::string why;
    started = printer.Start(&why);
    EXPECT_TRUE(started) << why;
    if (started) {
      EXPECT_EQ(wplx::OpenPrinterPort(link.link, Address(host).c_str(), 0,
                                      LinkMode::Unicast, 0, 0),
                0);
    }
  }
  ~Bench() { wplx::Close(link.link); }

  static sim::Config MakeConfig(int host,
                                const std::function<void(sim::Config&)>& adjust) {
    sim::Config config;
    config.address = Address(host);
    if (adjust) adjust(config);
    return config;
  }
};

// The request as the printer got it, after waiting for it to arrive.
sim::Request OnlyRequest(const sim::Printer& printer) {
  EXPECT_TRUE(printer.WaitForRequests(1, 2000));
  auto requests = printer.Requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? sim::Request{} : requests.front();
}

sim::Bytes NicInfoPayload(const std::array<uint8_t, 6>& mac, uint8_t lastOctet,
                          uint8_t hardwareLength = 6) {
  sim::Bytes p = {0x00, 0x01, 0x08, 0x00, hardwareLength, 4};
  for (uint8_t byte : mac) p.push_back(byte);
  for (uint8_t octet : {uint8_t{192}, uint8_t{0}, uint8_t{2}, lastOctet})
    p.push_back(octet);
  return p;
}

std::array<uint8_t, 6> MacNumber(uint8_t n) {
  return {0x02, 0x00, 0x00, 0x00, 0x00, n};
}

// A GetNicInfo reply as a printer sends it to a Search of class 0x0100.
sim::Packet SearchAnswer(const std::array<uint8_t, 6>& mac, uint8_t lastOctet,
                         uint16_t sequence = 0) {
  return sim::Packet().Code(0x8101).Sequence(sequence).Payload(
      NicInfoPayload(mac, lastOctet));
}

// ---- Requests as they go out -------------------------------------------

TEST(Command, RequestHeaderCarriesChannelClassSequenceAndSession) {
  Bench bench(1);
  ASSERT_TRUE(bench.started);
  struct Case {
    uint16_t channelClass;
    const char* command;
    uint16_t code;
  } cases[] = {
      {0x0100, "GetDeviceID", 0x0130}, {0x0200, "GetDeviceID", 0x0230},
      {0x0300, "GetDeviceID", 0x0330}, {0x0000, "GetDeviceID", 0x0030},
      {0x0200, "GetPortConfig", 0x0000}, {0x0300, "GetPortConfig", 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << " class " << std::hex << c.channelClass);
    bench.printer.ClearRequests();
    bench.link->channelClass = c.channelClass;
    bench.link->sequence = 0x1234;
    bench.link->sessionId = 0;
    wplx::Buffer slot;
    uint8_t table[32] = {};
    uint32_t length = 32;
    wplx::ReplyTarget reply = std::strcmp(c.command, "GetDeviceID") == 0
                                  ? wplx::ReplyTarget(&slot)
                                  : wplx::ReplyTarget(table);
    EXPECT_EQ(RunCommand(bench.link.link, 1, 0, c.command, nullptr, 0, reply,
                         &length, 1, 2000),
              0);
    sim::Request request = OnlyRequest(bench.printer);
    EXPECT_EQ(request.header.code, c.code);
    EXPECT_EQ(request.header.status, 0);
    EXPECT_EQ(request.header.sequence, 0x1234);
    EXPECT_EQ(request.header.session, 0);
    // Unicast requests never advance the sequence.
    EXPECT_EQ(bench.link->sequence, 0x1234);
  }
}

// Every command as it reaches the printer on a link of class 0x0100: its
// code (class merged in, except for code 0) and the payload length of its
// request, fixed by the command or the caller's (10 here).
TEST(Command, EachCommandGoesOutWithItsCodeAndLength) {
  Bench bench(23);
  ASSERT_TRUE(bench.started);
  struct Case {
    const char* command;
    uint16_t code;
    uint32_t payloadLength;
  } cases[] = {
      {"GetPortConfig", 0x0000, 0},   {"GetVersionInfo", 0x0100, 0},
      {"GetNicInfo", 0x0101, 0},      {"SessionStart", 0x0110, 392},
      {"SessionEnd", 0x0111, 0},      {"GetSessionInfo", 0x0112, 0},
      {"GetTimeout", 0x0113, 0},      {"SetTimeout", 0x0114, 4},
      {"DataRead", 0x0120, 0},        {"DataWrite", 0x0121, 10},
      {"GetDeviceID", 0x0130, 4},     {"SoftReset", 0x0131, 0},
      {"Search", 0x0101, 10},
  };
  // A fixed length takes that many bytes of the caller's payload: room
  // for the longest (392).
  const std::vector<uint8_t> caller(400, 0x5A);
  bench.link->channelClass = 0x0100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    bench.printer.ClearRequests();
    // A reply target of the kind each command fills; the result is not
    // the point here, only what went out.
    uint8_t room[512] = {};
    uint8_t* cursor = room;
    wplx::Buffer copy;
    uint32_t number = 0;
    auto is = [&](const char* name) { return std::strcmp(c.command, name) == 0; };
    wplx::ReplyTarget target(room);
    if (is("Search")) target = wplx::ReplyTarget(&cursor);
    if (is("DataRead") || is("GetDeviceID")) target = wplx::ReplyTarget(&copy);
    if (is("SessionStart") || is("GetTimeout") || is("DataWrite")) target = wplx::ReplyTarget(&number);
    uint32_t length = sizeof room;
    RunCommand(bench.link.link, 1, 0, c.command, caller.data(), 10, target, &length, 1, 300);
    sim::Request request = OnlyRequest(bench.printer);
    EXPECT_EQ(request.header.code, c.code);
    EXPECT_EQ(request.header.length, c.payloadLength);
    EXPECT_EQ(request.payload.size(), c.payloadLength);
  }
}

TEST(Command, RequestPayloadFollowsTheTableLength) {
  Bench bench(2);
  ASSERT_TRUE(bench.started);
  const uint8_t bytes[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  struct Case {
    const char* command;
    const uint8_t* payload;
    int32_t requestLength;
    sim::Bytes sent;
  } cases[] = {
      // A fixed length overrides the caller's, taking that many bytes.
      {"SetTimeout", bytes, 10, {9, 8, 7, 6}},
      {"SetTimeout", nullptr, 10, {0, 0, 0, 0}},
      {"GetDeviceID", bytes, 1, {9, 8, 7, 6}},
      {"SoftReset", bytes, 10, {}},
      // DataWrite takes the caller's length.
      {"DataWrite", bytes, 7, {9, 8, 7, 6, 5, 4, 3}},
      {"DataWrite", bytes, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << " " << c.requestLength);
    bench.printer.ClearRequests();
    wplx::Buffer slot;
    uint32_t number = 0;
    uint32_t length = 4;
    wplx::ReplyTarget reply = std::strcmp(c.command, "GetDeviceID") == 0
                                  ? wplx::ReplyTarget(&slot)
                                  : wplx::ReplyTarget(&number);
    EXPECT_EQ(RunCommand(bench.link.link, 1, 0, c.command, c.payload,
                         c.requestLength, reply, &length, 1, 2000),
              0);
    sim::Request request = OnlyRequest(bench.printer);
    EXPECT_EQ(request.header.length, c.sent.size());
    EXPECT_EQ(request.payload, c.sent);
  }
}

TEST(Command, SearchRequestCarriesZerosNotTheTarget) {
  Bench bench(3);
  ASSERT_TRUE(bench.started);
  const uint8_t target[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  PrinterAddress found[2] = {};
  uint8_t* next = reinterpret_cast<uint8_t*>(found);
  uint32_t room = sizeof found;
  RunCommand(bench.link.link, 1, 0, "Search", target, 6, &next, &room, 1, 300);
  sim::Request request = OnlyRequest(bench.printer);
  EXPECT_EQ(request.header.code, 0x0101);
  EXPECT_EQ(request.payload, sim::Bytes(6, 0));
}

TEST(Command, BroadcastSendGivesSuccessOnceSentAndReadsNothing) {
  // Bound to its own address and port, the link's request comes back to its
  // own socket: still queued afterwards, so nothing was read.
  LinkHolder link;
  ASSERT_EQ(wplx::OpenPrinterPort(link.link, Address(4).c_str(), 0,
                                  LinkMode::BroadcastSend, 0, 0),
            0);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunCommand(link.link, 1, 0, "GetNicInfo", nullptr, 0, nullptr,
                       nullptr, 3, 3000),
            0);
  EXPECT_LT(Since(start), 1000u);
  uint8_t datagram[64];
  ssize_t got = recv(link->datagramSocket.Get(), datagram, sizeof datagram,
                     MSG_DONTWAIT);
  ASSERT_EQ(got, 16);
  sim::Header header;
  ASSERT_TRUE(sim::DecodeHeader(datagram, 16, &header));
  EXPECT_EQ(header.code, 0x0101);
  EXPECT_EQ(link->sequence, 0);
  wplx::Close(link.link);
}

// ---- Nothing sent -------------------------------------------------------

TEST(Command, NoAttemptsNoTimeUnknownNameOrAbortSendNothing) {
  Bench bench(5);
  ASSERT_TRUE(bench.started);
  uint32_t value = 0, length = 4;
  PrinterLink* link = bench.link.link;
  EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 0, 1000), -1);
  EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, -3, 1000), -1);
  EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 3, 0), -1);
  EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeOut", nullptr, 0, &value, &length, 3, 1000), -1);
  EXPECT_EQ(RunCommand(link, 1, 0, nullptr, nullptr, 0, &value, &length, 3, 1000), -1);
  EXPECT_EQ(RunCommand(nullptr, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 3, 1000), -7);
  // The stream socket is not open: every attempt fails in the transport.
  EXPECT_EQ(RunCommand(link, 1, 1, "GetTimeout", nullptr, 0, &value, &length, 2, 1000), -1);

  ASSERT_EQ(XPRN_Abort(link), 0);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 3, 3000), -1);
  EXPECT_LT(Since(start), 500u);
  // SessionEnd runs without the abortable flag and still goes out; it is
  // the first request the printer ever saw from this link.
  link->sessionId = 0;
  EXPECT_EQ(RunCommand(link, 0, 0, "SessionEnd", nullptr, 0, nullptr, nullptr, 1, 2000), 0);
  sim::Request request = OnlyRequest(bench.printer);
  EXPECT_EQ(request.command, sim::Command::SessionEnd);
  EXPECT_EQ(request.header.code, 0x0111);
}

TEST(Command, AbortDuringTheWaitEndsTheCallAtTheNextPass) {
  Bench bench(6);
  ASSERT_TRUE(bench.started);
  bench.printer.On(sim::Command::GetTimeout).Always(sim::Reply().Drop());
  PrinterLink* link = bench.link.link;
  // Timed from before the aborting thread exists, so that the abort cannot
  // fall before the start.
  uint32_t start = wplx::NowMs();
  std::thread aborter([link] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    XPRN_Abort(link);
  });
  uint32_t value = 0, length = 4;
  int32_t status =
      RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 2, 8000);
  uint32_t took = Since(start);
  aborter.join();
  EXPECT_EQ(status, -1);
  EXPECT_GE(took, 150u);
  EXPECT_LT(took, 3000u);
  EXPECT_EQ(bench.printer.RequestCount(sim::Command::GetTimeout), 1u);
}

int CancelAlways() { return -1; }

TEST(Command, RefusingCancelCheckEndsEveryAttemptAtOnce) {
  Bench bench(7);
  ASSERT_TRUE(bench.started);
  PrinterLink* link = bench.link.link;
  ASSERT_EQ(XPRN_Config(link, 1, reinterpret_cast<void*>(&CancelAlways), nullptr), 0);
  link->lastCancelCheck = wplx::NowMs() - 10;
  uint32_t value = 0, length = 4;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 3, 6000), -1);
  EXPECT_LT(Since(start), 1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bench.printer.RequestCount(), 0u);
}

TEST(Command, OutOfMemoryForTheRequestAndNegativeLengths) {
  Bench bench(8);
  ASSERT_TRUE(bench.started);
  uint32_t accepted = 0, length = 4;
  const uint8_t data[4] = {1, 2, 3, 4};
  wplx::SetAllocationFailureAfter(0);
  int32_t status = RunCommand(bench.link.link, 1, 0, "DataWrite", data, 4,
                              &accepted, &length, 1, 1000);
  wplx::SetAllocationFailureAfter(-1);
  EXPECT_EQ(status, -6);
  // A negative caller length cannot make a packet shorter than its header.
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "DataWrite", data, -5, &accepted,
                       &length, 1, 1000),
            -6);
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "DataWrite", data, -16,
                       &accepted, &length, 1, 1000),
            -6);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bench.printer.RequestCount(), 0u);
}

// ---- Sending once, waiting attempts times -------------------------------

TEST(Command, UnansweredRequestIsSentOnceAndWaitedForAttemptsTimes) {
  Bench bench(9);
  ASSERT_TRUE(bench.started);
  bench.printer.On(sim::Command::GetTimeout).Always(sim::Reply().Drop());
  uint32_t value = 0, length = 4;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetTimeout", nullptr, 0, &value,
                       &length, 3, 900),
            -1);
  uint32_t took = Since(start);
  // Three waits share what the send left of the 900 ms.
  EXPECT_GE(took, 800u);
  EXPECT_LT(took, 2500u);
  EXPECT_EQ(bench.printer.RequestCount(), 1u);
}

// ---- Matching -----------------------------------------------------------

TEST(Command, ReplyWithAnotherSequenceUsesUpOneWait) {
  Bench bench(10);
  ASSERT_TRUE(bench.started);
  bench.link->sequence = 3;
  auto stray = sim::Packet().Code(0x8113).Sequence(4).Payload({0, 0, 0, 9});
  bench.printer.On(sim::Command::GetTimeout)
      .Once(sim::Reply().PacketBefore(stray).Payload({0, 0, 0, 5}));
  uint32_t value = 0, length = 4;
  // With two waits the stray one is dropped and the real reply taken.
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetTimeout", nullptr, 0, &value,
                       &length, 2, 3000),
            0);
  EXPECT_EQ(value, 5u);

  // With one wait the stray reply ends the call, well before the limit.
  bench.printer.On(sim::Command::GetTimeout)
      .Once(sim::Reply().PacketBefore(stray).Payload({0, 0, 0, 5}));
  value = 0;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetTimeout", nullptr, 0, &value,
                       &length, 1, 5000),
            -1);
  EXPECT_LT(Since(start), 2500u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(bench.printer.RequestCount(), 2u);
}

TEST(Command, ReplyWithAnotherCodeUsesUpOneWait) {
  Bench bench(11);
  ASSERT_TRUE(bench.started);
  // Without the reply bit, or for another command: not this reply.
  bench.printer.On(sim::Command::GetTimeout)
      .Once(sim::Reply().PacketBefore(sim::Packet().Code(0x0113).Payload({0, 0, 0, 1}))
                .PacketBefore(sim::Packet().Code(0x8114).Payload({0, 0, 0, 2}))
                .Payload({0, 0, 0, 3}));
  uint32_t value = 0, length = 4;
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetTimeout", nullptr, 0, &value,
                       &length, 2, 3000),
            -1);
  EXPECT_EQ(value, 0u);
  bench.printer.On(sim::Command::GetTimeout)
      .Once(sim::Reply().PacketBefore(sim::Packet().Code(0x0113).Payload({0, 0, 0, 1}))
                .PacketBefore(sim::Packet().Code(0x8114).Payload({0, 0, 0, 2}))
                .Payload({0, 0, 0, 3}));
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetTimeout", nullptr, 0, &value,
                       &length, 3, 3000),
            0);
  EXPECT_EQ(value, 3u);
}

TEST(Command, SessionValueMustMatchOnceTheLinkHasOne) {
  Bench bench(12);
  ASSERT_TRUE(bench.started);
  uint32_t value = 0, length = 4;
  PrinterLink* link = bench.link.link;
  // A link without a session adopts what the printer says.
  bench.printer.On(sim::Command::GetTimeout).Once(sim::Reply().Session(6).Payload({0, 0, 0, 1}));
  EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 1, 2000), 0);
  EXPECT_EQ(link->sessionId, 6);

  // With a session, another value is refused whatever the status.
  for (uint16_t status : {uint16_t{0x0000}, uint16_t{0x8100}, uint16_t{0x8502}}) {
    SCOPED_TRACE(status);
    bench.printer.ClearRequests();
    link->sessionId = 5;
    value = 0;
    bench.printer.On(sim::Command::GetTimeout)
        .Once(sim::Reply().Session(6).Status(status).Payload({0, 0, 0, 2}));
    EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 1, 2000), -8);
    EXPECT_EQ(link->sessionId, 5);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(OnlyRequest(bench.printer).header.session, 5);
  }
}

// ---- Status words -------------------------------------------------------

TEST(Command, EveryReplyStatusWord) {
  Bench bench(13);
  ASSERT_TRUE(bench.started);
  struct Case {
    uint16_t status;
    int32_t result;
    bool stored;   // the payload's number reached the reply buffer
    bool adopted;  // the reply's session value became the link's
  } cases[] = {
      {0x0000, 0, true, true},    {0x0001, 0, true, true},
      {0x7FFF, 0, true, true},    {0x8100, -11, false, false},
      {0x8200, -8, false, false}, {0x8300, -10, false, false},
      {0x8400, -5, false, false}, {0x8501, -12, false, false},
      {0x8502, -9, true, true},   {0x8000, -1, false, false},
      {0x8503, -1, false, false}, {0x8101, -1, false, false},
      {0xFFFF, -1, false, false},
  };
  PrinterLink* link = bench.link.link;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    link->sessionId = 0;
    uint32_t value = 0xEEEEEEEE, length = 4;
    bench.printer.On(sim::Command::GetTimeout)
        .Once(sim::Reply().Status(c.status).Session(0x0042).Payload({0, 0, 1, 2}));
    EXPECT_EQ(RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 1, 2000),
              c.result);
    EXPECT_EQ(value, c.stored ? 0x0102u : 0xEEEEEEEEu);
    EXPECT_EQ(link->sessionId, c.adopted ? 0x0042 : 0);
  }
}

TEST(Command, NumberOnlyReplyRefusedWhenNotFourBytes) {
  Bench bench(14);
  ASSERT_TRUE(bench.started);
  uint32_t value = 0xEEEEEEEE, length = 4;
  bench.printer.On(sim::Command::GetTimeout).Once(sim::Reply().Status(0x8502).Payload({0, 0, 1}));
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 1, 2000), -1);
  EXPECT_EQ(value, 0xEEEEEEEEu);
  bench.printer.On(sim::Command::GetTimeout).Once(sim::Reply().Status(0x8502).Payload({0, 0, 0, 1}));
  length = 3;
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetTimeout", nullptr, 0, &value, &length, 1, 2000), -1);
  EXPECT_EQ(value, 0xEEEEEEEEu);
}

TEST(Command, NumberOnlyReplyLeavesBufferSlotsUntouched) {
  Bench bench(15);
  ASSERT_TRUE(bench.started);
  for (sim::Command command : {sim::Command::DataRead, sim::Command::GetDeviceID}) {
    SCOPED_TRACE(sim::CommandName(command));
    wplx::Buffer slot = wplx::AllocateBuffer(8);
    uint8_t* before = slot.get();
    uint32_t length = 8;
    bench.printer.On(command).Once(sim::Reply().Status(0x8502).Payload({0, 0, 0, 7}));
    EXPECT_EQ(RunCommand(bench.link.link, 1, 0, sim::CommandName(command), nullptr, 0,
                         &slot, &length, 1, 2000),
              -9);
    EXPECT_EQ(slot.get(), before);
    EXPECT_EQ(length, 8u);
  }
  // A Search's slot holds the next free record of the caller's array: the
  // number must not land on that address, nor a record in the array.
  PrinterAddress found[2];
  std::memset(found, 0xEE, sizeof found);
  uint8_t* next = reinterpret_cast<uint8_t*>(found);
  uint32_t room = sizeof found;
  bench.printer.On("Search").Once(
      sim::Reply().Status(0x8502).Payload(NicInfoPayload(MacNumber(1), 1)));
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "Search", nullptr, 0, &next,
                       &room, 1, 2000),
            -9);
  EXPECT_EQ(next, reinterpret_cast<uint8_t*>(found));
  EXPECT_EQ(room, sizeof found);
  EXPECT_EQ(found[0].mac[0], 0xEE);
}

TEST(Command, SessionStartStatusesAndTheStreamConnection) {
  Bench bench(16);
  ASSERT_TRUE(bench.started);
  PrinterLink* link = bench.link.link;
  // 0x8501: nothing of the session changes.
  link->jobId = 77;
  uint32_t length = 4;
  bench.printer.On(sim::Command::SessionStart)
      .Once(sim::Reply().Status(0x8501).Session(9).Payload({0, 0, 0, 5}));
  EXPECT_EQ(RunCommand(link, 1, 0, "SessionStart", nullptr, 0, &link->jobId,
                       &length, 1, 2000),
            -12);
  EXPECT_EQ(link->jobId, 77u);
  EXPECT_EQ(link->sessionId, 0);
  EXPECT_FALSE(link->streamSocket.IsOpen());

  // 0x8502: the number and the session are kept, no connection is made.
  bench.printer.On(sim::Command::SessionStart)
      .Once(sim::Reply().Status(0x8502).Session(9).Payload({0, 0, 0x30, 0x39}));
  EXPECT_EQ(RunCommand(link, 1, 0, "SessionStart", nullptr, 0, &link->jobId,
                       &length, 1, 2000),
            -9);
  EXPECT_EQ(link->jobId, 12345u);
  EXPECT_EQ(link->sessionId, 9);
  EXPECT_FALSE(link->streamSocket.IsOpen());
  EXPECT_EQ(bench.printer.ConnectionsAccepted(), 0);

  // Accepted: the stream goes to the printer, and SessionEnd closes it.
  link->sessionId = 0;
  bench.printer.On(sim::Command::SessionStart)
      .Once(sim::Reply().Session(0x1001).Payload({0, 0, 0, 42}));
  EXPECT_EQ(RunCommand(link, 1, 0, "SessionStart", nullptr, 0, &link->jobId,
                       &length, 1, 2000),
            0);
  EXPECT_EQ(link->jobId, 42u);
  EXPECT_EQ(link->sessionId, 0x1001);
  EXPECT_TRUE(link->streamSocket.IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return bench.printer.ConnectionsAccepted() == 1; }));
  bench.printer.On(sim::Command::SessionEnd).Once(sim::Reply().Session(0x1001));
  EXPECT_EQ(RunCommand(link, 0, 0, "SessionEnd", nullptr, 0, nullptr, nullptr, 1, 2000), 0);
  EXPECT_EQ(link->sessionId, 0);
  EXPECT_FALSE(link->streamSocket.IsOpen());
  auto ends = bench.printer.Requests(sim::Command::SessionEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].header.session, 0x1001);
}

TEST(Command, ReplyPayloadWithoutReplyBufferIsAMissingArgument) {
  Bench bench(17);
  ASSERT_TRUE(bench.started);
  // SetTimeout passes no reply buffer; a printer that answers with data
  // anyway gets -7, one that answers without data gets 0.
  const uint8_t value[4] = {0, 0, 0, 30};
  bench.printer.On(sim::Command::SetTimeout).Once(sim::Reply().Payload({0, 0, 0, 1}));
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "SetTimeout", value, 4, nullptr,
                       nullptr, 1, 2000),
            -7);
  bench.printer.On(sim::Command::SetTimeout).Once(sim::Reply().Payload(sim::Bytes{}));
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "SetTimeout", value, 4, nullptr,
                       nullptr, 1, 2000),
            0);
  auto requests = bench.printer.Requests(sim::Command::SetTimeout);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].payload, (sim::Bytes{0, 0, 0, 30}));
}

TEST(Command, HandlerRefusalAndHandlerlessSuccess) {
  Bench bench(18);
  ASSERT_TRUE(bench.started);
  uint8_t version[2] = {0xEE, 0xEE};
  uint32_t length = 2;
  bench.printer.On(sim::Command::GetVersionInfo).Once(sim::Reply().Payload({1, 0, 0}));
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "GetVersionInfo", nullptr, 0, version,
                       &length, 1, 2000),
            -1);
  EXPECT_EQ(version[0], 0xEE);
  // DataRead copies the reply into a buffer handed over through the slot.
  bench.printer.On(sim::Command::DataRead).Once(sim::Reply().Payload("DBS:NO;"));
  wplx::Buffer slot;
  length = 0;
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "DataRead", nullptr, 0, &slot,
                       &length, 1, 2000),
            0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(std::memcmp(slot.get(), "DBS:NO;", 7), 0);
  // An empty DataRead reply yields no buffer: refused.
  bench.printer.On(sim::Command::DataRead).Once(sim::Reply().Payload(sim::Bytes{}));
  wplx::Buffer none;
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "DataRead", nullptr, 0, &none,
                       &length, 1, 2000),
            -1);
  EXPECT_EQ(none, nullptr);
}

// ---- Search collection --------------------------------------------------

struct Collection {
  std::vector<PrinterAddress> array;
  uint8_t* next;
  uint32_t room;
  explicit Collection(size_t capacity)
      : array(capacity),
        next(reinterpret_cast<uint8_t*>(array.data())),
        room(static_cast<uint32_t>(capacity * sizeof(PrinterAddress))) {}
  size_t Stored() const {
    return static_cast<size_t>(next - reinterpret_cast<const uint8_t*>(array.data())) /
           sizeof(PrinterAddress);
  }
};

// One printer that answers a Search five times: four answers sent before
// its own reply, each with a MAC of its own, the second one malformed.
void ScriptFiveAnswers(sim::Printer& printer) {
  sim::Action action = sim::Reply();
  action.PacketBefore(SearchAnswer(MacNumber(1), 1));
  action.PacketBefore(sim::Packet().Code(0x8101).Payload(NicInfoPayload(MacNumber(9), 9, 8)));
  action.PacketBefore(SearchAnswer(MacNumber(2), 2));
  action.PacketBefore(SearchAnswer(MacNumber(3), 3));
  action.PacketBefore(SearchAnswer(MacNumber(4), 4));
  action.Payload(NicInfoPayload(MacNumber(5), 5));
  printer.On("Search").Once(action);
}

TEST(Command, SearchWithRoomForThreeStoresTheFirstThree) {
  Bench bench(19);
  ASSERT_TRUE(bench.started);
  ScriptFiveAnswers(bench.printer);
  Collection found(3);
  // One wait only: answers that are taken do not use it up.
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "Search", nullptr, 0, &found.next,
                       &found.room, 1, 800),
            -1);
  EXPECT_GE(Since(start), 700u);
  ASSERT_EQ(found.Stored(), 3u);
  EXPECT_EQ(found.room, 0u);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found.array[i].mac[5], i + 1);
    EXPECT_EQ(found.array[i].ipv4[3], i + 1);
  }
  EXPECT_EQ(bench.printer.RequestCount(), 1u);
}

TEST(Command, SearchWithRoomForFiveStoresAllGoodAnswers) {
  Bench bench(20);
  ASSERT_TRUE(bench.started);
  ScriptFiveAnswers(bench.printer);
  Collection found(6);
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "Search", nullptr, 0, &found.next,
                       &found.room, 1, 800),
            -1);
  ASSERT_EQ(found.Stored(), 5u);
  EXPECT_EQ(found.room, 10u);
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(found.array[i].mac[5], i + 1);
    EXPECT_EQ(found.array[i].mac[0], 0x02);
  }
}

TEST(Command, SearchStopsWhenTheTargetAnswers) {
  Bench bench(21);
  ASSERT_TRUE(bench.started);
  ScriptFiveAnswers(bench.printer);
  Collection found(5);
  auto target = MacNumber(3);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "Search", target.data(), 0,
                       &found.next, &found.room, 1, 5000),
            2);
  EXPECT_LT(Since(start), 2500u);
  ASSERT_EQ(found.Stored(), 3u);
  EXPECT_EQ(found.array[2].mac[5], 3);
}

TEST(Command, SearchForATargetWithNoRoomLeftDoesNotStop) {
  // The target answers after the array is full: nothing was stored for it,
  // so the collection runs out its time.
  Bench bench(22);
  ASSERT_TRUE(bench.started);
  ScriptFiveAnswers(bench.printer);
  Collection found(2);
  auto target = MacNumber(3);
  EXPECT_EQ(RunCommand(bench.link.link, 1, 0, "Search", target.data(), 0,
                       &found.next, &found.room, 1, 600),
            -1);
  EXPECT_EQ(found.Stored(), 2u);
}

// ---- ListenOnly, in a network namespace of its own -----------------------

// Runs body on a thread that has entered a new network namespace with its
// loopback up; printers started from that thread live there too. The
// namespace goes away with the thread and its sockets.
bool RunInPrivateNetwork(const std::function<void()>& body, std::string* why) {
  bool entered = false;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    wplx::Descriptor control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (!control.IsOpen() || ioctl(control.Get(), SIOCGIFFLAGS, &request) != 0) {
      *why = "cannot read the loopback flags";
      return;
    }
    request.ifr_flags |= IFF_UP;
    if (ioctl(control.Get(), SIOCSIFFLAGS, &request) != 0) {
      *why = "cannot bring the loopback up";
      return;
    }
    entered = true;
    body();
  });
  worker.join();
  return entered;
}

#define SKIP_WITHOUT_PRIVATE_NETWORK()                                       \
  if (geteuid() != 0)                                                        \
  GTEST_SKIP() << "needs root for a private network namespace"

// Sends a GetNicInfo request to each printer from port 8611 of from, then
// lets the port go: the printers' delayed answers arrive at from:8611,
// where only the listening link is left.
void AskFromListeningPort(const std::vector<std::string>& printers,
                          const char* from) {
  wplx::Descriptor asker(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(asker.IsOpen());
  int one = 1;
  setsockopt(asker.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(8611);
  inet_pton(AF_INET, from, &local.sin_addr);
  ASSERT_EQ(bind(asker.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
      << std::strerror(errno);
  sim::Bytes request = sim::Packet().Code(0x0101).Sequence(0x0999).Encode();
  for (const std::string& printer : printers) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8611);
    inet_pton(AF_INET, printer.c_str(), &to.sin_addr);
    ASSERT_EQ(sendto(asker.Get(), request.data(), request.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(request.size()));
  }
}

TEST(CommandListenOnly, SendsNothingAdvancesSequenceAndTakesAnySequence) {
  SKIP_WITHOUT_PRIVATE_NETWORK();
  std::string why;
  bool entered = RunInPrivateNetwork([] {
    sim::Config config;
    config.address = Address(30);
    sim::Printer printer(config);
    std::string failure;
    ASSERT_TRUE(printer.Start(&failure)) << failure;
    // The answer comes with sequence 7 although the link's is 0.
    printer.On(sim::Command::GetNicInfo)
        .Once(sim::Reply().Sequence(7).Delay(300).Payload(NicInfoPayload(MacNumber(7), 7)));
    LinkHolder link;
    ASSERT_EQ(wplx::OpenPrinterPort(link.link, Address(32).c_str(), 0,
                                    LinkMode::ListenOnly, 0, 0),
              0);
    ASSERT_EQ(link->mode, LinkMode::ListenOnly);
    // An unknown name neither sends nor advances.
    EXPECT_EQ(RunCommand(link.link, 1, 0, "Nonsense", nullptr, 0, nullptr, nullptr, 1, 100), -1);
    EXPECT_EQ(link->sequence, 0);

    AskFromListeningPort({Address(30)}, "127.0.2.31");
    PrinterAddress answer{};
    uint32_t length = sizeof answer;
    EXPECT_EQ(RunCommand(link.link, 1, 0, "GetNicInfo", nullptr, 0, &answer,
                         &length, 1, 3000),
              0);
    EXPECT_EQ(answer.mac[5], 7);
    EXPECT_EQ(link->sequence, 1);
    // The printer heard only the asker, never the listening link.
    auto requests = printer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.sequence, 0x0999);

    // Without answers the wait runs out: still nothing sent, sequence 2.
    EXPECT_EQ(RunCommand(link.link, 1, 0, "GetNicInfo", nullptr, 0, &answer,
                         &length, 2, 200),
              -1);
    EXPECT_EQ(link->sequence, 2);
    EXPECT_EQ(printer.RequestCount(), 1u);
    wplx::Close(link.link);
  }, &why);
  if (!entered) GTEST_SKIP() << why;
}

// Five printers on the hosts base + 1 .. base + 5 with MACs ending 1..5,
// printer i answering its next GetNicInfo 200 + 100 * i ms late, so that the
// order of arrival is known.
void StartFivePrinters(int base, std::vector<std::unique_ptr<sim::Printer>>* printers,
                       std::vector<std::string>* addresses) {
  for (uint8_t i = 1; i <= 5; ++i) {
    sim::Config config;
    config.address = Address(base + i);
    config.mac = MacNumber(i);
    auto printer = std::make_unique<sim::Printer>(config);
    std::string failure;
    ASSERT_TRUE(printer->Start(&failure)) << failure;
    printer->On(sim::Command::GetNicInfo).Once(sim::Reply().Delay(200 + 100 * i));
    addresses->push_back(config.address);
    printers->push_back(std::move(printer));
  }
}

TEST(CommandListenOnly, SearchCollectsAnswersOfFivePrinters) {
  SKIP_WITHOUT_PRIVATE_NETWORK();
  std::string why;
  bool entered = RunInPrivateNetwork([] {
    std::vector<std::unique_ptr<sim::Printer>> printers;
    std::vector<std::string> addresses;
    StartFivePrinters(40, &printers, &addresses);
    if (testing::Test::HasFatalFailure()) return;
    LinkHolder link;
    ASSERT_EQ(wplx::OpenPrinterPort(link.link, "0.0.0.0", 0, LinkMode::ListenOnly, 0, 0), 0);
    link->sequence = 40;
    AskFromListeningPort(addresses, "127.0.2.49");

    Collection found(3);
    EXPECT_EQ(RunCommand(link.link, 1, 0, "Search", nullptr, 0, &found.next,
                         &found.room, 1, 1500),
              -1);
    ASSERT_EQ(found.Stored(), 3u);
    for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(found.array[i].mac[5], i + 1);
      // Each printer reports its own address.
      char text[16];
      inet_ntop(AF_INET, found.array[i].ipv4, text, sizeof text);
      EXPECT_EQ(std::string(text), Address(41 + i));
    }
    EXPECT_EQ(link->sequence, 41);
    wplx::Close(link.link);
  }, &why);
  if (!entered) GTEST_SKIP() << why;
}

TEST(CommandListenOnly, SearchStopsAtTheTargetAmongFivePrinters) {
  SKIP_WITHOUT_PRIVATE_NETWORK();
  std::string why;
  bool entered = RunInPrivateNetwork([] {
    std::vector<std::unique_ptr<sim::Printer>> printers;
    std::vector<std::string> addresses;
    StartFivePrinters(50, &printers, &addresses);
    if (testing::Test::HasFatalFailure()) return;
    LinkHolder link;
    ASSERT_EQ(wplx::OpenPrinterPort(link.link, "0.0.0.0", 0, LinkMode::ListenOnly, 0, 0), 0);
    AskFromListeningPort(addresses, "127.0.2.59");
    Collection found(5);
    auto target = MacNumber(4);
    uint32_t start = wplx::NowMs();
    EXPECT_EQ(RunCommand(link.link, 1, 0, "Search", target.data(), 0, &found.next,
                         &found.room, 1, 6000),
              2);
    EXPECT_LT(Since(start), 3000u);
    EXPECT_EQ(found.Stored(), 4u);
    EXPECT_EQ(found.array[3].mac[5], 4);
    wplx::Close(link.link);
  }, &why);
  if (!entered) GTEST_SKIP() << why;
}

// A reply that comes after its call gave up answers nothing the next call
// asks: it is dropped, on the datagram socket (by its arrival before the
// request) and on the stream (emptied before the request), and the next
// call gets its own reply.
TEST(RunCommand, LateReplyOfAnEarlierCallIsNotTakenForTheNext) {
  for (int32_t useStream : {0, 1}) {
    SCOPED_TRACE(useStream);
    Bench bench(40 + useStream);
    ASSERT_TRUE(bench.started);
    if (useStream != 0) {
      ASSERT_EQ(wplx::OpenTransport(bench.link.link, 1, nullptr, 0, LinkMode::Unicast), 0);
    }
    bench.printer.On(sim::Command::GetTimeout)
        .Once(sim::Reply().Delay(300).Payload({0, 0, 0, 9}));
    uint32_t value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(RunCommand(bench.link.link, 1, useStream, "GetTimeout", nullptr, 0,
                         &value, &length, 1, 100),
              wplx::kCommandFailed);
    // The late reply is there before the next request goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    length = sizeof value;
    ASSERT_EQ(RunCommand(bench.link.link, 1, useStream, "GetTimeout", nullptr, 0,
                         &value, &length, 1, 2000),
              wplx::kCommandOk);
    EXPECT_EQ(value, 60u);
    EXPECT_EQ(bench.printer.RequestCount(sim::Command::GetTimeout), 2u);
    wplx::CloseTransport(bench.link.link, 1);
  }
}

}  // namespace
