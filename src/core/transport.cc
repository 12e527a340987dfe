#include "core/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/packet.h"
#include "support/clock.h"
#include "support/descriptor.h"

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
// next wait asks again at once. *now is the clock as the caller just read
// it; a callback takes its own time, so after one it is read afresh.
int32_t PollCancel(PrinterLink* link, uint32_t* now) {
  if (*now - link->lastCancelCheck <= link->cancelCheckInterval) {
    return kTransportOk;
  }
  if (link->cancelCheck != nullptr) {
    if (link->cancelCheck() < 0) return kTransportCancelled;
    *now = NowMs();
  }
  link->lastCancelCheck = *now;
  return kTransportOk;
}

int32_t PollCancel(PrinterLink* link) {
  uint32_t now = NowMs();
  return PollCancel(link, &now);
}

bool Expired(uint32_t start, uint32_t timeoutMs) {
  return NowMs() - start >= timeoutMs;
}

uint32_t TimeLeft(uint32_t start, uint32_t timeoutMs, uint32_t now) {
  uint32_t elapsed = now - start;
  return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
}

uint32_t TimeLeft(uint32_t start, uint32_t timeoutMs) {
  return TimeLeft(start, timeoutMs, NowMs());
}

int ClampWait(uint32_t milliseconds) {
  return milliseconds > static_cast<uint32_t>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(milliseconds);
}

// The link's wake-up descriptor, made on its first abortable wait, so that
// links that never wait cost no descriptor; -1 when it cannot be made.
int WakeDescriptor(PrinterLink* link) {
  int wake = link->wakeFd.load();
  if (wake >= 0) return wake;
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake >= 0) link->wakeFd.store(wake);
  return wake;
}

// One pass of a wait: sleeps until fd is ready for events (fd -1: nothing
// to wait for), `left` ms have passed, or the next cancel poll is due (at
// least 1 ms, so that interval 0 asks at every pass), and for an abortable
// wait until XPRN_Abort writes the link's eventfd. Without a callback the
// pass sleeps the whole time left. The events fd is ready for, 0 for none.
// now: the clock as last read, after the pass's cancel poll.
short WaitPass(PrinterLink* link, int fd, short events, int32_t abortable,
               uint32_t left, uint32_t now) {
  uint32_t sleep = left;
  if (link->cancelCheck != nullptr) {
    const uint32_t since = now - link->lastCancelCheck;
    const uint32_t due = since > link->cancelCheckInterval
                             ? 0
                             : link->cancelCheckInterval - since + 1;
    sleep = std::min(sleep, std::max(due, kReadableWaitMs));
  }
  pollfd entries[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
  if (abortable != 0) {
    entries[1].fd = WakeDescriptor(link);
    // Without an eventfd the flag is read at every slice, as it always was.
    if (entries[1].fd < 0) sleep = std::min(sleep, kReadableWaitMs);
    // Read after the eventfd exists: an abort before then is seen here,
    // one after it reaches the poll. Aborted, the pass still looks at the
    // socket without sleeping, as the next pass's check will end the wait.
    if (link->ioEnabled.load() != 1) sleep = 0;
  }
  if (::poll(entries, 2, ClampWait(sleep)) <= 0) return 0;
  return entries[0].revents;
}

short WaitPass(PrinterLink* link, int fd, short events, int32_t abortable,
               uint32_t left) {
  return WaitPass(link, fd, events, abortable, left, NowMs());
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Errors by which a stream tells that the printer has closed or reset it,
// or that the connection has died: nothing more will go through it.
bool ConnectionLost(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN ||
         error == ETIMEDOUT || error == ECONNABORTED;
}

// Closes fd at once with a reset: what is still queued to go is thrown
// away instead of being delivered after the library has given it up.
void ResetAndClose(int fd) {
  if (fd < 0) return;
  linger hard{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// What a stream call gives when the link has no stream: the reason it was
// dropped, if the library dropped it.
int32_t NoStream(const PrinterLink* link) {
  return link->streamFault != 0 ? link->streamFault : kTransportSocketError;
}

uint32_t LoadBigEndian(const uint8_t* bytes, uint32_t size) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The connection is made inside SessionStart, an abortable command.
bool ConnectAborted(const PrinterLink* link) {
  return Aborted(&link->ioEnabled, 1);
}

// One connection attempt on a non-blocking socket, waited for until
// `bound` ms after start. 0, or -2 (aborted), -13, -16 (refused or failed)
// or -17 (out of time).
int32_t ConnectOnce(PrinterLink* link, int fd, uint32_t start, uint32_t bound) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&link->peer),
                sizeof link->peer) == 0) {
    return kTransportOk;
  }
  // EINTR leaves the connection going on in the background, like
  // EINPROGRESS: its outcome is awaited, not retried.
  if (errno != EINPROGRESS && errno != EINTR) return kTransportConnectRefused;
  for (;;) {
    if (ConnectAborted(link)) return kTransportNoLink;
    int32_t cancel = PollCancel(link);
    if (cancel != kTransportOk) return cancel;
    const uint32_t left = TimeLeft(start, bound);
    if (left == 0) return kTransportConnectTimeout;
    if (WaitPass(link, fd, POLLOUT, 1, left) == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return kTransportConnectRefused;
    }
    return error == 0 ? kTransportOk : kTransportConnectRefused;
  }
}

// The pause between connection attempts, stopped like the attempts.
int32_t ConnectPause(PrinterLink* link, uint32_t start, uint32_t bound) {
  const uint32_t pauseStart = NowMs();
  for (;;) {
    if (ConnectAborted(link)) return kTransportNoLink;
    int32_t cancel = PollCancel(link);
    if (cancel != kTransportOk) return cancel;
    if (TimeLeft(start, bound) == 0) return kTransportConnectTimeout;
    const uint32_t left = std::min(TimeLeft(pauseStart, kConnectRetryPauseMs),
                                   TimeLeft(start, bound));
    if (left == 0) return kTransportOk;
    WaitPass(link, -1, 0, 1, left);
  }
}

bool SetFlag(int fd, int option) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) == 0;
}

// Three attempts within one bound; each on a socket of its own, since a
// socket whose connection failed cannot be connected again everywhere.
int32_t OpenStream(PrinterLink* link, uint32_t limitMs) {
  // A stream still open belongs to a session that is being replaced.
  AbandonStream(link);
  const uint32_t start = NowMs();
  const uint32_t bound = std::max(limitMs, kConnectFloorMs);
  for (uint32_t attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               IPPROTO_TCP));
    if (!socket.IsOpen()) return kTransportSocketError;
    int32_t status = ConnectOnce(link, socket.Get(), start, bound);
    if (status == kTransportOk) {
      link->streamSocket = std::move(socket);
      return kTransportOk;
    }
    // A connection still being made would go on in the background.
    ResetAndClose(socket.Release());
    if (status != kTransportConnectRefused) return status;
    if (attempt < kConnectAttempts) {
      status = ConnectPause(link, start, bound);
      if (status != kTransportOk) return status;
    }
  }
  return kTransportConnectRefused;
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
  // Arrival stamps come with each read at no cost; without them the engine
  // empties the queue before each request instead.
  link->arrivalStamps = SetFlag(fd, SO_TIMESTAMPNS);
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
  // host; the send just fails with EPIPE.
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The framing the engine asks for: a header that holds the magic and a
// big-endian length of 1 to 4 bytes.
bool ValidLayout(uint32_t headerSize, uint32_t lengthOffset,
                 uint32_t lengthSize) {
  return headerSize >= sizeof kMagic && lengthSize >= 1 && lengthSize <= 4 &&
         lengthOffset <= headerSize - lengthSize;
}

// What one look at the head of the stream found.
enum class Look { Nothing, Incomplete, Unacceptable, Acceptable, Failed, Lost };

// revents: what the wait before the look reported. The look takes in up
// to roomSize bytes of what waits, as a rule a whole reply, into room; *seen
// is how many.
Look LookAtHeader(int fd, short revents, uint8_t* header, uint32_t headerSize,
                  uint32_t roomSize, uint32_t* seen) {
  ssize_t got = ::recv(fd, header, roomSize, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) {
    if (WouldBlock(errno)) return Look::Nothing;
    return ConnectionLost(errno) ? Look::Lost : Look::Failed;
  }
  *seen = static_cast<uint32_t>(got);
  if (static_cast<uint32_t>(got) < headerSize) {
    // The end of the stream, or the start of a header that the printer
    // will never finish: the end has come with what is there.
    if (got == 0 || (revents & (POLLRDHUP | POLLHUP)) != 0) return Look::Lost;
    return Look::Incomplete;
  }
  return std::memcmp(header, kMagic, sizeof kMagic) == 0 ? Look::Acceptable
                                                          : Look::Unacceptable;
}

// What a stream receive waits for: data, and the printer's end of the
// stream, so that a stream that has ended is noticed at once.
constexpr short kStreamReadEvents = POLLIN | POLLRDHUP;

// Reads total bytes of one packet from the stream. A packet begun and not
// finished puts the stream out of step, and it is given up.
int32_t ReadPacket(PrinterLink* link, int fd,
                   const std::atomic<int32_t>* abortFlag, int32_t abortable,
                   uint8_t* packet, uint32_t total, uint32_t start,
                   uint32_t timeoutMs) {
  uint32_t have = 0;
  auto fail = [&](int32_t status) {
    if (have == 0) return status;
    AbandonStream(link, kTransportOutOfStep);
    return status == kTransportNoLink ? status : kTransportOutOfStep;
  };
  while (have < total) {
    if (Expired(start, timeoutMs)) return fail(kTransportReceiveTimeout);
    int32_t cancel = PollCancel(link);
    if (cancel != kTransportOk) return fail(cancel);
    ssize_t got = ::recv(fd, packet + have, total - have, MSG_DONTWAIT);
    if (got > 0) {
      have += static_cast<uint32_t>(got);
      continue;
    }
    if (got == 0 || ConnectionLost(errno)) {
      // The printer ended the stream: the rest will never come.
      AbandonStream(link, kTransportConnectionLost);
      return kTransportConnectionLost;
    }
    if (!WouldBlock(errno)) return fail(kTransportSocketError);
    // What has come is read; only waiting for more stops at an abort.
    if (Aborted(abortFlag, abortable)) return fail(kTransportNoLink);
    // Never past the deadline: the pass after it gives -5.
    WaitPass(link, fd, kStreamReadEvents, abortable,
             std::min(kRestOfPacketWaitMs, TimeLeft(start, timeoutMs)));
  }
  return kTransportOk;
}

// Removes the bytes of the stream's head that were taken as a packet but
// left in place. 0, or the status of a stream that failed meanwhile.
int32_t RemoveTaken(PrinterLink* link, int fd) {
  while (link->streamTaken != 0) {
    uint8_t scrap[4096];
    const ssize_t got = ::recv(fd, scrap, std::min<size_t>(sizeof scrap, link->streamTaken),
                               MSG_DONTWAIT);
    if (got > 0) {
      link->streamTaken -= static_cast<uint32_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // They were seen in the socket; only a failed stream loses them.
    link->streamTaken = 0;
    if (got == 0 || ConnectionLost(errno)) {
      AbandonStream(link, kTransportConnectionLost);
      return kTransportConnectionLost;
    }
    return kTransportSocketError;
  }
  return kTransportOk;
}

// What one look sees of the stream at most: a reply that fits is taken
// from the look itself, and its bytes are removed later together with
// anything that waits behind them (see PrinterLink::streamTaken).
constexpr uint32_t kStreamLookRoom = 4096;

// The stream socket's receive: a look at the next header without taking
// it, then the whole packet. Data that is no packet header stays in place.
int32_t ReceiveFromStream(PrinterLink* link,
                          const std::atomic<int32_t>* abortFlag,
                          int32_t abortable, uint32_t headerSize,
                          uint32_t lengthOffset, uint32_t lengthSize,
                          ReceivedPacket* packet, uint32_t timeoutMs) {
  const int fd = link->streamSocket.Get();
  if (fd < 0) return NoStream(link);
  if (packet == nullptr || !ValidLayout(headerSize, lengthOffset, lengthSize)) {
    return kTransportNoMemory;
  }
  const uint32_t lookSize = std::max(headerSize, kStreamLookRoom);
  Buffer header = AllocateBuffer(lookSize);
  if (header == nullptr) return kTransportNoMemory;
  const uint32_t start = NowMs();
  int32_t removed = RemoveTaken(link, fd);
  if (removed != kTransportOk) return removed;

  for (;;) {
    if (Aborted(abortFlag, abortable)) return kTransportNoLink;
    int32_t cancel = PollCancel(link);
    if (cancel != kTransportOk) return cancel;
    if (Expired(start, timeoutMs)) return kTransportReceiveTimeout;
    const short revents = WaitPass(link, fd, kStreamReadEvents, abortable,
                                   TimeLeft(start, timeoutMs));
    if (revents == 0) continue;

    uint32_t seen = 0;
    Look look = LookAtHeader(fd, revents, header.get(), headerSize, lookSize,
                             &seen);
    if (look == Look::Failed) return kTransportSocketError;
    if (look == Look::Lost) {
      AbandonStream(link, kTransportConnectionLost);
      return kTransportConnectionLost;
    }
    if (look == Look::Nothing) continue;
    if (look != Look::Acceptable) {
      // Only more data can change what the next look sees.
      SleepMs(kRetryPauseMs);
      continue;
    }

    const uint32_t payloadLength =
        LoadBigEndian(header.get() + lengthOffset, lengthSize);
    if (payloadLength > kMaxStreamPayload) {
      // The peer decides this number; nothing is reserved for it, and the
      // stream cannot be read past it, so it is given up.
      AbandonStream(link, kTransportOutOfStep);
      return kTransportNoMemory;
    }
    const uint64_t wholeSize = uint64_t{headerSize} + payloadLength;
    if (wholeSize > INT32_MAX) return kTransportNoMemory;
    const uint32_t total = static_cast<uint32_t>(wholeSize);
    Buffer payload;
    if (payloadLength != 0) {
      payload = AllocateBuffer(payloadLength);
      if (payload == nullptr) return kTransportNoMemory;
    }
    if (seen >= total) {
      // The look saw the whole packet: it is taken from there, and its
      // bytes leave the socket with the next read or emptying.
      if (payloadLength != 0)
        std::memcpy(payload.get(), header.get() + headerSize, payloadLength);
      link->streamTaken = total;
    } else {
      Buffer whole = AllocateBuffer(total);
      if (whole == nullptr) return kTransportNoMemory;
      int32_t status = ReadPacket(link, fd, abortFlag, abortable, whole.get(),
                                  total, start, timeoutMs);
      if (status != kTransportOk) return status;
      if (payloadLength != 0)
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

// Room for any datagram, so that one read takes it whole. Kept per thread
// and made on first use: 64 KiB per link would be too much for a thousand.
constexpr size_t kDatagramRoom = 65536;

uint8_t* DatagramRoom() {
  thread_local std::unique_ptr<uint8_t[]> room;
  if (room == nullptr) room.reset(new (std::nothrow) uint8_t[kDatagramRoom]);
  return room.get();
}

struct Datagram {
  uint32_t length = 0;  // the datagram's own length, also beyond the room
  sockaddr_in sender{};
  socklen_t senderSize = sizeof sender;
  uint64_t arrivedNs = 0;  // 0: not stamped
};

// Takes the datagram at the head of the queue off it, whole, in one read.
// False with errno when there was none or the read failed.
bool TakeDatagram(int fd, uint8_t* room, Datagram* datagram) {
  iovec piece{room, kDatagramRoom};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &datagram->sender;
  message.msg_namelen = sizeof datagram->sender;
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_TRUNC: the result is the datagram's length even when it is longer
  // than the room, so nothing needs a look at it first.
  ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) return false;
  datagram->length = static_cast<uint32_t>(got);
  datagram->senderSize = message.msg_namelen;
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
      datagram->arrivedNs = static_cast<uint64_t>(stamp.tv_sec) * 1000000000u +
                            static_cast<uint64_t>(stamp.tv_nsec);
    }
  }
  return true;
}

// The datagram socket's receive: every datagram is read whole in one call
// and judged there, so one that is no acceptable packet is already off the
// queue. A datagram that arrived before staleBeforeNs (when not 0) answers
// an earlier request and is dropped, as if the queue had been emptied
// before the request went out.
int32_t ReceiveDatagram(PrinterLink* link,
                        const std::atomic<int32_t>* abortFlag,
                        int32_t abortable, uint32_t headerSize,
                        uint32_t lengthOffset, uint32_t lengthSize,
                        ReceivedPacket* packet, uint32_t timeoutMs,
                        uint64_t staleBeforeNs,
                        std::optional<uint32_t> startMs) {
  const int fd = link->datagramSocket.Get();
  if (fd < 0) return kTransportSocketError;
  if (packet == nullptr || !ValidLayout(headerSize, lengthOffset, lengthSize)) {
    return kTransportNoMemory;
  }
  uint8_t* room = DatagramRoom();
  if (room == nullptr) return kTransportNoMemory;
  const uint32_t start = startMs ? *startMs : NowMs();
  // The clock is read once a pass, and the first pass uses the start.
  for (uint32_t now = start;; now = NowMs()) {
    if (Aborted(abortFlag, abortable)) return kTransportNoLink;
    int32_t cancel = PollCancel(link, &now);
    if (cancel != kTransportOk) return cancel;
    const uint32_t left = TimeLeft(start, timeoutMs, now);
    if (left == 0) return kTransportReceiveTimeout;
    if (WaitPass(link, fd, POLLIN, abortable, left, now) == 0) continue;

    Datagram datagram;
    if (!TakeDatagram(fd, room, &datagram)) {
      // Readiness can be reported for a datagram the kernel then discards
      // (bad checksum); that is no failure of the socket.
      if (WouldBlock(errno)) continue;
      return kTransportSocketError;
    }
    // Junk is gone with its read; the next datagram is looked at at once,
    // so that a flood of junk cannot bury the reply. What was dropped
    // makes the next request empty the queue first.
    const bool stale = staleBeforeNs != 0 && datagram.arrivedNs != 0 &&
                       datagram.arrivedNs < staleBeforeNs;
    const bool unacceptable =
        datagram.length < headerSize ||
        std::memcmp(room, kMagic, sizeof kMagic) != 0 ||
        (link->mode == LinkMode::Unicast &&
         (datagram.senderSize < sizeof datagram.sender ||
          datagram.sender.sin_family != AF_INET ||
          datagram.sender.sin_addr.s_addr != link->peer.sin_addr.s_addr));
    if (stale || unacceptable) {
      link->datagramNoise = true;
      continue;
    }
    const uint32_t payloadLength =
        LoadBigEndian(room + lengthOffset, lengthSize);
    // The peer decides this number; the datagram is already gone.
    if (payloadLength > kMaxDatagramPayload) {
      link->datagramNoise = true;
      return kTransportNoMemory;
    }
    // Fewer bytes than announced: the datagram is gone; look for the next.
    // Bytes beyond the announced length are lost with it.
    if (datagram.length < headerSize + payloadLength) {
      link->datagramNoise = true;
      continue;
    }

    Buffer headerCopy = AllocateBuffer(headerSize);
    if (headerCopy == nullptr) return kTransportNoMemory;
    std::memcpy(headerCopy.get(), room, headerSize);
    Buffer payload;
    if (payloadLength != 0) {
      payload = AllocateBuffer(payloadLength);
      if (payload == nullptr) return kTransportNoMemory;
      std::memcpy(payload.get(), room + headerSize, payloadLength);
    }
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
  // The bytes of the last packet taken from a look go with the rest.
  if (useStream != 0) link->streamTaken = 0;
  // Bounded, so that a peer that keeps sending cannot hold the call here.
  uint8_t scrap[4096];
  for (uint32_t discarded = 0; discarded < kMaxDiscard;) {
    ssize_t got = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // nothing more waiting, the stream's end, or an error
    // A stream read takes all that waits up to its room: a shorter one
    // found the socket empty, as a further read would.
    if (useStream != 0 && static_cast<size_t>(got) < sizeof scrap) return;
    discarded += useStream != 0 ? static_cast<uint32_t>(got) : 1;
  }
}

int32_t OpenTransport(PrinterLink* link, int32_t useStream,
                      const char* hostText, uint16_t port, LinkMode linkMode,
                      uint32_t connectLimitMs) {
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
  int32_t status = useStream != 0 ? OpenStream(link, connectLimitMs)
                                  : OpenDatagram(link, linkMode);
  if (status != kTransportOk) return status;
  link->mode = linkMode;
  return kTransportOk;
}

int32_t CloseTransport(PrinterLink* link, int32_t which) {
  if (link == nullptr) return kTransportNoLink;
  if (which == kDatagramSocket) link->datagramSocket.Reset();
  if (which == kStreamSocket) {
    // Unread bytes at the close would make the kernel reset the connection
    // and throw away what is still on its way to the printer.
    DiscardWaiting(link, kStreamSocket);
    link->streamSocket.Reset();
    link->streamFault = 0;
  }
  return kTransportOk;
}

void SettleStream(PrinterLink* link) {
  if (link != nullptr && link->streamSocket.IsOpen())
    (void)RemoveTaken(link, link->streamSocket.Get());
}

void AbandonStream(PrinterLink* link, int32_t fault) {
  if (link == nullptr) return;
  ResetAndClose(link->streamSocket.Release());
  link->streamFault = fault;
  link->streamTaken = 0;
}

void AbandonStreamIfUndelivered(PrinterLink* link) {
  if (link == nullptr || !link->streamSocket.IsOpen()) return;
  int unacknowledged = 0;
  if (::ioctl(link->streamSocket.Get(), SIOCOUTQ, &unacknowledged) != 0 ||
      unacknowledged > 0) {
    AbandonStream(link, kTransportOutOfStep);
  }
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
                   std::span<const uint8_t> payload, uint32_t timeoutMs,
                   uint32_t finishMs, std::optional<uint32_t> startMs) {
  if (link == nullptr) return kTransportNoLink;
  const bool stream = useStream == kStreamSocket;
  const int fd = stream ? link->streamSocket.Get() : link->datagramSocket.Get();
  if (fd < 0) return stream ? NoStream(link) : kTransportSocketError;
  const uint32_t start = startMs ? *startMs : NowMs();
  const size_t total = header.size() + payload.size();
  const uint32_t finishLimit = std::max(timeoutMs, finishMs);
  size_t sent = 0;
  // Part of a stream packet is out and the rest cannot follow: nothing may
  // go after it on this stream, so it is given up.
  auto giveUp = [&](int32_t status) {
    if (!stream || sent == 0) return status;
    AbandonStream(link, kTransportOutOfStep);
    return status == kTransportOk ? status : kTransportOutOfStep;
  };
  // The clock is read once a pass, and the first pass uses the start.
  for (bool first = true; sent < total; first = false) {
    uint32_t now = first ? start : NowMs();
    if (Aborted(abortFlag, abortable)) return giveUp(kTransportOk);
    int32_t cancel = PollCancel(link, &now);
    if (cancel != kTransportOk) return giveUp(cancel);
    const uint32_t left =
        TimeLeft(start, stream && sent != 0 ? finishLimit : timeoutMs, now);
    if (left == 0) return giveUp(kTransportSendTimeout);
    if (useStream != kDatagramSocket && useStream != kStreamSocket) {
      return kTransportBadSelector;
    }
    // Tried first: a socket with room takes the bytes at once, and only one
    // that would block is waited for.
    ssize_t taken = SendSome(link, fd, useStream, header, payload, sent);
    if (taken >= 0) {
      sent += static_cast<size_t>(taken);
      continue;
    }
    if (WouldBlock(errno)) {
      WaitPass(link, fd, POLLOUT, abortable, left, now);
      continue;
    }
    if (stream && ConnectionLost(errno)) {
      AbandonStream(link, kTransportConnectionLost);
      return kTransportConnectionLost;
    }
    SleepMs(kRetryPauseMs);
  }
  return kTransportOk;
}

int32_t ReceivePacket(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                      int32_t abortable, int32_t useStream, uint32_t headerSize,
                      uint32_t lengthOffset, uint32_t lengthSize,
                      ReceivedPacket* packet, uint32_t timeoutMs,
                      uint64_t staleBeforeNs, std::optional<uint32_t> startMs) {
  int32_t status = kTransportNoLink;
  if (link != nullptr && useStream == 0) {
    status = ReceiveDatagram(link, abortFlag, abortable, headerSize,
                             lengthOffset, lengthSize, packet, timeoutMs,
                             staleBeforeNs, startMs);
  } else if (link != nullptr) {
    status = ReceiveFromStream(link, abortFlag, abortable, headerSize,
                               lengthOffset, lengthSize, packet, timeoutMs);
  }
  if (status != kTransportOk && packet != nullptr) packet->Reset();
  return status;
}

}  // namespace wplx
