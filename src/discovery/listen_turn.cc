#include "discovery/listen_turn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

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

void ListenTurn::HandOut(std::span<const uint8_t> records) {
  if (role_ != Role::Holder) return;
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

int32_t ListenTurn::Receive(std::span<uint8_t> out, uint32_t waitMs) {
  if (role_ != Role::Waiter) return -1;
  pollfd entry{socket_.Get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(waitMs)) <= 0) return 0;
  uint8_t message[kBatchRecords * kPrinterAddressSize];
  ssize_t got;
  do {
    got = ::recv(socket_.Get(), message, sizeof message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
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
  role_ = Role::None;
}

}  // namespace wplx
