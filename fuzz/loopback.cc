/*
 * Plays the printer's end of a link with real sockets on loopback addresses and feeds the link
 * staged bytes. The calls go in order: OpenLink, OpenStream if a stream is wanted, Fit for the
 * pieces, Stage, the library call under test, CloseLink. Stage itself sends nothing; the library's
 * waits call Cancel, which sends the pieces once a request is there and later tells the waits to
 * stop. Cancel gets no object, so it reaches the staged pieces and counters through one file-wide
 * pointer.
 */
#include "fuzz/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/transport.h"
#include "wplxnet.h"

namespace fuzz {
namespace {

// Set by the constructor, so the Loopback built last is the one that Cancel works on.
Loopback* instance = nullptr;

sockaddr_in At(const char* address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  return to;
}

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

// Port 0 lets the kernel pick a free port, which PortOf then reads back. The socket is
// non-blocking so that accept on the listener returns at once when no connection waits; the loops
// in OpenStream and Drain end or go on by that.
int BoundSocket(int type, const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in local = At(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail("bind");
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

int Unread(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

void CloseHard(int fd) {
  // Linger switched on with time 0 makes close reset the connection, so no closed connection
  // lingers in TIME_WAIT to pile up over many iterations.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// High byte first, as in network order: 0x1234 is stored as 0x12, 0x34. The vector must already
// hold at + 2 bytes.
void Put16(Bytes* bytes, size_t at, uint16_t value) {
  (*bytes)[at] = static_cast<uint8_t>(value >> 8);
  (*bytes)[at + 1] = static_cast<uint8_t>(value);
}

}  // namespace

Bytes Input::Take(size_t count) {
  // Cut to what is left: with size_ 10 and at_ 8, a request for 5 gives 2 bytes. at_ so never
  // passes size_.
  count = std::min(count, size_ - std::min(at_, size_));
  Bytes out(data_ + at_, data_ + at_ + count);
  at_ += count;
  return out;
}

std::vector<Piece> ReadPieces(Input* input, size_t maxPieces) {
  std::vector<Piece> pieces;
  while (!input->Empty() && pieces.size() < maxPieces) {
    Piece piece;
    // Each round takes at least this byte, so the loop ends. An announced length beyond the input
    // just gives a shorter piece.
    piece.fixes = input->Byte();
    piece.bytes = input->Take(input->U16());
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

Loopback::Loopback() {
  udp_ = BoundSocket(SOCK_DGRAM, kPrinterAddress, 0);
  port_ = PortOf(udp_);
  // The listener takes the number the kernel gave the UDP socket, so one port_ serves both
  // transports; the UDP socket must therefore be bound first.
  listener_ = BoundSocket(SOCK_STREAM, kPrinterAddress, port_);
  if (::listen(listener_, 64) != 0) Fail("listen");
  foreign_ = BoundSocket(SOCK_DGRAM, kForeignAddress, 0);
  instance = this;
}

PrinterLink* Loopback::OpenLink() {
  PrinterLink* link = nullptr;
  if (XPRN_Init(&link) != 0) Fail("XPRN_Init");
  if (wplx::OpenTransport(link, 0, kPrinterAddress, port_, wplx::LinkMode::Unicast) != 0)
    Fail("OpenTransport");
  std::snprintf(link->hostText, sizeof link->hostText, "%s", kPrinterAddress);
  XPRN_Config(link, XPRN_OPTION_CANCEL_CHECK, reinterpret_cast<void*>(&Loopback::Cancel), nullptr);
  current_ = link;
  return link;
}

bool Loopback::OpenStream(PrinterLink* link) {
  if (wplx::OpenTransport(link, 1, kPrinterAddress, port_, wplx::LinkMode::Unicast) != 0) return false;
  // At most 100 tries with a wait of up to 10 ms each, so about one second before the call gives
  // up and returns false.
  for (int tries = 0; tries < 100 && streamEnd_ < 0; ++tries) {
    streamEnd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (streamEnd_ < 0) {
      pollfd entry{listener_, POLLIN, 0};
      ::poll(&entry, 1, 10);
    }
  }
  return streamEnd_ >= 0;
}

void Loopback::Drain() {
  uint8_t scrap[65536];
  // An empty datagram returns 0 and must not end the loop. A request left here would make
  // RequestArrived true for the next link before that link has sent anything.
  while (::recv(udp_, scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
  }
  // Connections made by a session start that the made-up reply let through.
  for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) CloseHard(fd);
  if (streamEnd_ >= 0) CloseHard(streamEnd_);
  streamEnd_ = -1;
}

void Loopback::CloseLink(PrinterLink** link) {
  Drain();
  // Done before XPRN_Close, so that a Cancel call from a wait in there finds nothing to send.
  staged_.clear();
  delivered_ = true;
  XPRN_Close(*link);
  wplx::CloseTransport(*link, 1);
  XPRN_Terminate(link);
  current_ = nullptr;
}

// Reads sequence and sessionId as they are now, so the caller sets up the link before fitting. A
// piece with none of the header bits keeps its bytes and its size, even below 16.
void Loopback::Fit(Piece* piece, uint16_t code, const PrinterLink* link) const {
  constexpr uint8_t kHeaderFixes = kFixMagic | kFixCode | kFixSequence | kFixLength | kFixSession;
  if ((piece->fixes & kHeaderFixes) == 0) return;
  if (piece->bytes.size() < 16) piece->bytes.resize(16, 0);
  Bytes& b = piece->bytes;
  if (piece->fixes & kFixMagic) std::memcpy(b.data(), "QZNT", 4);
  if (piece->fixes & kFixCode) Put16(&b, 4, static_cast<uint16_t>(code | 0x8000));
  if (piece->fixes & kFixSequence) Put16(&b, 8, link->sequence);
  if (piece->fixes & kFixSession) Put16(&b, 10, link->sessionId);
  if (piece->fixes & kFixLength) {
    // The length leaves out the 16 header bytes and goes in high byte first: a piece of 20 bytes
    // gets 00 00 00 04.
    auto length = static_cast<uint32_t>(b.size() - 16);
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

void Loopback::Stage(std::vector<Piece> pieces, bool stream) {
  staged_ = std::move(pieces);
  stagedOnStream_ = stream;
  delivered_ = false;
}

void Loopback::SendDatagrams() {
  if (current_ == nullptr || !current_->datagramSocket.IsOpen()) return;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(current_->datagramSocket.Get(), reinterpret_cast<sockaddr*>(&local), &size);
  sockaddr_in to = At("127.0.0.1", ntohs(local.sin_port));
  for (const Piece& piece : staged_) {
    int from = (piece.fixes & kFromForeign) ? foreign_ : udp_;
    ::sendto(from, piece.bytes.data(), piece.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void Loopback::SendStream() {
  if (streamEnd_ < 0) return;
  Bytes all;
  for (const Piece& piece : staged_) all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
  size_t done = 0;
  while (done < all.size()) {
    // send may take only part, hence the loop. MSG_NOSIGNAL turns a connection the link has
    // already closed into an error instead of a signal that ends the process.
    ssize_t n = ::send(streamEnd_, all.data() + done, all.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(streamEnd_, SHUT_WR);
}

bool Loopback::RequestArrived() const {
  // A listen-only link sends no request, so waiting for one would hold the pieces back forever.
  if (current_ != nullptr && current_->mode == wplx::LinkMode::ListenOnly) return true;
  return Readable(udp_) || (streamEnd_ >= 0 && Unread(streamEnd_) > 0);
}

uint64_t Loopback::Unconsumed() const {
  if (current_ == nullptr) return 0;
  // The memory of a socket's receive queue: it shrinks with every
  // datagram taken off, also one of the same size as the next.
  auto queued = [](const wplx::Descriptor& socket) -> uint64_t {
    if (!socket.IsOpen()) return 0;
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_MEMINFO, info, &size) != 0) return 0;
    return info[SK_MEMINFO_RMEM_ALLOC];
  };
  // Each count has 32 bits, so the two halves cannot overlap and a change on either socket changes
  // the result.
  return queued(current_->datagramSocket) << 32 | queued(current_->streamSocket);
}

int Loopback::Cancel() {
  if (instance == nullptr || !instance->RequestArrived()) return 0;
  if (!instance->delivered_) {
    instance->delivered_ = true;
    if (instance->stagedOnStream_) {
      instance->SendStream();
    } else {
      instance->SendDatagrams();
    }
    // The baseline is taken after sending, so that the arrival of the pieces does not count as a
    // change made by the link.
    instance->lastUnconsumed_ = instance->Unconsumed();
    instance->unchangedPasses_ = 0;
    return 0;
  }
  // A look at a header takes nothing off, so one pass without change is
  // allowed; the second in a row ends the wait.
  uint64_t now = instance->Unconsumed();
  // With a baseline of 1536, a pass that still sees 1536 counts 1 and goes on, and a second one
  // counts 2 and stops. A drop to 768 in between sets the count back to 0.
  instance->unchangedPasses_ = now == instance->lastUnconsumed_ ? instance->unchangedPasses_ + 1 : 0;
  instance->lastUnconsumed_ = now;
  return now == 0 || instance->unchangedPasses_ >= 2 ? -1 : 0;
}

}  // namespace fuzz
