// Self-tests of the simulated printer, talking to it with plain sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/printer.h"
#include "support/shell.h"

namespace {

using sim::Bytes;
using sim::Command;
using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction, so a test that leaves early through a failed
// ASSERT still frees its port. A moved-from Socket holds -1, which the destructor skips. Declaring
// the move constructor also removes copying, so two objects cannot close the same number.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // Setting the source to -1 is what hands ownership over. Otherwise both destructors would close
  // the same number, and the second close could hit a descriptor opened in the meantime.
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Takes dotted IPv4 text only, as no name lookup is done. The port goes in host order and is
// swapped here; port 0 lets the kernel choose one at bind.
sockaddr_in Address(const std::string& text, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, text.c_str(), &out.sin_addr);
  return out;
}

// One received message. The header means something only when framed is true. TcpClient uses the
// same type for packets read from a stream and then leaves from empty.
struct Datagram {
  Bytes bytes;
  std::string from;
  sim::Header header;
  bool framed = false;
  // Everything behind the 16-byte header, whatever length the header announces. The min keeps the
  // start within short messages: 5 bytes give an empty payload, 20 bytes give the last 4.
  Bytes Payload() const { return Bytes(bytes.begin() + std::min<size_t>(16, bytes.size()), bytes.end()); }
};

// Binds in one of two ways. Without an address it takes a port of its own that is not shared; with
// one it sets SO_REUSEADDR first, so it can bind a port such as 8611 that another socket in the
// same namespace may hold. Only the second way records its result in bound().
class UdpClient {
 public:
  explicit UdpClient(const std::string& bindAddress = "", uint16_t port = 0)
      : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Linux refuses to send to a broadcast address unless SO_BROADCAST is set, and the namespace
    // tests do send to one.
    int one = 1;
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (bindAddress.empty()) {
      // A port of its own before anything else: a socket with SO_REUSEADDR
      // that the kernel binds at its first send may be given a port that
      // another SO_REUSEADDR socket holds (a link of a test running beside
      // this one), and the two would then take each other's replies.
      sockaddr_in any = Address("0.0.0.0", 0);
      ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
      return;
    }
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // SO_REUSEADDR must be on before the bind, since it is checked there. The address may also be
    // a broadcast address: Linux allows that, and such a socket then receives only datagrams sent
    // to that address.
    sockaddr_in local = Address(bindAddress, port);
    // The result is kept because the ASSERT macros of gtest cannot be used in a constructor. The
    // test checks bound() itself.
    bound_ = ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  bool bound() const { return bound_; }
  // Must return void because ASSERT_EQ expands to a plain return. That return leaves only this
  // method: after a failed send the test is marked as failed but goes on in its caller.
  void Send(const std::string& to, uint16_t port, const Bytes& bytes) {
    sockaddr_in peer = Address(to, port);
    ASSERT_EQ(::sendto(socket_.Get(), bytes.data(), bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&peer), sizeof peer),
              static_cast<ssize_t>(bytes.size()));
  }
  // Gives nullopt for a timeout and for a socket error alike. Tests that expect silence rely on
  // the timeout case, so their timeout is also the time they always spend waiting.
  std::optional<Datagram> Receive(int timeoutMs) {
    pollfd wait{socket_.Get(), POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) != 1) return std::nullopt;
    Datagram datagram;
    // Larger than any UDP datagram over IPv4 can be, so nothing is cut off. The buffer shrinks to
    // the received size below, which lets tests compare exact sizes.
    datagram.bytes.resize(70000);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(socket_.Get(), datagram.bytes.data(), datagram.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<size_t>(n));
    char text[INET_ADDRSTRLEN];
    datagram.from = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // A message that does not decode is still returned, with framed false, so tests can look at
    // scripted junk or bad magic. A reply cut inside its payload still counts as framed, as the
    // TruncateTo case shows.
    datagram.framed = sim::DecodeHeader(datagram.bytes.data(), datagram.bytes.size(), &datagram.header);
    return datagram;
  }

 private:
  Socket socket_;
  bool bound_ = false;
};

// A stream client that reads whole packets.
class TcpClient {
 public:
  TcpClient(const std::string& address, uint16_t port)
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in peer = Address(address, port);
    // Connecting blocks until it succeeds or fails. As in UdpClient, the outcome is kept for the
    // test to check, because a constructor cannot ASSERT.
    connected_ = ::connect(socket_.Get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return socket_.Get(); }
  // A stream socket may take only part of a buffer, so the loop sends what is left until all is
  // gone. MSG_NOSIGNAL turns a closed peer into a false result; without it SIGPIPE would kill the
  // whole test process.
  bool Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(socket_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads exactly count bytes; false on timeout, end of stream or error
  // (errno then tells which: 0 for end of stream).
  bool Read(size_t count, Bytes* out, int timeoutMs) {
    // One deadline covers the whole read. The time left is worked out anew in each round, so bytes
    // that trickle in cannot stretch the timeout.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The count is the size out should reach, not the number of new bytes. ReceivePacket relies on
    // this by asking for 16 and then for 16 + length on the same buffer. If out already holds that
    // many, nothing is read and the result is true.
    while (out->size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd wait{socket_.Get(), POLLIN, 0};
      // The check for zero or less must come before poll, because a negative timeout would make
      // poll wait without limit. A poll error is reported as a timeout too.
      if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) != 1) {
        errno = ETIMEDOUT;
        return false;
      }
      uint8_t chunk[4096];
      // Asks for no more than is missing, so the start of a following packet stays in the kernel
      // for the next call. Replies that arrive back to back are split correctly because of this.
      ssize_t n = ::recv(socket_.Get(), chunk, std::min(sizeof chunk, count - out->size()), 0);
      // At the end of a stream recv returns 0 without setting errno. Clearing it here lets a test
      // tell an orderly close (0) from a reset (ECONNRESET).
      if (n == 0) errno = 0;
      if (n <= 0) return false;
      out->insert(out->end(), chunk, chunk + n);
    }
    return true;
  }
  // Closes the sending half only: the printer sees the end of the stream while this side can still
  // read its answers.
  void EndSending() { ::shutdown(socket_.Get(), SHUT_WR); }
  // Reads the 16-byte header first, since only its length field tells where the packet ends. A
  // header that does not decode therefore gives nullopt, unlike UdpClient::Receive, which returns
  // such bytes unframed.
  std::optional<Datagram> ReceivePacket(int timeoutMs) {
    Datagram packet;
    if (!Read(16, &packet.bytes, timeoutMs)) return std::nullopt;
    packet.framed = sim::DecodeHeader(packet.bytes.data(), 16, &packet.header);
    if (!packet.framed || !Read(16 + packet.header.length, &packet.bytes, timeoutMs)) return std::nullopt;
    return packet;
  }

 private:
  Socket socket_;
  bool connected_ = false;
};

// The loopback tests each take their own 127.x.y.z address, all of which are local on Linux.
// Several printers can then hold port 8611 at once, and tests may run side by side. A new test
// needs an address no other test uses.
sim::Config ConfigAt(const char* address) {
  sim::Config config;
  config.address = address;
  return config;
}

// The high byte of a code carries the channel class, the low byte the command: 0x0130, 0x0330 and
// 0x0430 all ask for the device ID. Session 0 stands for no session.
Bytes Request(uint16_t code, uint16_t sequence = 0, Bytes payload = {}, uint16_t session = 0) {
  return sim::Packet().Code(code).Sequence(sequence).Session(session).Payload(std::move(payload)).Encode();
}

// Builds 392 bytes: two 4-byte numbers, then text fields of 64, 64 and 256 bytes.
Bytes SessionStartPayload(uint32_t startCount, uint32_t jobId, const std::string& text1,
                          const std::string& text2, const std::string& text3) {
  Bytes payload;
  sim::PutU32(&payload, startCount);
  sim::PutU32(&payload, jobId);
  // On the wire text2 comes before text1, the reverse of the parameter order. The lifecycle test
  // depends on it when it finds "alice" (text2) at offset 4 and "job.prn" (text1) at offset 68 of
  // the session info.
  for (const Bytes& field : {sim::Utf16BeField(text2, 64), sim::Utf16BeField(text1, 64),
                             sim::Utf16BeField(text3, 256)}) {
    payload.insert(payload.end(), field.begin(), field.end());
  }
  return payload;
}

// Asks one UDP question and returns the reply.
std::optional<Datagram> Ask(UdpClient* client, const std::string& address, const Bytes& request,
                            uint16_t port = 8611, int timeoutMs = 2000) {
  // Replies are not matched to requests: the first datagram to arrive is taken as the answer. A
  // test that scripts extra or late replies has to read them all before it asks again.
  client->Send(address, port, request);
  return client->Receive(timeoutMs);
}

TEST(SimPacket, HelpersRoundTrip) {
  // BCD puts each decimal digit in its own nibble, so 8614 becomes 0x8614, which is 34324 as a
  // plain number. Port entries on the wire use this form, hence the bytes 0x86, 0x12 for port 8612
  // in the next test.
  EXPECT_EQ(sim::ToBcd(8614), 0x8614);
  EXPECT_EQ(sim::FromBcd(0x8611), 8611);
  EXPECT_EQ(sim::CommandFromCode(0x0000), Command::GetPortConfig);
  EXPECT_EQ(sim::CommandFromCode(0x0200), Command::GetVersionInfo);
  EXPECT_EQ(sim::CommandFromCode(0x0330), Command::GetDeviceID);
  EXPECT_EQ(sim::CommandFromCode(0x0031), Command::SoftReset);
  EXPECT_EQ(sim::CommandFromCode(0x0177), Command::Unknown);
  EXPECT_EQ(sim::CommandFromName("Search"), Command::GetNicInfo);
  // The last character is U+1F600, outside the 16-bit range, so it needs a surrogate pair. Less
  // 0x10000 it is 0xF600; the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200, give
  // 0xDE00. The field starts with the byte order mark FE FF.
  Bytes field = sim::Utf16BeField("A\xc3\xa9\xf0\x9f\x98\x80", 64);
  EXPECT_EQ(Bytes(field.begin(), field.begin() + 10),
            (Bytes{0xFE, 0xFF, 0x00, 'A', 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(sim::Utf16BeFieldToUtf8(field.data(), field.size()), "A\xc3\xa9\xf0\x9f\x98\x80");
  // A full field keeps one zero unit: 31 units of text fit in 64 bytes
  // behind the mark, 30 are taken.
  Bytes full = sim::Utf16BeField(std::string(40, 'x'), 64);
  EXPECT_EQ(sim::Utf16BeFieldToUtf8(full.data(), full.size()), std::string(30, 'x'));
  EXPECT_EQ(full[62], 0);
  EXPECT_EQ(full[63], 0);
}

TEST(SimPrinter, DefaultRepliesDecode) {
  sim::Config config = ConfigAt("127.0.9.10");
  // Port 8612 is listed first on purpose for the check: the reply to 0x0000 must keep the
  // configured order. Each entry takes 8 bytes, the BCD port and then the six numbers given here.
  config.ports = {{8612, {2, 3, 0, 0, 0, 0}}, {8611, {1, 0, 0, 0, 0, 0}}};
  config.version = {1, 0, 7, 9};
  sim::Printer printer(config);
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;
  UdpClient client;

  struct Case {
    uint16_t code;
    uint16_t port;
    Bytes payload;
  };
  // The last four bytes are the address the printer serves. SetReportedAddress replaces just these
  // further down.
  const Bytes nic = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x02, 0x00, 0x00, 0x00, 0x09, 0x01, 127, 0, 9, 10};
  const Case cases[] = {
      {0x0000, 8611, {0x86, 0x12, 2, 3, 0, 0, 0, 0, 0x86, 0x11, 1, 0, 0, 0, 0, 0}},
      {0x0100, 8611, {1, 0, 7, 9}},
      {0x0101, 8611, nic},
      {0x0001, 8612, nic},  // channel class 0
      {0x0330, 8612, sim::LengthPrefixed(sim::kDefaultDeviceId)},
      {0x0120, 8611, sim::LengthPrefixed(sim::kReadyStatus)},
      {0x0113, 8611, {0, 0, 0, 60}},
      {0x0111, 8611, {}},
  };
  // Each case gets its own sequence number, 41 to 48, so a stale reply to an earlier question
  // cannot pass for the right one.
  uint16_t sequence = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto reply = Ask(&client, "127.0.9.10", Request(c.code, ++sequence), c.port);
    ASSERT_TRUE(reply && reply->framed);
    EXPECT_EQ(reply->from, "127.0.9.10");
    // A reply repeats the code of its request with the top bit set: 0x0101 is answered by 0x8101.
    EXPECT_EQ(reply->header.code, c.code | 0x8000);
    EXPECT_EQ(reply->header.status, 0);
    EXPECT_EQ(reply->header.sequence, sequence);
    EXPECT_EQ(reply->header.session, 0);
    EXPECT_EQ(reply->header.length, c.payload.size());
    EXPECT_EQ(reply->Payload(), c.payload);
  }
  // A port named by no entry is not served.
  EXPECT_FALSE(Ask(&client, "127.0.9.10", Request(0x0101), 8613, 200));

  printer.SetReportedAddress("10.1.2.3");
  // The question still goes to 127.0.9.10. The reported address changes only what the payload
  // says, not where the printer listens.
  auto reply = Ask(&client, "127.0.9.10", Request(0x0101));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->bytes.end() - 4, reply->bytes.end()), (Bytes{10, 1, 2, 3}));
}

TEST(SimPrinter, SessionLifecycleOverDatagramsAndStream) {
  sim::Config config = ConfigAt("127.0.9.11");
  // Four different bytes, so a wrong byte order would show in the payload. The second start at the
  // end must then yield 1, 2, 3, 5.
  config.firstJobId = 0x01020304;
  config.sessionValue = 0x4242;
  sim::Printer printer(config);
  ASSERT_TRUE(printer.Start());
  UdpClient client;

  auto start = Ask(&client, "127.0.9.11",
                   Request(0x0110, 0, SessionStartPayload(0, 0, "job.prn", "alice", "Ünïcode ☃")));
  ASSERT_TRUE(start && start->framed);
  EXPECT_EQ(start->header.session, 0x4242);
  EXPECT_EQ(start->Payload(), (Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(printer.SessionActive());
  auto texts = printer.LastSessionStart();
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->text1, "job.prn");
  EXPECT_EQ(texts->text2, "alice");
  EXPECT_EQ(texts->text3, "Ünïcode ☃");

  auto info = Ask(&client, "127.0.9.11", Request(0x0112, 0, {}, 0x4242));
  ASSERT_TRUE(info);
  // 388 is a 4-byte number plus text fields of 64, 64 and 256 bytes, which puts the texts at
  // offsets 4, 68 and 132.
  ASSERT_EQ(info->header.length, 388u);
  Bytes payload = info->Payload();
  EXPECT_EQ(sim::Utf16BeFieldToUtf8(payload.data() + 4, 64), "alice");
  EXPECT_EQ(sim::Utf16BeFieldToUtf8(payload.data() + 68, 64), "job.prn");
  EXPECT_EQ(sim::Utf16BeFieldToUtf8(payload.data() + 132, 256), "Ünïcode ☃");

  // Timeouts travel over the stream, answered on the same connection.
  TcpClient stream("127.0.9.11", 8611);
  ASSERT_TRUE(stream.connected());
  // The value is a 32-bit big-endian number: 0x0000FFFF is 65535. It is read back over the stream
  // and from the printer object.
  ASSERT_TRUE(stream.Send(Request(0x0114, 0, {0, 0, 0xFF, 0xFF}, 0x4242)));
  auto set = stream.ReceivePacket(2000);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->header.code, 0x8114);
  EXPECT_EQ(set->header.length, 0u);
  ASSERT_TRUE(stream.Send(Request(0x0113, 0, {}, 0x4242)));
  auto get = stream.ReceivePacket(2000);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Payload(), (Bytes{0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(printer.TimeoutValue(), 65535u);

  auto end = Ask(&client, "127.0.9.11", Request(0x0111, 0, {}, 0x4242));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->header.session, 0x4242);  // the session it ends
  // The reply that ends the session still carries its number. Only the next reply shows 0, so the
  // session must be cleared after the number for the end reply has been taken.
  auto after = Ask(&client, "127.0.9.11", Request(0x0120));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header.session, 0);
  EXPECT_FALSE(printer.SessionActive());
  EXPECT_EQ(printer.SessionsStarted(), 1);
  EXPECT_EQ(printer.SessionsEnded(), 1);

  // The next start hands out the next job number.
  auto again = Ask(&client, "127.0.9.11", Request(0x0110, 0, SessionStartPayload(0, 0, "", "", "")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Payload(), (Bytes{1, 2, 3, 5}));
}

// Each Once reply is used up by one matching request, in the order scripted, and after that the
// default returns. Every block here asks exactly as many questions as it scripted; a leftover
// reply would surface in a later block that uses the same command.
TEST(SimPrinter, ScriptedRepliesAndFaults) {
  sim::Printer printer(ConfigAt("127.0.9.12"));
  ASSERT_TRUE(printer.Start());
  UdpClient client;
  const std::string at = "127.0.9.12";

  // Status override once, then the default again.
  printer.On(Command::GetDeviceID).Once(sim::Reply().Status(0x8400).Payload(Bytes{}));
  auto refused = Ask(&client, at, Request(0x0130, 1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header.status, 0x8400);
  EXPECT_EQ(refused->header.length, 0u);
  auto normal = Ask(&client, at, Request(0x0130, 2));
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->header.status, 0);
  EXPECT_EQ(normal->Payload(), sim::LengthPrefixed(sim::kDefaultDeviceId));

  // No reply: nothing comes, the request is still recorded.
  printer.On("GetVersionInfo").Once(sim::Reply().NoReply());
  // Proving silence means waiting out the full timeout, hence 300 ms here instead of the 2000 ms
  // Ask would use by default.
  EXPECT_FALSE(Ask(&client, at, Request(0x0100, 3), 8611, 300));
  EXPECT_EQ(printer.RequestCount(Command::GetVersionInfo), 1u);

  // Bad magic, an announced length longer than what is sent, junk first,
  // two copies, another sequence: all exactly as scripted, in order.
  printer.On(Command::GetNicInfo)
      .Once(sim::Reply().BadMagic())
      .Once(sim::Reply().TruncateTo(20))
      .Once(sim::Reply().JunkBefore().Copies(2).Sequence(99));
  auto bad = Ask(&client, at, Request(0x0101, 4));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->framed);
  EXPECT_EQ(Bytes(bad->bytes.begin(), bad->bytes.begin() + 4), (Bytes{'Q', 'Z', 'N', 'X'}));
  auto cut = Ask(&client, at, Request(0x0101, 5));
  ASSERT_TRUE(cut && cut->framed);
  // 20 bytes are the 16-byte header and the first 4 bytes of the payload, while the header still
  // announces all 16. TruncateTo cuts the datagram without correcting its length field.
  EXPECT_EQ(cut->bytes.size(), 20u);
  EXPECT_EQ(cut->header.length, 16u);
  // One request brings three datagrams here, so Send and Receive are called apart. Ask would
  // return the junk as its answer.
  client.Send(at, 8611, Request(0x0101, 6));
  auto junk = client.Receive(2000);
  ASSERT_TRUE(junk);
  EXPECT_FALSE(junk->framed);
  for (int copy = 0; copy < 2; ++copy) {
    auto reply = client.Receive(2000);
    ASSERT_TRUE(reply && reply->framed);
    EXPECT_EQ(reply->header.sequence, 99);
  }
  // Shows that no third copy comes, and leaves the socket empty so that the next Ask cannot pick
  // up a leftover.
  EXPECT_FALSE(client.Receive(200));

  // Persistent override from another address, with a delay; Clear ends it.
  printer.OnCode(0x0201).Always(sim::Reply().From("127.0.9.13").Delay(150));
  auto sent = Clock::now();
  // The script was set for code 0x0201 but the request is 0x0101. Both name GetNicInfo, so the
  // override must apply by command, whatever the channel class.
  auto moved = Ask(&client, at, Request(0x0101, 7));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->from, "127.0.9.13");
  // The clock starts before the request leaves, so the measured time covers the whole 150 ms
  // delay. The bound of 140 ms leaves some room for timer rounding.
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(140));
  printer.On(Command::GetNicInfo).Clear();
  auto back = Ask(&client, at, Request(0x0101, 8));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, at);

  // A session value override and a dropped SessionStart (no effects).
  printer.On(Command::SessionStart).Once(sim::Reply().Drop());
  EXPECT_FALSE(Ask(&client, at, Request(0x0110, 9, SessionStartPayload(0, 0, "a", "b", "c")), 8611, 300));
  EXPECT_FALSE(printer.SessionActive());
  EXPECT_EQ(printer.SessionsStarted(), 0);
  printer.On(Command::DataRead).Once(sim::Reply().Session(0x7777));
  auto foreign = Ask(&client, at, Request(0x0120, 10));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->header.session, 0x7777);
}

TEST(SimPrinter, StreamDataWriteSinksWhatItAccepts) {
  sim::Printer printer(ConfigAt("127.0.9.14"));
  ASSERT_TRUE(printer.Start());
  TcpClient stream("127.0.9.14", 8611);
  ASSERT_TRUE(stream.connected());

  Bytes first(1000);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
  printer.On(Command::DataWrite).Once(sim::Reply().AcceptOnly(600));
  ASSERT_TRUE(stream.Send(Request(0x0121, 0, first)));
  auto partial = stream.ReceivePacket(2000);
  ASSERT_TRUE(partial);
  // The reply gives the accepted count as a 32-bit big-endian number: 0x0258 is 2 * 256 + 88 =
  // 600.
  EXPECT_EQ(partial->Payload(), (Bytes{0, 0, 0x02, 0x58}));
  // Only the accepted 600 bytes reach the sink. The other 400 must still be taken off the stream,
  // or the printer would read them as the header of the next packet.
  EXPECT_EQ(printer.PrintData(), Bytes(first.begin(), first.begin() + 600));

  // A large write arrives in many reads and is taken whole.
  Bytes rest(3 << 20, 0x5A);
  ASSERT_TRUE(stream.Send(Request(0x0121, 0, rest)));
  auto whole = stream.ReceivePacket(5000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(sim::GetU32(whole->Payload().data()), rest.size());
  // The total adds both writes: 600 + 3145728 = 3146328 bytes. The 400 refused bytes are not part
  // of it.
  EXPECT_TRUE(printer.WaitForPrintedBytes(600 + rest.size(), 1000));
  EXPECT_EQ(printer.PrintedBytes(), 600 + rest.size());
  auto writes = printer.Requests(Command::DataWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].payload.size(), rest.size());
  EXPECT_EQ(writes[1].transport, sim::Transport::Tcp);

  // A peer that stops sending still gets the answers to what it sent.
  {
    TcpClient brief("127.0.9.14", 8611);
    ASSERT_TRUE(brief.Send(Request(0x0113, 3)));
    brief.EndSending();
    auto answer = brief.ReceivePacket(2000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.sequence, 3);
  }

  // Closing and resetting the stream instead of replying.
  printer.On(Command::DataWrite).Once(sim::Reply().CloseStream());
  ASSERT_TRUE(stream.Send(Request(0x0121, 0, {1, 2, 3})));
  // Must stay empty between its two uses below. Read returns true at once when the buffer already
  // holds the wanted count, and would then never look at the socket.
  Bytes none;
  EXPECT_FALSE(stream.Read(1, &none, 2000));
  EXPECT_EQ(errno, 0);  // orderly end of stream

  TcpClient second("127.0.9.14", 8611);
  ASSERT_TRUE(second.connected());
  printer.On(Command::GetTimeout).Once(sim::Reply().ResetStream());
  ASSERT_TRUE(second.Send(Request(0x0113)));
  EXPECT_FALSE(second.Read(1, &none, 2000));
  EXPECT_EQ(errno, ECONNRESET);
  // Counts stream, brief and second. The requests that closed or reset a stream were sent on
  // connections already counted.
  EXPECT_EQ(printer.ConnectionsAccepted(), 3);
}

TEST(SimPrinter, StatusScriptFollowsItsTimes) {
  sim::Printer printer(ConfigAt("127.0.9.15"));
  ASSERT_TRUE(printer.Start());
  UdpClient client;
  // The status text follows a 2-byte length, which is skipped here. A lost reply becomes "(none)",
  // so it shows up as an extra step in seen and fails the comparison instead of being passed over.
  auto read = [&] {
    auto reply = Ask(&client, "127.0.9.15", Request(0x0120));
    if (!reply || reply->header.length < 2) return std::string("(none)");
    Bytes payload = reply->Payload();
    return std::string(payload.begin() + 2, payload.end());
  };
  // Taken before the script is set. Were it taken after, a pause between the two lines could make
  // the measured time shorter than the 300 + 300 = 600 ms the steps last.
  auto begin = Clock::now();
  printer.SetStatusScript({{sim::kReadyStatus, 300}, {"DBS:PR;", 300}, {"DBS:DS;", 0}});
  EXPECT_EQ(read(), sim::kReadyStatus);
  // Poll until done; the steps come in order and done not before 600 ms.
  std::vector<std::string> seen;
  while (Clock::now() - begin < std::chrono::seconds(5)) {
    std::string text = read();
    // Keeps a text only when it differs from the one before. Polling every 20 ms sees a 300 ms
    // step many times, yet seen lists it once, leaving just the order of the steps.
    if (seen.empty() || seen.back() != text) seen.push_back(text);
    if (text == "DBS:DS;") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(600));
  EXPECT_EQ(seen, (std::vector<std::string>{sim::kReadyStatus, "DBS:PR;", "DBS:DS;"}));

  // Realistic: printing for bytes / rate, then done, then ready again.
  sim::RealisticStatus realistic;
  realistic.bytesPerSecond = 10000;
  realistic.doneHoldMs = 300;
  printer.SetRealistic(realistic);
  EXPECT_EQ(read(), realistic.ready);
  TcpClient stream("127.0.9.15", 8611);
  ASSERT_TRUE(stream.Send(Request(0x0121, 0, Bytes(4000, 1))));  // 400 ms
  ASSERT_TRUE(stream.ReceivePacket(2000));
  auto printed = Clock::now();
  EXPECT_EQ(read(), realistic.printing);
  seen.clear();
  while (Clock::now() - printed < std::chrono::seconds(5)) {
    std::string text = read();
    if (seen.empty() || seen.back() != text) seen.push_back(text);
    // Printing, done and ready make three texts, so the third one ends the loop. A wrong extra
    // step would also end it and then fail the comparison.
    if (seen.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 4000 bytes at 10000 per second take 400 ms, and the done state is held for 300 ms, 700 ms in
  // all. The clock here starts only once the write's reply has arrived, a little after the printer
  // began counting, so 650 ms is the bound.
  EXPECT_GE(Clock::now() - printed, std::chrono::milliseconds(650));
  EXPECT_EQ(seen, (std::vector<std::string>{realistic.printing, realistic.done, realistic.ready}));
}

TEST(SimPrinter, RecordsEveryRequest) {
  sim::Config config = ConfigAt("127.0.9.16");
  config.ports = {{8611, {1, 0, 0, 0, 0, 0}}, {8614, {4, 0, 0, 0, 0, 0}}};
  sim::Printer printer(config);
  ASSERT_TRUE(printer.Start());
  // Bound to a known address so that the recorded sender can be checked below. Port 0 still lets
  // the kernel choose the port.
  UdpClient client("127.0.0.1", 0);
  ASSERT_TRUE(client.bound());

  // Status, sequence and session get three different values, so fields swapped in recording would
  // be noticed.
  client.Send("127.0.9.16", 8614,
              sim::Packet().Code(0x0430).Status(5).Sequence(6).Session(7).Payload(Bytes{4, 3, 2, 1}).Encode());
  auto answer = client.Receive(2000);
  ASSERT_TRUE(answer && answer->framed);
  EXPECT_EQ(answer->header.code, 0x8430);
  TcpClient stream("127.0.9.16", 8611);
  ASSERT_TRUE(stream.Send(Request(0x0121, 9, {0xAA, 0xBB})));
  // The reply to the stream write is never read, so nothing else tells that the write has arrived.
  // Without this wait the list below might hold only the datagram.
  ASSERT_TRUE(printer.WaitForRequests(2, 2000));

  auto requests = printer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The two requests came over different transports. Picking them by transport keeps the checks
  // independent of the order in which they were recorded.
  const sim::Request& udp = requests[0].transport == sim::Transport::Udp ? requests[0] : requests[1];
  const sim::Request& tcp = requests[0].transport == sim::Transport::Tcp ? requests[0] : requests[1];
  EXPECT_EQ(udp.command, Command::GetDeviceID);
  EXPECT_EQ(udp.channelClass, 0x0400);
  EXPECT_EQ(udp.header.code, 0x0430);
  EXPECT_EQ(udp.header.status, 5);
  EXPECT_EQ(udp.header.sequence, 6);
  EXPECT_EQ(udp.header.session, 7);
  EXPECT_EQ(udp.header.length, 4u);
  EXPECT_EQ(udp.payload, (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(udp.localPort, 8614);
  EXPECT_EQ(udp.sender, "127.0.0.1");
  EXPECT_EQ(udp.destination, "127.0.9.16");
  EXPECT_FALSE(udp.broadcast);
  EXPECT_EQ(tcp.command, Command::DataWrite);
  EXPECT_EQ(tcp.localPort, 8611);
  EXPECT_EQ(tcp.header.sequence, 9);
  EXPECT_EQ(tcp.payload, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(printer.Requests(Command::DataWrite).size(), 1u);

  // What is not a packet is counted, not recorded, and not answered.
  client.Send("127.0.9.16", 8611, Bytes{'Q', 'Z', 'N', 'T', 1});
  client.Send("127.0.9.16", 8611, sim::Packet().Code(0x0101).AnnounceLength(8).Encode());
  client.Send("127.0.9.16", 8611, sim::Packet().Code(0x0101).Magic("ABCD").Encode());
  // A reply sent to the printer is recorded but not answered.
  client.Send("127.0.9.16", 8611, sim::Packet().Code(0x8101).Encode());
  // The 300 ms of silence also give the printer time to handle the four datagrams before the
  // counts below are read.
  EXPECT_FALSE(client.Receive(300));
  // The three are a message shorter than a header, a header announcing 8 bytes that do not follow,
  // and one with the wrong magic.
  EXPECT_EQ(printer.MalformedCount(), 3u);
  // Two requests from before plus the 0x8101 message, which is well formed and thus recorded.
  EXPECT_EQ(printer.RequestCount(), 3u);
  printer.ClearRequests();
  EXPECT_EQ(printer.RequestCount(), 0u);
  EXPECT_FALSE(printer.WaitForRequests(1, 50));
}

// Without keeping requests only the latest stays, yet every count is
// exact and the latest is whole, payload and all.
TEST(SimPrinter, CountsWithoutKeepingRequests) {
  sim::Config config = ConfigAt("127.0.12.200");
  config.keepRequests = false;
  config.sink = sim::SinkKind::Discard;
  sim::Printer printer(config);
  ASSERT_TRUE(printer.Start());
  UdpClient client("127.0.0.1", 0);
  ASSERT_TRUE(client.bound());
  TcpClient stream("127.0.12.200", 8611);
  ASSERT_TRUE(stream.connected());

  for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
    client.Send("127.0.12.200", 8611, Request(0x0101, sequence));
    ASSERT_TRUE(client.Receive(2000));
  }
  ASSERT_TRUE(stream.Send(Request(0x0121, 4, Bytes(3000, 0x5A))));
  ASSERT_TRUE(printer.WaitForRequests(Command::DataWrite, 1, 2000));
  // With a timeout of 0 this asks only whether the count has been reached already: three searches
  // and one write make 4.
  EXPECT_TRUE(printer.WaitForRequests(4, 0));
  EXPECT_EQ(printer.RequestCount(), 4u);
  EXPECT_EQ(printer.RequestCount(Command::GetNicInfo), 3u);
  EXPECT_EQ(printer.RequestCount(Command::DataWrite), 1u);
  EXPECT_EQ(printer.PrintedBytes(), 3000u);

  auto requests = printer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, Command::DataWrite);
  EXPECT_EQ(requests[0].header.sequence, 4);
  EXPECT_EQ(requests[0].payload, Bytes(3000, 0x5A));
  // The filter looks only at what is kept, and that is the single write. The count above still
  // says 3, so the size of a filtered list must not be taken for a count in this mode.
  EXPECT_TRUE(printer.Requests(Command::GetNicInfo).empty());

  printer.ClearRequests();
  EXPECT_EQ(printer.RequestCount(), 0u);
  EXPECT_EQ(printer.RequestCount(Command::GetNicInfo), 0u);
  EXPECT_FALSE(printer.WaitForRequests(Command::DataWrite, 1, 50));
}

// Print data as the stream brings it: packets one per exchange, of sizes
// that change up and down around the size from which a payload is received
// in the place of the one before; many packets in one send, behind a large
// one; headers and payloads cut anywhere. Every payload arrives whole, in
// order, recorded and sunk, whether the printer keeps its requests or not.
TEST(SimPrinter, StreamPacketsArriveWholeHoweverTheReadsCutThem) {
  const size_t exchanged[] = {20000, 20000, 100,   70000, 70000, 16384, 0,
                              300000, 65536, 65536, 5,    65536, 1,     65536};
  const size_t pipelined[] = {100, 5, 0, 20000, 70000, 65536, 3, 65536, 65536, 17};
  const size_t dribbled[] = {65536, 40000, 65536};
  struct Case {
    const char* address;
    bool keepRequests;
  };
  for (const Case& c : {Case{"127.0.12.203", true}, Case{"127.0.12.204", false}}) {
    SCOPED_TRACE(c.keepRequests ? "keeping requests" : "keeping the latest");
    sim::Config config = ConfigAt(c.address);
    config.keepRequests = c.keepRequests;
    sim::Printer printer(config);
    ASSERT_TRUE(printer.Start());
    TcpClient stream(c.address, 8611);
    ASSERT_TRUE(stream.connected());
    int one = 1;
    // Turns off the merging of small writes. The pieces sent in the last part then leave as they
    // are cut, instead of being held back and joined into larger segments.
    ASSERT_EQ(::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);

    std::vector<Bytes> sent;
    // Builds the next DataWrite packet and remembers its payload in sent for the final comparison.
    // Calls must come in the order of sending, since both the sequence number and the contents
    // follow from the size of sent.
    auto next = [&](size_t size) {
      Bytes payload(size);
      // Each byte depends on its place and on the packet's number, so a stale buffer or a swapped
      // payload shows. Byte 2 of the second packet is 2 * 31 + 1 * 7 = 69. The packet number is
      // read before push_back and so counts from 0 here.
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + sent.size() * 7);
      sent.push_back(payload);
      // By now push_back has run, so sequences count from 1. The payload can be moved because sent
      // already holds its own copy.
      return Request(0x0121, static_cast<uint16_t>(sent.size()), std::move(payload));
    };
    auto expectTaken = [&](size_t size) {
      auto reply = stream.ReceivePacket(5000);
      ASSERT_TRUE(reply && reply->framed && reply->header.length == 4);
      EXPECT_EQ(sim::GetU32(reply->bytes.data() + 16), size);
    };
    for (size_t size : exchanged) {
      ASSERT_TRUE(stream.Send(next(size)));
      expectTaken(size);
    }
    // All ten packets go out before a single reply is read. That works because the replies are
    // tiny, 20 bytes each, so they fit the socket buffers while the printer goes on reading.
    Bytes together;
    for (size_t size : pipelined) {
      Bytes packet = next(size);
      together.insert(together.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(stream.Send(together));
    for (size_t size : pipelined) expectTaken(size);
    for (size_t size : dribbled) {
      Bytes packet = next(size);
      size_t from = 0;
      // The cuts fall inside the header, exactly between header and payload, inside the payload,
      // and one byte before the end. They must rise, so a size added to dribbled needs a payload
      // of at least 985 bytes to keep 1000 before the last two cuts.
      for (size_t cut : {size_t{7}, size_t{16}, size_t{1000}, packet.size() - 1, packet.size()}) {
        ASSERT_TRUE(stream.Send(Bytes(packet.begin() + from, packet.begin() + cut)));
        from = cut;
      }
      expectTaken(size);
    }

    Bytes all;
    for (const Bytes& payload : sent) all.insert(all.end(), payload.begin(), payload.end());
    EXPECT_TRUE(printer.PrintData() == all);
    auto requests = printer.Requests(Command::DataWrite);
    if (c.keepRequests) {
      ASSERT_EQ(requests.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(requests[i].header.sequence, i + 1);
        EXPECT_TRUE(requests[i].payload == sent[i]) << "packet " << i + 1;
      }
    } else {
      ASSERT_EQ(requests.size(), 1u);
      // The payloads before this one were dropped from the record, yet the PrintData comparison
      // above still demands all of them: sinking the data does not depend on keeping the requests.
      EXPECT_TRUE(requests[0].payload == sent.back());
    }
    EXPECT_EQ(printer.RequestCount(Command::DataWrite), sent.size());

    // A header that is not one, after large payloads, still ends the stream.
    ASSERT_TRUE(stream.Send(Bytes(16, 'x')));
    // The 16 bytes sent make a complete header, so the printer can judge it at once. Fewer would
    // leave it waiting for the rest.
    Bytes none;
    EXPECT_FALSE(stream.Read(1, &none, 2000));
    EXPECT_EQ(printer.MalformedCount(), 1u);
  }
}

TEST(SimPrinter, StartReportsWhyItCannotServe) {
  sim::Printer first(ConfigAt("127.0.9.17"));
  ASSERT_TRUE(first.Start());
  // Constructing a second printer at a taken address is harmless; the conflict appears only in
  // Start. The first printer must still be running at that point.
  sim::Printer twin(ConfigAt("127.0.9.17"));
  std::string why;
  EXPECT_FALSE(twin.Start(&why));
  EXPECT_NE(why.find("8611"), std::string::npos) << why;
  sim::Printer nowhere(ConfigAt("not-an-address"));
  EXPECT_FALSE(nowhere.Start(&why));
  EXPECT_FALSE(nowhere.Running());
  // Stopping has to come before the twin's second attempt. That attempt also shows that a printer
  // whose Start failed can be started again.
  first.Stop();
  EXPECT_FALSE(first.Running());
  // The address is free again once stopped.
  EXPECT_TRUE(twin.Start(&why)) << why;
}

// The simulator program of this build, beside the test binaries.
std::filesystem::path SimProgramPath() {
  // The link leads to the running test binary, so the path does not depend on the working
  // directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../sim/wplx-printer-sim";
}

// The simulator program running with the given arguments, its standard
// output read line by line; killed and reaped if the test leaves early.
class RunningSim {
 public:
  explicit RunningSim(const std::vector<std::string>& arguments) {
    int out[2];
    // With O_CLOEXEC both pipe ends close in the child at exec, while the copy that dup2 puts on
    // descriptor 1 stays open. If no pipe can be made, the members keep their initial values and
    // started() is false.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = {"wplx-printer-sim"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Holds pointers into the strings of words, so words must not change or go away before execv.
    // The list is complete before the loop starts, so no later push_back can move the strings.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string program = SimProgramPath().string();
    // Strings and pointers are all prepared before the fork. The child then makes only plain
    // system calls, which stays correct even if another thread of the test held the allocator's
    // lock at that moment.
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(out[1], 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its copy of the write end. Were it still open, fgets would never
    // see the end of the output after the program exits.
    lines_ = child_ > 0 ? ::fdopen(out[0], "r") : nullptr;
    // When fork or fdopen fails no FILE owns the read end, so it is closed by hand. Otherwise
    // fclose in the destructor does it.
    if (lines_ == nullptr) ::close(out[0]);
  }
  ~RunningSim() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (lines_ != nullptr) std::fclose(lines_);
  }
  // A copy would kill and reap the same process twice and close the same stream twice.
  RunningSim(const RunningSim&) = delete;
  RunningSim& operator=(const RunningSim&) = delete;

  bool started() const { return child_ > 0 && lines_ != nullptr; }
  // Up to count lines of its output, fewer if it ends first.
  std::vector<std::string> Lines(size_t count) {
    std::vector<std::string> read;
    // Each entry keeps its newline, and a line of more than 255 characters would come back in
    // pieces. Since fgets blocks until a line is there, reading the "listening on" lines also
    // waits until the program is ready.
    char line[256];
    while (lines_ != nullptr && read.size() < count && std::fgets(line, sizeof line, lines_) != nullptr)
      read.push_back(line);
    return read;
  }
  // SIGTERM, then its exit code (-1 if it did not exit normally).
  int Terminate() {
    if (child_ <= 0) return -1;
    ::kill(child_, SIGTERM);
    int status = 0;
    const pid_t reaped = ::waitpid(child_, &status, 0);
    // Once reaped, the process number may be given to another process. Setting -1 keeps the
    // destructor from killing that one, and makes a second call return -1.
    child_ = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t child_ = -1;
  FILE* lines_ = nullptr;
};

TEST(SimProgram, ServesUntilTerminated) {
  if (!std::filesystem::exists(SimProgramPath())) GTEST_SKIP() << "no " << SimProgramPath();
  RunningSim sim({"--address", "127.0.9.18", "--model", "PX 9", "--ports", "8611:1,8613:4"});
  ASSERT_TRUE(sim.started());
  // Both lines are awaited before the first question, because a datagram sent to a port that is
  // not open yet would be lost.
  EXPECT_EQ(sim.Lines(2), (std::vector<std::string>{"listening on 127.0.9.18:8611\n",
                                                    "listening on 127.0.9.18:8613\n"}));
  UdpClient client;
  auto reply = Ask(&client, "127.0.9.18", Request(0x0430), 8613);
  ASSERT_TRUE(reply);
  Bytes payload = reply->Payload();
  EXPECT_NE(std::string(payload.begin(), payload.end()).find("MDL:PX 9;"), std::string::npos);
  EXPECT_EQ(sim.Terminate(), 0);
}

// A DataWrite on the stream and its reply: (status, accepted count).
std::optional<std::pair<uint16_t, uint32_t>> WriteOn(TcpClient* stream, const std::string& data) {
  // An empty result means the stream broke or the reply did not carry exactly four bytes. A
  // refused write is not such a case: it gives a pair with its error status and the count 0.
  if (!stream->Send(Request(0x0121, 0, Bytes(data.begin(), data.end())))) return std::nullopt;
  auto reply = stream->ReceivePacket(2000);
  if (!reply || reply->header.length != 4) return std::nullopt;
  return std::make_pair(reply->header.status, sim::GetU32(reply->bytes.data() + 16));
}

TEST(SimPrinter, DataOfAnEndedSessionNeverReachesTheNextJob) {
  sim::Printer printer(ConfigAt("127.0.9.20"));
  ASSERT_TRUE(printer.Start());
  UdpClient client;
  auto start = [&] {
    auto reply = Ask(&client, "127.0.9.20", Request(0x0110, 0, SessionStartPayload(0, 0, "", "", "")));
    return reply && reply->header.status == 0;
  };
  using Result = std::optional<std::pair<uint16_t, uint32_t>>;
  // Every text written here has four letters, so one expected value serves all the accepted
  // writes.
  const Result taken4 = std::make_pair(uint16_t{0}, 4u);
  const Result refused = std::make_pair(uint16_t{0x8200}, 0u);

  ASSERT_TRUE(start());
  // Opened after the start, so the stream belongs to that session. The order matters: what a
  // stream may write depends on the session it was opened in, not on the one running when data
  // comes.
  TcpClient first("127.0.9.20", 8611);
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(WriteOn(&first, "job1"), taken4);
  // The host starts again without ending (it gave the first job up): the
  // first stream's session is over, what still comes on it is refused.
  ASSERT_TRUE(start());
  EXPECT_EQ(WriteOn(&first, "late"), refused);
  TcpClient second("127.0.9.20", 8611);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(WriteOn(&second, "job2"), taken4);
  ASSERT_TRUE(Ask(&client, "127.0.9.20", Request(0x0111)));
  EXPECT_EQ(WriteOn(&second, "tail"), refused);
  EXPECT_EQ(WriteOn(&first, "late"), refused);
  // A new session does not revive the old streams.
  ASSERT_TRUE(start());
  EXPECT_EQ(WriteOn(&second, "tail"), refused);

  Bytes data = printer.PrintData();
  EXPECT_EQ(std::string(data.begin(), data.end()), "job1job2");
  // Four refusals: "late" twice on the first stream and "tail" twice on the second.
  EXPECT_EQ(printer.RefusedWrites(), 4);

  // A stream opened outside any session is nobody's stale stream.
  sim::Printer open(ConfigAt("127.0.9.21"));
  ASSERT_TRUE(open.Start());
  TcpClient raw("127.0.9.21", 8611);
  ASSERT_TRUE(raw.connected());
  EXPECT_EQ(WriteOn(&raw, "free"), taken4);
  EXPECT_EQ(open.PrintedBytes(), 4u);
}

TEST(SimPrinter, BusyForOtherHostsWhileASessionIsOpen) {
  sim::Config config = ConfigAt("127.0.9.22");
  sim::Printer printer(config);
  ASSERT_TRUE(printer.Start());
  UdpClient owner("127.0.0.1", 0);
  // A second loopback address stands in for another host. The printer tells hosts apart by sender
  // address, and both clients have ports of the kernel's choosing.
  UdpClient other("127.0.0.2", 0);
  ASSERT_TRUE(owner.bound() && other.bound());
  const Bytes startRequest = Request(0x0110, 0, SessionStartPayload(0, 0, "a", "b", "c"));
  // Skips 18 bytes, the 16-byte header and the 2-byte length before the text. A missing or shorter
  // reply becomes "(none)" and so fails the comparison instead of reading past the end.
  auto statusText = [](const std::optional<Datagram>& reply) {
    if (!reply || reply->bytes.size() < 18) return std::string("(none)");
    return std::string(reply->bytes.begin() + 18, reply->bytes.end());
  };

  auto first = Ask(&owner, "127.0.9.22", startRequest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.status, 0);
  auto busy = Ask(&other, "127.0.9.22", startRequest);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->header.status, 0x8502);
  // A refused start still has the 4-byte payload of an accepted one, with zero where the job
  // number would be.
  EXPECT_EQ(busy->Payload(), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(statusText(Ask(&other, "127.0.9.22", Request(0x0120))), sim::kBusyStatusText);
  EXPECT_EQ(statusText(Ask(&owner, "127.0.9.22", Request(0x0120))), sim::kReadyStatus);
  // The owner may start again (its own retry); the other host may not.
  auto again = Ask(&owner, "127.0.9.22", startRequest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.status, 0);
  EXPECT_EQ(printer.SessionsStarted(), 2);
  // Only the refused start counts. The status question the other host asked was answered with the
  // busy text but is not included.
  EXPECT_EQ(printer.BusyAnswers(), 1);

  ASSERT_TRUE(Ask(&owner, "127.0.9.22", Request(0x0111)));
  auto free = Ask(&other, "127.0.9.22", startRequest);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->header.status, 0);
  EXPECT_EQ(statusText(Ask(&other, "127.0.9.22", Request(0x0120))), sim::kReadyStatus);
  // Now the first host is the other one.
  auto turned = Ask(&owner, "127.0.9.22", startRequest);
  // The busy rule has no fixed owner: it follows whoever holds the session, so the host that was
  // served first is now refused.
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->header.status, 0x8502);

  // Without the busy rule every host gets a session.
  config.address = "127.0.9.23";
  config.busyForOtherHosts = false;
  sim::Printer shared(config);
  ASSERT_TRUE(shared.Start());
  ASSERT_TRUE(Ask(&owner, "127.0.9.23", startRequest));
  auto taken = Ask(&other, "127.0.9.23", startRequest);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->header.status, 0);
  EXPECT_EQ(shared.SessionsStarted(), 2);
}

// Waits out the printer's timeout (1 s here) on purpose.
TEST(SimPrinter, BusyEndsWhenTheSessionsHostFallsSilent) {
  sim::Config config = ConfigAt("127.0.9.24");
  config.timeoutValue = 1;
  sim::Printer printer(config);
  ASSERT_TRUE(printer.Start());
  UdpClient owner("127.0.0.1", 0);
  UdpClient other("127.0.0.2", 0);
  ASSERT_TRUE(owner.bound() && other.bound());
  const Bytes startRequest = Request(0x0110, 0, SessionStartPayload(0, 0, "a", "b", "c"));
  ASSERT_TRUE(Ask(&owner, "127.0.9.24", startRequest));
  auto busy = Ask(&other, "127.0.9.24", startRequest);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->header.status, 0x8502);
  const auto until = Clock::now() + std::chrono::seconds(10);
  std::optional<Datagram> reply;
  // Each round is itself a refused start from the other host, so these attempts must not prolong
  // the owner's session. The 10 s limit keeps the loop finite if the session never lapses, and a
  // lost reply ends it for the ASSERT below.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reply = Ask(&other, "127.0.9.24", startRequest);
  } while (reply && reply->header.status == 0x8502 && Clock::now() < until);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.status, 0);
  EXPECT_GE(printer.BusyAnswers(), 1);
}

TEST(SimPrinter, CommandSetNamesThePrintersLanguages) {
  struct Case {
    const char* deviceId;
    const char* commandSet;
    const char* expected;
  };
  const Case cases[] = {
      {"MFG:ACME;MDL:PX 1;CMD:ACMEPL,IVEC2;DES:ACME PX 1;", "PDF",
       "MFG:ACME;MDL:PX 1;CMD:PDF;DES:ACME PX 1;"},
      {"MFG:ACME;MDL:PX 1;CMD:ACMEPL;", "PDF,ACMEPX", "MFG:ACME;MDL:PX 1;CMD:PDF,ACMEPX;"},
      {"MFG:ACME;MDL:PX 1;DES:x;", "ACMEPX", "MFG:ACME;MDL:PX 1;CMD:ACMEPX;DES:x;"},
      {"DES:no model;", "PDF", "DES:no model;CMD:PDF;"},
      {"MFG:ACME;CMD:ACMEPL", "PDF", "MFG:ACME;CMD:PDF;"},  // unclosed field
  };
  // The cases cover the places a CMD field can go: an existing one is replaced where it stands, a
  // missing one goes right behind MDL, and without MDL it goes to the end. A last field without
  // its semicolon is replaced and closed.
  for (const Case& c : cases) {
    EXPECT_EQ(sim::WithCommandSet(c.deviceId, c.commandSet), c.expected) << c.deviceId;
  }
  sim::Config config = ConfigAt("127.0.9.25");
  config.commandSet = "PDF";
  sim::Printer printer(config);
  ASSERT_TRUE(printer.Start());
  UdpClient client;
  auto reply = Ask(&client, "127.0.9.25", Request(0x0130, 0, {0, 0, 0, 0}));
  ASSERT_TRUE(reply);
  Bytes payload = reply->Payload();
  // The text is taken from behind the 2-byte length, so the payload must hold at least those two
  // bytes before the iterator is moved.
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(std::string(payload.begin() + 2, payload.end()),
            "MFG:ACME;MDL:PX 100;CMD:PDF;DES:ACME PX 100;");
}

TEST(SimProgram, ConventionalOptionsAndExitCodes) {
  const std::filesystem::path program = SimProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "no " << program;
  struct Case {
    const char* arguments;
    int exitCode;
    const char* says;  // the whole output must contain this
    bool oneLine;
  };
  const Case cases[] = {
      {"--version", 0, "wplx-printer-sim 1.", true},
      {"--help", 0, "--firmware-version A.B.C.D", false},
      {"--bogus", 2, "wplx-printer-sim: unknown option --bogus (see: wplx-printer-sim --help)", true},
      {"--address", 2, "missing value after --address", true},
      {"", 2, "no --address given", true},
      {"--address 127.0.9.26 --firmware-version 1.0", 2, "bad version: 1.0", true},
      {"--version 1.0.0.0", 2, "--firmware-version", true},
      {"--address 127.0.9.26 --command-set 'PDF;X'", 2, "bad command set", true},
      {"--address 127.0.9.26 --print-rate 0", 2, "bad print rate", true},
  };
  for (const Case& c : cases) {
    // The program's path is quoted but the arguments are not, so the shell splits them and strips
    // the quotes around 'PDF;X'. Without those quotes the semicolon would end the command.
    // Standard input is empty, so the program cannot wait for a terminal.
    const testing_support::ShellOutput run = testing_support::Shell(
        testing_support::Quote(program.string()) + " " + c.arguments + " </dev/null");
    EXPECT_EQ(run.status, c.exitCode) << c.arguments << ": " << run.text;
    EXPECT_NE(run.text.find(c.says), std::string::npos) << c.arguments << ": " << run.text;
    if (c.oneLine) {
      // A single newline means the message stands alone, without the full help text behind it.
      EXPECT_EQ(std::count(run.text.begin(), run.text.end(), '\n'), 1) << c.arguments << ": " << run.text;
    }
  }
}

TEST(SimProgram, FirmwareVersionAndCommandSetReachThePrinter) {
  if (!std::filesystem::exists(SimProgramPath())) GTEST_SKIP() << "no " << SimProgramPath();
  RunningSim sim({"--address", "127.0.9.27", "--model", "PX 7", "--command-set", "PDF,ACMEPX",
                  "--firmware-version", "2.1.0.0"});
  ASSERT_TRUE(sim.started());
  EXPECT_EQ(sim.Lines(1), (std::vector<std::string>{"listening on 127.0.9.27:8611\n"}));
  UdpClient client;
  auto version = Ask(&client, "127.0.9.27", Request(0x0100));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Payload(), (Bytes{2, 1, 0, 0}));
  auto deviceId = Ask(&client, "127.0.9.27", Request(0x0130, 0, {0, 0, 0, 0}));
  ASSERT_TRUE(deviceId);
  Bytes payload = deviceId->Payload();
  EXPECT_NE(std::string(payload.begin(), payload.end()).find("MDL:PX 7;CMD:PDF,ACMEPX;"),
            std::string::npos);
  EXPECT_EQ(sim.Terminate(), 0);
}

// Two namespaces joined by a veth pair: a host side and a printer side.
class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, but TearDown still runs. That is why
    // made_ exists.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the ip tool";
    // The process number keeps the names of tests running at the same time apart. The interface
    // names must also stay within the 15 characters Linux allows, hence the short "ws" prefix.
    std::string tag = std::to_string(::getpid());
    host_ = "wplxsim-h" + tag;
    printer_ = "wplxsim-p" + tag;
    std::string veth = "ws" + tag;
    std::string script =
        "set -e; ip netns add " + host_ + "; ip netns add " + printer_ +
        "; ip link add " + veth + "a netns " + host_ + " type veth peer name " + veth + "b netns " + printer_ +
        "; ip -n " + host_ + " addr add 198.51.100.1/24 brd + dev " + veth + "a" +
        "; ip -n " + printer_ + " addr add 198.51.100.2/24 brd + dev " + veth + "b" +
        "; ip -n " + printer_ + " addr add 198.51.100.3/24 brd + dev " + veth + "b" +
        "; ip -n " + host_ + " link set " + veth + "a up; ip -n " + printer_ + " link set " + veth + "b up" +
        "; ip -n " + host_ + " link set lo up; ip -n " + printer_ + " link set lo up";
    // Set before the script runs, so that TearDown also removes what a script that failed halfway
    // has left behind.
    made_ = true;
    ASSERT_EQ(std::system(script.c_str()), 0) << "could not build the namespaces";
  }
  void TearDown() override {
    // Deleting the namespaces takes the veth pair with them, so it needs no command of its own.
    if (!made_) return;
    std::system(("ip netns del " + host_ + " 2>/dev/null; ip netns del " + printer_ + " 2>/dev/null").c_str());
  }
  // Runs work on a thread inside the host namespace.
  template <typename Work>
  void InHost(Work work) {
    // setns changes the network namespace of the calling thread only, so a thread of its own
    // leaves the rest of the test where it was. Sockets created in work stay in the host
    // namespace. The join below means work may capture the test's locals by reference.
    std::thread thread([&] {
      int ns = ::open(("/var/run/netns/" + host_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ns, 0);
      // CLONE_NEWNET makes the call fail if the descriptor belongs to some other kind of
      // namespace.
      ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
      ::close(ns);
      work();
    });
    thread.join();
  }
  std::string host_, printer_;
  bool made_ = false;
};

TEST_F(Namespaces, AnswersBroadcastSearchAfterItsDelay) {
  sim::Config config = ConfigAt("198.51.100.2");
  // The printer is started from the test's own thread, outside both namespaces, and enters its
  // side through this path.
  config.netnsPath = "/var/run/netns/" + printer_;
  config.broadcastReplyDelayMs = 100;
  sim::Printer printer(config);
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;

  InHost([&] {
    Clock::time_point sent;
    {
      // Sent the way a searching host sends: from the broadcast address's
      // port 8611, then that socket is closed before the listener opens.
      UdpClient sender("198.51.100.255", 8611);
      ASSERT_TRUE(sender.bound());
      sender.Send("198.51.100.255", 8611, Request(0x0301, 3));
      sent = Clock::now();
    }
    // Opens while the printer is still holding its answer back for 100 ms. An immediate reply
    // would find no listener on the port and be lost, so the delay is what makes this exchange
    // work.
    UdpClient listener("0.0.0.0", 8611);
    ASSERT_TRUE(listener.bound());
    auto reply = listener.Receive(3000);
    ASSERT_TRUE(reply && reply->framed);
    // The clock was read after the send, slightly late, so the bound is 90 ms and not the full
    // 100.
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(90));
    EXPECT_EQ(reply->from, "198.51.100.2");
    EXPECT_EQ(reply->header.code, 0x8301);
    EXPECT_EQ(Bytes(reply->bytes.end() - 4, reply->bytes.end()), (Bytes{198, 51, 100, 2}));

    // Other broadcast commands go unanswered; unicast ones are answered.
    {
      UdpClient sender("198.51.100.255", 8611);
      sender.Send("198.51.100.255", 8611, Request(0x0130, 4));
    }
    // The listener hears the host's own broadcast, but no reply.
    while (auto heard = listener.Receive(400)) {
      // Replies have the top bit of the code set, requests do not, so the host's own broadcast
      // passes this check. The loop ends after 400 ms of quiet, well beyond the 100 ms reply
      // delay.
      EXPECT_FALSE(heard->framed && (heard->header.code & 0x8000)) << heard->header.code;
    }
    UdpClient scan;
    auto unicast = Ask(&scan, "198.51.100.2", Request(0x0101, 5));
    ASSERT_TRUE(unicast);
    EXPECT_EQ(unicast->from, "198.51.100.2");
  });
  auto searches = printer.Requests(Command::GetNicInfo);
  // The broadcast search and the unicast question. The 0x0130 broadcast is a different command and
  // falls outside the filter.
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_TRUE(searches[0].broadcast);
  EXPECT_EQ(searches[0].destination, "198.51.100.255");
  // The sending socket was bound to the broadcast address, but a datagram cannot come from there,
  // so the kernel used the host's own address as its source.
  EXPECT_EQ(searches[0].sender, "198.51.100.1");
  EXPECT_FALSE(searches[1].broadcast);
}

TEST_F(Namespaces, SeveralPrintersShareANamespace) {
  std::vector<std::unique_ptr<sim::Printer>> printers;
  for (const char* address : {"198.51.100.2", "198.51.100.3"}) {
    sim::Config config = ConfigAt(address);
    config.netnsPath = "/var/run/netns/" + printer_;
    config.broadcastAddress = "198.51.100.255";
    // Gives the printers different hardware addresses: the last byte is 0x40 for the first and
    // 0x41 for the second, as the list grows only afterwards.
    config.mac[5] = static_cast<uint8_t>(printers.size() + 0x40);
    printers.push_back(std::make_unique<sim::Printer>(config));
    std::string why;
    ASSERT_TRUE(printers.back()->Start(&why)) << why;
  }
  InHost([&] {
    {
      UdpClient sender("198.51.100.255", 8611);
      ASSERT_TRUE(sender.bound());
      sender.Send("198.51.100.255", 8611, Request(0x0101));
    }
    UdpClient listener("0.0.0.0", 8611);
    std::vector<std::string> from;
    while (auto reply = listener.Receive(500)) {
      ASSERT_TRUE(reply->framed);
      // Each answer leaves from its printer's address and names that address.
      EXPECT_EQ(reply->bytes[31], reply->from == "198.51.100.2" ? 2 : 3);
      from.push_back(reply->from);
    }
    // The two printers answer independently in either order, so the addresses are sorted before
    // they are compared.
    std::sort(from.begin(), from.end());
    EXPECT_EQ(from, (std::vector<std::string>{"198.51.100.2", "198.51.100.3"}));
    // A unicast question reaches only the printer asked.
    UdpClient scan;
    ASSERT_TRUE(Ask(&scan, "198.51.100.3", Request(0x0130)));
  });
  // The first printer saw only the broadcast, the second also the unicast question. A higher count
  // on the first would mean the unicast had reached both.
  EXPECT_EQ(printers[0]->RequestCount(), 1u);
  EXPECT_EQ(printers[1]->RequestCount(), 2u);
}

}  // namespace
