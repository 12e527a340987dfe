#include "core/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/packet.h"
#include "support/clock.h"

namespace wplx {
namespace {

constexpr int32_t kDatagramSocket = 0;
constexpr int32_t kStreamSocket = 1;

bool Aborted(const std::atomic<int32_t>* abortFlag, int32_t abortable) {
  if (abortable == 0) return false;
  // The engine always passes the link's flag; with none there is nothing
  // that says the call may go on.
  return abortFlag == nullptr || abortFlag->load() != 1;
}

// Asks the host's callback once more than cancelCheckInterval ms have passed
// since the last answer. A refusal leaves lastCancelCheck alone so that the
// next wait asks again at once.
int32_t PollCancel(PrinterLink* link) {
  if (NowMs() - link->lastCancelCheck <= link->cancelCheckInterval) {
    return kTransportOk;
  }
  if (link->cancelCheck != nullptr && link->cancelCheck() < 0) {
    return kTransportCancelled;
  }
  link->lastCancelCheck = NowMs();
  return kTransportOk;
}

bool Expired(uint32_t start, uint32_t timeoutMs) {
  return NowMs() - start >= timeoutMs;
}

uint32_t TimeLeft(uint32_t start, uint32_t timeoutMs) {
  uint32_t elapsed = NowMs() - start;
  return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
}

int ClampWait(uint32_t milliseconds) {
  return milliseconds > static_cast<uint32_t>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(milliseconds);
}

// True when the socket is ready for events before the wait ends. Any error
// or hang-up condition counts as ready: the following call reports it.
bool WaitReady(int fd, short events, uint32_t milliseconds) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, ClampWait(milliseconds)) > 0;
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Takes the datagram at the head of the queue off it, whatever its size.
void DropDatagram(int fd) {
  uint8_t scrap[1];
  (void)::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
}

uint32_t LoadBigEndian(const uint8_t* bytes, uint32_t size) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// A blocking connection attempt; a signal during it lets the connection
// finish in the background, so its outcome is awaited rather than retried.
bool ConnectOnce(int fd, const sockaddr_in& peer) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) ==
      0) {
    return true;
  }
  if (errno != EINTR) return false;
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
         error == 0;
}

bool SetFlag(int fd, int option) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) == 0;
}

int32_t OpenStream(PrinterLink* link) {
  link->streamSocket.Reset(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!link->streamSocket.IsOpen()) return kTransportSocketError;
  for (uint32_t attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (ConnectOnce(link->streamSocket.Get(), link->peer)) return kTransportOk;
    if (attempt < kConnectAttempts) SleepMs(kConnectRetryPauseMs);
  }
  link->streamSocket.Reset();
  return kTransportSocketError;
}

// A socket that fails its set-up stays recorded; the next CloseTransport
// of it closes it.
int32_t OpenDatagram(PrinterLink* link, LinkMode linkMode) {
  link->datagramSocket.Reset(
      ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  int fd = link->datagramSocket.Get();
  if (fd < 0) return kTransportSocketError;
  // A Unicast socket takes its ephemeral port now, before SO_REUSEADDR:
  // the kernel hands a port that only SO_REUSEADDR sockets hold to another
  // such socket, so two links whose sockets were bound by their first send
  // could share a port and one of them receive the other's replies. Bound
  // first, the port is one that no other socket holds.
  if (linkMode == LinkMode::Unicast) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
      return kTransportSocketError;
  }
  if (!SetFlag(fd, SO_BROADCAST) || !SetFlag(fd, SO_REUSEADDR) ||
      ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    return kTransportSocketError;
  }
  if (linkMode == LinkMode::BroadcastSend || linkMode == LinkMode::ListenOnly) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&link->peer),
               sizeof link->peer) != 0) {
      return kTransportSocketError;
    }
  }
  return kTransportOk;
}

// Hands the packet's bytes from `sent` on to the socket without blocking:
// the number taken, or -1 when the socket refused them.
ssize_t SendSome(PrinterLink* link, int fd, int32_t useStream,
                 std::span<const uint8_t> header,
                 std::span<const uint8_t> payload, size_t sent) {
  iovec pieces[2];
  size_t count = 0;
  if (sent < header.size()) {
    pieces[count++] = {const_cast<uint8_t*>(header.data()) + sent,
                       header.size() - sent};
  }
  const size_t payloadSent = sent > header.size() ? sent - header.size() : 0;
  if (payloadSent < payload.size()) {
    pieces[count++] = {const_cast<uint8_t*>(payload.data()) + payloadSent,
                       payload.size() - payloadSent};
  }
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  if (useStream != kStreamSocket) {
    message.msg_name = &link->peer;
    message.msg_namelen = sizeof link->peer;
  }
  // A printer that dropped the connection must not raise SIGPIPE in the
  // host; the send just fails and is tried again.
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The framing the engine asks for: a header that holds the magic and a
// big-endian length of 1 to 4 bytes.
bool ValidLayout(uint32_t headerSize, uint32_t lengthOffset,
                 uint32_t lengthSize) {
  return headerSize >= sizeof kMagic && lengthSize >= 1 && lengthSize <= 4 &&
         lengthOffset <= headerSize - lengthSize;
}

// What one look at the head of the socket found.
enum class Look { Nothing, Unacceptable, Acceptable, Failed };

Look LookAtHeader(PrinterLink* link, int fd, bool stream, uint8_t* header,
                  uint32_t headerSize) {
  sockaddr_in sender{};
  socklen_t senderSize = sizeof sender;
  ssize_t got = ::recvfrom(fd, header, headerSize, MSG_PEEK | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sender), &senderSize);
  if (got < 0) {
    // Readiness can be reported for a datagram the kernel then discards
    // (bad checksum); that is no failure of the socket.
    return WouldBlock(errno) ? Look::Nothing : Look::Failed;
  }
  if (static_cast<uint32_t>(got) != headerSize ||
      std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    return Look::Unacceptable;
  }
  if (!stream && link->mode == LinkMode::Unicast &&
      (senderSize < sizeof sender || sender.sin_family != AF_INET ||
       sender.sin_addr.s_addr != link->peer.sin_addr.s_addr)) {
    return Look::Unacceptable;
  }
  return Look::Acceptable;
}

// Reads total bytes into packet. On the datagram socket one read takes the
// whole datagram; one that holds fewer bytes than its header announced is
// gone, and *tooShort says so. On the stream socket reads go on until the
// packet is complete.
int32_t ReadPacket(PrinterLink* link, int fd, bool stream, uint8_t* packet,
                   uint32_t total, uint32_t start, uint32_t timeoutMs,
                   bool* tooShort) {
  *tooShort = false;
  uint32_t have = 0;
  while (have < total) {
    if (Expired(start, timeoutMs)) return kTransportReceiveTimeout;
    int32_t cancel = PollCancel(link);
    if (cancel != kTransportOk) return cancel;
    ssize_t got = ::recv(fd, packet + have, total - have, MSG_DONTWAIT);
    if (got < 0 && !WouldBlock(errno)) return kTransportSocketError;
    if (!stream && got >= 0) {
      *tooShort = static_cast<uint32_t>(got) != total;
      return kTransportOk;
    }
    if (got > 0) {
      have += static_cast<uint32_t>(got);
      continue;
    }
    if (got == 0) {
      // The printer closed the stream: the rest will not come, and the
      // socket stays readable, so pause instead of spinning to the deadline.
      SleepMs(kRetryPauseMs);
      continue;
    }
    // Never past the deadline: the pass after it gives -5.
    WaitReady(fd, POLLIN,
              std::min(kRestOfPacketWaitMs, TimeLeft(start, timeoutMs)));
  }
  return kTransportOk;
}

int32_t Receive(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                int32_t abortable, int32_t useStream, uint32_t headerSize,
                uint32_t lengthOffset, uint32_t lengthSize,
                ReceivedPacket* packet, uint32_t timeoutMs) {
  const bool stream = useStream != 0;
  const int fd = stream ? link->streamSocket.Get() : link->datagramSocket.Get();
  if (fd < 0) return kTransportSocketError;
  if (packet == nullptr || !ValidLayout(headerSize, lengthOffset, lengthSize)) {
    return kTransportNoMemory;
  }
  Buffer header = AllocateBuffer(headerSize);
  if (header == nullptr) return kTransportNoMemory;
  const uint32_t start = NowMs();
  const uint64_t payloadLimit =
      stream ? kMaxStreamPayload : kMaxDatagramPayload;

  for (;;) {
    if (Aborted(abortFlag, abortable)) return kTransportNoLink;
    int32_t cancel = PollCancel(link);
    if (cancel != kTransportOk) return cancel;
    if (Expired(start, timeoutMs)) return kTransportReceiveTimeout;
    if (!WaitReady(fd, POLLIN, kReadableWaitMs)) continue;

    Look look = LookAtHeader(link, fd, stream, header.get(), headerSize);
    if (look == Look::Failed) return kTransportSocketError;
    if (look == Look::Nothing) continue;
    if (look == Look::Unacceptable) {
      // A datagram left queued would be seen again at every look and hold
      // up every reply behind it. Once it is gone the next one can be
      // looked at at once: a pause per junk datagram would let a flood of
      // them bury the reply. Stream data stays where it is, and only more
      // of it can change what the next look sees.
      if (!stream) {
        DropDatagram(fd);
        continue;
      }
      SleepMs(kRetryPauseMs);
      continue;
    }

    const uint32_t payloadLength =
        LoadBigEndian(header.get() + lengthOffset, lengthSize);
    if (payloadLength > payloadLimit) {
      // The peer decides this number; nothing is reserved for it. The
      // datagram goes so that it cannot block later replies; on the stream
      // it stays, and the stream is out of step until the session ends.
      if (!stream) DropDatagram(fd);
      return kTransportNoMemory;
    }
    const uint64_t wholeSize = uint64_t{headerSize} + payloadLength;
    if (wholeSize > INT32_MAX) return kTransportNoMemory;
    const uint32_t total = static_cast<uint32_t>(wholeSize);
    Buffer whole = AllocateBuffer(total);
    if (whole == nullptr) return kTransportNoMemory;

    bool tooShort = false;
    int32_t status = ReadPacket(link, fd, stream, whole.get(), total, start,
                                timeoutMs, &tooShort);
    if (status != kTransportOk) return status;
    // A datagram shorter than announced is gone; look for the next one.
    if (tooShort) continue;

    Buffer payload;
    if (payloadLength != 0) {
      payload = AllocateBuffer(payloadLength);
      if (payload == nullptr) return kTransportNoMemory;
      std::memcpy(payload.get(), whole.get() + headerSize, payloadLength);
    }
    Buffer headerCopy = AllocateBuffer(headerSize);
    if (headerCopy == nullptr) return kTransportNoMemory;
    std::memcpy(headerCopy.get(), header.get(), headerSize);
    packet->header = std::move(headerCopy);
    packet->payload = std::move(payload);
    packet->payloadLength = payloadLength;
    return kTransportOk;
  }
}

}  // namespace

void DiscardWaiting(PrinterLink* link, int32_t useStream) {
  if (link == nullptr) return;
  const int fd = useStream != 0 ? link->streamSocket.Get()
                                : link->datagramSocket.Get();
  if (fd < 0) return;
  // Bounded, so that a peer that keeps sending cannot hold the call here.
  uint8_t scrap[4096];
  for (uint32_t discarded = 0; discarded < kMaxDiscard;) {
    ssize_t got = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // nothing more waiting, the stream's end, or an error
    discarded += useStream != 0 ? static_cast<uint32_t>(got) : 1;
  }
}

int32_t OpenTransport(PrinterLink* link, int32_t useStream,
                      const char* hostText, uint16_t port, LinkMode linkMode) {
  if (link == nullptr) return kTransportNoLink;
  // While either socket is open the peer stays: a session's stream reaches
  // the printer that the datagram socket talks to.
  if (!link->datagramSocket.IsOpen() && !link->streamSocket.IsOpen()) {
    std::memset(&link->peer, 0, sizeof link->peer);
    link->peer.sin_family = AF_INET;
    link->peer.sin_port = htons(port);
    if (linkMode == LinkMode::ListenOnly) {
      link->peer.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (hostText == nullptr ||
               ::inet_aton(hostText, &link->peer.sin_addr) == 0) {
      link->peer.sin_addr.s_addr = 0;
    }
  }
  int32_t status =
      useStream != 0 ? OpenStream(link) : OpenDatagram(link, linkMode);
  if (status != kTransportOk) return status;
  link->mode = linkMode;
  return kTransportOk;
}

int32_t CloseTransport(PrinterLink* link, int32_t which) {
  if (link == nullptr) return kTransportNoLink;
  if (which == kDatagramSocket) link->datagramSocket.Reset();
  if (which == kStreamSocket) link->streamSocket.Reset();
  return kTransportOk;
}

int32_t SendPacket(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                   int32_t abortable, int32_t useStream,
                   std::span<const uint8_t> bytes, uint32_t timeoutMs) {
  return SendPacket(link, abortFlag, abortable, useStream, bytes, {},
                    timeoutMs);
}

int32_t SendPacket(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                   int32_t abortable, int32_t useStream,
                   std::span<const uint8_t> header,
                   std::span<const uint8_t> payload, uint32_t timeoutMs) {
  if (link == nullptr) return kTransportNoLink;
  const int fd = useStream == kStreamSocket ? link->streamSocket.Get()
                                            : link->datagramSocket.Get();
  if (fd < 0) return kTransportSocketError;
  const uint32_t start = NowMs();
  const size_t total = header.size() + payload.size();
  size_t sent = 0;
  while (sent < total) {
    if (Aborted(abortFlag, abortable)) return kTransportOk;
    // A wait that ends without a writable socket asks the callback and the
    // clock again, not the abort flag.
    for (;;) {
      int32_t cancel = PollCancel(link);
      if (cancel != kTransportOk) return cancel;
      if (Expired(start, timeoutMs)) return kTransportSendTimeout;
      if (WaitReady(fd, POLLOUT, TimeLeft(start, timeoutMs))) break;
    }
    if (useStream != kDatagramSocket && useStream != kStreamSocket) {
      return kTransportBadSelector;
    }
    ssize_t taken = SendSome(link, fd, useStream, header, payload, sent);
    if (taken < 0) {
      SleepMs(kRetryPauseMs);
      continue;
    }
    sent += static_cast<size_t>(taken);
  }
  return kTransportOk;
}

int32_t ReceivePacket(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                      int32_t abortable, int32_t useStream, uint32_t headerSize,
                      uint32_t lengthOffset, uint32_t lengthSize,
                      ReceivedPacket* packet, uint32_t timeoutMs) {
  int32_t status =
      link == nullptr
          ? kTransportNoLink
          : Receive(link, abortFlag, abortable, useStream, headerSize,
                    lengthOffset, lengthSize, packet, timeoutMs);
  if (status != kTransportOk && packet != nullptr) packet->Reset();
  return status;
}

}  // namespace wplx
