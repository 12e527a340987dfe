// The programs' shared write loop and retry helpers (tools/common) against
// the simulated printer: every byte taken exactly once whatever the
// printer takes per piece, failures reported with the bytes taken, and
// requests sent again only where that is safe. Printers on 127.0.15.x.
#include "write_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "deadline.h"
#include "retry.h"
#include "sim/printer.h"
#include "support/service_link.h"

namespace {

using service_test::PrinterAndLink;
using service_test::PrinterAt;
using service_test::Stopwatch;
using wplx::tools::JobWriter;
using wplx::tools::WriteOptions;
using wplx::tools::WriteStatus;

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Varied content
// also makes a lost, doubled or shifted piece show up when the printer's data is compared with the
// input, which a constant fill would hide.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// A printer with a session started on it by the link.
struct SessionFixture {
  // Construction only prepares the printer and link. The steps that can fail are in Start, because
  // a constructor cannot return an AssertionResult; call it under ASSERT_TRUE before using the
  // link.
  explicit SessionFixture(const char* address) : setup(PrinterAt(address)) {}
  testing::AssertionResult Start() {
    // A failed setup is returned as it is, so its own message reaches the test output and no
    // session is tried on a link that did not start.
    if (auto started = setup.Start(); !started) return started;
    if (XPRN_SessionStart(setup.link, "user", "host", "job", 3, 3000) != 0)
      return testing::AssertionFailure() << "session start";
    return testing::AssertionSuccess();
  }
  // Adds up the payloads of the DataWrite requests the printer saw, whether or not it took all
  // their bytes. A byte sent twice counts twice here but once in PrintData, so this total is the
  // one to compare with writer.sent().
  uint64_t PayloadBytesReceived() {
    uint64_t total = 0;
    for (const sim::Request& request : setup.printer.Requests(sim::Command::DataWrite))
      total += request.payload.size();
    return total;
  }
  PrinterAndLink setup;
};

TEST(WriteLoop, WholeTakesGoInLargestPieces) {
  SessionFixture job("127.0.15.1");
  ASSERT_TRUE(job.Start());
  // Three full pieces and a tail of 12345 bytes make the four requests expected below. The total
  // is 3 * 1048576 + 12345 = 3158073 bytes, which is also the last progress value.
  std::vector<uint8_t> data = RandomBytes(3 * wplx::tools::kLargestPiece + 12345, 1);
  std::vector<uint64_t> progress;
  WriteOptions options;
  // Progress receives the running total of bytes taken, not the size of the latest piece, so the
  // expected list climbs in steps of 1 MiB and ends at the data size.
  options.progress = [&progress](uint64_t taken) { progress.push_back(taken); };
  JobWriter writer(job.setup.link, options);
  ASSERT_EQ(writer.Write(data), WriteStatus::kDone);
  EXPECT_EQ(writer.taken(), data.size());
  EXPECT_EQ(job.setup.printer.PrintData(), data);
  std::vector<sim::Request> writes = job.setup.printer.Requests(sim::Command::DataWrite);
  ASSERT_EQ(writes.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(writes[i].payload.size(), wplx::tools::kLargestPiece);
  EXPECT_EQ(progress, (std::vector<uint64_t>{1u << 20, 2u << 20, 3u << 20, data.size()}));
}

// The printer's take per request, and what that must cost: each byte in
// the sink exactly once, and resent bytes bounded (the first piece is sent
// whole before the printer's size is known).
struct PartialCase {
  const char* name;
  const char* address;
  // The most bytes the printer accepts from one request. The test also uses it as the seed for its
  // data.
  uint32_t takes;
  size_t dataSize;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages. Without it the parameter would be dumped as raw bytes.
void PrintTo(const PartialCase& param, std::ostream* out) { *out << param.name; }

class PartialTakes : public testing::TestWithParam<PartialCase> {};

// Sets a printer that takes a fixed number of bytes per request against the writer, then checks
// two separate things: that the data arrives complete and in order, and that the writer adapts its
// piece size instead of offering the whole remainder each time.
TEST_P(PartialTakes, EveryByteArrivesOnceAndLittleIsSentAgain) {
  const PartialCase& param = GetParam();
  SessionFixture job(param.address);
  ASSERT_TRUE(job.Start());
  job.setup.printer.On("DataWrite").Always(sim::Reply().AcceptOnly(param.takes));
  std::vector<uint8_t> data = RandomBytes(param.dataSize, param.takes);
  JobWriter writer(job.setup.link, WriteOptions{});
  ASSERT_EQ(writer.Write(data), WriteStatus::kDone);
  EXPECT_EQ(writer.taken(), data.size());
  // The sizes are asserted first and the contents are compared inside EXPECT_TRUE, so a mismatch
  // in megabytes of data gives a short message instead of a dump of both vectors.
  ASSERT_EQ(job.setup.printer.PrintData().size(), data.size());
  EXPECT_TRUE(job.setup.printer.PrintData() == data) << "the printer's data differs";
  EXPECT_EQ(job.PayloadBytesReceived(), writer.sent());
  // The bound allows one oversized first piece, the data itself and a quarter of it again. For
  // 300000 bytes taken 600 at a time that is 1048576 + 300000 + 75000 = 1423576. Sending the whole
  // remainder at each of the 500 requests would cost about 75 million bytes.
  EXPECT_LE(writer.sent(), wplx::tools::kLargestPiece + data.size() + data.size() / 4)
      << "the same bytes were sent over and over";
}

// The last argument turns the case name into the test's suffix. GoogleTest needs these names to be
// unique and made of letters, digits and underscores, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Printers, PartialTakes,
    testing::Values(PartialCase{"SixHundredBytes", "127.0.15.10", 600, 300000},
                    PartialCase{"OddSize", "127.0.15.13", 4099, 1000000},
                    PartialCase{"HalfAPiece", "127.0.15.14", 512 * 1024, 5 * 1024 * 1024},
                    PartialCase{"OneByte", "127.0.15.15", 1, 200}),
    [](const testing::TestParamInfo<PartialCase>& info) { return info.param.name; });

// The first three requests are cut to 1000 bytes and later ones are taken whole. The piece size
// must fall to what the printer took, then climb back to the configured largest piece instead of
// staying small for the rest of the job.
TEST(WriteLoop, PiecesGrowBackWhenThePrinterTakesWholePiecesAgain) {
  SessionFixture job("127.0.15.2");
  ASSERT_TRUE(job.Start());
  job.setup.printer.On("DataWrite").Times(3, sim::Reply().AcceptOnly(1000));
  std::vector<uint8_t> data = RandomBytes(1 << 20, 2);
  WriteOptions options;
  // A limit of 64 KiB splits the 1 MiB of data into at least 16 pieces, which leaves room for the
  // size to recover before the data runs out.
  options.largestPiece = 64 * 1024;
  JobWriter writer(job.setup.link, options);
  ASSERT_EQ(writer.Write(data), WriteStatus::kDone);
  EXPECT_TRUE(job.setup.printer.PrintData() == data);
  std::vector<sim::Request> writes = job.setup.printer.Requests(sim::Command::DataWrite);
  ASSERT_GT(writes.size(), 4u);
  EXPECT_EQ(writes[1].payload.size(), 1000u);
  EXPECT_EQ(writer.pieceSize(), 64u * 1024);
  // The last request may carry just a short remainder, so the one before it is checked for the
  // full size.
  EXPECT_EQ(writes[writes.size() - 2].payload.size(), 64u * 1024);
}

// One writer serves several Write calls, and taken() counts across them. The split at 30001 is not
// a multiple of the 7000 bytes taken per request, so the first block ends in a short piece (4 *
// 7000 + 2001) and the second must go on from exactly there.
TEST(WriteLoop, LaterBlocksContinueTheJob) {
  SessionFixture job("127.0.15.3");
  ASSERT_TRUE(job.Start());
  job.setup.printer.On("DataWrite").Always(sim::Reply().AcceptOnly(7000));
  std::vector<uint8_t> data = RandomBytes(100000, 3);
  JobWriter writer(job.setup.link, WriteOptions{});
  std::span<const uint8_t> all(data);
  ASSERT_EQ(writer.Write(all.first(30001)), WriteStatus::kDone);
  ASSERT_EQ(writer.Write(all.subspan(30001)), WriteStatus::kDone);
  EXPECT_TRUE(job.setup.printer.PrintData() == data);
  EXPECT_EQ(writer.taken(), data.size());
}

// Ways a job's data ends early; each reports the bytes the printer said
// it took, and nothing after the failed piece is sent. (The simulator
// keeps the failed piece itself, as a printer may.)
struct FailureCase {
  const char* name;
  const char* address;
  // The scripted answer to the third DataWrite; the two before it are answered normally.
  sim::Action failingReply;
  WriteStatus expected;
};
void PrintTo(const FailureCase& param, std::ostream* out) { *out << param.name; }

class WriteFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailures, ReportTheBytesTakenAndSendNothingMore) {
  const FailureCase& param = GetParam();
  SessionFixture job(param.address);
  ASSERT_TRUE(job.Start());
  // With pieces of 10000 bytes, two normal replies confirm 20000 bytes before the failing one.
  // That is where the expected taken() of 20000 and the request count of 3 come from.
  job.setup.printer.On("DataWrite").Times(2, sim::Reply()).Once(param.failingReply);
  std::vector<uint8_t> data = RandomBytes(100000, 4);
  WriteOptions options;
  options.largestPiece = 10000;
  options.pieceTimeoutMs = 3000;
  options.stallMs = 300;
  JobWriter writer(job.setup.link, options);
  WriteStatus status = writer.Write(data);
  EXPECT_EQ(status, param.expected) << wplx::tools::WriteStatusName(status);
  EXPECT_EQ(writer.taken(), 20000u);
  // When the third piece is refused or goes unanswered, its 10000 bytes count as unconfirmed. A
  // reply with an impossible count leaves none unconfirmed, so callers must not read 0 here as
  // success.
  EXPECT_EQ(writer.unconfirmed(), param.expected == WriteStatus::kBadCount ? 0u : 10000u);
  if (param.expected == WriteStatus::kLost) {
    EXPECT_EQ(writer.failure().reason, XPRN_REASON_REFUSED);
    EXPECT_EQ(writer.failure().statusWord, 0x8300u);
  }
  if (param.expected == WriteStatus::kNoReply) {
    EXPECT_EQ(writer.failure().reason, XPRN_REASON_TIMEOUT);
  }
  // Exactly three requests means the failed piece was not repeated. A repeat could print the same
  // bytes twice, since the printer may have kept them.
  EXPECT_EQ(job.setup.printer.RequestCount(sim::Command::DataWrite), 3u);
  sim::Bytes printed = job.setup.printer.PrintData();
  // The printer may hold the third piece as well, so up to 30000 bytes are allowed and whatever is
  // there must be a prefix of the input. The size must be asserted first because this form of
  // std::equal reads as many bytes from data as printed holds.
  ASSERT_LE(printed.size(), 30000u);
  EXPECT_TRUE(std::equal(printed.begin(), printed.end(), data.begin()));
}

// The payload 0, 1, 0, 0 read as a big-endian count is 65536, more than the 10000 bytes of the
// piece, so the writer must reject the count instead of moving its position past what it sent.
INSTANTIATE_TEST_SUITE_P(
    Printers, WriteFailures,
    testing::Values(
        FailureCase{"ErrorStatus", "127.0.15.20", sim::Reply().Status(0x8300),
                    WriteStatus::kLost},
        FailureCase{"NoReply", "127.0.15.21", sim::Reply().Drop(), WriteStatus::kNoReply},
        FailureCase{"ClaimsMoreThanSent", "127.0.15.22",
                    sim::Reply().Payload(sim::Bytes{0, 1, 0, 0}), WriteStatus::kBadCount}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Taking zero bytes is a valid answer, not an error, so without a stall limit the writer could go
// on offering the same piece forever. The first piece is taken normally to show that taken() keeps
// the earlier progress when the job stalls.
TEST(WriteLoop, APrinterThatTakesNothingStallsTheJob) {
  SessionFixture job("127.0.15.4");
  ASSERT_TRUE(job.Start());
  job.setup.printer.On("DataWrite").Times(1, sim::Reply()).Always(sim::Reply().AcceptOnly(0));
  std::vector<uint8_t> data = RandomBytes(50000, 5);
  WriteOptions options;
  options.largestPiece = 10000;
  options.stallMs = 300;
  JobWriter writer(job.setup.link, options);
  EXPECT_EQ(writer.Write(data), WriteStatus::kStalled);
  EXPECT_EQ(writer.taken(), 10000u);
  EXPECT_EQ(job.setup.printer.PrintData().size(), 10000u);
}

TEST(WriteLoop, AClosedConnectionEndsTheJobWithTheBytesTaken) {
  SessionFixture job("127.0.15.5");
  ASSERT_TRUE(job.Start());
  // The close is scripted for all later requests, not just the third, so a writer that tried again
  // would fail again and also show up in the request count.
  job.setup.printer.On("DataWrite").Times(2, sim::Reply()).Always(sim::Reply().CloseStream());
  std::vector<uint8_t> data = RandomBytes(100000, 6);
  WriteOptions options;
  options.largestPiece = 10000;
  options.pieceTimeoutMs = 5000;
  JobWriter writer(job.setup.link, options);
  WriteStatus status = writer.Write(data);
  // Whether the closed stream is noticed as a lost connection or as a missing reply may vary, so
  // both are accepted. The byte count must be the same either way.
  EXPECT_TRUE(status == WriteStatus::kLost || status == WriteStatus::kNoReply)
      << wplx::tools::WriteStatusName(status);
  // The third piece may have reached the printer; it was not reported.
  EXPECT_EQ(writer.taken(), 20000u);
  EXPECT_EQ(job.setup.printer.RequestCount(sim::Command::DataWrite), 3u);
  EXPECT_LE(job.setup.printer.PrintData().size(), 30000u);
}

// The abort comes from inside the progress callback, between two pieces. Progress reaches 50000
// after the fifth piece of 10000, so exactly five requests are expected although 150000 bytes
// remain.
TEST(WriteLoop, AbortStopsTheJobAndNothingIsSentAfterIt) {
  SessionFixture job("127.0.15.6");
  ASSERT_TRUE(job.Start());
  std::vector<uint8_t> data = RandomBytes(200000, 7);
  std::atomic<bool> aborted = false;
  WriteOptions options;
  options.largestPiece = 10000;
  PrinterLink* link = job.setup.link;
  options.progress = [&](uint64_t taken) {
    // The flag keeps a later progress call from aborting the link a second time; it is also what
    // the stopped callback reports to the writer.
    if (taken >= 50000 && !aborted) {
      XPRN_Abort(link);
      aborted = true;
    }
  };
  options.stopped = [&aborted] { return aborted.load(); };
  JobWriter writer(link, options);
  EXPECT_EQ(writer.Write(data), WriteStatus::kStopped);
  EXPECT_EQ(writer.taken(), 50000u);
  EXPECT_EQ(job.setup.printer.RequestCount(sim::Command::DataWrite), 5u);
  // The session is still ended after the abort.
  EXPECT_EQ(wplx::tools::EndSession(link), 0);
  EXPECT_EQ(job.setup.printer.SessionsEnded(), 1);
}

// ---- Retry helpers ---------------------------------------------------------

int32_t AskNic(PrinterLink* link, int32_t attempts, uint32_t timeoutMs) {
  // The texts are thrown away; the tests need just the result code. The attempts and timeout are
  // passed through unchanged so that Retry decides how long each call may take.
  char mac[20];
  char ip[20];
  return XPRN_GetNICInfo(link, mac, sizeof mac, ip, sizeof ip, attempts, timeoutMs);
}

TEST(Retry, AQueryWhoseAnswersAreLostIsAskedAgain) {
  PrinterAndLink setup(PrinterAt("127.0.15.7"));
  ASSERT_TRUE(setup.Start());
  setup.printer.On(sim::Command::GetNicInfo).Times(2, sim::Reply().Drop());
  wplx::tools::RetryBounds bounds{8, 300, 1};
  wplx::tools::RetryOutcome outcome =
      wplx::tools::Retry("GetNICInfo", bounds, wplx::tools::Deadline::Never(),
                         [&](int32_t attempts, uint32_t timeoutMs) {
                           return AskNic(setup.link, attempts, timeoutMs);
                         });
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.calls, 3);
  // Three calls and three requests show that each call sent its query once, so the repeats come
  // from Retry and not from the link underneath.
  EXPECT_EQ(setup.printer.RequestCount(sim::Command::GetNicInfo), 3u);
}

// Covers the three things that can end the tries when no answer comes: the call limit, the
// deadline and the stop callback. The outcome's flags tell them apart, because the result alone is
// 1 both for the call limit and for the deadline.
TEST(Retry, CallsAndTheDeadlineBoundTheTries) {
  PrinterAndLink setup(PrinterAt("127.0.15.8"));
  ASSERT_TRUE(setup.Start());
  setup.printer.On(sim::Command::GetNicInfo).Always(sim::Reply().Drop());
  auto ask = [&](int32_t attempts, uint32_t timeoutMs) {
    return AskNic(setup.link, attempts, timeoutMs);
  };
  wplx::tools::RetryOutcome byCount = wplx::tools::Retry(
      "GetNICInfo", wplx::tools::RetryBounds{4, 100, 1}, wplx::tools::Deadline::Never(), ask);
  EXPECT_EQ(byCount.result, 1);
  EXPECT_EQ(byCount.calls, 4);
  EXPECT_FALSE(byCount.deadline);

  // The limit of 100 calls is set high so that the 700 ms deadline ends the tries first. The
  // bounds on calls and elapsed time are loose, to allow for a slow machine.
  Stopwatch clock;
  wplx::tools::RetryOutcome byTime = wplx::tools::Retry(
      "GetNICInfo", wplx::tools::RetryBounds{100, 200, 1}, wplx::tools::Deadline::In(700), ask);
  EXPECT_EQ(byTime.result, 1);
  EXPECT_TRUE(byTime.deadline);
  EXPECT_GE(byTime.calls, 1);
  EXPECT_LE(byTime.calls, 10);
  EXPECT_LT(clock.ElapsedMs(), 5000);

  int calls = 0;
  wplx::tools::RetryOutcome stopped = wplx::tools::Retry(
      "GetNICInfo", wplx::tools::RetryBounds{100, 50, 1}, wplx::tools::Deadline::Never(), ask,
      [&calls] { return ++calls > 2; });
  // The callback returns false the first two times and true the third. Two calls in the outcome
  // therefore mean it is asked before each try, not after.
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.calls, 2);
}

TEST(Retry, ASessionStartWhoseReplyIsLostIsSentAgainAsARepeat) {
  PrinterAndLink setup(PrinterAt("127.0.15.9"));
  ASSERT_TRUE(setup.Start());
  // The first start reaches the printer and starts a session; its reply
  // is lost.
  setup.printer.On(sim::Command::SessionStart).Once(sim::Reply().NoReply());
  wplx::tools::SessionStartOutcome outcome = wplx::tools::StartSession(
      setup.link, "user", "host", "job", wplx::tools::RetryBounds{8, 300, 1},
      wplx::tools::Deadline::Never());
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.calls, 2);
  // This stays true although the start succeeded, because the first try went unanswered and could
  // already have started a session.
  EXPECT_TRUE(outcome.mayHaveStarted);
  std::vector<sim::Request> starts = setup.printer.Requests(sim::Command::SessionStart);
  ASSERT_EQ(starts.size(), 2u);
  // Same job number, and a count that tells the printer it is a repeat.
  auto count = [](const sim::Request& request) { return sim::GetU32(request.payload.data()); };
  auto jobId = [](const sim::Request& request) { return sim::GetU32(request.payload.data() + 4); };
  EXPECT_EQ(count(starts[0]), 0u);
  EXPECT_EQ(count(starts[1]), 1u);
  EXPECT_EQ(jobId(starts[0]), jobId(starts[1]));
  EXPECT_EQ(setup.printer.RequestCount(sim::Command::SessionEnd), 0u);
  // The session runs: data goes over its stream.
  uint32_t accepted = 0;
  EXPECT_EQ(XPRN_DataWrite(setup.link, "abc", 3, &accepted, 1, 3000), 0);
  EXPECT_EQ(wplx::tools::EndSession(setup.link), 0);
}

// NoReply lets the printer act on a request and loses the answer, while Drop loses the request
// itself. The starts therefore leave a session behind that the link never heard about, and
// mayHaveStarted tells the caller to end it.
TEST(Retry, AStartThatNeverAnswersMayHaveStartedAndIsEnded) {
  PrinterAndLink setup(PrinterAt("127.0.15.11"));
  ASSERT_TRUE(setup.Start());
  setup.printer.On(sim::Command::SessionStart).Always(sim::Reply().NoReply());
  setup.printer.On(sim::Command::SessionEnd).Once(sim::Reply().Drop());
  wplx::tools::SessionStartOutcome outcome = wplx::tools::StartSession(
      setup.link, "user", "host", "job", wplx::tools::RetryBounds{3, 200, 1},
      wplx::tools::Deadline::Never());
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.calls, 3);
  EXPECT_TRUE(outcome.unanswered);
  EXPECT_TRUE(outcome.mayHaveStarted);
  // The first end is lost too; the second ends the session.
  wplx::tools::SessionEndOutcome end = wplx::tools::EndSessionDetailed(setup.link);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.calls, 2);
  EXPECT_EQ(setup.printer.RequestCount(sim::Command::SessionEnd), 2u);
  EXPECT_FALSE(setup.printer.SessionActive());
}

TEST(Retry, AnEndWhoseReplyWasLostCountsAsEndedWhenTheRepeatIsRefused) {
  PrinterAndLink setup(PrinterAt("127.0.15.17"));
  ASSERT_TRUE(setup.Start());
  ASSERT_EQ(XPRN_SessionStart(setup.link, "user", "host", "job", 3, 3000), 0);
  // The printer ends the session but its reply is lost; the repeat names
  // a session the printer no longer has and gets a session mismatch.
  setup.printer.On(sim::Command::SessionEnd).Once(sim::Reply().NoReply());
  setup.printer.On(sim::Command::SessionEnd).Always(sim::Reply().Status(0x8200));
  wplx::tools::SessionEndOutcome end =
      wplx::tools::EndSessionDetailed(setup.link, wplx::tools::RetryBounds{5, 300, 1});
  // A refused repeat is taken as success here because an earlier end went unanswered;
  // SessionsEnded confirms that the printer did end the session once.
  EXPECT_TRUE(end.ended);
  EXPECT_TRUE(end.answered);
  EXPECT_EQ(end.calls, 2);
  EXPECT_EQ(setup.printer.SessionsEnded(), 1);

  // Refused at the first try: the session was not ended by us.
  ASSERT_EQ(XPRN_SessionStart(setup.link, "user", "host", "job", 3, 3000), 0);
  // Clear removes the earlier rules for SessionEnd, so the new status answers the very first try
  // instead of the old 0x8200.
  setup.printer.On(sim::Command::SessionEnd).Clear().Always(sim::Reply().Status(0x8300));
  end = wplx::tools::EndSessionDetailed(setup.link, wplx::tools::RetryBounds{5, 300, 1});
  EXPECT_FALSE(end.ended);
  EXPECT_TRUE(end.answered);
  EXPECT_EQ(end.calls, 1);
}

// An answer, even a failure, settles the question, so one call is made although eight are allowed.
// The result is 1 as for a timeout; unanswered is the field that separates the two.
TEST(Retry, AnAnsweredFailureIsNotAskedAgain) {
  PrinterAndLink setup(PrinterAt("127.0.15.16"));
  ASSERT_TRUE(setup.Start());
  setup.printer.On(sim::Command::SessionStart).Always(sim::Reply().Status(0x8400));
  wplx::tools::SessionStartOutcome outcome = wplx::tools::StartSession(
      setup.link, "user", "host", "job", wplx::tools::RetryBounds{8, 1000, 1},
      wplx::tools::Deadline::Never());
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.unanswered);
  EXPECT_EQ(setup.printer.RequestCount(sim::Command::SessionStart), 1u);
}

// Busy has its own result, 2, apart from the 1 of other failures, so a caller can choose to wait.
// The printer answered that it did not start the session, so there is nothing to end.
TEST(Retry, ABusyPrinterIsNotAskedAgainByTheStart) {
  PrinterAndLink setup(PrinterAt("127.0.15.12"));
  ASSERT_TRUE(setup.Start());
  setup.printer.On(sim::Command::SessionStart)
      .Always(sim::Reply().Status(0x8502).Payload(sim::Bytes{0, 0, 0, 9}));
  wplx::tools::SessionStartOutcome outcome = wplx::tools::StartSession(
      setup.link, "user", "host", "job", wplx::tools::RetryBounds{}, wplx::tools::Deadline::Never());
  EXPECT_EQ(outcome.result, 2);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.mayHaveStarted);
}

}  // namespace
