// The library against a hostile printer: oversized announcements, bytes
// one at a time, floods of junk, random status words and session values,
// streams that end in the middle of a packet or of a job, every reply
// twice. Each case must end within its deadline, leave the process with
// the memory and the descriptors it had, and leave the link usable where
// the protocol allows. Addresses: 127.0.10.0/24 (the printers on .1 to
// .99, foreign senders on .200 and above).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/link.h"
#include "sim/hostile.h"
#include "sim/printer.h"
#include "support/process_usage.h"
#include "support/timing.h"
#include "wplxnet.h"

namespace {

using sim::Command;
using sim::Reply;
using testing_support::OpenDescriptorCount;
using testing_support::PeakResidentKiB;
using testing_support::ResetPeakResident;
using testing_support::Stopwatch;

constexpr int32_t kAttempts = 3;
constexpr uint32_t kTimeoutMs = 3000;
// What a receive may take beyond its deadline on a loaded machine.
constexpr int64_t kSlackMs = 700;
// Growth of the peak resident size that one hostile case may cause.
constexpr int64_t kMemorySlackKiB = 4 * 1024;

std::string Address(int host) { return "127.0.10." + std::to_string(host); }

// The peak resident size from now on, against the size now.
class MemoryWatch {
 public:
  MemoryWatch() : resettable_(ResetPeakResident()), base_(PeakResidentKiB()) {}
  // KiB the peak grew by; 0 where the peak cannot be reset.
  int64_t GrowthKiB() const { return resettable_ ? PeakResidentKiB() - base_ : 0; }

 private:
  bool resettable_;
  int64_t base_;
};

// A printer on its own address and a link opened on it. The descriptors of
// the process are counted before either exists and compared after both are
// gone.
class HostileTest : public testing::Test {
 protected:
  void Open(int host, sim::Config config = {}) {
    config.address = Address(host);
    printer_ = std::make_unique<sim::Printer>(std::move(config));
    std::string why;
    ASSERT_TRUE(printer_->Start(&why)) << why;
    ASSERT_EQ(XPRN_Init(&link_), 0);
    ASSERT_EQ(XPRN_Open(link_, Address(host).c_str()), 0);
  }

  void StartSession() {
    ASSERT_EQ(XPRN_SessionStart(link_, "host", "user", "job", kAttempts, kTimeoutMs), 0);
    ASSERT_TRUE(printer_->SessionActive());
  }

  void TearDown() override {
    if (link_ != nullptr) {
      XPRN_SessionEnd(link_, 1, 500);
      XPRN_Close(link_);
      XPRN_Terminate(&link_);
    }
    printer_.reset();
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore_) << "descriptors lost";
  }

  sim::Printer& printer() { return *printer_; }

  // The version query runs on the datagram socket, the timeout query on
  // the stream: one plain command of each kind.
  int32_t AskVersion(int32_t attempts = kAttempts, uint32_t timeoutMs = kTimeoutMs) {
    return XPRN_CheckVersion(link_, attempts, timeoutMs);
  }
  int32_t AskTimeout(uint32_t* value, int32_t attempts = kAttempts,
                     uint32_t timeoutMs = kTimeoutMs) {
    return XPRN_GetTimeout(link_, value, attempts, timeoutMs);
  }

  const int descriptorsBefore_ = OpenDescriptorCount();
  std::unique_ptr<sim::Printer> printer_;
  PrinterLink* link_ = nullptr;
};

// ---- A header that announces a huge payload --------------------------------

struct Announcement {
  const char* name;
  uint32_t announced;
  size_t sent;
};

// Datagrams: anything above what one datagram can carry is refused without
// reserving memory; a datagram shorter than its announcement is dropped.
TEST_F(HostileTest, HugeAnnouncementOnDatagramsFailsInTimeWithoutMemory) {
  Open(1);
  const Announcement cases[] = {
      {"4 GiB", 0xFFFFFFFFu, 4},
      {"2 GiB", 0x80000000u, 4},
      {"1 GiB", 1u << 30, 4},
      {"one above a datagram", 65508, 4},
      {"a whole datagram, 4 bytes sent", 65491, 4},
  };
  for (const Announcement& c : cases) {
    SCOPED_TRACE(c.name);
    printer().On(Command::GetVersionInfo).Always(Reply().Shape(sim::hostile::Announce(c.announced, c.sent)));
    MemoryWatch memory;
    Stopwatch watch;
    EXPECT_EQ(AskVersion(kAttempts, 600), 1);
    EXPECT_LT(watch.ElapsedMs(), 600 + kSlackMs);
    EXPECT_LT(memory.GrowthKiB(), kMemorySlackKiB);
    // Nothing of it stays in the way of the next reply.
    printer().On(Command::GetVersionInfo).Clear();
    EXPECT_EQ(AskVersion(1, kTimeoutMs), 0);
  }
}

// The stream: an announcement beyond what a reply may hold is refused at
// once; one within it waits for bytes that never come, until the deadline.
// Either way the stream is out of step until the session ends, and a new
// session works.
TEST_F(HostileTest, HugeAnnouncementOnTheStreamFailsInTimeWithoutMemory) {
  Open(2);
  const Announcement cases[] = {
      {"4 GiB", 0xFFFFFFFFu, 4},
      {"1 GiB", 1u << 30, 4},
      {"64 MiB, 1000 bytes sent", 64u << 20, 1000},
      {"4 MiB, 1000 bytes sent", 4u << 20, 1000},
  };
  for (const Announcement& c : cases) {
    SCOPED_TRACE(c.name);
    StartSession();
    printer().On(Command::GetTimeout).Once(Reply().Shape(sim::hostile::Announce(c.announced, c.sent)));
    MemoryWatch memory;
    Stopwatch watch;
    uint32_t value = 7;
    EXPECT_EQ(AskTimeout(&value, kAttempts, 900), 1);
    EXPECT_LT(watch.ElapsedMs(), 900 + kSlackMs);
    EXPECT_LT(memory.GrowthKiB(), kMemorySlackKiB);
    ASSERT_EQ(XPRN_SessionEnd(link_, kAttempts, kTimeoutMs), 0);
  }
  StartSession();
  uint32_t value = 0;
  EXPECT_EQ(AskTimeout(&value), 0);
  EXPECT_EQ(value, 60u);
}

// ---- Bytes one at a time ---------------------------------------------------

// On the stream a reply that trickles in byte by byte is still a reply.
TEST_F(HostileTest, ReplyTrickledOverTheStreamIsTaken) {
  Open(3);
  StartSession();
  printer().On(Command::GetTimeout).Once(Reply().Payload(sim::Bytes{0, 0, 0x12, 0x34}).Shape(sim::hostile::Trickle(10)));
  uint32_t value = 0;
  EXPECT_EQ(AskTimeout(&value, 1, kTimeoutMs), 0);
  EXPECT_EQ(value, 0x1234u);
  // And a status record, long enough for its payload to trickle too.
  printer().On(Command::DataRead).Once(Reply().Shape(sim::hostile::Trickle(1)));
  char status[512];
  uint32_t length = 0;
  ASSERT_EQ(XPRN_DataRead(link_, status, &length, sizeof status, 1, kTimeoutMs), 0);
  std::string expected = printer().CurrentStatusText();
  ASSERT_EQ(length, expected.size() + 2);
  EXPECT_EQ(std::string(status + 2, length - 2), expected);
}

// A trickle slower than the deadline ends the call at the deadline, not
// a second later while the rest of the packet is awaited.
TEST_F(HostileTest, TrickleSlowerThanTheDeadlineEndsAtTheDeadline) {
  Open(4);
  StartSession();
  printer().On(Command::GetTimeout).Once(Reply().Shape(sim::hostile::Trickle(150)));
  uint32_t value = 0;
  Stopwatch watch;
  EXPECT_EQ(AskTimeout(&value, 1, 2500), 1);
  EXPECT_GE(watch.ElapsedMs(), 2400);
  EXPECT_LT(watch.ElapsedMs(), 2500 + kSlackMs);
  // The rest of that packet is still on its way: the stream is out of step
  // until the session ends.
  ASSERT_EQ(XPRN_SessionEnd(link_, kAttempts, kTimeoutMs), 0);
  StartSession();
  EXPECT_EQ(AskTimeout(&value), 0);
}

// A packet whose header has come but whose payload stalls: the call ends at
// its deadline, not when a wait for the rest would have ended.
TEST_F(HostileTest, StalledPayloadEndsAtTheDeadline) {
  Open(11);
  StartSession();
  printer().On(Command::GetTimeout).Once(Reply().Shape(sim::hostile::Announce(100, 4)));
  uint32_t value = 0;
  Stopwatch watch;
  EXPECT_EQ(AskTimeout(&value, 1, 200), 1);
  EXPECT_LT(watch.ElapsedMs(), 200 + 500);
}

// Over UDP each trickled byte is a datagram of its own, too short to be a
// packet: the call fails in time and none of them is in the way afterwards.
TEST_F(HostileTest, ReplyTrickledAsDatagramsFailsAndLeavesNothingBehind) {
  Open(5);
  printer().On(Command::GetVersionInfo).Once(Reply().Shape(sim::hostile::Trickle(2)));
  Stopwatch watch;
  EXPECT_EQ(AskVersion(1, 800), 1);
  EXPECT_LT(watch.ElapsedMs(), 800 + kSlackMs);
  EXPECT_EQ(AskVersion(1, kTimeoutMs), 0);
}

// ---- A flood of junk datagrams ----------------------------------------------

// Hundreds of datagrams with a wrong magic, too short, or sent from other
// addresses arrive around the good reply; the good one is taken in time,
// and the junk behind it does not cost the next command a wait.
//
// The case is about the library, not about the kernel's drops: the link's
// receive queue is made large enough for all the junk ahead of the reply, so
// that a receiver that is descheduled while the flood arrives still finds
// the reply queued behind it.
constexpr int kJunkAhead = 400;
// A small datagram costs the queue well under this (its buffer and
// bookkeeping).
constexpr int kQueueBytesPerDatagram = 4096;

// Sizes the socket's receive queue for `datagrams` small datagrams (beyond
// the system's limit where the process may); gives how many it holds.
int SizeReceiveQueue(int fd, int datagrams) {
  int wanted = datagrams * kQueueBytesPerDatagram;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  }
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
  return size / kQueueBytesPerDatagram;
}

TEST_F(HostileTest, GoodReplyIsTakenFromAFloodOfJunk) {
  Open(6);
  // Where the system's limit keeps the queue smaller, the flood shrinks to
  // what it holds (the reply itself needs a place too).
  const int ahead = std::min(kJunkAhead, SizeReceiveQueue(link_->datagramSocket.Get(), kJunkAhead + 1) - 1);
  ASSERT_GE(ahead, 50) << "receive queue too small for a flood";
  const std::vector<std::string> foreign = {Address(200), Address(201), Address(202)};
  printer().On(Command::GetVersionInfo).Once(Reply().Shape(sim::hostile::Flood(ahead, 400, foreign)));
  Stopwatch watch;
  EXPECT_EQ(AskVersion(1, 2000), 0);
  EXPECT_LT(watch.ElapsedMs(), 2000);
  EXPECT_EQ(AskVersion(1, 2000), 0);

  // The same in a session: the device ID over UDP while the stream is open.
  StartSession();
  printer().On(Command::GetDeviceID).Once(Reply().Shape(sim::hostile::Flood(std::min(300, ahead), 300, foreign)));
  char name[64];
  EXPECT_EQ(XPRN_GetModelName(link_, name, sizeof name, 1, 2000), 0);
  EXPECT_STREQ(name, "ACME PX 100");
}

// ---- Replies that answer another request ------------------------------------

// Waits until a reply is waiting on fd (a reply the printer sends late).
bool ReplyWaiting(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 5000) == 1;
}

// A reply with the right code but another sequence number answers another
// request: it is not taken, on the datagram socket or on the stream.
TEST_F(HostileTest, ReplyWithAnotherSequenceIsNotTaken) {
  Open(12);
  for (uint16_t sequence : {1, 0x0100, 0xFFFF}) {
    SCOPED_TRACE(sequence);
    printer().On(Command::GetVersionInfo).Once(Reply().Sequence(sequence));
    EXPECT_EQ(AskVersion(1, 500), 1);
  }
  EXPECT_EQ(AskVersion(1, kTimeoutMs), 0);
  StartSession();
  printer().On(Command::GetTimeout).Once(Reply().Sequence(1).Payload(sim::Bytes{0, 0, 0, 9}));
  uint32_t value = 0;
  EXPECT_EQ(AskTimeout(&value, 1, 500), 1);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(printer().RequestCount(Command::GetTimeout), 1u);
}

// A reply that comes after its call gave up waits on the socket; the next
// call drops it before asking, and takes the answer to its own request.
TEST_F(HostileTest, LateReplyIsNotTakenForTheNextRequest) {
  Open(13);
  StartSession();
  printer().On(Command::GetTimeout)
      .Once(Reply().Payload(sim::Bytes{0, 0, 0, 9}).Delay(400))
      .Once(Reply().Payload(sim::Bytes{0, 0, 0, 7}));
  uint32_t value = 0;
  EXPECT_EQ(AskTimeout(&value, 1, 100), 1);
  ASSERT_TRUE(ReplyWaiting(link_->streamSocket.Get()));
  EXPECT_EQ(AskTimeout(&value, 1, kTimeoutMs), 0);
  EXPECT_EQ(value, 7u);
  // The stream is in step: the next answer is the next request's.
  EXPECT_EQ(AskTimeout(&value, 1, kTimeoutMs), 0);
  EXPECT_EQ(value, 60u);

  // The same on the datagram socket.
  printer().On(Command::GetVersionInfo)
      .Once(Reply().Payload(sim::Bytes{9, 9, 9, 9}).Delay(400))
      .Once(Reply().Payload(sim::Bytes{7, 7, 7, 7}));
  uint8_t version[4] = {};
  uint32_t room = sizeof version;
  EXPECT_EQ(wplx::RunCommand(link_, 1, 0, "GetVersionInfo", nullptr, 0, version, &room, 1, 100), -1);
  ASSERT_TRUE(ReplyWaiting(link_->datagramSocket.Get()));
  room = sizeof version;
  EXPECT_EQ(wplx::RunCommand(link_, 1, 0, "GetVersionInfo", nullptr, 0, version, &room, 1, kTimeoutMs), 0);
  EXPECT_EQ(version[0], 7);
}

// ---- Random status words and session values --------------------------------

// What the command engine makes of a reply's status word and session value,
// written out case by case: bit 15 clear accepts the reply, six words with
// bit 15 set have statuses of their own, every other one fails; a link with
// a session refuses a reply for another session before it looks at the
// status.
struct StatusCase {
  uint16_t status;
  uint16_t linkSession;
  uint16_t replySession;
  int32_t result;
  bool adopted;  // the link takes the reply's session
};

const StatusCase kStatusCases[] = {
    {0x0000, 0, 0, 0, true},
    {0x0001, 0, 0x0042, 0, true},
    {0x00FF, 0, 0xFFFF, 0, true},
    {0x4000, 0x0042, 0x0042, 0, true},
    {0x7FFF, 0, 0x1234, 0, true},
    {0x8000, 0, 0, -1, false},
    {0x8001, 0, 0, -1, false},
    {0x80FF, 0, 0, -1, false},
    {0x8100, 0, 0x0042, -11, false},
    {0x8101, 0, 0, -1, false},
    {0x8200, 0, 0x0042, -8, false},
    {0x8300, 0, 0x0042, -10, false},
    {0x8400, 0, 0x0042, -5, false},
    {0x8500, 0, 0, -1, false},
    {0x8501, 0, 0x0042, -12, false},
    {0x8502, 0, 0x0042, -9, true},
    {0x8503, 0, 0, -1, false},
    {0x8602, 0, 0, -1, false},
    {0x9502, 0, 0, -1, false},
    {0xC100, 0, 0, -1, false},
    {0xC400, 0, 0, -1, false},
    {0xFFFF, 0, 0, -1, false},
    // The session comes first: another session's reply fails whatever its
    // status, also one of 0 while the link has a session.
    {0x0000, 0x0042, 0x0043, -8, false},
    {0x0000, 0x0042, 0x0000, -8, false},
    {0x8400, 0x0042, 0x0043, -8, false},
    {0x8502, 0x0042, 0x0043, -8, false},
    {0xFFFF, 0x0042, 0x0000, -8, false},
    {0x8502, 0x0042, 0x0042, -9, true},
    {0x8100, 0x0042, 0x0042, -11, false},
};

TEST_F(HostileTest, StatusWordsAndSessionValuesMapToTheEngineStatuses) {
  Open(7);
  auto run = [&](uint16_t status, uint16_t linkSession, uint16_t replySession) {
    link_->sessionId = linkSession;
    printer().On(Command::GetVersionInfo).Once(Reply().Status(status).Session(replySession));
    uint8_t version[4] = {};
    uint32_t room = sizeof version;
    return wplx::RunCommand(link_, 1, 0, "GetVersionInfo", nullptr, 0, version, &room, 1,
                            kTimeoutMs);
  };
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status << " link session 0x"
                                    << c.linkSession << " reply session 0x" << c.replySession);
    EXPECT_EQ(run(c.status, c.linkSession, c.replySession), c.result);
    EXPECT_EQ(link_->sessionId, c.adopted ? c.replySession : c.linkSession);
  }
  // Random words of the two large classes: any word with bit 15 clear is
  // accepted, any other word with bit 15 set than the six fails.
  std::mt19937 random(20240611);
  const uint16_t named[] = {0x8100, 0x8200, 0x8300, 0x8400, 0x8501, 0x8502};
  for (int i = 0; i < 200; ++i) {
    uint16_t accepted = static_cast<uint16_t>(random() & 0x7FFF);
    uint16_t failing = static_cast<uint16_t>(random() | 0x8000);
    if (std::find(std::begin(named), std::end(named), failing) != std::end(named)) continue;
    uint16_t session = static_cast<uint16_t>(random());
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << accepted << ", 0x" << failing);
    EXPECT_EQ(run(accepted, 0, session), 0);
    EXPECT_EQ(link_->sessionId, session);
    EXPECT_EQ(run(failing, 0, session), -1);
    EXPECT_EQ(link_->sessionId, 0);
  }
  link_->sessionId = 0;
  EXPECT_EQ(AskVersion(), 0);
}

// What each export of a session makes of a reply's status word: an accepted
// word gives the export's success; SessionStart takes 0x8501 as a start and
// 0x8502 as a job number without a session (2); every other word with bit
// 15 set fails the export.
struct ExportCase {
  uint16_t status;
  int32_t modelName;
  int32_t sessionStart;
  bool streamOpened;
  int32_t dataWrite;
  int32_t getTimeout;
  int32_t sessionInfo;
  int32_t checkPrint;  // on the record DBS:SL;
  int32_t sessionEnd;
};

constexpr ExportCase Accepted(uint16_t status) { return {status, 0, 0, true, 0, 0, 0, 4, 0}; }
constexpr ExportCase Failing(uint16_t status) { return {status, 1, 1, false, 1, 1, 1, 1, 1}; }

const ExportCase kExportCases[] = {
    Accepted(0x0000), Accepted(0x0001), Accepted(0x4000), Accepted(0x7FFF),
    Failing(0x8000),  Failing(0x8100),  Failing(0x8200),  Failing(0x8300),
    Failing(0x8400),  Failing(0x8500),
    {0x8501, 1, 0, false, 1, 1, 1, 1, 1},
    {0x8502, 1, 2, false, 1, 1, 1, 1, 1},
    Failing(0x8503),  Failing(0xC400),  Failing(0xFFFF),
};

TEST_F(HostileTest, EachExportGivesItsResultForEachStatusWord) {
  Open(14);
  printer().SetStatusText("DBS:SL;");
  for (const ExportCase& c : kExportCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
    ASSERT_EQ(link_->sessionId, 0);
    ASSERT_EQ(link_->streamSocket.Get(), -1);
    printer().On(Command::GetDeviceID).Once(Reply().Status(c.status));
    char name[64];
    EXPECT_EQ(XPRN_GetModelName(link_, name, sizeof name, 1, 1000), c.modelName);
    EXPECT_STREQ(name, c.modelName == 0 ? "ACME PX 100" : "");

    printer().On(Command::SessionStart).Once(Reply().Status(c.status).Payload(sim::Bytes{0, 0, 0x30, 0x39}));
    EXPECT_EQ(XPRN_SessionStart(link_, "a", "b", "c", 1, 1000), c.sessionStart);
    EXPECT_EQ(link_->streamSocket.Get() >= 0, c.streamOpened);
    if (c.sessionStart != 1) {
      EXPECT_EQ(link_->jobId, c.status == 0x8501 ? 0u : 12345u);
    }
    if (c.streamOpened) {
      ASSERT_EQ(XPRN_SessionEnd(link_, 1, 1000), 0);
    }
    link_->sessionId = 0;  // a start that failed may have left the printer's value
    link_->jobId = 0;

    StartSession();
    uint8_t data[100] = {};
    uint32_t accepted = 7;
    printer().On(Command::DataWrite).Once(Reply().Status(c.status));
    EXPECT_EQ(XPRN_DataWrite(link_, data, sizeof data, &accepted, 1, 1000), c.dataWrite);
    EXPECT_EQ(accepted, c.dataWrite == 0 ? 100u : 0u);
    uint32_t value = 7;
    printer().On(Command::GetTimeout).Once(Reply().Status(c.status));
    EXPECT_EQ(AskTimeout(&value, 1, 1000), c.getTimeout);
    if (c.getTimeout == 0) {
      EXPECT_EQ(value, 60u);
    }
    int32_t n1 = 0, n2 = 0;
    char t1[64], t2[64], t3[256];
    printer().On(Command::GetSessionInfo).Once(Reply().Status(c.status));
    EXPECT_EQ(XPRN_GetSessionInfo(link_, &n1, &n2, t1, sizeof t1, t2, sizeof t2, t3, sizeof t3, 1, 1000),
              c.sessionInfo);
    printer().On(Command::DataRead).Once(Reply().Status(c.status));
    EXPECT_EQ(XPRN_CheckPrint(link_, 1, 1000), c.checkPrint);
    printer().On(Command::SessionEnd).Once(Reply().Status(c.status));
    EXPECT_EQ(XPRN_SessionEnd(link_, 1, 1000), c.sessionEnd);
    if (c.sessionEnd != 0) {
      EXPECT_GE(link_->streamSocket.Get(), 0);  // the session stays open
      ASSERT_EQ(XPRN_SessionEnd(link_, 1, 1000), 0);
    }
    EXPECT_EQ(link_->streamSocket.Get(), -1);
  }
}

// In a session every export refuses a reply that carries another session's
// value, 0 included, and the link keeps its session.
TEST_F(HostileTest, EachExportRefusesAnotherSessionsReply) {
  Open(15);
  printer().SetStatusText("DBS:SL;");
  StartSession();
  const uint16_t session = link_->sessionId;
  ASSERT_NE(session, 0);
  for (uint16_t other : {uint16_t{0}, static_cast<uint16_t>(session + 1), uint16_t{0xFFFF}}) {
    SCOPED_TRACE(other);
    for (Command command : {Command::GetDeviceID, Command::DataWrite, Command::GetTimeout,
                            Command::GetSessionInfo, Command::DataRead}) {
      printer().On(command).Once(Reply().Session(other));
    }
    // The printer's own session goes on: only the link is to refuse the end.
    printer().On(Command::SessionEnd).Once(Reply().Session(other).Effects(false));
    char name[64];
    EXPECT_EQ(XPRN_GetModelName(link_, name, sizeof name, 1, 1000), 1);
    uint8_t data[100] = {};
    uint32_t accepted = 7;
    EXPECT_EQ(XPRN_DataWrite(link_, data, sizeof data, &accepted, 1, 1000), 1);
    uint32_t value = 7;
    EXPECT_EQ(AskTimeout(&value, 1, 1000), 1);
    int32_t n1 = 0, n2 = 0;
    char t1[64], t2[64], t3[256];
    EXPECT_EQ(XPRN_GetSessionInfo(link_, &n1, &n2, t1, sizeof t1, t2, sizeof t2, t3, sizeof t3, 1, 1000), 1);
    EXPECT_EQ(XPRN_CheckPrint(link_, 1, 1000), 1);
    EXPECT_EQ(XPRN_SessionEnd(link_, 1, 1000), 1);
    EXPECT_EQ(link_->sessionId, session);
    EXPECT_GE(link_->streamSocket.Get(), 0);
  }
  EXPECT_EQ(XPRN_CheckPrint(link_, 1, 1000), 4);
  EXPECT_EQ(XPRN_SessionEnd(link_, 1, 1000), 0);
}

// ---- Streams that end too early --------------------------------------------

struct StreamEnd {
  const char* name;
  sim::Action action;
};

// The printer closes or resets the stream inside the GetTimeout reply (in
// its header, in its payload) or instead of it. The call fails within its
// deadline, no signal reaches the process, and after the session ends a new
// one works; no descriptor is lost on the way.
TEST_F(HostileTest, StreamEndingInsideAPacketFailsTheCall) {
  Open(8);
  const StreamEnd cases[] = {
      {"closed inside the header", Reply().Shape(sim::hostile::CutAfter(7, false))},
      {"reset inside the header", Reply().Shape(sim::hostile::CutAfter(7, true))},
      {"closed inside the payload", Reply().Shape(sim::hostile::CutAfter(18, false))},
      {"reset inside the payload", Reply().Shape(sim::hostile::CutAfter(18, true))},
      {"closed instead of a reply", Reply().CloseStream()},
      {"reset instead of a reply", Reply().ResetStream()},
  };
  for (const StreamEnd& c : cases) {
    SCOPED_TRACE(c.name);
    StartSession();
    printer().On(Command::GetTimeout).Once(c.action);
    uint32_t value = 0;
    Stopwatch watch;
    EXPECT_EQ(AskTimeout(&value, 2, 1000), 1);
    EXPECT_LT(watch.ElapsedMs(), 1000 + kSlackMs);
    // Sending on the dead stream must not raise SIGPIPE either.
    uint8_t data[64] = {};
    uint32_t accepted = 0;
    EXPECT_EQ(XPRN_DataWrite(link_, data, sizeof data, &accepted, 1, 300), 1);
    EXPECT_EQ(XPRN_SessionEnd(link_, kAttempts, kTimeoutMs), 0);
    EXPECT_EQ(link_->streamSocket.Get(), -1);
  }
  StartSession();
  uint32_t value = 0;
  EXPECT_EQ(AskTimeout(&value), 0);
}

// The same in the middle of a print job: the printer takes some of the data
// and then drops the connection. The writes fail from then on, the session
// still ends, and the next job goes through whole.
TEST_F(HostileTest, StreamEndingInTheMiddleOfAPrintJob) {
  sim::Config config;
  config.sink = sim::SinkKind::Discard;
  Open(9, config);
  std::vector<uint8_t> chunk(64 * 1024, 0x5A);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    StartSession();
    uint64_t before = printer().PrintedBytes();
    printer().On("DataWrite").Times(10, Reply()).Once(reset ? Reply().ResetAfterReply() : Reply().CloseAfterReply());
    int failedAt = -1;
    for (int i = 0; i < 20 && failedAt < 0; ++i) {
      uint32_t accepted = 0;
      int32_t r = XPRN_DataWrite(link_, chunk.data(), static_cast<int32_t>(chunk.size()), &accepted, 2, 1000);
      if (r != 0) failedAt = i;
    }
    // The eleventh write may still see its reply before the end.
    EXPECT_GE(failedAt, 10);
    EXPECT_LE(failedAt, 11);
    EXPECT_EQ(printer().PrintedBytes() - before, 11u * chunk.size());
    EXPECT_EQ(XPRN_SessionEnd(link_, kAttempts, kTimeoutMs), 0);
    printer().ClearScripts();
  }
  StartSession();
  uint64_t before = printer().PrintedBytes();
  for (int i = 0; i < 16; ++i) {
    uint32_t accepted = 0;
    ASSERT_EQ(XPRN_DataWrite(link_, chunk.data(), static_cast<int32_t>(chunk.size()), &accepted, kAttempts, kTimeoutMs), 0);
  }
  EXPECT_EQ(printer().PrintedBytes() - before, 16u * chunk.size());
}

// ---- Every reply twice ----------------------------------------------------

// A printer that answers every request twice. A copy still waiting when the
// next request goes out is dropped, so a whole job goes through in step,
// also on the stream where every reply would otherwise be one behind; a
// copy that comes late costs at most one wait, hence two attempts.
TEST_F(HostileTest, EveryReplyTwiceStillCarriesAWholeJob) {
  sim::Config config;
  config.sink = sim::SinkKind::Memory;
  Open(10, config);
  sim::hostile::OnEveryCommand(printer(), Reply().Shape(sim::hostile::Twice()));
  constexpr int32_t kTwoAttempts = 2;
  std::vector<uint8_t> sent;
  for (int job = 0; job < 3; ++job) {
    SCOPED_TRACE("job " + std::to_string(job));
    ASSERT_EQ(AskVersion(kTwoAttempts), 0);
    char name[64];
    ASSERT_EQ(XPRN_GetModelName(link_, name, sizeof name, kTwoAttempts, kTimeoutMs), 0);
    EXPECT_STREQ(name, "ACME PX 100");
    char mac[32], ip[32];
    ASSERT_EQ(XPRN_GetNICInfo(link_, mac, sizeof mac, ip, sizeof ip, kTwoAttempts, kTimeoutMs), 0);
    EXPECT_STREQ(ip, Address(10).c_str());
    ASSERT_EQ(XPRN_SessionStart(link_, "host", "user", "job", kTwoAttempts, kTimeoutMs), 0);
    for (int i = 0; i < 8; ++i) {
      // Lengths differ, so a count taken from an older reply would show.
      std::vector<uint8_t> data(1000 + 100 * i);
      for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(job * 31 + i * 7 + j);
      uint32_t accepted = 0;
      ASSERT_EQ(XPRN_DataWrite(link_, data.data(), static_cast<int32_t>(data.size()), &accepted, kTwoAttempts, kTimeoutMs), 0);
      EXPECT_EQ(accepted, data.size());
      sent.insert(sent.end(), data.begin(), data.end());
    }
    EXPECT_EQ(XPRN_CheckPrint(link_, kTwoAttempts, kTimeoutMs), 0);
    uint32_t value = 0;
    ASSERT_EQ(AskTimeout(&value, kTwoAttempts), 0);
    EXPECT_EQ(value, 60u);
    ASSERT_EQ(XPRN_SessionEnd(link_, kTwoAttempts, kTimeoutMs), 0);
  }
  EXPECT_EQ(printer().PrintData(), sent);
  EXPECT_EQ(printer().SessionsStarted(), 3);
}

}  // namespace
