/*
 * Blocking UDP and TCP clients that talk to a printer directly through socket calls, to give the
 * benchmark its baseline. A recorded request is turned back into bytes by EncodeRequest, and the
 * UDP client sends those bytes and waits for the datagram that answers them. The TCP client
 * connects in its constructor, then sends a header and payload together and reads replies of a
 * known size. Callers check ok() before using either client, and each one owns its socket through
 * PlainSocket.
 */
#include "bench/plain.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {
namespace {

// tv_usec has to stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us. A
// limit of 0 means waiting without end.
bool SetReceiveTimeout(int fd, int timeoutMs) {
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

}  // namespace

sim::Bytes EncodeRequest(const sim::Request& request) {
  return sim::Packet()
      .Code(request.header.code)
      .Status(request.header.status)
      .Sequence(request.header.sequence)
      .Session(request.header.session)
      .Payload(request.payload)
      .AnnounceLength(request.header.length)
      .Encode();
}

PlainSocket::~PlainSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// address must be an IPv4 address in dotted form, since inet_pton resolves no host names.
sockaddr_in PrinterSocketAddress(const std::string& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(sim::kFirstPort);
  ::inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

// The socket is left unconnected so that RoundTripTo can send to other addresses through it; the
// sender of a reply is therefore checked there.
PlainUdpClient::PlainUdpClient(const std::string& address)
    : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      peer_(PrinterSocketAddress(address)) {}

int PlainUdpClient::RoundTrip(const sim::Bytes& request, int timeoutMs) {
  return RoundTripTo(peer_, request, timeoutMs);
}

// request needs at least 10 bytes, because the code at offset 4 and the sequence at offset 8 are
// read from it to recognise the reply.
int PlainUdpClient::RoundTripTo(const sockaddr_in& peer, const sim::Bytes& request,
                                int timeoutMs) {
  const int fd = socket_.Get();
  if (::sendto(fd, request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&peer), sizeof peer) !=
      static_cast<ssize_t>(request.size())) {
    return -1;
  }
  // Set once per limit, as a client would: not part of the round trip.
  if (timeoutMs != timeoutMs_ && SetReceiveTimeout(fd, timeoutMs)) timeoutMs_ = timeoutMs;
  const uint16_t code = static_cast<uint16_t>(sim::GetU16(request.data() + 4) | sim::kReplyBit);
  const uint16_t sequence = sim::GetU16(request.data() + 8);
  for (;;) {
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t got = ::recvfrom(fd, buffer_, sizeof buffer_, 0,
                             reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    sim::Header header;
    // A late reply to an earlier request carries another sequence; it is dropped here and the wait
    // goes on.
    if (from.sin_addr.s_addr == peer.sin_addr.s_addr &&
        sim::DecodeHeader(buffer_, static_cast<size_t>(got), &header) &&
        header.code == code && header.sequence == sequence) {
      return static_cast<int>(got);
    }
  }
}

PlainTcpClient::PlainTcpClient(const std::string& address)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!socket_.Valid()) return;
  sockaddr_in peer = PrinterSocketAddress(address);
  // connected_ stays false if either the socket or the connection fails, and ok() reports just
  // that.
  connected_ = ::connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&peer),
                         sizeof peer) == 0;
  SetReceiveTimeout(socket_.Get(), 10000);
}

bool PlainTcpClient::Send(const uint8_t* header, size_t headerSize,
                          const uint8_t* payload, size_t payloadSize) {
  // iovec has no const form; sendmsg only reads through these pointers, so the casts are sound.
  iovec parts[2] = {{const_cast<uint8_t*>(header), headerSize},
                    {const_cast<uint8_t*>(payload), payloadSize}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  size_t left = headerSize + payloadSize;
  while (left > 0) {
    ssize_t sent = ::sendmsg(socket_.Get(), &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left -= static_cast<size_t>(sent);
    // Move the gathered parts past what the socket took.
    size_t taken = static_cast<size_t>(sent);
    // With a 16-byte header and 100 bytes of payload, a send of 50 uses up the header, leaves
    // taken at 34 and moves the payload part on by 34, so the next call sends the last 66.
    while (taken > 0 && message.msg_iovlen > 0) {
      iovec& part = message.msg_iov[0];
      if (taken < part.iov_len) {
        part.iov_base = static_cast<uint8_t*>(part.iov_base) + taken;
        part.iov_len -= taken;
        taken = 0;
      } else {
        taken -= part.iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  return true;
}

// False means an error, the time limit or a stream closed early; out may then hold the first part
// of the data.
bool PlainTcpClient::ReadExactly(uint8_t* out, size_t count) {
  size_t have = 0;
  while (have < count) {
    ssize_t got = ::recv(socket_.Get(), out + have, count - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

void PlainTcpClient::Drain() {
  uint8_t chunk[65536];
  while (::recv(socket_.Get(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace bench
