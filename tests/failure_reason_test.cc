// Why a call failed, as XPRN_GetLastReason reports it: each reason provoked
// by a printer (simulated, or a raw peer) that behaves so, through the
// exports a host calls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim/packet.h"
#include "sim/printer.h"
#include "support/memory.h"
#include "support/service_link.h"
#include "wplxnet.h"

namespace {

using service_test::PrinterAndLink;
using service_test::PrinterAt;

// Each test takes its own number (ConnectionLostDuringTheSession counts up from 20), so no two
// tests share a loopback address. A new test needs a number not used here yet.
std::string Address(int n) { return "127.0.37." + std::to_string(n); }

struct Reason {
  // The starting values expose an export that returns 0 without writing: 0xFFFFFFFF is wider than
  // any 16-bit status word and is not the 0 of a new link.
  int32_t reason = -1;
  uint32_t statusWord = 0xFFFFFFFF;
};

Reason LastReason(const PrinterLink* link) {
  Reason r;
  // EXPECT rather than ASSERT, because gtest's fatal checks only work in functions returning void.
  // If the call fails, the caller gets the starting values, and its own comparisons are likely to
  // fail too.
  EXPECT_EQ(XPRN_GetLastReason(link, &r.reason, &r.statusWord), 0);
  return r;
}

// Provokes a failure without needing a session, so a test can use it right after Start. The texts
// are thrown away; only the result and the reason left on the link matter. With the default single
// attempt, one call uses up one Once rule.
int32_t AskNic(PrinterLink* link, int32_t attempts = 1,
               uint32_t timeoutMs = 2000) {
  char mac[32];
  char ip[32];
  return XPRN_GetNICInfo(link, mac, sizeof mac, ip, sizeof ip, attempts,
                         timeoutMs);
}

TEST(FailureReason, NewLinkHasNoneAndNullArgumentsAreRefused) {
  // XPRN_Init requires a null handle on entry, so the initialiser is part of the call's contract.
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  Reason r = LastReason(link);
  EXPECT_EQ(r.reason, XPRN_REASON_NONE);
  EXPECT_EQ(r.statusWord, 0u);
  int32_t reason = 0;
  EXPECT_EQ(XPRN_GetLastReason(nullptr, &reason, nullptr), 1);
  EXPECT_EQ(XPRN_GetLastReason(link, nullptr, nullptr), 1);
  // The status word is optional.
  EXPECT_EQ(XPRN_GetLastReason(link, &reason, nullptr), 0);
  XPRN_Terminate(&link);
}

TEST(FailureReason, SilentPrinterIsATimeout) {
  PrinterAndLink p(PrinterAt(Address(1).c_str()));
  ASSERT_TRUE(p.Start());
  p.printer.On(sim::Command::GetNicInfo).Always(sim::Reply().Drop());
  // 400 ms is the limit for both attempts together, not for each of them.
  EXPECT_EQ(AskNic(p.link, 2, 400), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_TIMEOUT);
}

TEST(FailureReason, RefusalCarriesThePrintersStatusWord) {
  PrinterAndLink p(PrinterAt(Address(2).c_str()));
  ASSERT_TRUE(p.Start());
  // 0x8200 is left out on purpose: that status is reported as a session mismatch, not a refusal,
  // and the next test covers it.
  for (uint16_t word : {0x8100, 0x8300, 0x8400, 0x8501, 0x8502, 0x8777}) {
    SCOPED_TRACE(testing::Message() << std::hex << word);
    p.printer.On(sim::Command::GetNicInfo)
        .Once(sim::Reply().Status(word).Payload({0, 0, 0, 1}));
    EXPECT_EQ(AskNic(p.link), 1);
    Reason r = LastReason(p.link);
    EXPECT_EQ(r.reason, XPRN_REASON_REFUSED);
    EXPECT_EQ(r.statusWord, word);
  }
}

TEST(FailureReason, SessionMismatchByStatusAndBySessionValue) {
  PrinterAndLink p(PrinterAt(Address(3).c_str()));
  ASSERT_TRUE(p.Start());
  p.printer.On(sim::Command::GetNicInfo).Once(sim::Reply().Status(0x8200));
  EXPECT_EQ(AskNic(p.link), 1);
  Reason r = LastReason(p.link);
  EXPECT_EQ(r.reason, XPRN_REASON_SESSION_MISMATCH);
  // The status word is kept for a mismatch as well, so it does not by itself mean
  // XPRN_REASON_REFUSED.
  EXPECT_EQ(r.statusWord, 0x8200u);

  // Once a session is known, a reply of another session is refused.
  ASSERT_EQ(XPRN_SessionStart(p.link, "user", "host", "job", 3, 3000), 0);
  // This works only while 0x0BAD differs from the session value the simulated printer handed out
  // at SessionStart. The status is left alone, so the session value is what must cause the
  // failure.
  p.printer.On(sim::Command::GetTimeout).Once(sim::Reply().Session(0x0BAD));
  uint32_t value = 0;
  EXPECT_EQ(XPRN_GetTimeout(p.link, &value, 1, 2000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_SESSION_MISMATCH);
  XPRN_SessionEnd(p.link, 3, 3000);
}

TEST(FailureReason, ReplyTooLargeForTheBuffer) {
  PrinterAndLink p(PrinterAt(Address(4).c_str()));
  ASSERT_TRUE(p.Start());
  p.printer.On(sim::Command::DataRead).Always(sim::Reply().Payload(std::string(100, 'x')));
  uint8_t small[10];
  uint32_t length = 0;
  EXPECT_EQ(XPRN_DataRead(p.link, small, &length, sizeof small, 1, 2000), 1);
  // The length is filled in even though the call fails: 100 bytes waited for a buffer of 10, so a
  // host can learn the size it needs.
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_REPLY_TOO_LARGE);

  // No rule is set for this command, so the printer's normal device ID answers; it has to be
  // longer than 8 bytes for the check to hold.
  uint8_t deviceId[8];
  int32_t idLength = 0;
  EXPECT_EQ(XPRN_GetDeviceID(p.link, deviceId, &idLength, sizeof deviceId, 1, 2000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_REPLY_TOO_LARGE);
}

TEST(FailureReason, AbortedLinkSaysAborted) {
  PrinterAndLink p(PrinterAt(Address(5).c_str()));
  ASSERT_TRUE(p.Start());
  // Nothing is waiting at this point. The abort stays on the link and makes each later call below
  // fail, instead of only ending a wait in progress.
  ASSERT_EQ(XPRN_Abort(p.link), 0);
  EXPECT_EQ(AskNic(p.link), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_ABORTED);
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 1000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_ABORTED);
  // Without a session the stream is not open either; the abort comes first.
  const char data[] = "x";
  uint32_t taken = 0;
  EXPECT_EQ(XPRN_DataWrite(p.link, data, 1, &taken, 1, 1000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_ABORTED);
  // Zero requests shows that all three calls were stopped before anything went out, not after a
  // failed exchange.
  EXPECT_EQ(p.printer.RequestCount(), 0u);
}

// A negative result from the cancel check ends the wait in progress.
int StopAtOnce() { return -1; }

TEST(FailureReason, CallbackCancelSaysCancelled) {
  PrinterAndLink p(PrinterAt(Address(6).c_str()));
  ASSERT_TRUE(p.Start());
  // The dropped reply forces the library to wait, and it is during a wait that the callback gets
  // asked.
  p.printer.On(sim::Command::GetNicInfo).Always(sim::Reply().Drop());
  // The option value is the function itself cast to a pointer, not the address of a variable
  // holding it. The length is not read for this option, hence the null.
  ASSERT_EQ(XPRN_Config(p.link, XPRN_OPTION_CANCEL_CHECK,
                        reinterpret_cast<void*>(&StopAtOnce), nullptr),
            0);
  EXPECT_EQ(AskNic(p.link, 2, 5000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_CANCELLED);
}

// A printer that answers SessionStart over UDP but takes no connection:
// a raw datagram peer on the printer's port with no stream listener.
TEST(FailureReason, SessionConnectionRefused) {
  const std::string address = Address(7);
  int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(8611);
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &at.sin_addr), 1);
  // Bound before the thread and the library start, so the request cannot reach a closed port. Only
  // UDP is bound; a TCP connect to the same address and port is refused by the system.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // Serves exactly one datagram, which is why SessionStart below is given a single attempt.
  std::thread answer([peer] {
    uint8_t request[512];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t got = ::recvfrom(peer, request, sizeof request, 0,
                             reinterpret_cast<sockaddr*>(&from), &size);
    // Also covers the -1 of a failed receive. The reads below go no further than byte 9.
    if (got < 16) return;
    // Both fields are big-endian: bytes 0x12 0x34 give 0x1234, and setting the top bit for the
    // reply turns that code into 0x9234. The sequence goes back unchanged so the reply belongs to
    // this request.
    uint16_t code = static_cast<uint16_t>(request[4] << 8 | request[5]);
    uint16_t sequence = static_cast<uint16_t>(request[8] << 8 | request[9]);
    sim::Bytes reply = sim::Packet()
                           .Code(code | 0x8000)
                           .Sequence(sequence)
                           .Payload(sim::Bytes{0, 0, 0, 9})
                           .Encode();
    ::sendto(peer, reply.data(), reply.size(), 0,
             reinterpret_cast<sockaddr*>(&from), size);
  });
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  ASSERT_EQ(XPRN_Open(link, address.c_str()), 0);
  EXPECT_EQ(XPRN_SessionStart(link, "user", "host", "job", 1, 3000), 1);
  // The thread uses the socket, so it has to finish before the socket is closed at the end.
  answer.join();
  EXPECT_EQ(LastReason(link).reason, XPRN_REASON_CONNECTION_REFUSED);
  XPRN_Close(link);
  XPRN_Terminate(&link);
  ::close(peer);
}

// The printer resets the session's connection, or closes it, instead of
// answering.
TEST(FailureReason, ConnectionLostDuringTheSession) {
  const struct {
    const char* what;
    sim::Action action;
  } cases[] = {{"reset", sim::Reply().ResetStream()},
               {"closed", sim::Reply().CloseStream()}};
  int n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrinterAndLink p(PrinterAt(Address(n++).c_str()));
    ASSERT_TRUE(p.Start());
    ASSERT_EQ(XPRN_SessionStart(p.link, "user", "host", "job", 3, 3000), 0);
    // Set after SessionStart, so the session is up and its stream open when the connection goes
    // away.
    p.printer.On(sim::Command::DataWrite).Once(c.action);
    const char data[] = "print data";
    uint32_t taken = 0;
    // sizeof counts the closing zero byte, so 11 bytes are offered.
    EXPECT_EQ(XPRN_DataWrite(p.link, data, sizeof data, &taken, 1, 2000), 1);
    EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_CONNECTION_LOST);
    XPRN_SessionEnd(p.link, 1, 1000);
  }
}

TEST(FailureReason, ArgumentsStateAndVersion) {
  sim::Config config = PrinterAt(Address(10).c_str());
  // The version must be in the config before the printer is built from it.
  config.version = {1, 1, 0, 0};
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  // A value out of range, before anything is sent.
  EXPECT_EQ(XPRN_SetTimeout(p.link, 0x10000, 1, 1000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_BAD_ARGUMENT);
  // No session: the stream is not open.
  EXPECT_EQ(XPRN_SetTimeout(p.link, 5, 1, 1000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_NOT_OPEN);
  // Protocol 1.1 is not the 1.0 this library speaks.
  EXPECT_EQ(XPRN_CheckVersion(p.link, 1, 2000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_UNSUPPORTED);
  // A port kind the printer's table does not list.
  XPRN_Close(p.link);
  EXPECT_EQ(XPRN_OpenEx(p.link, Address(10).c_str(), 9, 1, 2000), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_NO_PORT);
  XPRN_Close(p.link);
  // XPRN_Close resets the declared interface level, so the level is declared after this last
  // reopening. Without it the limit of 0 below would be ignored in favour of the library's own
  // long wait.
  ASSERT_EQ(XPRN_Open(p.link, Address(10).c_str()), 0);
  // With the caller's limits and no time, the wait ends before any poll.
  p.DeclareLevel(XPRN_API_LEVEL_CALLER_LIMITS);
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 0), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_NOT_READY);
}

TEST(FailureReason, MalformedReplyAndNoMemory) {
  PrinterAndLink p(PrinterAt(Address(11).c_str()));
  ASSERT_TRUE(p.Start());
  // Hardware address length 8: not a network interface record.
  sim::Bytes nic(16, 0);
  // A MAC address has 6 bytes. The reply carries no error status, so the failure has to come from
  // checking the record itself.
  nic[4] = 8;
  nic[5] = 4;
  p.printer.On(sim::Command::GetNicInfo).Once(sim::Reply().Payload(nic));
  EXPECT_EQ(AskNic(p.link), 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_BAD_REPLY);

  wplx::SetAllocationFailureAfter(0);
  // The result is held until allocation failures are switched off again, so no check runs while
  // they are on. The Once rule above is already spent, which leaves memory as the only cause of
  // failure.
  const int32_t result = AskNic(p.link);
  wplx::SetAllocationFailureAfter(-1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_NO_MEMORY);
}

TEST(FailureReason, SuccessLeavesTheLastReason) {
  PrinterAndLink p(PrinterAt(Address(12).c_str()));
  ASSERT_TRUE(p.Start());
  p.printer.On(sim::Command::GetNicInfo).Once(sim::Reply().Status(0x8300));
  EXPECT_EQ(AskNic(p.link), 1);
  // The single rule was used by the call before, so this one gets the normal answer. Like errno,
  // the reason is not cleared by such a success; a host should read it only after a failure.
  EXPECT_EQ(AskNic(p.link), 0);
  uint32_t value = 0;
  ASSERT_EQ(XPRN_SessionStart(p.link, "user", "host", "job", 3, 3000), 0);
  ASSERT_EQ(XPRN_GetTimeout(p.link, &value, 3, 3000), 0);
  Reason r = LastReason(p.link);
  EXPECT_EQ(r.reason, XPRN_REASON_REFUSED);
  EXPECT_EQ(r.statusWord, 0x8300u);
  // A partial write (result 2) is no failure either.
  p.printer.On(sim::Command::DataWrite).Once(sim::Reply().AcceptOnly(3));
  const char data[] = "0123456789";
  uint32_t taken = 0;
  // Ten bytes are offered and three accepted. The reason checked next is still the one from the
  // refused request at the top.
  EXPECT_EQ(XPRN_DataWrite(p.link, data, 10, &taken, 3, 3000), XPRN_DATAWRITE_PARTIAL);
  EXPECT_EQ(LastReason(p.link).reason, XPRN_REASON_REFUSED);
  XPRN_SessionEnd(p.link, 3, 3000);
}

// Two links on two threads fail for different reasons at the same time;
// each reports its own.
TEST(FailureReason, LinksOnSeparateThreadsDoNotMix) {
  PrinterAndLink silent(PrinterAt(Address(13).c_str()));
  PrinterAndLink refusing(PrinterAt(Address(14).c_str()));
  ASSERT_TRUE(silent.Start());
  ASSERT_TRUE(refusing.Start());
  silent.printer.On(sim::Command::GetNicInfo).Always(sim::Reply().Drop());
  refusing.printer.On(sim::Command::GetNicInfo).Always(sim::Reply().Status(0x8400));
  std::thread a([&] {
    // Five waits of 100 ms keep this thread busy for about half a second while the other collects
    // its quick refusals.
    for (int i = 0; i < 5; ++i) AskNic(silent.link, 1, 100);
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) AskNic(refusing.link, 1, 2000);
  });
  // A link belongs to one thread at a time, so both threads must end before the reasons are read
  // here.
  a.join();
  b.join();
  EXPECT_EQ(LastReason(silent.link).reason, XPRN_REASON_TIMEOUT);
  Reason r = LastReason(refusing.link);
  EXPECT_EQ(r.reason, XPRN_REASON_REFUSED);
  EXPECT_EQ(r.statusWord, 0x8400u);
}

// A cache file the library cannot use: a folder where the file should be.
TEST(FailureReason, CacheFileThatCannotBeUsed) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/wplxnet-reason.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  char ip[32];
  EXPECT_EQ(XPRN_GetIPAddressEx(link, folder, "02-00-00-00-37-01", ip,
                                sizeof ip, XPRN_SEARCH_CACHE_LIST, 1, 1000),
            1);
  EXPECT_EQ(LastReason(link).reason, XPRN_REASON_CACHE_FILE);
  // A file that opens but lacks the printer: not found.
  std::string file = std::string(folder) + "/printers.cache";
  // The file is created empty: it can be opened and read, but holds no entry for the MAC address.
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(XPRN_GetIPAddressEx(link, file.c_str(), "02-00-00-00-37-01", ip,
                                sizeof ip, XPRN_SEARCH_CACHE_LIST, 1, 1000),
            1);
  EXPECT_EQ(LastReason(link).reason, XPRN_REASON_NOT_FOUND);
  // Listing succeeds with nothing in it, and says so.
  PrinterAddress found[4];
  // The cache list method adds to the count instead of setting it, so it must start at 0.
  int32_t count = 0;
  EXPECT_EQ(XPRN_SearchPrintersEx(link, found, file.c_str(), 4, &count,
                                  XPRN_SEARCH_CACHE_LIST, 1, 1000),
            0);
  // Unlike the calls in SuccessLeavesTheLastReason, a successful search does replace the reason:
  // the lookup before it left XPRN_REASON_NOT_FOUND.
  EXPECT_EQ(LastReason(link).reason, XPRN_REASON_NONE);
  // The same listing on the folder: a success that could read nothing.
  EXPECT_EQ(XPRN_SearchPrintersEx(link, found, folder, 4, &count,
                                  XPRN_SEARCH_CACHE_LIST, 1, 1000),
            0);
  // The result is 0 in both listings, so the reason is the only way to tell an empty cache from an
  // unreadable one.
  EXPECT_EQ(LastReason(link).reason, XPRN_REASON_CACHE_FILE);
  // An unknown method is a bad argument.
  EXPECT_EQ(XPRN_SearchPrintersEx(link, found, file.c_str(), 4, &count, 7, 1, 1000), 1);
  EXPECT_EQ(LastReason(link).reason, XPRN_REASON_BAD_ARGUMENT);
  XPRN_Terminate(&link);
  ::unlink(file.c_str());
  ::rmdir(folder);
}

TEST(FailureReason, TextsAreShortDistinctEnglish) {
  // Relies on the reasons being consecutive numbers with XPRN_REASON_NO_INTERFACE as the highest.
  // A reason added after it is not tested until this bound moves.
  for (int32_t reason = XPRN_REASON_NONE; reason <= XPRN_REASON_NO_INTERFACE; ++reason) {
    SCOPED_TRACE(reason);
    // Held as std::string so that the comparison below looks at the characters; two plain char
    // pointers would be compared by address.
    const std::string text = XPRN_ReasonText(reason);
    EXPECT_FALSE(text.empty());
    EXPECT_LT(text.size(), 64u);
    // Comparing with lower numbers only is enough to cover each pair once: reasons 0 to 3 would
    // give 6 comparisons.
    for (int32_t other = XPRN_REASON_NONE; other < reason; ++other)
      EXPECT_NE(text, XPRN_ReasonText(other));
  }
  EXPECT_STREQ(XPRN_ReasonText(XPRN_REASON_TIMEOUT), "no reply within the time limit");
  // A number outside the list still gives a printable text, so callers need no check of their own.
  EXPECT_STREQ(XPRN_ReasonText(-5), "unknown reason");
}

}  // namespace
