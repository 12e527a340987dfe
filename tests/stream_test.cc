// The session's stream stays in step: a stream packet is never sent twice
// from its start or cut by later bytes, a stream the library gives up on is
// reset, a stream the printer ends is noticed at once, and the connection
// attempt is bounded. The printer is a raw TCP peer in the test that parses
// what it receives by the length fields and checks every payload byte;
// small socket buffers make a slow printer quick to fill. Printers:
// 127.0.13.x.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/link.h"
#include "core/packet.h"
#include "core/transport.h"
#include "support/clock.h"
#include "support/descriptor.h"
#include "wplxnet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wplx::Descriptor;
using wplx::LinkMode;

constexpr uint16_t kPort = 8611;
constexpr uint16_t kDataWriteCode = 0x0121;  // channel class 0x0100

sockaddr_in Address(const char* ip, uint16_t port = kPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &address.sin_addr), 1) << ip;
  return address;
}

// Payload byte i of every packet sent here; a header or another packet's
// bytes inside a payload do not fit it.
uint8_t PayloadByte(uint64_t i) { return static_cast<uint8_t>(3 + i * 7); }

Bytes Payload(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = PayloadByte(i);
  return bytes;
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t ElapsedSince(uint32_t start) { return wplx::NowMs() - start; }

// A printer's end of one stream, read and parsed by its length fields on a
// thread of its own: every header must carry the magic and the DataWrite
// code, every payload byte must be the one sent. A packet whose payload is
// complete is answered with its full length as the accepted count (or not
// at all, or with a reply cut inside its payload). The reader takes `chunk`
// bytes every `pauseMs` (0: as fast as it can).
enum class Answers { Whole, None, CutShort };

class ParsingPrinter {
 public:
  ParsingPrinter(const char* ip, int receiveBuffer = 0) {
    listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, so that the connections accepted take it.
    if (receiveBuffer > 0) {
      setsockopt(listener_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                 sizeof receiveBuffer);
    }
    sockaddr_in address = Address(ip);
    EXPECT_EQ(bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
              0)
        << ip << ": " << strerror(errno);
    EXPECT_EQ(listen(listener_.Get(), 4), 0);
  }
  ~ParsingPrinter() { Stop(); }

  // Accepts the next connection and reads it until it ends or Stop().
  void Serve(size_t chunk, int pauseMs, Answers answers = Answers::Whole) {
    Stop();
    answers_ = answers;
    stop_ = false;
    ended_ = false;
    endError_ = 0;
    received_ = 0;
    headers_ = 0;
    completed_ = 0;
    faults_ = 0;
    connected_ = false;
    reader_ = std::thread([this, chunk, pauseMs] { Read(chunk, pauseMs); });
  }
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // The printer closes its end now (a reset when it holds unread bytes).
  void CloseNow() { closeNow_ = true; }
  void ResetNow() { resetNow_ = true; }
  // Waits until the stream has ended or waitMs passed; true when it ended.
  bool WaitEnded(int waitMs) {
    for (int i = 0; i < waitMs / 5 && !ended_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended_;
  }
  bool WaitReceived(uint64_t bytes, int waitMs) {
    for (int i = 0; i < waitMs / 5 && received_ < bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return received_ >= bytes;
  }
  bool WaitConnected(int waitMs) {
    for (int i = 0; i < waitMs / 5 && !connected_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return connected_;
  }

  uint64_t Received() const { return received_; }
  int Headers() const { return headers_; }
  int Completed() const { return completed_; }
  int Faults() const { return faults_; }
  bool Ended() const { return ended_; }
  int EndError() const { return endError_; }

 private:
  void Read(size_t chunk, int pauseMs) {
    pollfd entry{listener_.Get(), POLLIN, 0};
    for (int i = 0; i < 400 && !stop_; ++i) {
      if (poll(&entry, 1, 10) == 1) break;
    }
    if (stop_) return;
    Descriptor stream(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!stream.IsOpen()) return;
    connected_ = true;
    Bytes buffer(chunk);
    uint8_t header[16];
    size_t headerHave = 0;
    uint64_t payloadLeft = 0;
    uint64_t payloadAt = 0;
    while (!stop_) {
      if (closeNow_ || resetNow_) {
        if (resetNow_) {
          linger hard{1, 0};
          setsockopt(stream.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        closeNow_ = resetNow_ = false;
        stream.Reset();
        ended_ = true;
        return;
      }
      pollfd readable{stream.Get(), POLLIN, 0};
      if (poll(&readable, 1, 10) != 1) continue;
      ssize_t got = recv(stream.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        endError_ = got < 0 ? errno : 0;
        ended_ = true;
        return;
      }
      received_ += static_cast<uint64_t>(got);
      for (ssize_t i = 0; i < got; ++i) {
        const uint8_t byte = buffer[static_cast<size_t>(i)];
        if (payloadLeft > 0) {
          if (byte != PayloadByte(payloadAt)) ++faults_;
          ++payloadAt;
          if (--payloadLeft == 0) Answer(stream.Get(), header, payloadAt);
          continue;
        }
        header[headerHave++] = byte;
        if (headerHave < 16) continue;
        headerHave = 0;
        ++headers_;
        if (std::memcmp(header, "QZNT", 4) != 0 ||
            (header[4] << 8 | header[5]) != kDataWriteCode)
          ++faults_;
        payloadLeft = Be32(header + 12);
        payloadAt = 0;
        if (payloadLeft == 0) Answer(stream.Get(), header, 0);
      }
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }

  void Answer(int fd, const uint8_t* request, uint64_t length) {
    ++completed_;
    if (answers_ == Answers::None) return;
    uint8_t reply[20];
    std::memcpy(reply, request, 16);
    reply[4] |= 0x80;
    reply[6] = reply[7] = 0;
    reply[12] = reply[13] = reply[14] = 0;
    reply[15] = 4;
    for (int i = 0; i < 4; ++i) reply[16 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    (void)send(fd, reply, answers_ == Answers::CutShort ? 18 : sizeof reply,
               MSG_NOSIGNAL);
  }

  Descriptor listener_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<Answers> answers_{Answers::Whole};
  std::atomic<bool> closeNow_{false};
  std::atomic<bool> resetNow_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> endError_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<int> headers_{0};
  std::atomic<int> completed_{0};
  std::atomic<int> faults_{0};
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(XPRN_Init(&link_), 0); }
  void TearDown() override {
    XPRN_Close(link_);
    XPRN_Terminate(&link_);
  }

  // Opens both sockets toward ip as a session start does, and keeps the
  // link's send buffer small so that a slow printer holds a packet back.
  void OpenSession(const char* ip, int sendBuffer = 64 * 1024) {
    ASSERT_EQ(wplx::OpenTransport(link_, 0, ip, kPort, LinkMode::Unicast), 0);
    link_->channelClass = wplx::kChannelClass1;
    ASSERT_EQ(wplx::OpenTransport(link_, 1, ip, kPort, LinkMode::Unicast), 0);
    setsockopt(link_->streamSocket.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
               sizeof sendBuffer);
  }

  int32_t Write(const Bytes& data, int32_t attempts, uint32_t timeoutMs) {
    uint32_t accepted = 0;
    return XPRN_DataWrite(link_, data.data(), static_cast<int32_t>(data.size()),
                          &accepted, attempts, timeoutMs);
  }

  int32_t RunWrite(const Bytes& data, int32_t attempts, uint32_t timeoutMs) {
    uint32_t accepted = 0;
    uint32_t length = sizeof accepted;
    return wplx::RunCommand(link_, 1, 1, "DataWrite", data.data(),
                            static_cast<int32_t>(data.size()), &accepted,
                            &length, attempts, timeoutMs);
  }

  PrinterLink* link_ = nullptr;
};

// 640 KiB/s: 16 KiB every 25 ms.
constexpr size_t kSlowChunk = 16 * 1024;
constexpr int kSlowPauseMs = 25;
constexpr int kSmallReceiveBuffer = 32 * 1024;

// A 4 MiB write into a printer that takes 640 KiB/s cannot finish in
// 1.5 s. The first attempt's share (500 ms) only bounds the time until the
// packet starts; once started it has the call's whole time, and then the
// stream is reset instead of the packet being sent again from its start.
// The printer sees one header and payload bytes in order, then the reset,
// and the next write fails at once without a byte on the wire.
TEST_F(StreamTest, WriteThatTimesOutPartWayIsNeverSentAgain) {
  ParsingPrinter printer("127.0.13.1", kSmallReceiveBuffer);
  printer.Serve(kSlowChunk, kSlowPauseMs);
  OpenSession("127.0.13.1");
  ASSERT_TRUE(printer.WaitConnected(2000));
  const Bytes data = Payload(4u << 20);

  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunWrite(data, 3, 1500), wplx::kCommandStreamOutOfStep);
  uint32_t elapsed = ElapsedSince(start);
  EXPECT_GE(elapsed, 1400u);
  EXPECT_LT(elapsed, 3000u);
  const uint64_t atFailure = printer.Received();
  EXPECT_EQ(link_->streamSocket.Get(), -1);
  EXPECT_EQ(link_->streamFault, wplx::kTransportOutOfStep);

  ASSERT_TRUE(printer.WaitEnded(3000));
  EXPECT_EQ(printer.EndError(), ECONNRESET);
  EXPECT_EQ(printer.Headers(), 1);
  EXPECT_EQ(printer.Faults(), 0);
  EXPECT_EQ(printer.Completed(), 0);
  EXPECT_LT(printer.Received(), data.size() + 16);
  // Reset, not closed: what was still queued toward the printer is gone,
  // at most the printer's own receive buffer comes after the failure.
  EXPECT_LT(printer.Received() - atFailure, 4u * kSmallReceiveBuffer);

  // The natural "try again" is refused at once.
  start = wplx::NowMs();
  EXPECT_EQ(Write(Payload(1000), 3, 3000), 1);
  EXPECT_EQ(RunWrite(Payload(1000), 3, 3000), wplx::kCommandStreamOutOfStep);
  EXPECT_LT(ElapsedSince(start), 500u);
}

// The same 4 MiB write with a limit it can meet goes through whole, in the
// share of one attempt and beyond.
TEST_F(StreamTest, SlowWriteWithinTheCallsTimeArrivesWhole) {
  ParsingPrinter printer("127.0.13.2", kSmallReceiveBuffer);
  printer.Serve(256 * 1024, 5);
  OpenSession("127.0.13.2");
  ASSERT_TRUE(printer.WaitConnected(2000));
  const Bytes data = Payload(4u << 20);
  EXPECT_EQ(Write(data, 3, 30000), 0);
  EXPECT_EQ(printer.Headers(), 1);
  EXPECT_EQ(printer.Completed(), 1);
  EXPECT_EQ(printer.Faults(), 0);
  EXPECT_EQ(printer.Received(), data.size() + 16);
}

// XPRN_Abort from another thread while a write is part-way out: the call
// ends, and the stream is reset so that nothing follows the unfinished
// packet on it.
TEST_F(StreamTest, AbortDuringAPartWayWriteResetsTheStream) {
  ParsingPrinter printer("127.0.13.3", kSmallReceiveBuffer);
  printer.Serve(kSlowChunk, kSlowPauseMs);
  OpenSession("127.0.13.3");
  ASSERT_TRUE(printer.WaitConnected(2000));
  const Bytes data = Payload(4u << 20);
  std::atomic<uint32_t> abortedAt{0};
  std::thread aborter([&] {
    printer.WaitReceived(200 * 1024, 10000);
    abortedAt = wplx::NowMs();
    XPRN_Abort(link_);
  });
  EXPECT_EQ(Write(data, 3, 20000), 1);
  const uint32_t returned = wplx::NowMs();
  aborter.join();
  EXPECT_LT(returned - abortedAt.load(), 500u);
  EXPECT_EQ(link_->streamSocket.Get(), -1);
  ASSERT_TRUE(printer.WaitEnded(3000));
  EXPECT_EQ(printer.EndError(), ECONNRESET);
  EXPECT_EQ(printer.Headers(), 1);
  EXPECT_EQ(printer.Faults(), 0);
  EXPECT_LT(printer.Received(), data.size());
}

// The printer closes (or resets) its end in the middle of a write with a
// 20 s limit: the call fails within a second, and so does the next one.
TEST_F(StreamTest, PrinterEndingTheStreamMidWriteFailsTheCallAtOnce) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    ParsingPrinter printer("127.0.13.4", kSmallReceiveBuffer);
    printer.Serve(kSlowChunk, kSlowPauseMs);
    OpenSession("127.0.13.4");
    ASSERT_TRUE(printer.WaitConnected(2000));
    const Bytes data = Payload(4u << 20);
    std::atomic<uint32_t> endedAt{0};
    std::thread closer([&] {
      printer.WaitReceived(100 * 1024, 10000);
      endedAt = wplx::NowMs();
      if (reset) {
        printer.ResetNow();
      } else {
        printer.CloseNow();
      }
    });
    EXPECT_EQ(RunWrite(data, 3, 20000), wplx::kCommandConnectionLost);
    const uint32_t returned = wplx::NowMs();
    closer.join();
    EXPECT_LT(returned - endedAt.load(), 1000u);
    EXPECT_EQ(link_->streamFault, wplx::kTransportConnectionLost);
    uint32_t start = wplx::NowMs();
    EXPECT_EQ(Write(Payload(100), 3, 20000), 1);
    EXPECT_LT(ElapsedSince(start), 500u);
    int32_t reason = XPRN_REASON_NONE;
    ASSERT_EQ(XPRN_GetLastReason(link_, &reason, nullptr), 0);
    EXPECT_EQ(reason, XPRN_REASON_CONNECTION_LOST);
    // A new session opens a new stream that works.
    printer.Serve(64 * 1024, 0);
    ASSERT_EQ(wplx::OpenTransport(link_, 1, "127.0.13.4", kPort, LinkMode::Unicast), 0);
    EXPECT_EQ(link_->streamFault, 0);
    EXPECT_EQ(Write(Payload(5000), 3, 5000), 0);
    EXPECT_EQ(printer.Faults(), 0);
    XPRN_Close(link_);
    wplx::AbandonStream(link_);
  }
}

// The printer takes the request and resets the stream instead of
// answering: the wait for the reply ends at once, not at its deadline.
TEST_F(StreamTest, ResetDuringTheReplyWaitFailsAtOnce) {
  ParsingPrinter printer("127.0.13.5");
  printer.Serve(64 * 1024, 0, Answers::None);
  OpenSession("127.0.13.5");
  ASSERT_TRUE(printer.WaitConnected(2000));
  std::thread resetter([&] {
    printer.WaitReceived(16, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    printer.ResetNow();
  });
  uint32_t value = 0;
  uint32_t length = sizeof value;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(wplx::RunCommand(link_, 1, 1, "GetTimeout", nullptr, 0, &value,
                             &length, 3, 20000),
            wplx::kCommandConnectionLost);
  resetter.join();
  EXPECT_LT(ElapsedSince(start), 1500u);
  EXPECT_EQ(link_->streamSocket.Get(), -1);
}

// A job that failed part-way leaves nothing for the next session: its
// stream was reset, so the bytes still queued toward the printer are gone
// and the printer's old connection ends; the new session's stream starts
// with its own first header.
TEST_F(StreamTest, FailedJobsQueuedBytesNeverReachTheNextSession) {
  ParsingPrinter printer("127.0.13.6", kSmallReceiveBuffer);
  printer.Serve(kSlowChunk, kSlowPauseMs);
  // A large send buffer: most of the unfinished packet sits in it.
  OpenSession("127.0.13.6", 1 << 20);
  ASSERT_TRUE(printer.WaitConnected(2000));
  const Bytes data = Payload(4u << 20);
  EXPECT_EQ(Write(data, 1, 1000), 1);
  const uint64_t atFailure = printer.Received();
  ASSERT_TRUE(printer.WaitEnded(3000));
  EXPECT_EQ(printer.Faults(), 0);
  // Closed instead of reset, the megabyte queued would still come.
  EXPECT_LT(printer.Received() - atFailure, 4u * kSmallReceiveBuffer);

  printer.Serve(64 * 1024, 0);
  ASSERT_EQ(wplx::OpenTransport(link_, 1, "127.0.13.6", kPort, LinkMode::Unicast), 0);
  ASSERT_TRUE(printer.WaitConnected(2000));
  const Bytes next = Payload(70000);
  EXPECT_EQ(Write(next, 3, 5000), 0);
  EXPECT_EQ(printer.Headers(), 1);
  EXPECT_EQ(printer.Completed(), 1);
  EXPECT_EQ(printer.Faults(), 0);
  EXPECT_EQ(printer.Received(), next.size() + 16);
}

// A negative CancelCheck while a write is part-way out ends it like a
// timeout there: the stream is reset and out of step.
ParsingPrinter* cancellingPrinter = nullptr;
int CancelOnceDataFlows() {
  return cancellingPrinter->Received() > 100 * 1024 ? -1 : 0;
}

TEST_F(StreamTest, CancelDuringAPartWayWriteResetsTheStream) {
  ParsingPrinter printer("127.0.13.7", kSmallReceiveBuffer);
  printer.Serve(kSlowChunk, kSlowPauseMs);
  OpenSession("127.0.13.7");
  ASSERT_TRUE(printer.WaitConnected(2000));
  cancellingPrinter = &printer;
  ASSERT_EQ(XPRN_Config(link_, XPRN_OPTION_CANCEL_CHECK,
                        reinterpret_cast<void*>(&CancelOnceDataFlows), nullptr),
            0);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunWrite(Payload(4u << 20), 3, 20000), wplx::kCommandStreamOutOfStep);
  EXPECT_LT(ElapsedSince(start), 5000u);
  ASSERT_TRUE(printer.WaitEnded(3000));
  EXPECT_EQ(printer.EndError(), ECONNRESET);
  EXPECT_EQ(printer.Headers(), 1);
  EXPECT_EQ(printer.Faults(), 0);
  ASSERT_EQ(XPRN_Config(link_, XPRN_OPTION_CANCEL_CHECK, nullptr, nullptr), 0);
}

// A reply that stops part-way until the wait's deadline leaves the stream
// out of step (its rest would be read as the next header): the stream is
// reset, and later stream calls fail at once.
TEST_F(StreamTest, ReplyCutByTheDeadlineResetsTheStream) {
  // The printer sends the reply's header and half its payload, then
  // nothing.
  ParsingPrinter printer("127.0.13.8");
  printer.Serve(64 * 1024, 0, Answers::CutShort);
  OpenSession("127.0.13.8");
  ASSERT_TRUE(printer.WaitConnected(2000));
  uint32_t value = 0;
  uint32_t length = sizeof value;
  EXPECT_EQ(wplx::RunCommand(link_, 1, 1, "GetTimeout", nullptr, 0, &value,
                             &length, 1, 300),
            wplx::kCommandStreamOutOfStep);
  EXPECT_EQ(link_->streamSocket.Get(), -1);
  ASSERT_TRUE(printer.WaitEnded(3000));
  EXPECT_EQ(printer.EndError(), ECONNRESET);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(wplx::RunCommand(link_, 1, 1, "GetTimeout", nullptr, 0, &value,
                             &length, 3, 3000),
            wplx::kCommandStreamOutOfStep);
  EXPECT_LT(ElapsedSince(start), 500u);
}

// A write whose packet went whole into the socket but whose answer does
// not come in time has failed, with its data still on the way: the stream
// is reset so that none of it arrives later (after the session's end, in
// the next job's place); the printer's stream ends, and later stream calls
// fail at once.
TEST_F(StreamTest, WriteWithoutItsAnswerWhileDataIsQueuedResetsTheStream) {
  ParsingPrinter printer("127.0.13.9", kSmallReceiveBuffer);
  printer.Serve(kSlowChunk, kSlowPauseMs);
  OpenSession("127.0.13.9", 4 << 20);
  ASSERT_TRUE(printer.WaitConnected(2000));
  const Bytes data = Payload(2u << 20);
  EXPECT_EQ(RunWrite(data, 1, 800), wplx::kCommandFailed);
  const uint64_t atFailure = printer.Received();
  EXPECT_EQ(link_->streamSocket.Get(), -1);
  ASSERT_TRUE(printer.WaitEnded(3000));
  EXPECT_EQ(printer.EndError(), ECONNRESET);
  EXPECT_EQ(printer.Faults(), 0);
  EXPECT_LT(printer.Received() - atFailure, 4u * kSmallReceiveBuffer);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(RunWrite(data, 1, 3000), wplx::kCommandStreamOutOfStep);
  EXPECT_LT(ElapsedSince(start), 500u);

  // A write that the printer took whole, and whose answer is only late,
  // leaves the stream as it is.
  ParsingPrinter quick("127.0.13.13");
  quick.Serve(64 * 1024, 0, Answers::None);
  XPRN_Close(link_);
  OpenSession("127.0.13.13");
  ASSERT_TRUE(quick.WaitConnected(2000));
  EXPECT_EQ(RunWrite(Payload(1000), 1, 300), wplx::kCommandFailed);
  EXPECT_TRUE(link_->streamSocket.IsOpen());
  EXPECT_EQ(link_->streamFault, 0);
}

// ---- The connection attempt ----------------------------------------------

// A listener whose accept queue is full: the kernel drops every further
// SYN, as a firewall that drops them would.
class DroppingListener {
 public:
  explicit DroppingListener(const char* ip) {
    listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Address(ip);
    EXPECT_EQ(bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
              0);
    EXPECT_EQ(listen(listener_.Get(), 0), 0);
    // Backlog 0 holds one connection that nobody accepts.
    filler_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(filler_.Get(), reinterpret_cast<sockaddr*>(&address),
                      sizeof address),
              0);
  }

 private:
  Descriptor listener_;
  Descriptor filler_;
};

int32_t OpenStreamWithin(PrinterLink* link, const char* ip, uint32_t limitMs) {
  EXPECT_EQ(wplx::OpenTransport(link, 0, ip, kPort, LinkMode::Unicast), 0);
  return wplx::OpenTransport(link, 1, ip, kPort, LinkMode::Unicast, limitMs);
}

TEST_F(StreamTest, ConnectIntoDroppedSynsEndsWithinItsBound) {
  DroppingListener listener("127.0.13.10");
  struct Case {
    uint32_t limitMs;
    uint32_t lowestMs;
    uint32_t highestMs;
  } cases[] = {
      {3000, 2900, 4500},
      // A short limit still gets the floor.
      {100, wplx::kConnectFloorMs - 100, wplx::kConnectFloorMs + 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limitMs);
    uint32_t start = wplx::NowMs();
    EXPECT_EQ(OpenStreamWithin(link_, "127.0.13.10", c.limitMs),
              wplx::kTransportConnectTimeout);
    uint32_t elapsed = ElapsedSince(start);
    EXPECT_GE(elapsed, c.lowestMs);
    EXPECT_LT(elapsed, c.highestMs);
    EXPECT_EQ(link_->streamSocket.Get(), -1);
  }
}

int refusals = 0;
int RefuseAfterAWhile() { return ++refusals > 50 ? -1 : 0; }

TEST_F(StreamTest, ConnectIntoDroppedSynsEndsAtOnceOnAbortOrCancel) {
  DroppingListener listener("127.0.13.11");
  std::atomic<uint32_t> abortedAt{0};
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abortedAt = wplx::NowMs();
    XPRN_Abort(link_);
  });
  EXPECT_EQ(OpenStreamWithin(link_, "127.0.13.11", 60000), wplx::kTransportNoLink);
  const uint32_t returned = wplx::NowMs();
  aborter.join();
  EXPECT_LT(returned - abortedAt.load(), 500u);
  EXPECT_EQ(link_->streamSocket.Get(), -1);

  PrinterLink* other = nullptr;
  ASSERT_EQ(XPRN_Init(&other), 0);
  ASSERT_EQ(XPRN_Config(other, XPRN_OPTION_CANCEL_CHECK,
                        reinterpret_cast<void*>(&RefuseAfterAWhile), nullptr),
            0);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(OpenStreamWithin(other, "127.0.13.11", 60000), wplx::kTransportCancelled);
  EXPECT_LT(ElapsedSince(start), 1500u);
  EXPECT_EQ(other->streamSocket.Get(), -1);
  XPRN_Close(other);
  XPRN_Terminate(&other);
}

// The whole session start against a printer that answers over UDP but
// whose SYNs are dropped: the connection keeps to what is left of the
// call's time, so XPRN_SessionStart returns 1 near its limit.
TEST_F(StreamTest, SessionStartIntoDroppedSynsKeepsToItsLimit) {
  DroppingListener listener("127.0.13.12");
  Descriptor udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Address("127.0.13.12");
  ASSERT_EQ(bind(udp.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    // Answers every SessionStart with job number 7.
    while (!stop) {
      pollfd entry{udp.Get(), POLLIN, 0};
      if (poll(&entry, 1, 10) != 1) continue;
      uint8_t request[1024];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      ssize_t got = recvfrom(udp.Get(), request, sizeof request, 0,
                             reinterpret_cast<sockaddr*>(&from), &size);
      if (got < 16) continue;
      uint8_t reply[20] = {};
      std::memcpy(reply, request, 16);
      reply[4] |= 0x80;
      reply[12] = reply[13] = reply[14] = 0;
      reply[15] = 4;
      reply[19] = 7;
      sendto(udp.Get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  });
  ASSERT_EQ(XPRN_Open(link_, "127.0.13.12"), 0);
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(XPRN_SessionStart(link_, "a", "b", "c", 1, 3500), 1);
  uint32_t elapsed = ElapsedSince(start);
  stop = true;
  answerer.join();
  EXPECT_GE(elapsed, 3300u);
  EXPECT_LT(elapsed, 5000u);
  EXPECT_EQ(link_->jobId, 7u);
  EXPECT_EQ(link_->streamSocket.Get(), -1);
  int32_t reason = XPRN_REASON_NONE;
  ASSERT_EQ(XPRN_GetLastReason(link_, &reason, nullptr), 0);
  EXPECT_EQ(reason, XPRN_REASON_TIMEOUT);
}

}  // namespace
