#include "core/link.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/transport.h"

namespace wplx {
namespace {

// Atomic so that separate threads may create links at the same time.
std::atomic<int32_t> nextSerial{1};

constexpr uint32_t kOptionApiLevel = 0;
constexpr uint32_t kOptionCancelCheck = 1;
constexpr uint32_t kOptionCancelInterval = 2;

}  // namespace

int32_t Init(PrinterLink** handle) {
  if (handle == nullptr) return 1;
  if (*handle != nullptr) return 1;
  void* block = AllocateZeroed(sizeof(PrinterLink));
  if (block == nullptr) return 1;
  // The constructor gives the starting values: sockets -1, flags 1, rest 0.
  auto* link = new (block) PrinterLink();
  link->serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
  *handle = link;
  return 0;
}

int32_t Config(PrinterLink* link, int32_t option, void* value,
               const int32_t* length) {
  if (link == nullptr) return 1;
  switch (static_cast<uint32_t>(option)) {
    case kOptionCancelCheck:
      link->cancelCheck = reinterpret_cast<CancelCheck>(value);
      return 0;
    case kOptionCancelInterval:
      if (length == nullptr || *length != 4 || value == nullptr) return 1;
      link->cancelCheckInterval = *static_cast<const uint32_t*>(value);
      return 0;
    case kOptionApiLevel:
      if (length == nullptr || *length != 4 || value == nullptr) return 1;
      link->apiLevel = *static_cast<const int32_t*>(value);
      return 0;
    default:
      return 1;
  }
}

// Two atomic stores and a write: safe from a signal handler and from
// another thread. The flags are stored before the eventfd is looked at, and
// a wait makes its eventfd before it reads the flags, so either the wait
// sees the flag or the write reaches its poll.
int32_t Abort(PrinterLink* link) {
  if (link == nullptr) return 1;
  link->loopsEnabled.store(0);
  link->ioEnabled.store(0);
  const int wake = link->wakeFd.load();
  if (wake >= 0) {
    const uint64_t one = 1;
    const int saved = errno;
    (void)!::write(wake, &one, sizeof one);
    errno = saved;
  }
  return 0;
}

int32_t Terminate(PrinterLink** handle) {
  if (handle == nullptr) return 0;
  if (*handle == nullptr) return 1;
  PrinterLink* link = *handle;
  // A session the host left open is abandoned: its stream is reset, so that
  // nothing still queued goes to the printer. The destructor releases
  // pendingData and the datagram socket; nothing is sent.
  AbandonStream(link);
  const int wake = link->wakeFd.exchange(-1);
  if (wake >= 0) ::close(wake);
  link->~PrinterLink();
  std::free(link);
  *handle = nullptr;
  return 0;
}

int32_t GetSearchProgress(const PrinterLink* link, int32_t* percent) {
  if (link == nullptr || percent == nullptr) return 1;
  *percent = link->progress.load(std::memory_order_relaxed);
  return 0;
}

int32_t PeekNextSerial() { return nextSerial.load(); }

}  // namespace wplx
