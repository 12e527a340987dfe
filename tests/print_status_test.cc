#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "sim/printer.h"
#include "support/service_link.h"
#include "support/virtual_wait_clock.h"
#include "wplxnet.h"

namespace {

using service_test::kAttempts;
using service_test::kTimeoutMs;
using service_test::PrinterAndLink;
using service_test::PrinterAt;
using service_test::Stopwatch;
using sim::Bytes;

constexpr int32_t kLevelWithCallerLimit = 110;
constexpr uint16_t kRefused = 0x8400;

// Arrival times of the DataRead polls, for checking the pauses between them.
std::vector<uint32_t> PollTimes(const sim::Printer& printer) {
  std::vector<uint32_t> times;
  for (const sim::Request& r : printer.Requests(sim::Command::DataRead))
    times.push_back(r.atMs);
  return times;
}

// The pause is one second: no gap is shorter, and with several gaps the
// shortest is well below two seconds (a generous bound for loaded hosts).
void ExpectPausedPolls(const sim::Printer& printer) {
  std::vector<uint32_t> times = PollTimes(printer);
  uint32_t shortest = UINT32_MAX;
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 990u) << "between polls " << i - 1 << " and " << i;
    shortest = std::min(shortest, times[i] - times[i - 1]);
  }
  if (times.size() >= 3) {
    EXPECT_LT(shortest, 1800u);
  }
}

TEST(CheckPrint, ClassifiesTheStatusRecord) {
  PrinterAndLink p(PrinterAt("127.0.5.1"));
  ASSERT_TRUE(p.Start());
  struct Case {
    const char* text;
    int32_t result;
  } cases[] = {
      {"DBS:DS;", 3},
      {"DBS:SL;", 4},
      {"DBS:SD;", 4},
      {"DBS:XX;", 0},
      {"DBS:NO;PID:1,00;DOC:1,2,NO;DSC:NO;", 3},
      {"DBS:UK;PID:1,00;DOC:1,2,NO;DSC:NO;", 3},
      {"DBS:NO;PID:1,00;DOC:1,2,NO;", 0},
      {"DBS:NO;PID:1,01;DOC:1,2,NO;DSC:NO;", 0},
      {"DBS:NO;PID:1,00;DOC:1,2,YES;DSC:NO;", 0},
      {"DBS:NO;PID:1,00;DOC:1,2,NO;DSC:NO,X;", 3},
      {"DBS:NO;PID:1,00;DOC:1,2,NO;DSC:YES;", 0},
      {"DBS:NO", 0},
      {"DBS:ds;", 0},
      {"DBS:DS,SL;", 3},
      {"MDL:X;", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    p.printer.SetStatusText(c.text);
    EXPECT_EQ(XPRN_CheckPrint(p.link, kAttempts, kTimeoutMs), c.result);
  }
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead),
            sizeof cases / sizeof cases[0]);
}

TEST(CheckPrint, NoStatusWhenTheReadFails) {
  PrinterAndLink p(PrinterAt("127.0.5.2"));
  ASSERT_TRUE(p.Start());
  p.printer.On(sim::Command::DataRead)
      .Once(sim::Reply().Status(kRefused))
      .Once(sim::Reply().Payload(sim::LengthPrefixed(std::string(511, 'x'))))  // 513 bytes
      .Once(sim::Reply().Delay(600));
  EXPECT_EQ(XPRN_CheckPrint(p.link, kAttempts, kTimeoutMs), 1);
  // A record larger than the status buffer does not fit...
  EXPECT_EQ(XPRN_CheckPrint(p.link, kAttempts, kTimeoutMs), 1);
  // ...and stays waiting on the link, so the next poll fails without asking.
  EXPECT_EQ(XPRN_CheckPrint(p.link, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 2u);
  uint8_t big[600];
  uint32_t length = 0;
  ASSERT_EQ(XPRN_DataRead(p.link, big, &length, sizeof big, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(length, 513u);

  // The caller's limit is the read's: a reply after 600 ms is too late for
  // 300 ms.
  Stopwatch watch;
  EXPECT_EQ(XPRN_CheckPrint(p.link, 1, 300), 1);
  EXPECT_LT(watch.ElapsedMs(), 1500);
  EXPECT_EQ(XPRN_CheckPrint(nullptr, kAttempts, kTimeoutMs), 1);
}

TEST(PrintStatus, RefusedOnIvecPrinters) {
  sim::Config config = PrinterAt("127.0.5.3");
  config.deviceId = "MFG:ACME;CMD:ACMEPL,IVEC;";
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  int32_t type = -1;
  ASSERT_EQ(XPRN_GetCommandType(p.link, &type, kAttempts, kTimeoutMs), 0);
  ASSERT_EQ(type, 0);
  Stopwatch watch;
  EXPECT_EQ(XPRN_CheckPrint(p.link, kAttempts, kTimeoutMs), 1);
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 5000), 1);
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 5000), 1);
  EXPECT_LT(watch.ElapsedMs(), 500);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 0u);
  EXPECT_EQ(XPRN_StartPrint(nullptr, 0, 5000), 1);
  EXPECT_EQ(XPRN_EndPrint(nullptr, 0, 5000), 1);
}

TEST(StartPrint, ReadyRecordsEndTheWaitAtOnce) {
  PrinterAndLink p(PrinterAt("127.0.5.4"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  const char* ready[] = {
      "DBS:NO;DOC:5;PID:1,00;",
      "DBS:UK;DOC:5;PID:1,00;",
      "DBS:NO;DOC:60;PID:1,00;",  // whole items: 60 is not 6
      "PID:1,00;DOC:5;DBS:NO;",
      "DBS:NO,PR;DOC:5,6;PID:1,00,7;",
  };
  for (const char* text : ready) {
    SCOPED_TRACE(text);
    p.printer.SetStatusText(text);
    p.printer.ClearRequests();
    Stopwatch watch;
    EXPECT_EQ(XPRN_StartPrint(p.link, 0, 10000), 0);
    EXPECT_LT(watch.ElapsedMs(), 900);  // no pause
    EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 1u);
  }
}

// A record that is not ready (or lacks a field) keeps the wait going; once
// the printer shows a ready record, the next poll ends it.
class StartPrintWaitsOn : public testing::TestWithParam<int> {};

const char* const kNotReady[] = {
    "DBS:NO;DOC:6;PID:1,00;",
    "DBS:NO;DOC:7;PID:1,00;",
    "DBS:DS;DOC:5;PID:1,00;",
    "DBS:NO;DOC:5;PID:1,01;",
    "DOC:5;PID:1,00;",   // no DBS field: counted as a failure
    "DBS:NO;PID:1,00;",  // no DOC field
    "DBS:NO;DOC:5;",     // no PID field
    "DBS:NO;DOC:5;PID:1,00",  // not closed
};

TEST_P(StartPrintWaitsOn, UntilTheRecordIsReady) {
  std::string address = "127.0.5." + std::to_string(10 + GetParam());
  PrinterAndLink p(PrinterAt(address.c_str()));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  p.printer.SetStatusScript({{kNotReady[GetParam()], 800}, {sim::kReadyStatus, 0}});
  Stopwatch watch;
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 20000), 0);
  EXPECT_GE(watch.ElapsedMs(), 1000);
  EXPECT_GE(p.printer.RequestCount(sim::Command::DataRead), 2u);
  ExpectPausedPolls(p.printer);
}

INSTANTIATE_TEST_SUITE_P(NotReadyRecords, StartPrintWaitsOn,
                         testing::Range(0, static_cast<int>(std::size(kNotReady))));

// ---- Failure counts, on the virtual clock ----
//
// These waits run through many polls; their pauses are skipped by a virtual
// clock and counted instead. Every wait pauses once after each poll that
// does not end it, so a wait that ends on its n-th poll paused n - 1 times.

class StatusWaitCounts : public testing::Test {
 protected:
  // Polls the printer got and pauses the wait took.
  void ExpectPollsAndPauses(const PrinterAndLink& p, size_t polls) {
    EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), polls);
    EXPECT_EQ(clock_.Pauses(), std::vector<uint32_t>(polls - 1, 1000u));
  }

  testing_support::VirtualWaitClock clock_;
};

const std::string kNoStateRecord = "DOC:5;PID:1,00;";  // no DBS field

TEST_F(StatusWaitCounts, StartPrintMissingFieldsCountButOnlyAFailedReadEndsTheWait) {
  PrinterAndLink p(PrinterAt("127.0.5.30"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  // Sixteen records without DBS take the count past 15 without ending the
  // wait; the first failed read after them ends it. A complete record that
  // is not ready, read in between, does not start the count again.
  p.printer.SetStatusText(kNoStateRecord);
  p.printer.On(sim::Command::DataRead)
      .Times(8, sim::Reply())
      .Once(sim::Reply().Payload(sim::LengthPrefixed("DBS:NO;DOC:6;PID:1,00;")))
      .Times(8, sim::Reply())
      .Always(sim::Reply().Status(kRefused));
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 60000), 1);
  ExpectPollsAndPauses(p, 18);
}

// The boundary of the count: records without a field and failed reads add
// up, and a failed read that takes the count to 16 ends the wait, one that
// takes it to 15 does not.
struct CountCase {
  const char* name;
  int host;           // the printer's address: 127.0.5.host
  int missingFields;  // records without DBS first
  int failedReads;    // then refused reads
  int32_t result;     // then ready records
  size_t polls;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class StartPrintCount : public StatusWaitCounts,
                        public testing::WithParamInterface<CountCase> {};

TEST_P(StartPrintCount, FifteenFailuresAreBorneTheSixteenthEndsTheWait) {
  const CountCase& c = GetParam();
  std::string address = "127.0.5." + std::to_string(c.host);
  PrinterAndLink p(PrinterAt(address.c_str()));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  p.printer.SetStatusText(sim::kReadyStatus);
  p.printer.On(sim::Command::DataRead)
      .Times(c.missingFields, sim::Reply().Payload(sim::LengthPrefixed(kNoStateRecord)))
      .Times(c.failedReads, sim::Reply().Status(kRefused));
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 60000), c.result);
  ExpectPollsAndPauses(p, c.polls);
}

INSTANTIATE_TEST_SUITE_P(
    Boundary, StartPrintCount,
    testing::Values(CountCase{"FifteenFailedReadsAreBorne", 61, 0, 15, 0, 16},
                    CountCase{"SixteenFailedReadsEndTheWait", 62, 0, 16, 1, 16},
                    CountCase{"FourteenMissingFieldsAndAFailedReadAreBorne", 63, 14, 1, 0, 16},
                    CountCase{"FifteenMissingFieldsAndAFailedReadEndTheWait", 64, 15, 1, 1, 16}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST_F(StatusWaitCounts, EndPrintFifteenFailuresInARowAreBorneTheSixteenthEnds) {
  PrinterAndLink p(PrinterAt("127.0.5.38"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  // 15 failures, one record read (the count starts again), 16 failures.
  p.printer.SetStatusText(sim::kPrintingStatus);
  p.printer.On(sim::Command::DataRead)
      .Times(15, sim::Reply().Status(kRefused))
      .Once(sim::Reply())
      .Always(sim::Reply().Status(kRefused));
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 120000), 1);
  ExpectPollsAndPauses(p, 32);
}

TEST_F(StatusWaitCounts, EndPrintFifteenFailuresInARowThenTheEnd) {
  PrinterAndLink p(PrinterAt("127.0.5.39"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  p.printer.SetStatusText(sim::kDoneStatus);
  p.printer.On(sim::Command::DataRead).Times(15, sim::Reply().Status(kRefused));
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 120000), 0);
  ExpectPollsAndPauses(p, 16);
}

// The wait limit is tested at the start of each poll, against a clock that
// the pauses move on: a limit of 5 s allows five polls, each followed by
// its pause (while each read takes well under 250 ms).
TEST_F(StatusWaitCounts, WaitLimitCountsThePauses) {
  PrinterAndLink p(PrinterAt("127.0.5.40"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  p.printer.SetStatusText(sim::kPrintingStatus);
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 5000), 1);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 5u);
  p.printer.ClearRequests();
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 5000), 1);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 5u);
  EXPECT_EQ(clock_.Pauses(), std::vector<uint32_t>(10, 1000u));
}

TEST(StartPrint, CallerLimitFromLevel110) {
  PrinterAndLink p(PrinterAt("127.0.5.32"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  p.printer.SetStatusText(sim::kPrintingStatus);
  Stopwatch watch;
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 2500), 1);
  EXPECT_GE(watch.ElapsedMs(), 2500);
  EXPECT_LT(watch.ElapsedMs(), 15000);
  size_t polls = p.printer.RequestCount(sim::Command::DataRead);
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 4u);
  ExpectPausedPolls(p.printer);

  // A limit of 0 allows no poll at all.
  p.printer.ClearRequests();
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 0), 1);
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 0), 1);
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 0u);
}

TEST(StatusWaits, BelowLevel110TheCallerLimitIsIgnored) {
  PrinterAndLink p(PrinterAt("127.0.5.33"));
  ASSERT_TRUE(p.Start());
  // The level is compared as a signed number: -1 is below 110 too.
  for (int32_t level : {109, -1}) {
    SCOPED_TRACE(level);
    p.DeclareLevel(level);
    p.printer.ClearRequests();
    p.printer.SetStatusScript({{sim::kPrintingStatus, 800}, {sim::kReadyStatus, 0}});
    EXPECT_EQ(XPRN_StartPrint(p.link, 0, 0), 0);
    EXPECT_GE(p.printer.RequestCount(sim::Command::DataRead), 2u);
  }

  // Undeclared (level 0) after a close: the same for the end of the job.
  ASSERT_EQ(XPRN_Close(p.link), 0);
  ASSERT_EQ(XPRN_Open(p.link, "127.0.5.33"), 0);
  p.printer.ClearRequests();
  p.printer.SetStatusScript({{sim::kPrintingStatus, 800}, {sim::kDoneStatus, 0}});
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 0), 0);
  EXPECT_GE(p.printer.RequestCount(sim::Command::DataRead), 2u);
}

// Each poll of the waits is one read with its own limit of 2000 ms, whatever
// the caller's limit: a reply after 1500 ms is taken by the first poll; one
// after 2500 ms comes too late for it, so a second poll follows the pause
// (the late reply is dropped before that poll's request goes out).
void ExpectEachPollWaitsTwoSeconds(const char* address, const char* status,
                                   int32_t (*wait)(PrinterLink*, int32_t, uint32_t)) {
  struct Case {
    uint32_t delayMs;
    size_t polls;
  };
  PrinterAndLink p(PrinterAt(address));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  p.printer.SetStatusText(status);
  for (const Case& c : {Case{1500, 1}, Case{2500, 2}}) {
    SCOPED_TRACE(c.delayMs);
    p.printer.ClearRequests();
    p.printer.On(sim::Command::DataRead).Once(sim::Reply().Delay(c.delayMs));
    EXPECT_EQ(wait(p.link, 0, 60000), 0);
    // The printer may record a request just after answering it.
    p.printer.WaitForRequests(sim::Command::DataRead, 2, 500);
    EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), c.polls);
    XPRN_Close(p.link);
    ASSERT_EQ(XPRN_Open(p.link, address), 0);
    p.DeclareLevel(kLevelWithCallerLimit);
  }
}

TEST(StartPrint, EachPollWaitsTwoSecondsForItsReply) {
  ExpectEachPollWaitsTwoSeconds("127.0.14.2", sim::kReadyStatus, XPRN_StartPrint);
}

TEST(EndPrint, EachPollWaitsTwoSecondsForItsReply) {
  ExpectEachPollWaitsTwoSeconds("127.0.14.3", sim::kDoneStatus, XPRN_EndPrint);
}

TEST(StatusWaits, AbortedLinkPollsNothing) {
  PrinterAndLink p(PrinterAt("127.0.5.34"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  ASSERT_EQ(XPRN_Abort(p.link), 0);
  Stopwatch watch;
  EXPECT_EQ(XPRN_StartPrint(p.link, 0, 10000), 1);
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 10000), 1);
  EXPECT_LT(watch.ElapsedMs(), 500);
  ASSERT_EQ(XPRN_SoftReset(p.link, kAttempts, kTimeoutMs), 0);  // still goes out
  EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 0u);
}

// Aborts the link from another thread while a wait is in progress.
void ExpectAbortEndsTheWait(PrinterAndLink& p, int32_t (*wait)(PrinterLink*, int32_t, uint32_t)) {
  p.DeclareLevel(kLevelWithCallerLimit);
  Stopwatch watch;
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    XPRN_Abort(p.link);
  });
  EXPECT_EQ(wait(p.link, 0, 60000), 1);
  aborter.join();
  // Within one poll and its pause after the abort.
  EXPECT_GE(watch.ElapsedMs(), 1500);
  EXPECT_LT(watch.ElapsedMs(), 6000);
}

TEST(StartPrint, AbortEndsTheWaitAfterThePause) {
  PrinterAndLink p(PrinterAt("127.0.5.35"));
  ASSERT_TRUE(p.Start());
  p.printer.SetStatusText(sim::kPrintingStatus);
  ExpectAbortEndsTheWait(p, &XPRN_StartPrint);
}

TEST(EndPrint, AbortEndsTheWaitAfterThePause) {
  PrinterAndLink p(PrinterAt("127.0.5.36"));
  ASSERT_TRUE(p.Start());
  p.printer.SetStatusText(sim::kPrintingStatus);
  ExpectAbortEndsTheWait(p, &XPRN_EndPrint);
}

TEST(EndPrint, WaitsWhilePrintingAndEndsOnTheJobEnd) {
  PrinterAndLink p(PrinterAt("127.0.5.37"));
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  p.printer.SetStatusScript({{sim::kPrintingStatus, 800}, {sim::kDoneStatus, 0}});
  EXPECT_EQ(XPRN_EndPrint(p.link, 0, 20000), 0);
  EXPECT_GE(p.printer.RequestCount(sim::Command::DataRead), 2u);
  ExpectPausedPolls(p.printer);

  // Either end state ends the wait with the first poll.
  for (const char* text : {"DBS:SL;", "DBS:SD;", "DBS:UK;PID:1,00;DOC:1,2,NO;DSC:NO;"}) {
    SCOPED_TRACE(text);
    p.printer.SetStatusText(text);
    p.printer.ClearRequests();
    EXPECT_EQ(XPRN_EndPrint(p.link, 0, 20000), 0);
    EXPECT_EQ(p.printer.RequestCount(sim::Command::DataRead), 1u);
  }
}

// ---- One print job, end to end ----

struct TempFile {
  explicit TempFile(std::string name) : path(std::move(name)) {}
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

TEST(PrintJob, FileReachesThePrinterIntact) {
  sim::Config config = PrinterAt("127.0.5.50");
  config.statusMode = sim::StatusMode::Realistic;
  config.realistic.bytesPerSecond = 2000000;
  config.realistic.doneHoldMs = 5000;
  PrinterAndLink p(config);
  ASSERT_TRUE(p.Start());
  p.DeclareLevel(kLevelWithCallerLimit);
  // The printer takes at most 50000 bytes per write: every 64 KiB piece is
  // taken in two writes.
  p.printer.On(sim::Command::DataWrite).Always(sim::Reply().AcceptOnly(50000));

  // A file of 3 MiB and a bit of pseudo-random bytes, removed on every path.
  const size_t fileSize = 3 * 1024 * 1024 + 12345;
  TempFile file(testing::TempDir() + "print_job_" + std::to_string(::getpid()) + ".bin");
  Bytes contents(fileSize);
  std::mt19937 random(20240601);
  for (uint8_t& b : contents) b = static_cast<uint8_t>(random());
  {
    File out(std::fopen(file.path.c_str(), "wb"));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(contents.data(), 1, fileSize, out.get()), fileSize);
  }

  int32_t type = -1;
  ASSERT_EQ(XPRN_GetCommandType(p.link, &type, kAttempts, kTimeoutMs), 0);
  ASSERT_EQ(type, 1);
  ASSERT_EQ(XPRN_SessionStart(p.link, "host", "job", "file.bin", kAttempts, kTimeoutMs), 0);
  ASSERT_EQ(XPRN_StartPrint(p.link, 0, 20000), 0);

  File in(std::fopen(file.path.c_str(), "rb"));
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> piece(64 * 1024);
  int partials = 0;
  size_t sent = 0;
  for (;;) {
    size_t got = std::fread(piece.data(), 1, piece.size(), in.get());
    if (got == 0) break;
    size_t offset = 0;
    while (offset < got) {
      uint32_t accepted = 0;
      int32_t result = XPRN_DataWrite(p.link, piece.data() + offset,
                                      static_cast<int32_t>(got - offset),
                                      &accepted, kAttempts, 5000);
      ASSERT_TRUE(result == 0 || result == 2) << result << " at " << sent + offset;
      ASSERT_LE(accepted, got - offset);
      if (result == 2) ++partials;
      offset += accepted;
    }
    sent += got;
  }
  EXPECT_EQ(sent, fileSize);
  EXPECT_GT(partials, 40);

  ASSERT_EQ(XPRN_EndPrint(p.link, 0, 30000), 0);
  ASSERT_EQ(XPRN_SessionEnd(p.link, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(p.printer.PrintedBytes(), fileSize);
  EXPECT_TRUE(p.printer.PrintData() == contents);
  EXPECT_EQ(p.printer.SessionsEnded(), 1);
}

}  // namespace
