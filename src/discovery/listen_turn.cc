#include "discovery/listen_turn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/open.h"
#include "core/reply_handlers.h"
#include "support/clock.h"

namespace wplx {
namespace {

// An abstract name: it lives in the network namespace, needs no file and
// no permission, and is freed by the kernel with its last descriptor.
constexpr char kTurnName[] = "wplxnet/search-listen/8611";
constexpr int kBacklog = 64;
constexpr uint32_t kRetryMs = 1;
// Records go to waiters in batches of this many, one message each.
constexpr size_t kBatchRecords = 64;
// The one-byte message that carries the turn and the port socket; record
// batches are whole records, never a single byte.
constexpr uint8_t kHandOverMark = 'T';
constexpr int kHandOverDescriptors = 2;  // the port socket, then the turn

socklen_t TurnAddress(sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path + 1, kTurnName, sizeof kTurnName - 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                sizeof kTurnName - 1);
}

bool Before(uint32_t deadline) {
  return static_cast<int32_t>(deadline - NowMs()) > 0;
}

int SocketOption(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

// A UDP socket of this host bound to the search port.
bool IsSearchPortSocket(int fd) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  return SocketOption(fd, SO_DOMAIN) == AF_INET &&
         SocketOption(fd, SO_TYPE) == SOCK_DGRAM &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 &&
         bound.sin_family == AF_INET && bound.sin_port == htons(kDefaultPort);
}

// A listening socket bound to the turn's name.
bool IsTurnSocket(int fd) {
  sockaddr_un expected;
  const socklen_t expectedSize = TurnAddress(&expected);
  sockaddr_un bound{};
  socklen_t size = sizeof bound;
  return SocketOption(fd, SO_TYPE) == SOCK_SEQPACKET &&
         SocketOption(fd, SO_ACCEPTCONN) == 1 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 &&
         size == expectedSize && std::memcmp(&bound, &expected, size) == 0;
}

}  // namespace

ListenTurn::Role ListenTurn::Take(uint32_t deadline) {
  Release();
  sockaddr_un address;
  const socklen_t length = TurnAddress(&address);
  const auto* name = reinterpret_cast<const sockaddr*>(&address);
  while (Before(deadline)) {
    Descriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) {
      unavailable_ = true;
      return Role::None;
    }
    if (::bind(fd.Get(), name, length) == 0) {
      // Waiters are let in by Admit, once this search listens on the port.
      socket_ = std::move(fd);
      role_ = Role::Holder;
      return role_;
    }
    if (errno != EADDRINUSE) {
      unavailable_ = true;
      return Role::None;
    }
    if (::connect(fd.Get(), name, length) == 0) {
      socket_ = std::move(fd);
      role_ = Role::Waiter;
      return role_;
    }
    // The holder is not yet listening on the port, has just gone, or has
    // a full backlog: look again shortly.
    if (errno != ECONNREFUSED && errno != EAGAIN && errno != EINTR) {
      unavailable_ = true;
      return Role::None;
    }
    SleepMs(kRetryMs);
  }
  return Role::None;
}

void ListenTurn::Admit() {
  // A holder that cannot let waiters in still listens for itself; they keep
  // looking until their own time is up.
  if (role_ == Role::Holder) (void)::listen(socket_.Get(), kBacklog);
}

void ListenTurn::AcceptWaiters() {
  for (;;) {
    int fd = ::accept4(socket_.Get(), nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    Descriptor waiter(fd);
    for (Descriptor& slot : waiters_) {
      if (!slot.IsOpen()) {
        slot = std::move(waiter);
        break;
      }
    }
    // No free place: closing it tells that waiter to come back.
  }
}

void ListenTurn::HandOut(std::span<const uint8_t> records) {
  if (role_ != Role::Holder) return;
  AcceptWaiters();
  const size_t batch = kBatchRecords * kPrinterAddressSize;
  for (Descriptor& waiter : waiters_) {
    if (!waiter.IsOpen()) continue;
    for (size_t at = 0; at < records.size(); at += batch) {
      const size_t size = records.size() - at < batch ? records.size() - at : batch;
      ssize_t sent;
      do {
        sent = ::send(waiter.Get(), records.data() + at, size,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent != static_cast<ssize_t>(size)) {
        // Gone, or not reading: it takes the turn itself once it sees
        // the connection end.
        waiter.Reset();
        break;
      }
    }
  }
}

bool ListenTurn::HandOver(int portSocket) {
  if (role_ != Role::Holder || portSocket < 0) return false;
  AcceptWaiters();
  const int passed[kHandOverDescriptors] = {portSocket, socket_.Get()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)] = {};
  uint8_t mark = kHandOverMark;
  iovec part{&mark, sizeof mark};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof passed);
  std::memcpy(CMSG_DATA(header), passed, sizeof passed);
  for (Descriptor& waiter : waiters_) {
    if (!waiter.IsOpen()) continue;
    ssize_t sent;
    do {
      sent = ::sendmsg(waiter.Get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == 1) return true;
    // Gone or full: the next one in line may take it.
    waiter.Reset();
  }
  return false;
}

bool ListenTurn::TakeOver(Descriptor turn, Descriptor port) {
  if (!IsTurnSocket(turn.Get()) || !IsSearchPortSocket(port.Get())) return false;
  // Shared with the sender: whoever passed them, the waits here must not block.
  if (::fcntl(turn.Get(), F_SETFL, O_NONBLOCK) != 0 ||
      ::fcntl(port.Get(), F_SETFL, O_NONBLOCK) != 0)
    return false;
  for (Descriptor& waiter : waiters_) waiter.Reset();
  socket_ = std::move(turn);
  handedPort_ = std::move(port);
  role_ = Role::Holder;
  return true;
}

int32_t ListenTurn::Receive(std::span<uint8_t> out, uint32_t waitMs) {
  if (role_ != Role::Waiter) return -1;
  pollfd entry{socket_.Get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(waitMs)) <= 0) return 0;
  uint8_t message[kBatchRecords * kPrinterAddressSize];
  alignas(cmsghdr) char control[CMSG_SPACE(kHandOverDescriptors * sizeof(int))];
  iovec part{message, sizeof message};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket_.Get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // Whatever descriptors came are owned from here on, used or not.
  Descriptor passed[kHandOverDescriptors];
  int passedCount = 0;
  if (got >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        Descriptor owned(fd);  // closed here when there is no place for it
        if (passedCount < kHandOverDescriptors) passed[passedCount++] = std::move(owned);
      }
    }
  }
  if (got == 1 && message[0] == kHandOverMark && passedCount == kHandOverDescriptors &&
      (header.msg_flags & MSG_CTRUNC) == 0) {
    if (TakeOver(std::move(passed[1]), std::move(passed[0]))) return kHandedOver;
    // Not what a holder passes: as if the holder had gone.
    Release();
    return -1;
  }
  if (got <= 0) {
    Release();
    return -1;
  }
  size_t whole = static_cast<size_t>(got) / kPrinterAddressSize *
                 kPrinterAddressSize;
  if (whole > out.size())
    whole = out.size() / kPrinterAddressSize * kPrinterAddressSize;
  std::memcpy(out.data(), message, whole);
  return static_cast<int32_t>(whole);
}

void ListenTurn::Release() {
  for (Descriptor& waiter : waiters_) waiter.Reset();
  socket_.Reset();
  handedPort_.Reset();
  role_ = Role::None;
}

}  // namespace wplx
