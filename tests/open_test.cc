// Opening and closing links, the port table and the version check, against
// simulated printers on loopback addresses of 127.0.3.0/24 (one per test).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/link.h"
#include "core/open.h"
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

std::string Address(int host) { return "127.0.3." + std::to_string(host); }

// Starts the simulator in the constructor. ASSERT macros cannot be used there, so a failed start
// is reported with its cause and kept in started; the test then stops itself with
// ASSERT_TRUE(printer.started).
struct Printer {
  sim::Printer printer;
  bool started = false;
  explicit Printer(int host, std::vector<sim::PortEntry> ports = {})
      : printer(MakeConfig(host, std::move(ports))) {
    std::string why;
    started = printer.Start(&why);
    EXPECT_TRUE(started) << why;
  }
  static sim::Config MakeConfig(int host, std::vector<sim::PortEntry> ports) {
    sim::Config config;
    config.address = Address(host);
    // With no entries given, the config keeps its default ports. A test that depends on which kind
    // sits on which port therefore has to pass its own table.
    if (!ports.empty()) config.ports = std::move(ports);
    return config;
  }
  // The arrow reaches the simulator and the dot reaches this wrapper, hence printer->On(...)
  // beside printer.started in the tests.
  sim::Printer* operator->() { return &printer; }
};

// Fills the kind slots from the front. A table entry has room for six kinds, so a seventh would be
// dropped silently, and slots without a given kind keep the default of sim::PortEntry.
sim::PortEntry Entry(uint16_t port, std::vector<uint8_t> kinds) {
  sim::PortEntry entry;
  entry.port = port;
  for (size_t i = 0; i < kinds.size() && i < 6; ++i) entry.kinds[i] = kinds[i];
  return entry;
}

// Gives a request that may be under way the time to arrive.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// sin_port is in network byte order; without ntohs the comparison with 8611 would fail on a
// little-endian machine.
uint16_t PeerPort(const PrinterLink* link) { return ntohs(link->peer.sin_port); }

std::string PeerAddress(const PrinterLink* link) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &link->peer.sin_addr, text, sizeof text);
  return text;
}

// Runs GetTimeout on the link and returns the request as the printer got it.
sim::Request ProbeRequest(PrinterLink* link, sim::Printer& printer) {
  // Counted before sending, so that the new request can be told from earlier probes. With two
  // already recorded, before is 2, the wait is for a third, and requests[2] is returned.
  size_t before = printer.RequestCount(sim::Command::GetTimeout);
  // length goes in as the room at value, four bytes for one uint32_t.
  uint32_t value = 0, length = 4;
  EXPECT_EQ(wplx::RunCommand(link, 1, 0, "GetTimeout", nullptr, 0, &value,
                             &length, 1, 2000),
            0);
  EXPECT_TRUE(printer.WaitForRequests(sim::Command::GetTimeout, before + 1, 2000));
  auto requests = printer.Requests(sim::Command::GetTimeout);
  // If the request did not arrive, the expectation above has already failed the test; an empty
  // request is returned instead of indexing past the end.
  return requests.size() > before ? requests[before] : sim::Request{};
}

// ---- Default openings ----------------------------------------------------

TEST(Open, DefaultOpeningSendsNothingAndUsesPort8611) {
  // The opening without a kind takes port 8611 and class 0x0100 without asking the printer, so the
  // fields checked below must be right before a single datagram is sent.
  Printer printer(1);
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_Open(link.link, Address(1).c_str()), 0);
  EXPECT_TRUE(link->datagramSocket.IsOpen());
  EXPECT_EQ(link->channelClass, 0x0100);
  EXPECT_STREQ(link->hostText, Address(1).c_str());
  EXPECT_EQ(PeerAddress(link.link), Address(1));
  EXPECT_EQ(PeerPort(link.link), 8611);
  EXPECT_EQ(link->mode, LinkMode::Unicast);

  // OpenEx with the default kind does the same, whatever it may spend.
  ASSERT_EQ(XPRN_Close(link.link), 0);
  ASSERT_EQ(XPRN_OpenEx(link.link, Address(1).c_str(), 0, 3, 3000), 0);
  EXPECT_EQ(link->channelClass, 0x0100);
  EXPECT_EQ(PeerPort(link.link), 8611);
  Settle();
  EXPECT_EQ(printer->RequestCount(), 0u);

  sim::Request request = ProbeRequest(link.link, printer.printer);
  // The command's low bits 0x0013 combined with class 0x0100 give 0x0113.
  EXPECT_EQ(request.header.code, 0x0113);
  EXPECT_EQ(request.localPort, 8611);
  // Counts requests of every command, so a total of one also rules out a query from either opening
  // that arrived late.
  EXPECT_EQ(printer->RequestCount(), 1u);
}

TEST(Open, MissingArgumentsAndHostTextLength) {
  LinkHolder link;
  // A null link or a null host text gives 1 from both entry points, and the link passed in stays
  // without a socket.
  EXPECT_EQ(XPRN_Open(nullptr, Address(2).c_str()), 1);
  EXPECT_EQ(XPRN_OpenEx(nullptr, Address(2).c_str(), 1, 1, 100), 1);
  EXPECT_EQ(XPRN_Open(link.link, nullptr), 1);
  EXPECT_EQ(XPRN_OpenEx(link.link, nullptr, 0, 1, 100), 1);
  EXPECT_FALSE(link->datagramSocket.IsOpen());

  // With the terminator, 127 characters fill hostText up to index 127. The text names no real
  // printer, yet the opening succeeds: the default kind sends nothing, so what is tested here is
  // the length limit.
  std::string longest(127, '7');
  ASSERT_EQ(XPRN_Open(link.link, longest.c_str()), 0);
  EXPECT_EQ(std::string(link->hostText), longest);
  EXPECT_EQ(link->hostText[127], '\0');
  // Kept to show that the refused opening below leaves the link with the descriptor it had, next
  // to the old host text.
  int socketBefore = link->datagramSocket.Get();

  // One more character is refused before anything changes, also on an
  // open link.
  std::string tooLong(128, '7');
  EXPECT_EQ(XPRN_Open(link.link, tooLong.c_str()), 1);
  EXPECT_EQ(link->datagramSocket.Get(), socketBefore);
  EXPECT_EQ(std::string(link->hostText), longest);
  ASSERT_EQ(XPRN_Close(link.link), 0);
  // Repeated on a closed link, where a refusal must not leave a new socket behind.
  EXPECT_EQ(XPRN_OpenEx(link.link, tooLong.c_str(), 0, 1, 100), 1);
  EXPECT_FALSE(link->datagramSocket.IsOpen());
}

TEST(Open, BroadcastSendOpeningNeverAsksThePortTable) {
  // Bound to its own address, any query would land in its own queue.
  LinkHolder link;
  // No simulator runs in this test. A port query would go unanswered and use up its three attempts
  // of 3000, so finishing in under 1000 shows that none was waited for. The unsigned difference
  // stays correct when the clock wraps.
  uint32_t start = wplx::NowMs();
  ASSERT_EQ(wplx::OpenPrinterPort(link.link, Address(3).c_str(), 2,
                                  LinkMode::BroadcastSend, 3, 3000),
            0);
  EXPECT_LT(wplx::NowMs() - start, 1000u);
  // Kind 2 was asked for, which through the port table would give 0x0200. In this mode the table
  // is skipped and the class is 0x0100.
  EXPECT_EQ(link->channelClass, 0x0100);
  EXPECT_EQ(link->mode, LinkMode::BroadcastSend);
  uint8_t datagram[64];
  // MSG_DONTWAIT makes recv return -1 at once on an empty queue. A query that had looped back
  // would give its length instead, and the check would fail.
  EXPECT_LT(recv(link->datagramSocket.Get(), datagram, sizeof datagram, MSG_DONTWAIT), 0);
}

// ---- The port table ------------------------------------------------------

TEST(OpenPortTable, EachKindOpensOnItsPortWithItsClass) {
  // Port 8612 comes first and serves two kinds, so neither the position in the table nor the port
  // number follows the kind. Picking the port by any shortcut other than a kind lookup would fail
  // one of the cases.
  Printer printer(4, {Entry(8612, {2, 3}), Entry(8611, {1})});
  ASSERT_TRUE(printer.started);
  struct Case {
    int32_t kind;
    uint16_t port;
    uint16_t channelClass;
  } cases[] = {{1, 8611, 0x0100}, {2, 8612, 0x0200}, {3, 8612, 0x0300}};
  LinkHolder link;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Forgets the requests of the previous pass, so the single query expected below belongs to
    // this opening.
    printer->ClearRequests();
    ASSERT_EQ(XPRN_OpenEx(link.link, Address(4).c_str(), c.kind, 2, 2000), 0);
    EXPECT_EQ(PeerPort(link.link), c.port);
    EXPECT_EQ(PeerAddress(link.link), Address(4));
    EXPECT_EQ(link->channelClass, c.channelClass);
    EXPECT_STREQ(link->hostText, Address(4).c_str());

    // The query went to 8611 with code 0 and no payload.
    auto queries = printer->Requests(sim::Command::GetPortConfig);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].header.code, 0);
    EXPECT_EQ(queries[0].localPort, 8611);
    EXPECT_TRUE(queries[0].payload.empty());

    // Later commands reach the chosen port with the kind's class.
    sim::Request request = ProbeRequest(link.link, printer.printer);
    EXPECT_EQ(request.localPort, c.port);
    // For kind 2 this is 0x0013 | 0x0200 = 0x0213. The class has to be in the code on the wire,
    // not just in the link's field.
    EXPECT_EQ(request.header.code, 0x0013 | c.channelClass);
    EXPECT_EQ(request.channelClass, c.channelClass);
    ASSERT_EQ(XPRN_Close(link.link), 0);
    // Closing clears the class, so the value seen in the next pass must come from that pass's own
    // opening.
    EXPECT_EQ(link->channelClass, 0);
  }
}

TEST(OpenPortTable, PortsOutsideTheRangeAreNeverChosen) {
  // The usable range runs from 8611 to 8614. Kind 1 is listed just below and just above it and
  // nowhere inside, while kind 2 also has 8614, placed after both outside entries.
  Printer printer(5, {Entry(8610, {1, 2}), Entry(8615, {1, 2}), Entry(8614, {2}),
                      Entry(8611, {3})});
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  // The query is answered here but no entry fits. That closes the socket, unlike a query that
  // fails, which leaves it open.
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(5).c_str(), 1, 2, 2000), 1);
  EXPECT_FALSE(link->datagramSocket.IsOpen());
  EXPECT_EQ(link->channelClass, 0);
  // The top of the range is still inside it.
  ASSERT_EQ(XPRN_OpenEx(link.link, Address(5).c_str(), 2, 2, 2000), 0);
  // The entry for 8610 also lists kind 2 and comes first, so entries outside the range are passed
  // over and the search goes on.
  EXPECT_EQ(PeerPort(link.link), 8614);
  EXPECT_EQ(link->channelClass, 0x0200);
}

TEST(OpenPortTable, TheEarlierEntryWins) {
  // Kind 2 sits in the second slot of 8613 and in the first slot of 8612. Choosing 8613 shows that
  // table order decides, not the slot within an entry or the lower port number.
  Printer printer(6, {Entry(8613, {5, 2}), Entry(8612, {2}), Entry(8611, {1})});
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_OpenEx(link.link, Address(6).c_str(), 2, 2, 2000), 0);
  EXPECT_EQ(PeerPort(link.link), 8613);
  EXPECT_EQ(link->channelClass, 0x0200);
  EXPECT_EQ(ProbeRequest(link.link, printer.printer).localPort, 8613);
}

TEST(OpenPortTable, OtherKindsOpenWithClassZero) {
  Printer printer(7, {Entry(8611, {1}), Entry(8613, {4}), Entry(8612, {0xFF})});
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_OpenEx(link.link, Address(7).c_str(), 4, 2, 2000), 0);
  // Kinds 1 to 3 have a class of their own. Kind 4 still gets its port from the table, but the
  // class stays 0.
  EXPECT_EQ(PeerPort(link.link), 8613);
  EXPECT_EQ(link->channelClass, 0);
  sim::Request request = ProbeRequest(link.link, printer.printer);
  EXPECT_EQ(request.header.code, 0x0013);  // bits 8..11 clear
  EXPECT_EQ(request.channelClass, 0);
  EXPECT_EQ(request.localPort, 8613);

  // A kind byte is 0..255: 255 matches, -1 never does.
  ASSERT_EQ(XPRN_OpenEx(link.link, Address(7).c_str(), 255, 2, 2000), 0);
  EXPECT_EQ(PeerPort(link.link), 8612);
  // The kind is compared at full width. Cut down to a byte, -1 would become 255 and match port
  // 8612, and 256 + 4 would become 4 and match port 8613.
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(7).c_str(), -1, 2, 2000), 1);
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(7).c_str(), 256 + 4, 2, 2000), 1);
  // The link was open for kind 255 before these two attempts, so an opening that finds no port
  // also gives up the socket of the earlier one.
  EXPECT_FALSE(link->datagramSocket.IsOpen());
}

// The port is read from four nibbles as thousands, hundreds, tens and ones,
// each at its value: 7, 15, 10, 11 make 7000 + 1500 + 100 + 11 = 8611.
// Read as a plain number, or with the nibbles above 9 refused, the entry
// would name no port of the printer's range.
TEST(OpenPortTable, NibblesAboveNineCountAtTheirValue) {
  Printer printer(20);
  ASSERT_TRUE(printer.started);
  // The reply is scripted as raw bytes because Entry() takes a finished port number and cannot
  // express these nibbles.
  printer->On(sim::Command::GetPortConfig)
      .Once(sim::Reply().Payload(sim::Bytes{0x7F, 0xAB, 2, 0, 0, 0, 0, 0}));
  LinkHolder link;
  ASSERT_EQ(XPRN_OpenEx(link.link, Address(20).c_str(), 2, 2, 2000), 0);
  EXPECT_EQ(PeerPort(link.link), 8611);
  EXPECT_EQ(link->channelClass, 0x0200);
}

TEST(OpenPortTable, OverlongReplyFailsTheQueryShortReplyFindsNothing) {
  Printer printer(8);
  ASSERT_TRUE(printer.started);
  // Five entries of 8 bytes make 40, more than the 32 bytes that four entries take. Each names
  // kind 1 on 8611, so the size is the one reason left for the failure.
  sim::Bytes overlong;
  for (int i = 0; i < 5; ++i) {
    for (uint8_t byte : {0x86, 0x11, 1, 0, 0, 0, 0, 0}) overlong.push_back(byte);
  }
  LinkHolder link;
  printer->On(sim::Command::GetPortConfig).Once(sim::Reply().Payload(overlong));
  // A single attempt is allowed. The odd reply is scripted once, so a second attempt would get the
  // regular table instead.
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(8).c_str(), 1, 1, 2000), 1);
  // A failed query leaves the link half open on 8611 with class 0.
  EXPECT_TRUE(link->datagramSocket.IsOpen());
  EXPECT_EQ(PeerPort(link.link), 8611);
  EXPECT_EQ(link->channelClass, 0);

  // Seven bytes are not one entry: an empty table, the socket closed.
  printer->On(sim::Command::GetPortConfig)
      .Once(sim::Reply().Payload({0x86, 0x11, 1, 0, 0, 0, 0}));
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(8).c_str(), 1, 1, 2000), 1);
  EXPECT_FALSE(link->datagramSocket.IsOpen());
  EXPECT_EQ(link->channelClass, 0);

  // Exactly four entries fit.
  sim::Bytes four(overlong.begin(), overlong.begin() + 32);
  printer->On(sim::Command::GetPortConfig).Once(sim::Reply().Payload(four));
  // The first 32 bytes of the same data now pass, which puts the limit between four and five
  // entries.
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(8).c_str(), 1, 1, 2000), 0);
}

TEST(OpenPortTable, UnansweredOrRefusedQueryLeavesTheLinkHalfOpen) {
  Printer printer(9);
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  // The dropped reply forces a wait for the full time limit, so this opening gets 300 where the
  // answered ones get 2000.
  printer->On(sim::Command::GetPortConfig).Once(sim::Reply().Drop());
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(9).c_str(), 1, 1, 300), 1);
  EXPECT_TRUE(link->datagramSocket.IsOpen());
  EXPECT_EQ(PeerPort(link.link), 8611);
  EXPECT_EQ(link->channelClass, 0);
  EXPECT_STREQ(link->hostText, Address(9).c_str());

  // This time the printer does reply, with an error status. The outcome must match the timeout:
  // result 1 and the socket left open.
  printer->On(sim::Command::GetPortConfig).Once(sim::Reply().Status(0x8400));
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(9).c_str(), 1, 1, 2000), 1);
  EXPECT_TRUE(link->datagramSocket.IsOpen());

  // No attempts: nothing is asked at all.
  printer->ClearRequests();
  // Kind 1 needs the table even though it is often served on the default port, so with zero
  // attempts the opening fails instead of falling back to 8611.
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(9).c_str(), 1, 0, 2000), 1);
  Settle();
  EXPECT_EQ(printer->RequestCount(), 0u);
  // A half open link is closed like a normal one; this is how the caller releases the socket that
  // the failed query left.
  EXPECT_EQ(XPRN_Close(link.link), 0);
  EXPECT_FALSE(link->datagramSocket.IsOpen());
}

TEST(Open, AfterAbortOnlyOpeningsWithoutQueriesSucceed) {
  Printer printer(10, {Entry(8611, {1})});
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  // The abort comes before the first opening and still holds afterwards, so opening a link does
  // not clear it. Kind 1 needs a query and fails, the default opening sends nothing and succeeds,
  // and the version check fails again.
  ASSERT_EQ(XPRN_Abort(link.link), 0);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(XPRN_OpenEx(link.link, Address(10).c_str(), 1, 3, 3000), 1);
  EXPECT_EQ(XPRN_Open(link.link, Address(10).c_str()), 0);
  EXPECT_EQ(XPRN_CheckVersion(link.link, 3, 3000), 1);
  // Two of the calls may spend three attempts of 3000 each. Staying under 1000 in total shows that
  // they give up at once rather than wait for replies.
  EXPECT_LT(wplx::NowMs() - start, 1000u);
  Settle();
  EXPECT_EQ(printer->RequestCount(), 0u);
}

// ---- Closing ---------------------------------------------------------------

int CancelNever() { return 0; }

TEST(Close, ResetsThePrinterStateAndKeepsTheSession) {
  Printer printer(11);
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_Open(link.link, Address(11).c_str()), 0);
  // Integer settings are passed with a pointer to their size, 4; the callback below goes in as the
  // pointer itself with no size.
  int32_t four = 4, level = 110;
  uint32_t interval = 30;
  ASSERT_EQ(XPRN_Config(link.link, 0, &level, &four), 0);
  ASSERT_EQ(XPRN_Config(link.link, 1, reinterpret_cast<void*>(&CancelNever), nullptr), 0);
  ASSERT_EQ(XPRN_Config(link.link, 2, &interval, &four), 0);
  // These fields are set by hand to values other than zero, so that a field reset by the close can
  // be told from one left alone.
  link->ivecSupported = 1;
  link->pendingData = wplx::AllocateBuffer(5);
  link->pendingLength = 5;
  link->sessionId = 7;
  link->jobId = 3;
  link->sequence = 4;
  link->startCount = 2;
  // A socket pair stands in for the session's connection. The link takes over pair[0] and other
  // owns pair[1], so both ends are released without an explicit close.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  link->streamSocket.Reset(pair[0]);
  wplx::Descriptor other(pair[1]);

  EXPECT_EQ(XPRN_Close(link.link), 0);
  EXPECT_FALSE(link->datagramSocket.IsOpen());
  EXPECT_EQ(link->channelClass, 0);
  EXPECT_EQ(link->apiLevel, 0);
  EXPECT_EQ(link->ivecSupported, 0);
  EXPECT_EQ(link->pendingData, nullptr);
  // The session and the host's settings survive.
  EXPECT_EQ(link->streamSocket.Get(), pair[0]);
  EXPECT_EQ(link->sessionId, 7);
  EXPECT_EQ(link->jobId, 3u);
  EXPECT_EQ(link->sequence, 4);
  EXPECT_EQ(link->startCount, 2);
  // The close drops the pending buffer but not its length. After a close, pendingData is what
  // tells whether data is waiting; a length of 5 proves nothing.
  EXPECT_EQ(link->pendingLength, 5u);
  EXPECT_STREQ(link->hostText, Address(11).c_str());
  EXPECT_EQ(PeerAddress(link.link), Address(11));
  EXPECT_EQ(link->cancelCheck, &CancelNever);
  EXPECT_EQ(link->cancelCheckInterval, 30u);

  // Closing twice is allowed and gives 0 again; a null link gives 1.
  EXPECT_EQ(XPRN_Close(link.link), 0);
  EXPECT_EQ(XPRN_Close(nullptr), 1);
}

// ---- Version -------------------------------------------------------------

TEST(CheckVersion, OnlyOneZeroPasses) {
  Printer printer(12);
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_Open(link.link, Address(12).c_str()), 0);
  struct Case {
    std::array<uint8_t, 4> version;
    int32_t result;
  } cases[] = {
      {{1, 0, 0, 0}, 0}, {{1, 0, 9, 9}, 0}, {{1, 1, 0, 0}, 1},
      {{2, 0, 0, 0}, 1}, {{0, 0, 0, 0}, 1}, {{0, 1, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    // The casts print numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.version[0]) << "." << int(c.version[1]));
    printer->SetVersion(c.version);
    EXPECT_EQ(XPRN_CheckVersion(link.link, 1, 2000), c.result);
  }
  auto requests = printer->Requests(sim::Command::GetVersionInfo);
  // Six checks with one attempt each must have produced six requests, so a refused version is not
  // asked for again and no result is remembered from an earlier check.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].header.code, 0x0100);
  EXPECT_TRUE(requests[0].payload.empty());

  // Back to an accepted version, so that each failure below comes from the scripted reply and not
  // from the version set by the last case above.
  printer->SetVersion({1, 0, 0, 0});
  struct Bad {
    const char* what;
    sim::Action action;
  } bad[] = {
      {"3 bytes", sim::Reply().Payload({1, 0, 0})},
      {"5 bytes", sim::Reply().Payload({1, 0, 0, 0, 0})},
      {"empty", sim::Reply().Payload(sim::Bytes{})},
      {"status 0x8100", sim::Reply().Status(0x8100)},
      {"no reply", sim::Reply().Drop()},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    printer->On(sim::Command::GetVersionInfo).Once(b.action);
    EXPECT_EQ(XPRN_CheckVersion(link.link, 1, 300), 1);
  }
  // After five bad replies the same link passes again without being reopened.
  EXPECT_EQ(XPRN_CheckVersion(link.link, 1, 2000), 0);
  EXPECT_EQ(XPRN_CheckVersion(nullptr, 1, 2000), 1);
  EXPECT_EQ(link->channelClass, 0x0100);
}

// ---- Opening a link that was not closed ----------------------------------

TEST(OpenStale, DatagramSocketStillOpenTakesTheNewPrinter) {
  Printer first(13);
  Printer second(14);
  ASSERT_TRUE(first.started && second.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_Open(link.link, Address(13).c_str()), 0);
  ASSERT_EQ(XPRN_CheckVersion(link.link, 1, 2000), 0);
  // No close in between.
  ASSERT_EQ(XPRN_Open(link.link, Address(14).c_str()), 0);
  EXPECT_EQ(PeerAddress(link.link), Address(14));
  EXPECT_STREQ(link->hostText, Address(14).c_str());
  EXPECT_EQ(XPRN_CheckVersion(link.link, 1, 2000), 0);
  Settle();
  // One request each: the check before the second opening reached the first printer, the one after
  // it reached the second, and neither opening sent anything.
  EXPECT_EQ(first->RequestCount(), 1u);
  EXPECT_EQ(second->RequestCount(), 1u);
}

// Starts a session on the printer the link is open on.
void StartSession(PrinterLink* link, sim::Printer& printer) {
  // The job number is written straight into the link. A failed ASSERT ends this helper but not the
  // test that called it, which would go on without a session.
  uint32_t length = 4;
  ASSERT_EQ(wplx::RunCommand(link, 1, 0, "SessionStart", nullptr, 0, &link->jobId,
                             &length, 1, 2000),
            0);
  ASSERT_TRUE(link->streamSocket.IsOpen());
  ASSERT_NE(link->sessionId, 0);
  // The simulator may count the connection slightly later than the link has it open, so the count
  // is polled.
  ASSERT_TRUE(WaitUntil([&] { return printer.OpenConnections() == 1; }));
}

TEST(OpenStale, SessionStreamStillOpenIsAbandoned) {
  Printer first(15);
  Printer second(16);
  ASSERT_TRUE(first.started && second.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_Open(link.link, Address(15).c_str()), 0);
  StartSession(link.link, first.printer);
  uint32_t jobId = link->jobId;

  // Closed without SessionEnd, then opened on another printer.
  ASSERT_EQ(XPRN_Close(link.link), 0);
  // Closing leaves the session's stream alone, so it is the next opening that has to get rid of
  // it.
  EXPECT_TRUE(link->streamSocket.IsOpen());
  ASSERT_EQ(XPRN_Open(link.link, Address(16).c_str()), 0);
  EXPECT_FALSE(link->streamSocket.IsOpen());
  EXPECT_EQ(link->sessionId, 0);
  // Dropping the stale session clears the stream and the session value; the job number is left as
  // it was.
  EXPECT_EQ(link->jobId, jobId);
  EXPECT_EQ(PeerAddress(link.link), Address(16));
  EXPECT_TRUE(WaitUntil([&] { return first->OpenConnections() == 0; }));

  // Commands go to the new printer without the old session value.
  sim::Request request = ProbeRequest(link.link, second.printer);
  // A leftover session value would be sent in this header to a printer that never handed it out.
  EXPECT_EQ(request.header.session, 0);
  // Counted for this command alone, because the first printer has already received SessionStart.
  EXPECT_EQ(first->RequestCount(sim::Command::GetTimeout), 0u);
}

TEST(OpenStale, SessionStreamDoesNotPinThePortOfAnEarlierOpening) {
  // Kind 2 is served on 8612 while the session below is started on 8611, so a link that kept its
  // old peer would show the wrong port.
  Printer printer(17, {Entry(8611, {1}), Entry(8612, {2})});
  ASSERT_TRUE(printer.started);
  LinkHolder link;
  ASSERT_EQ(XPRN_Open(link.link, Address(17).c_str()), 0);
  StartSession(link.link, printer.printer);
  // Reopened on the same printer with a kind served on another port: the
  // link must move there rather than keep 8611 from the old session.
  ASSERT_EQ(XPRN_OpenEx(link.link, Address(17).c_str(), 2, 2, 2000), 0);
  EXPECT_EQ(PeerPort(link.link), 8612);
  EXPECT_EQ(link->channelClass, 0x0200);
  // The stream is dropped although the address is the same; an opening does not try to carry a
  // session over.
  EXPECT_FALSE(link->streamSocket.IsOpen());
  EXPECT_EQ(ProbeRequest(link.link, printer.printer).localPort, 8612);
}

}  // namespace
