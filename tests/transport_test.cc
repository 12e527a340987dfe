// The socket transport against a raw-socket peer on its own loopback
// address (one 127.0.1.x per test, port 8611 unless a test needs another).
#include "core/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/packet.h"
#include "support/clock.h"
#include "support/descriptor.h"
#include "support/byte_pattern.h"
#include "wplxnet.h"

namespace {

using testing_support::Pattern;

using Bytes = std::vector<uint8_t>;
using wplx::Descriptor;
using wplx::LinkMode;
using wplx::ReceivedPacket;

constexpr uint16_t kPort = 8611;
constexpr int32_t kDatagram = 0;
constexpr int32_t kStream = 1;

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &address.sin_addr), 1) << ip;
  return address;
}

sockaddr_in LocalName(int fd) {
  sockaddr_in name{};
  socklen_t size = sizeof name;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&name), &size), 0);
  return name;
}

std::string Text(const sockaddr_in& address) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

// A packet as a printer would send it; announced overrides the length field.
Bytes MakePacket(uint16_t code, const Bytes& payload,
                 std::optional<uint32_t> announced = std::nullopt) {
  Bytes bytes = {'Q', 'Z', 'N', 'T'};
  auto put16 = [&](uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v));
  };
  uint32_t length = announced.value_or(static_cast<uint32_t>(payload.size()));
  put16(code);
  put16(0);       // status
  put16(0x0102);  // sequence
  put16(0x0304);  // session
  put16(static_cast<uint16_t>(length >> 16));
  put16(static_cast<uint16_t>(length));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

uint16_t CodeOf(const ReceivedPacket& packet) {
  return static_cast<uint16_t>((packet.header[4] << 8) | packet.header[5]);
}

Bytes HeaderOf(const ReceivedPacket& packet) {
  return Bytes(packet.header.get(), packet.header.get() + wplx::kHeaderSize);
}

Bytes PayloadOf(const ReceivedPacket& packet) {
  if (packet.payload == nullptr) return {};
  return Bytes(packet.payload.get(),
               packet.payload.get() + packet.payloadLength);
}

int PendingBytes(int fd) {
  int count = -1;
  EXPECT_EQ(ioctl(fd, FIONREAD, &count), 0);
  return count;
}

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

uint32_t ElapsedSince(uint32_t start) { return wplx::NowMs() - start; }

// The printer's side of the datagram socket.
class UdpPeer {
 public:
  explicit UdpPeer(const char* ip, uint16_t port = kPort)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Address(ip, port);
    EXPECT_EQ(
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
        0)
        << "bind " << ip << ": " << strerror(errno);
  }

  // The next datagram within waitMs, or none.
  std::optional<Bytes> Receive(int waitMs, sockaddr_in* from = nullptr) {
    pollfd entry{fd_.Get(), POLLIN, 0};
    if (poll(&entry, 1, waitMs) != 1) return std::nullopt;
    Bytes bytes(70000);
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    ssize_t got = recvfrom(fd_.Get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&sender), &size);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(got));
    if (from != nullptr) *from = sender;
    return bytes;
  }

  void SendTo(const Bytes& bytes, const sockaddr_in& to) {
    ASSERT_EQ(sendto(fd_.Get(), bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()))
        << strerror(errno);
  }

  int fd() const { return fd_.Get(); }

 private:
  Descriptor fd_;
};

// The printer's side of the stream socket.
class TcpListener {
 public:
  explicit TcpListener(const char* ip, uint16_t port = kPort)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Address(ip, port);
    EXPECT_EQ(
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
        0)
        << "bind " << ip << ": " << strerror(errno);
    EXPECT_EQ(listen(fd_.Get(), 4), 0);
  }

  Descriptor Accept(int waitMs = 2000) {
    pollfd entry{fd_.Get(), POLLIN, 0};
    if (poll(&entry, 1, waitMs) != 1) return Descriptor();
    return Descriptor(accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Descriptor fd_;
};

void WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<size_t>(n);
  }
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(XPRN_Init(&link_), 0); }
  void TearDown() override { XPRN_Terminate(&link_); }

  int32_t Open(int32_t useStream, const char* host, uint16_t port = kPort,
               LinkMode mode = LinkMode::Unicast) {
    return wplx::OpenTransport(link_, useStream, host, port, mode);
  }

  int32_t Send(const Bytes& bytes, uint32_t timeoutMs = 1000,
               int32_t useStream = kDatagram, int32_t abortable = 1) {
    return wplx::SendPacket(link_, &link_->ioEnabled, abortable, useStream,
                            bytes, timeoutMs);
  }

  int32_t Receive(ReceivedPacket* packet, uint32_t timeoutMs = 2000,
                  int32_t useStream = kDatagram, int32_t abortable = 1) {
    packet->Reset();
    return wplx::ReceivePacket(link_, &link_->ioEnabled, abortable, useStream,
                               wplx::kHeaderSize, wplx::kLengthOffset,
                               wplx::kLengthSize, packet, timeoutMs);
  }

  // Opens the datagram socket toward the peer and sends it a first request,
  // so that the peer learns where the link's socket is.
  sockaddr_in OpenAndGreet(UdpPeer& peer, const char* ip) {
    EXPECT_EQ(Open(kDatagram, ip), 0);
    EXPECT_EQ(Send(MakePacket(0x0101, {})), 0);
    sockaddr_in from{};
    EXPECT_TRUE(peer.Receive(2000, &from).has_value())
        << "no request reached the peer";
    return from;
  }

  // Opens the stream socket toward the listener and accepts it.
  Descriptor OpenStream(TcpListener& listener, const char* ip) {
    EXPECT_EQ(Open(kStream, ip), 0);
    Descriptor accepted = listener.Accept();
    EXPECT_TRUE(accepted.IsOpen()) << "no connection reached the listener";
    return accepted;
  }

  PrinterLink* link_ = nullptr;
};

// ---- Deadlines ------------------------------------------------------------

TEST_F(TransportTest, ZeroDeadlinesAndEmptySend) {
  UdpPeer peer("127.0.1.10");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.10");
  peer.SendTo(MakePacket(0x8101, Pattern(8, 1)), link);

  // A receive with no time reads nothing: the reply stays queued, and a
  // packet record passed in comes back empty.
  ReceivedPacket packet;
  packet.header = wplx::AllocateBuffer(16);
  packet.payloadLength = 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wplx::ReceivePacket(link_, &link_->ioEnabled, 1, kDatagram, 16, 12,
                                4, &packet, 0),
            wplx::kTransportReceiveTimeout);
  EXPECT_EQ(packet.header, nullptr);
  EXPECT_EQ(packet.payloadLength, 0u);
  EXPECT_GT(PendingBytes(link_->datagramSocket.Get()), 0);
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(PayloadOf(packet), Pattern(8, 1));

  // Nothing goes out for an empty send, nor for a send with no time.
  EXPECT_EQ(Send({}, 1000), 0);
  EXPECT_EQ(Send(MakePacket(0x0101, {}), 0), wplx::kTransportSendTimeout);
  EXPECT_EQ(peer.Receive(100), std::nullopt);
}

TEST_F(TransportTest, ReceiveWithoutReplyEndsAtItsDeadline) {
  UdpPeer peer("127.0.1.11");
  OpenAndGreet(peer, "127.0.1.11");
  ReceivedPacket packet;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 150), wplx::kTransportReceiveTimeout);
  uint32_t elapsed = ElapsedSince(start);
  EXPECT_GE(elapsed, 150u);
  EXPECT_LT(elapsed, 2000u);
}

// ---- Framing --------------------------------------------------------------

TEST_F(TransportTest, DatagramFraming) {
  UdpPeer peer("127.0.1.12");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.12");
  const Bytes hundred = MakePacket(0x8130, Pattern(100, 3));
  peer.SendTo(hundred, link);
  peer.SendTo(MakePacket(0x8111, {}), link);
  // Bytes beyond the announced length are lost with their datagram.
  Bytes longer = MakePacket(0x8120, Pattern(10, 9), 4);
  peer.SendTo(longer, link);
  peer.SendTo(MakePacket(0x8101, Pattern(3, 5)), link);

  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(packet.payloadLength, 100u);
  EXPECT_EQ(HeaderOf(packet), Bytes(hundred.begin(), hundred.begin() + 16));
  EXPECT_EQ(PayloadOf(packet), Pattern(100, 3));

  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(CodeOf(packet), 0x8111);
  EXPECT_EQ(packet.payloadLength, 0u);
  EXPECT_EQ(packet.payload, nullptr);

  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(CodeOf(packet), 0x8120);
  EXPECT_EQ(PayloadOf(packet), Pattern(4, 9));

  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(CodeOf(packet), 0x8101);
  EXPECT_EQ(PayloadOf(packet), Pattern(3, 5));
}

TEST_F(TransportTest, LargestDatagramPayloadIsTaken) {
  UdpPeer peer("127.0.1.36");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.36");
  int size = 1 << 20;
  setsockopt(link_->datagramSocket.Get(), SOL_SOCKET, SO_RCVBUF, &size,
             sizeof size);
  peer.SendTo(MakePacket(0x8120, Pattern(wplx::kMaxDatagramPayload, 2)), link);
  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(packet.payloadLength, wplx::kMaxDatagramPayload);
  EXPECT_EQ(PayloadOf(packet), Pattern(wplx::kMaxDatagramPayload, 2));
}

TEST_F(TransportTest, StreamFraming) {
  TcpListener listener("127.0.1.21");
  Descriptor printer = OpenStream(listener, "127.0.1.21");
  ASSERT_TRUE(printer.IsOpen());

  // Two packets in one write are two receives.
  Bytes both = MakePacket(0x8121, Pattern(5, 1));
  Bytes empty = MakePacket(0x8114, {});
  both.insert(both.end(), empty.begin(), empty.end());
  WriteAll(printer.Get(), both);
  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet, 2000, kStream), 0);
  EXPECT_EQ(CodeOf(packet), 0x8121);
  EXPECT_EQ(PayloadOf(packet), Pattern(5, 1));
  ASSERT_EQ(Receive(&packet, 2000, kStream), 0);
  EXPECT_EQ(CodeOf(packet), 0x8114);
  EXPECT_EQ(packet.payload, nullptr);

  // A header that comes in pieces, then a payload that comes late.
  const Bytes slow = MakePacket(0x8113, Pattern(300, 4));
  std::thread writer([&] {
    WriteAll(printer.Get(), Bytes(slow.begin(), slow.begin() + 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteAll(printer.Get(), Bytes(slow.begin() + 10, slow.begin() + 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteAll(printer.Get(), Bytes(slow.begin() + 50, slow.end()));
  });
  int32_t status = Receive(&packet, 5000, kStream);
  writer.join();
  ASSERT_EQ(status, 0);
  EXPECT_EQ(HeaderOf(packet), Bytes(slow.begin(), slow.begin() + 16));
  EXPECT_EQ(PayloadOf(packet), Pattern(300, 4));
}

// ---- Filtering ------------------------------------------------------------

TEST_F(TransportTest, DatagramsThatAreNoPacketDoNotHoldUpTheReply) {
  UdpPeer peer("127.0.1.13");
  UdpPeer stranger("127.0.1.14");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.13");

  Bytes badMagic = MakePacket(0x8101, Pattern(4, 1));
  badMagic[0] = 'X';
  stranger.SendTo(MakePacket(0x8666, Pattern(4, 6)), link);  // not the peer
  peer.SendTo(Bytes(10, 'Q'), link);                         // short
  peer.SendTo(badMagic, link);
  peer.SendTo({}, link);  // empty
  // Announces 100 payload bytes and holds 40: dropped, and nothing of the
  // next datagram is taken in its place.
  peer.SendTo(MakePacket(0x8777, Pattern(40, 7), 100), link);
  const Bytes good = MakePacket(0x8101, Pattern(100, 8));
  peer.SendTo(good, link);

  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet, 3000), 0);
  EXPECT_EQ(HeaderOf(packet), Bytes(good.begin(), good.begin() + 16));
  EXPECT_EQ(PayloadOf(packet), Pattern(100, 8));
  EXPECT_EQ(PendingBytes(link_->datagramSocket.Get()), 0);
}

TEST_F(TransportTest, UnicastIgnoresAnotherSender) {
  UdpPeer peer("127.0.1.37");
  UdpPeer stranger("127.0.1.38");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.37");
  stranger.SendTo(MakePacket(0x8101, Pattern(4, 6)), link);
  ReceivedPacket packet;
  EXPECT_EQ(Receive(&packet, 300), wplx::kTransportReceiveTimeout);
  // The peer's address decides, not its port.
  UdpPeer peerOtherPort("127.0.1.37", kPort + 1);
  peerOtherPort.SendTo(MakePacket(0x8102, {}), link);
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(CodeOf(packet), 0x8102);
}

TEST_F(TransportTest, StreamDataThatIsNoPacketStaysInPlace) {
  TcpListener listener("127.0.1.22");
  Descriptor printer = OpenStream(listener, "127.0.1.22");
  ASSERT_TRUE(printer.IsOpen());
  WriteAll(printer.Get(), Bytes(16, 'X'));
  ReceivedPacket packet;
  EXPECT_EQ(Receive(&packet, 200, kStream), wplx::kTransportReceiveTimeout);
  EXPECT_EQ(PendingBytes(link_->streamSocket.Get()), 16);
}

// A stream that the printer ended (closed or reset; between packets, or
// inside one) fails the receive at once, not at its deadline; the stream is
// closed, and every later stream call fails at once until a new one opens.
TEST_F(TransportTest, EndedStreamFailsTheReceiveAtOnce) {
  TcpListener listener("127.0.1.39");
  struct Case {
    const char* name;
    size_t bytesFirst;  // of a 116-byte packet
    bool reset;
  } cases[] = {
      {"closed between packets", 0, false},
      {"reset between packets", 0, true},
      {"closed inside the header", 10, false},
      {"closed inside the payload", 40, false},
      {"reset inside the payload", 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Descriptor printer = OpenStream(listener, "127.0.1.39");
      ASSERT_TRUE(printer.IsOpen());
      Bytes part = MakePacket(0x8120, Pattern(100, 1));
      part.resize(c.bytesFirst);
      if (!part.empty()) WriteAll(printer.Get(), part);
      // Let the bytes arrive before the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (c.reset) {
        linger hard{1, 0};
        setsockopt(printer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
    }
    ReceivedPacket packet;
    uint32_t start = wplx::NowMs();
    EXPECT_EQ(Receive(&packet, 5000, kStream), wplx::kTransportConnectionLost);
    EXPECT_LT(ElapsedSince(start), 1000u);
    EXPECT_EQ(link_->streamSocket.Get(), -1);
    start = wplx::NowMs();
    EXPECT_EQ(Receive(&packet, 5000, kStream), wplx::kTransportConnectionLost);
    EXPECT_EQ(Send(MakePacket(0x0121, {}), 5000, kStream),
              wplx::kTransportConnectionLost);
    EXPECT_LT(ElapsedSince(start), 500u);
  }
  // Packets that came whole before the end are still read.
  Descriptor printer = OpenStream(listener, "127.0.1.39");
  WriteAll(printer.Get(), MakePacket(0x8121, Pattern(5, 1)));
  printer.Reset();
  ReceivedPacket packet;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Receive(&packet, 2000, kStream), 0);
  EXPECT_EQ(PayloadOf(packet), Pattern(5, 1));
  EXPECT_EQ(Receive(&packet, 2000, kStream), wplx::kTransportConnectionLost);
  // A new stream starts afresh.
  printer = OpenStream(listener, "127.0.1.39");
  EXPECT_EQ(link_->streamFault, 0);
  EXPECT_EQ(Receive(&packet, 100, kStream), wplx::kTransportReceiveTimeout);
}

// A reply that one look saw whole is taken from it, its bytes left in the
// socket until the stream's next read or emptying. A close right after
// such a receive must still be the ordinary end: unread bytes at a close
// would make the kernel reset the connection and drop what is still queued
// toward the printer. The printer reads every byte of the last packet and
// then the end of the stream.
TEST_F(TransportTest, StreamClosedRightAfterAReplyDeliversEverything) {
  TcpListener listener("127.0.1.41");
  Descriptor printer = OpenStream(listener, "127.0.1.41");
  ASSERT_TRUE(printer.IsOpen());
  timeval limit{10, 0};
  setsockopt(printer.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  WriteAll(printer.Get(), MakePacket(0x8121, Pattern(5, 1)));
  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet, 2000, kStream), 0);
  EXPECT_EQ(PayloadOf(packet), Pattern(5, 1));

  // Far more than the socket buffers hold, so that much of it is still
  // queued when the library closes.
  const Bytes last = MakePacket(0x0121, Pattern(8u << 20, 3));
  Bytes read;
  int endStatus = -2;
  std::thread reader([&] {
    std::vector<uint8_t> piece(65536);
    for (;;) {
      ssize_t n = recv(printer.Get(), piece.data(), piece.size(), 0);
      if (n <= 0) {
        endStatus = n == 0 ? 0 : errno;
        return;
      }
      read.insert(read.end(), piece.begin(), piece.begin() + n);
    }
  });
  EXPECT_EQ(Send(last, 10000, kStream), 0);
  EXPECT_EQ(wplx::CloseTransport(link_, kStream), 0);
  reader.join();
  EXPECT_EQ(endStatus, 0) << "the stream ended with " << std::strerror(endStatus);
  EXPECT_EQ(read.size(), last.size());
  EXPECT_TRUE(read == last) << "the last packet's bytes differ";
}

// ---- Opening --------------------------------------------------------------

TEST_F(TransportTest, ListenOnlyBindsAnyAddressAndHearsEveryone) {
  // Not 8611: a socket on the any-address would take that port from the
  // other tests' printers.
  uint16_t port = 0;
  {
    Descriptor probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = Address("0.0.0.0", 0);
    ASSERT_EQ(bind(probe.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any),
              0);
    port = ntohs(LocalName(probe.Get()).sin_port);
  }
  ASSERT_EQ(Open(kDatagram, "not an address", port, LinkMode::ListenOnly), 0);
  EXPECT_EQ(link_->mode, LinkMode::ListenOnly);
  EXPECT_EQ(link_->peer.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(Text(LocalName(link_->datagramSocket.Get())),
            "0.0.0.0:" + std::to_string(port));

  UdpPeer first("127.0.1.15");
  UdpPeer second("127.0.1.16");
  first.SendTo(MakePacket(0x8101, Pattern(2, 1)), Address("127.0.1.15", port));
  second.SendTo(MakePacket(0x8102, Pattern(2, 2)), Address("127.0.1.15", port));
  std::vector<uint16_t> codes;
  for (int i = 0; i < 2; ++i) {
    ReceivedPacket packet;
    ASSERT_EQ(Receive(&packet), 0);
    codes.push_back(CodeOf(packet));
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<uint16_t>{0x8101, 0x8102}));
}

TEST_F(TransportTest, BroadcastSendBindsTheGivenAddress) {
  // A loopback address stands in for the broadcast address: the socket is
  // bound to it and sends to it, so it hears its own packet.
  ASSERT_EQ(Open(kDatagram, "127.0.1.17", kPort, LinkMode::BroadcastSend), 0);
  EXPECT_EQ(link_->mode, LinkMode::BroadcastSend);
  EXPECT_EQ(Text(LocalName(link_->datagramSocket.Get())), "127.0.1.17:8611");
  EXPECT_EQ(Send(MakePacket(0x0101, Pattern(6, 1))), 0);
  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(PayloadOf(packet), Pattern(6, 1));
  ASSERT_EQ(wplx::CloseTransport(link_, kDatagram), 0);

  // A failed bind gives -3 and leaves the socket recorded for CloseTransport.
  UdpPeer squatter("127.0.1.17", kPort + 1);
  EXPECT_EQ(Open(kDatagram, "127.0.1.17", kPort + 1, LinkMode::BroadcastSend),
            wplx::kTransportSocketError);
  int fd = link_->datagramSocket.Get();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wplx::CloseTransport(link_, kDatagram), 0);
  EXPECT_EQ(link_->datagramSocket.Get(), -1);
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST_F(TransportTest, PeerTakenFromHostTextOnlyWhileBothSocketsAreClosed) {
  struct Case {
    const char* host;
    const char* peer;
  } cases[] = {
      {"127.0.1.18", "127.0.1.18:8613"},
      {"127.1", "127.0.0.1:8613"},  // the short dotted forms are accepted
      {"no address", "0.0.0.0:8613"},
      {nullptr, "0.0.0.0:8613"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host == nullptr ? "(none)" : c.host);
    ASSERT_EQ(Open(kDatagram, c.host, 8613), 0);
    EXPECT_EQ(link_->peer.sin_family, AF_INET);
    EXPECT_EQ(Text(link_->peer), c.peer);
    EXPECT_EQ(link_->mode, LinkMode::Unicast);
    ASSERT_EQ(wplx::CloseTransport(link_, kDatagram), 0);
  }
  // With a socket open, a second opening keeps the peer.
  ASSERT_EQ(Open(kDatagram, "127.0.1.18", 8613), 0);
  ASSERT_EQ(Open(kDatagram, "127.0.1.99", 1), 0);
  EXPECT_EQ(Text(link_->peer), "127.0.1.18:8613");
}

TEST_F(TransportTest, StreamReachesTheDatagramPeerWhateverIsPassed) {
  TcpListener listener("127.0.1.19", 8612);
  ASSERT_EQ(Open(kDatagram, "127.0.1.19", 8612), 0);
  ASSERT_EQ(Open(kStream, "127.0.1.250", 1), 0);
  Descriptor printer = listener.Accept();
  EXPECT_TRUE(printer.IsOpen());
  sockaddr_in remote{};
  socklen_t size = sizeof remote;
  ASSERT_EQ(getpeername(link_->streamSocket.Get(),
                        reinterpret_cast<sockaddr*>(&remote), &size),
            0);
  EXPECT_EQ(Text(remote), "127.0.1.19:8612");
  EXPECT_EQ(Text(link_->peer), "127.0.1.19:8612");
  // Both sockets at once, each to its own side.
  WriteAll(printer.Get(), MakePacket(0x8113, Pattern(4, 1)));
  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet, 2000, kStream), 0);
  EXPECT_EQ(CodeOf(packet), 0x8113);
}

TEST_F(TransportTest, StreamConnectGivesUpAfterThreeAttempts) {
  // Nothing listens: each attempt is refused at once, with 100 ms between.
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(Open(kStream, "127.0.1.20", kPort, LinkMode::Unicast),
            wplx::kTransportConnectRefused);
  uint32_t elapsed = ElapsedSince(start);
  EXPECT_GE(elapsed, 195u);
  EXPECT_LT(elapsed, 3000u);
  EXPECT_EQ(link_->streamSocket.Get(), -1);
}

TEST_F(TransportTest, ReopeningClosesTheOldDescriptor) {
  ASSERT_EQ(Open(kDatagram, "127.0.1.33"), 0);
  int oldDatagram = link_->datagramSocket.Get();
  ASSERT_EQ(Open(kDatagram, "127.0.1.33"), 0);
  EXPECT_NE(link_->datagramSocket.Get(), oldDatagram);
  EXPECT_FALSE(IsOpenDescriptor(oldDatagram));

  // The old stream belongs to a session given up: it is reset, not left
  // open beside the new one.
  TcpListener listener("127.0.1.33");
  Descriptor first = OpenStream(listener, "127.0.1.33");
  ASSERT_EQ(Open(kStream, "127.0.1.33"), 0);
  Descriptor second = listener.Accept();
  EXPECT_TRUE(second.IsOpen());
  pollfd entry{first.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 2000), 1);
  uint8_t byte = 0;
  EXPECT_EQ(recv(first.Get(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);

  // Every socket is close-on-exec.
  EXPECT_EQ(fcntl(link_->datagramSocket.Get(), F_GETFD) & FD_CLOEXEC,
            FD_CLOEXEC);
  EXPECT_EQ(fcntl(link_->streamSocket.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(TransportTest, MissingLinkClosedSocketsAndBadSelector) {
  ReceivedPacket packet;
  const Bytes request = MakePacket(0x0101, {});
  EXPECT_EQ(
      wplx::OpenTransport(nullptr, 0, "127.0.1.34", kPort, LinkMode::Unicast),
      wplx::kTransportNoLink);
  EXPECT_EQ(wplx::CloseTransport(nullptr, 0), wplx::kTransportNoLink);
  EXPECT_EQ(wplx::SendPacket(nullptr, nullptr, 0, 0, request, 100),
            wplx::kTransportNoLink);
  EXPECT_EQ(
      wplx::ReceivePacket(nullptr, nullptr, 0, 0, 16, 12, 4, &packet, 100),
      wplx::kTransportNoLink);

  for (int32_t useStream : {kDatagram, kStream, 2}) {
    SCOPED_TRACE(useStream);
    EXPECT_EQ(Send(request, 100, useStream), wplx::kTransportSocketError);
    EXPECT_EQ(Receive(&packet, 100, useStream), wplx::kTransportSocketError);
  }

  UdpPeer peer("127.0.1.34");
  ASSERT_EQ(Open(kDatagram, "127.0.1.34"), 0);
  EXPECT_EQ(Send(request, 100, 2), wplx::kTransportBadSelector);
  EXPECT_EQ(Send(request, 100, -1), wplx::kTransportBadSelector);
  EXPECT_EQ(peer.Receive(50), std::nullopt);
  // Closing an unknown socket or a closed one closes nothing.
  EXPECT_EQ(wplx::CloseTransport(link_, 2), 0);
  EXPECT_EQ(wplx::CloseTransport(link_, kStream), 0);
  EXPECT_TRUE(link_->datagramSocket.IsOpen());
}

// ---- Sending --------------------------------------------------------------

TEST_F(TransportTest, LargeStreamSendArrivesWhole) {
  TcpListener listener("127.0.1.23");
  Descriptor printer = OpenStream(listener, "127.0.1.23");
  ASSERT_TRUE(printer.IsOpen());
  const Bytes data = Pattern(8u << 20, 5);
  Bytes got;
  std::thread reader([&] {
    Bytes chunk(65536);
    while (got.size() < data.size()) {
      pollfd entry{printer.Get(), POLLIN, 0};
      if (poll(&entry, 1, 5000) != 1) break;
      ssize_t n = recv(printer.Get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  int32_t status = Send(data, 10000, kStream);
  reader.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of "
                           << data.size();
}

// A packet sent in two pieces (header, payload) reaches the peer as the one
// packet it is: one datagram, or one unbroken run of stream data however
// the socket takes it in parts.
TEST_F(TransportTest, PacketInTwoPiecesArrivesAsOne) {
  const Bytes header = MakePacket(0x0121, {}, 8u << 20);
  const Bytes payload = Pattern(8u << 20, 7);
  Bytes whole = header;
  whole.insert(whole.end(), payload.begin(), payload.end());

  UdpPeer peer("127.0.12.201");
  ASSERT_EQ(Open(kDatagram, "127.0.12.201"), 0);
  const Bytes smallHeader = MakePacket(0x0130, {}, 100);
  const Bytes small = Pattern(100, 4);
  ASSERT_EQ(wplx::SendPacket(link_, &link_->ioEnabled, 1, kDatagram, smallHeader, small,
                             1000),
            0);
  std::optional<Bytes> datagram = peer.Receive(2000);
  ASSERT_TRUE(datagram.has_value());
  Bytes expected = smallHeader;
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(*datagram, expected);

  TcpListener listener("127.0.12.202");
  ASSERT_EQ(wplx::CloseTransport(link_, kDatagram), 0);
  Descriptor printer = OpenStream(listener, "127.0.12.202");
  ASSERT_TRUE(printer.IsOpen());
  Bytes got;
  std::thread reader([&] {
    // Small reads keep the socket full, so the send is taken in many parts.
    Bytes chunk(4096);
    while (got.size() < whole.size()) {
      pollfd entry{printer.Get(), POLLIN, 0};
      if (poll(&entry, 1, 5000) != 1) break;
      ssize_t n = recv(printer.Get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  int32_t status =
      wplx::SendPacket(link_, &link_->ioEnabled, 1, kStream, header, payload, 20000);
  reader.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(got == whole) << "received " << got.size() << " of " << whole.size();
}

TEST_F(TransportTest, SendOnAStreamThePrinterResetFailsAtOnce) {
  // The default action of SIGPIPE ends the process: this test only passes
  // when the send does not raise it.
  std::signal(SIGPIPE, SIG_DFL);
  TcpListener listener("127.0.1.32");
  {
    Descriptor printer = OpenStream(listener, "127.0.1.32");
    ASSERT_TRUE(printer.IsOpen());
    linger reset{1, 0};
    setsockopt(printer.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Bytes data = Pattern(64 * 1024, 1);
  for (int i = 0; i < 2; ++i) {
    uint32_t start = wplx::NowMs();
    EXPECT_EQ(Send(data, 5000, kStream), wplx::kTransportConnectionLost);
    EXPECT_LT(ElapsedSince(start), 1000u);
    EXPECT_EQ(link_->streamSocket.Get(), -1);
  }
}

// ---- Cancel callback ------------------------------------------------------

std::atomic<int> callbackCalls{0};
int CountAndRefuse() {
  ++callbackCalls;
  return -1;
}
int CountAndAllow() {
  ++callbackCalls;
  return 0;
}

TEST_F(TransportTest, RefusingCallbackStopsBeforeSendingOrReading) {
  UdpPeer peer("127.0.1.24");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.24");
  peer.SendTo(MakePacket(0x8101, Pattern(4, 1)), link);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  link_->cancelCheck = &CountAndRefuse;
  link_->cancelCheckInterval = 0;
  const uint32_t asked = wplx::NowMs() - 10;
  link_->lastCancelCheck = asked;
  callbackCalls = 0;
  EXPECT_EQ(Send(MakePacket(0x0101, {})), wplx::kTransportCancelled);
  EXPECT_EQ(peer.Receive(100), std::nullopt);
  ReceivedPacket packet;
  EXPECT_EQ(Receive(&packet), wplx::kTransportCancelled);
  EXPECT_EQ(callbackCalls.load(), 2);
  // A refusal leaves the time of the last question alone, so even a long
  // interval asks again at once.
  EXPECT_EQ(link_->lastCancelCheck, asked);
  link_->cancelCheckInterval = 60000;
  link_->lastCancelCheck = asked - 60001;
  EXPECT_EQ(Receive(&packet), wplx::kTransportCancelled);
  EXPECT_EQ(callbackCalls.load(), 3);

  link_->cancelCheck = nullptr;
  EXPECT_GT(PendingBytes(link_->datagramSocket.Get()), 0);
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(PayloadOf(packet), Pattern(4, 1));
}

TEST_F(TransportTest, CallbackIntervalRules) {
  ASSERT_EQ(Open(kDatagram, "127.0.1.25"), 0);
  ReceivedPacket packet;
  link_->cancelCheck = &CountAndAllow;

  // Asked just now, long interval: not asked during the wait.
  callbackCalls = 0;
  link_->cancelCheckInterval = 60000;
  link_->lastCancelCheck = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 150), wplx::kTransportReceiveTimeout);
  EXPECT_EQ(callbackCalls.load(), 0);

  // A last question "in the future" is a huge unsigned difference: asked at
  // once, and then not again.
  callbackCalls = 0;
  link_->lastCancelCheck = wplx::NowMs() + 5000;
  EXPECT_EQ(Receive(&packet, 100), wplx::kTransportReceiveTimeout);
  EXPECT_EQ(callbackCalls.load(), 1);

  // Short interval: asked again and again, at most once per interval.
  callbackCalls = 0;
  link_->cancelCheckInterval = 40;
  link_->lastCancelCheck = 0;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 400), wplx::kTransportReceiveTimeout);
  uint32_t end = wplx::NowMs();
  EXPECT_GE(callbackCalls.load(), 2);
  EXPECT_LE(callbackCalls.load(), 11);
  EXPECT_LE(link_->lastCancelCheck - start, end - start);

  // Without a callback the time is still kept.
  link_->cancelCheck = nullptr;
  link_->cancelCheckInterval = 0;
  link_->lastCancelCheck = 0;
  start = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 20), wplx::kTransportReceiveTimeout);
  EXPECT_LE(link_->lastCancelCheck - start, wplx::NowMs() - start);
}

// ---- Abort flag -----------------------------------------------------------

TEST_F(TransportTest, AbortStopsAbortableCallsOnly) {
  UdpPeer peer("127.0.1.26");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.26");
  peer.SendTo(MakePacket(0x8111, {}), link);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(XPRN_Abort(link_), 0);

  ReceivedPacket packet;
  EXPECT_EQ(Receive(&packet, 1000, kDatagram, 1), wplx::kTransportNoLink);
  EXPECT_EQ(Send(MakePacket(0x0101, {}), 1000, kDatagram, 1), 0);
  EXPECT_EQ(peer.Receive(100), std::nullopt) << "an aborted send went out";

  // Calls without the abortable flag (ending a session) still run.
  EXPECT_EQ(Send(MakePacket(0x0111, {}), 1000, kDatagram, 0), 0);
  EXPECT_TRUE(peer.Receive(1000).has_value());
  ASSERT_EQ(Receive(&packet, 1000, kDatagram, 0), 0);
  EXPECT_EQ(CodeOf(packet), 0x8111);
}

TEST_F(TransportTest, AbortFromAnotherThreadStopsAWaitingReceive) {
  ASSERT_EQ(Open(kDatagram, "127.0.1.27"), 0);
  // Timed from before the aborting thread exists: the abort cannot come
  // sooner than 100 ms after this.
  uint32_t start = wplx::NowMs();
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XPRN_Abort(link_);
  });
  ReceivedPacket packet;
  int32_t status = Receive(&packet, 20000);
  uint32_t elapsed = ElapsedSince(start);
  aborter.join();
  EXPECT_EQ(status, wplx::kTransportNoLink);
  EXPECT_GE(elapsed, 90u);
  EXPECT_LT(elapsed, 5000u);
}

PrinterLink* linkToAbort = nullptr;
int AbortFromCallback() {
  ++callbackCalls;
  XPRN_Abort(linkToAbort);
  return 0;
}

TEST_F(TransportTest, AbortFromTheCallbackStopsTheWait) {
  ASSERT_EQ(Open(kDatagram, "127.0.1.28"), 0);
  linkToAbort = link_;
  link_->cancelCheck = &AbortFromCallback;
  link_->cancelCheckInterval = 0;
  link_->lastCancelCheck = 0;
  callbackCalls = 0;
  ReceivedPacket packet;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 20000), wplx::kTransportNoLink);
  EXPECT_LT(ElapsedSince(start), 5000u);
  EXPECT_EQ(callbackCalls.load(), 1);
}

// ---- Waiting without waking ---------------------------------------------

// With no callback set a wait sleeps in one poll until data, its deadline
// or XPRN_Abort, which must still wake it at once: from another thread,
// from a signal handler (on the waiting thread, or on another one, where
// only the link's eventfd can wake the poll), and from the callback when
// one is set.
enum class AbortFrom { Thread, SignalHere, SignalElsewhere, Callback };

PrinterLink* signalledLink = nullptr;
void AbortOnSignal(int) { XPRN_Abort(signalledLink); }

std::atomic<int> askedTimes{0};
int AbortOnTheSecondQuestion() {
  if (++askedTimes == 2) XPRN_Abort(signalledLink);
  return 0;
}

TEST_F(TransportTest, AbortWakesASleepingWaitAtOnce) {
  struct sigaction action {};
  action.sa_handler = &AbortOnSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  TcpListener listener("127.0.13.41");
  UdpPeer peer("127.0.13.42");
  enum class Wait { DatagramReceive, StreamReceive, BlockedStreamSend };
  for (Wait wait : {Wait::DatagramReceive, Wait::StreamReceive, Wait::BlockedStreamSend}) {
    for (AbortFrom from : {AbortFrom::Thread, AbortFrom::SignalHere,
                           AbortFrom::SignalElsewhere, AbortFrom::Callback}) {
      SCOPED_TRACE(static_cast<int>(wait) * 10 + static_cast<int>(from));
      XPRN_Terminate(&link_);
      ASSERT_EQ(XPRN_Init(&link_), 0);
      signalledLink = link_;
      askedTimes = 0;
      if (from == AbortFrom::Callback) {
        link_->cancelCheck = &AbortOnTheSecondQuestion;
        link_->cancelCheckInterval = 100;
      }
      Descriptor printer;
      if (wait == Wait::DatagramReceive) {
        ASSERT_EQ(Open(kDatagram, "127.0.13.42"), 0);
      } else {
        printer = OpenStream(listener, "127.0.13.41");
        ASSERT_TRUE(printer.IsOpen());
        int small = 16 * 1024;
        setsockopt(link_->streamSocket.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      }
      const pthread_t waiter = pthread_self();
      std::atomic<uint32_t> abortedAt{0};
      std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        abortedAt = wplx::NowMs();
        if (from == AbortFrom::Thread) XPRN_Abort(link_);
        if (from == AbortFrom::SignalHere) pthread_kill(waiter, SIGUSR1);
        if (from == AbortFrom::SignalElsewhere) pthread_kill(pthread_self(), SIGUSR1);
      });
      ReceivedPacket packet;
      int32_t status = 0;
      int32_t expected = wplx::kTransportNoLink;
      if (wait == Wait::BlockedStreamSend) {
        // The printer takes nothing: the send sleeps for room. An abort
        // gives 0, as always.
        status = Send(Pattern(8u << 20, 1), 20000, kStream);
        expected = wplx::kTransportOk;
      } else {
        status = Receive(&packet, 20000, wait == Wait::DatagramReceive ? kDatagram : kStream);
      }
      const uint32_t returned = wplx::NowMs();
      aborter.join();
      EXPECT_EQ(status, expected);
      // Without the wake-up the wait would sleep to its 20 s deadline; the
      // bound leaves a loaded machine's scheduler time to run the waiter.
      if (from == AbortFrom::Callback) {
        EXPECT_EQ(askedTimes.load(), 2);
        EXPECT_LT(ElapsedSince(abortedAt.load()), 2000u);
      } else {
        EXPECT_LT(returned - abortedAt.load(), 2000u);
      }
    }
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// A wait that does not run with the abortable flag (a session's end after
// an abort) is not woken by the abort's eventfd, which stays readable: it
// sleeps until its reply comes or its deadline.
TEST_F(TransportTest, UnabortableWaitSleepsAfterAnAbort) {
  UdpPeer peer("127.0.13.43");
  sockaddr_in link = OpenAndGreet(peer, "127.0.13.43");
  ReceivedPacket packet;
  // Makes the eventfd, then aborts.
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XPRN_Abort(link_);
  });
  EXPECT_EQ(Receive(&packet, 20000, kDatagram, 1), wplx::kTransportNoLink);
  aborter.join();
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 200, kDatagram, 0), wplx::kTransportReceiveTimeout);
  EXPECT_GE(ElapsedSince(start), 200u);
  std::thread replier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.SendTo(MakePacket(0x8111, Pattern(3, 1)), link);
  });
  ASSERT_EQ(Receive(&packet, 5000, kDatagram, 0), 0);
  replier.join();
  EXPECT_EQ(PayloadOf(packet), Pattern(3, 1));
}

// Many links, one eventfd each at most, and only once a link has waited.
TEST_F(TransportTest, EventfdIsMadeOnTheFirstAbortableWaitOnly) {
  ASSERT_EQ(Open(kDatagram, "127.0.13.44"), 0);
  EXPECT_EQ(link_->wakeFd.load(), -1);
  ReceivedPacket packet;
  EXPECT_EQ(Receive(&packet, 20, kDatagram, 0), wplx::kTransportReceiveTimeout);
  EXPECT_EQ(link_->wakeFd.load(), -1);
  EXPECT_EQ(Receive(&packet, 20, kDatagram, 1), wplx::kTransportReceiveTimeout);
  const int wake = link_->wakeFd.load();
  ASSERT_GE(wake, 0);
  EXPECT_EQ(fcntl(wake, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(Receive(&packet, 20, kDatagram, 1), wplx::kTransportReceiveTimeout);
  EXPECT_EQ(link_->wakeFd.load(), wake);
  XPRN_Terminate(&link_);
  EXPECT_FALSE(IsOpenDescriptor(wake));
  ASSERT_EQ(XPRN_Init(&link_), 0);
}

// A reply that came before the request went out answers an earlier one
// and is dropped as it is read; datagrams that come after it are taken.
TEST_F(TransportTest, DatagramsThatArrivedBeforeTheRequestAreStale) {
  UdpPeer peer("127.0.13.45");
  sockaddr_in link = OpenAndGreet(peer, "127.0.13.45");
  ASSERT_TRUE(link_->arrivalStamps);
  peer.SendTo(MakePacket(0x8101, Pattern(4, 1)), link);
  peer.SendTo(MakePacket(0x8101, Pattern(4, 2)), link);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t sentAt = wplx::WallClockNs();
  peer.SendTo(MakePacket(0x8101, Pattern(4, 3)), link);
  ReceivedPacket packet;
  ASSERT_EQ(wplx::ReceivePacket(link_, &link_->ioEnabled, 1, kDatagram, 16, 12,
                                4, &packet, 2000, sentAt),
            0);
  EXPECT_EQ(PayloadOf(packet), Pattern(4, 3));
  // Without the rule every datagram counts.
  peer.SendTo(MakePacket(0x8101, Pattern(4, 4)), link);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(PayloadOf(packet), Pattern(4, 4));
}

// ---- Hostile lengths ------------------------------------------------------

std::atomic<size_t> peakMapped{0};
int RecordMappedMemory() {
  size_t now = mallinfo2().hblkhd;
  size_t peak = peakMapped.load();
  while (now > peak && !peakMapped.compare_exchange_weak(peak, now)) {
  }
  return 0;
}

TEST_F(TransportTest, HugeAnnouncedDatagramPayloadFailsAtOnce) {
  UdpPeer peer("127.0.1.29");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.29");
  link_->cancelCheck = &RecordMappedMemory;
  const size_t before = mallinfo2().hblkhd;
  for (uint32_t announced :
       {wplx::kMaxDatagramPayload + 1, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(announced);
    peakMapped = before;
    peer.SendTo(MakePacket(0x8120, Pattern(16, 1), announced), link);
    ReceivedPacket packet;
    uint32_t start = wplx::NowMs();
    EXPECT_EQ(Receive(&packet, 3000), wplx::kTransportNoMemory);
    EXPECT_LT(ElapsedSince(start), 1500u);
    EXPECT_EQ(packet.header, nullptr);
    EXPECT_LT(peakMapped.load() - before, 1u << 20);
    // The datagram is gone: the next reply comes through.
    peer.SendTo(MakePacket(0x8101, Pattern(2, 2)), link);
    ASSERT_EQ(Receive(&packet, 3000), 0);
    EXPECT_EQ(CodeOf(packet), 0x8101);
  }
}

TEST_F(TransportTest, HugeAnnouncedStreamPayloadFailsAtOnce) {
  TcpListener listener("127.0.1.30");
  Descriptor printer = OpenStream(listener, "127.0.1.30");
  ASSERT_TRUE(printer.IsOpen());
  link_->cancelCheck = &RecordMappedMemory;
  link_->cancelCheckInterval = 0;
  const size_t before = mallinfo2().hblkhd;
  peakMapped = before;
  // Without the limit the receive would reserve a gigabyte and wait for it
  // until its deadline.
  WriteAll(printer.Get(), MakePacket(0x8120, Pattern(64, 1), 1u << 30));
  ReceivedPacket packet;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 3000, kStream), wplx::kTransportNoMemory);
  EXPECT_LT(ElapsedSince(start), 1500u);
  EXPECT_LT(peakMapped.load() - before, 1u << 20);
  EXPECT_EQ(packet.header, nullptr);
}

TEST_F(TransportTest, StreamPayloadJustAboveTheLimitIsRefused) {
  TcpListener listener("127.0.1.35");
  Descriptor printer = OpenStream(listener, "127.0.1.35");
  ASSERT_TRUE(printer.IsOpen());
  WriteAll(printer.Get(), MakePacket(0x8120, {}, wplx::kMaxStreamPayload + 1));
  ReceivedPacket packet;
  uint32_t start = wplx::NowMs();
  EXPECT_EQ(Receive(&packet, 3000, kStream), wplx::kTransportNoMemory);
  EXPECT_LT(ElapsedSince(start), 1500u);
}

// ---- Many descriptors -----------------------------------------------------

TEST_F(TransportTest, WorksWithDescriptorsAbove1024) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1300) {
    if (limit.rlim_max < 1300)
      GTEST_SKIP() << "RLIMIT_NOFILE hard limit below 1300";
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::vector<Descriptor> filler;
  for (int i = 0; i < 1100; ++i) {
    filler.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(filler.back().IsOpen());
  }
  UdpPeer peer("127.0.1.31");
  sockaddr_in link = OpenAndGreet(peer, "127.0.1.31");
  ASSERT_GE(link_->datagramSocket.Get(), 1024);
  peer.SendTo(MakePacket(0x8101, Pattern(20, 3)), link);
  ReceivedPacket packet;
  ASSERT_EQ(Receive(&packet), 0);
  EXPECT_EQ(PayloadOf(packet), Pattern(20, 3));
  EXPECT_EQ(Receive(&packet, 50), wplx::kTransportReceiveTimeout);
}

}  // namespace
