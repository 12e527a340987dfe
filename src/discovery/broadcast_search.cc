#include "discovery/broadcast_search.h"

#include <sys/ioctl.h>

#include <cstring>

#include "core/command.h"
#include "core/open.h"
#include "discovery/address_cache.h"
#include "discovery/address_text.h"
#include "discovery/interface_list.h"
#include "support/clock.h"
#include "support/memory.h"

namespace wplx {
namespace {

constexpr uint32_t kMinInterfaceMs = 1000;
constexpr uint32_t kMaxInterfaceMs = 10000;
constexpr int64_t kRecordSize = sizeof(PrinterAddress);
static_assert(kRecordSize == 10, "a PrinterAddress is 10 bytes on the wire");

// Room the Search handler is told about: capacity records, kept within what
// a 32-bit length can say. The area itself holds one zero record more.
uint32_t ReplyRoom(int32_t capacity) {
  int64_t room = static_cast<int64_t>(capacity) * kRecordSize;
  constexpr int64_t kMaxRoom = 0xFFFFFFFFLL - 0xFFFFFFFFLL % kRecordSize;
  return static_cast<uint32_t>(room > kMaxRoom ? kMaxRoom : room);
}

Buffer AllocateReplyArea(int32_t capacity) {
  return AllocateBuffer(static_cast<int64_t>(capacity) * kRecordSize +
                        kRecordSize);
}

// Copies the area's records behind the ones already found, up to the
// first empty record (which is copied but not counted), and records each
// one in the cache file. Returns the number stored.
int32_t StoreReplies(const uint8_t* area, PrinterAddress* array,
                     int32_t found, int32_t capacity, const char* cachePath,
                     int32_t* foundCount) {
  if (found >= capacity) return 0;
  int32_t stored = 0;
  const int32_t room = capacity - found;
  for (int32_t i = 0; i < room; ++i) {
    PrinterAddress* slot = &array[found + i];
    std::memcpy(slot, area + static_cast<int64_t>(i) * kRecordSize,
                kRecordSize);
    if (slot->ipv4[0] == 0) break;
    char macText[kAddressTextSize];
    char ipText[kAddressTextSize];
    FormatMacText(slot->mac, macText);
    FormatIpv4Text(slot->ipv4, ipText);
    UpdateAddressCache(cachePath, macText, ipText, "BROADCAST");
    ++*foundCount;
    ++stored;
  }
  return stored;
}

// One usable interface's turn: the send phase and the listen phase. The
// link is left closed. Returns the listen phase's status and sets
// *listened, or returns 0 when the interface was passed over.
int32_t SearchInterface(PrinterLink* link, int requestSocket,
                        const ifreq& entry, const uint8_t* targetMac,
                        PrinterAddress* array, const char* cachePath,
                        int32_t capacity, int32_t* found, int32_t* foundCount,
                        int32_t attempts, uint32_t interfaceMs,
                        bool* listened) {
  *listened = false;
  const uint32_t start = NowMs();
  if (!IsUsableInterface(requestSocket, entry)) return 0;
  uint32_t broadcast = 0;
  if (!ReadInterfaceAddress(requestSocket, entry, SIOCGIFBRDADDR, &broadcast)) {
    return 0;
  }
  char broadcastText[kAddressTextSize];
  FormatHostOrderAddress(broadcast, broadcastText);

  // Send phase: one Search to the broadcast address, no waiting.
  Close(link);
  if (OpenPrinterPort(link, broadcastText, 0, LinkMode::BroadcastSend,
                      attempts, interfaceMs) != 0) {
    Close(link);
    return 0;
  }
  uint32_t elapsed = NowMs() - start;
  if (elapsed >= interfaceMs || capacity <= 0) {
    Close(link);
    return 0;
  }
  const uint32_t sendMs = interfaceMs - elapsed;
  {
    Buffer area = AllocateReplyArea(capacity);
    if (area == nullptr) {
      Close(link);
      return 0;
    }
    uint8_t* next = area.get();
    uint32_t room = ReplyRoom(capacity);
    int32_t status = RunCommand(link, 1, 0, "Search", nullptr, 0, &next, &room,
                                attempts, sendMs);
    if (status != kCommandOk) {
      Close(link);
      return 0;
    }
  }
  Close(link);
  elapsed = NowMs() - start;
  if (elapsed >= sendMs) return 0;
  const uint32_t listenMs = sendMs - elapsed;

  // Listen phase: collect the answers on port 8611 of any local address.
  if (OpenPrinterPort(link, broadcastText, 0, LinkMode::ListenOnly, attempts,
                      listenMs) != 0) {
    Close(link);
    return 0;
  }
  Buffer area = AllocateReplyArea(capacity);
  if (area == nullptr) {
    Close(link);
    return 0;
  }
  elapsed = NowMs() - start;
  if (elapsed >= listenMs) {
    Close(link);
    return 0;
  }
  uint8_t* next = area.get();
  uint32_t room = ReplyRoom(capacity);
  // The target MAC rides in the payload argument; Search never sends it.
  int32_t status = RunCommand(link, 1, 0, "Search", targetMac, 0, &next, &room,
                              attempts, listenMs - elapsed);
  // Whatever ended the collection, the records that came are kept.
  *found += StoreReplies(area.get(), array, *found, capacity, cachePath,
                         foundCount);
  area.reset();
  Close(link);
  *listened = true;
  return status;
}

}  // namespace

uint32_t InterfaceTimeMs(uint32_t budgetMs, uint32_t usableInterfaces) {
  const uint32_t u = usableInterfaces == 0 ? 1 : usableInterfaces;
  uint32_t budget = budgetMs;
  if (budget < kMinInterfaceMs * u) budget = kMinInterfaceMs * u;
  if (budget > kMaxInterfaceMs * u) budget = kMaxInterfaceMs * u;
  return budget / u + 1;
}

int32_t SearchByBroadcast(PrinterLink* link, const uint8_t* targetMac,
                          PrinterAddress* array, const char* cachePath,
                          int32_t capacity, int32_t* foundCount,
                          int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return -1;
  link->progress.store(0);
  // Callers always pass both; without them nothing could be stored.
  if (array == nullptr || foundCount == nullptr) return -1;

  Descriptor requestSocket = OpenRequestSocket();
  if (!requestSocket.IsOpen()) return -1;
  InterfaceList list;
  ReadInterfaceList(requestSocket.Get(), &list);
  const int n = list.count;
  if (n == 0) return -1;

  uint32_t usable = 0;
  for (int j = 0; j < n; ++j) {
    if (IsUsableInterface(requestSocket.Get(), list.entries[j])) ++usable;
  }
  if (usable == 0) return -1;

  const uint32_t interfaceMs = InterfaceTimeMs(timeoutMs, usable);
  int32_t found = 0;
  bool targetAnswered = false;
  for (int j = 0; j < n; ++j) {
    bool listened = false;
    int32_t status = SearchInterface(link, requestSocket.Get(),
                                     list.entries[j], targetMac, array,
                                     cachePath, capacity, &found, foundCount,
                                     attempts, interfaceMs, &listened);
    if (!listened) continue;
    link->progress.store(100 * j / n);
    if (status == kCommandTargetFound) {
      targetAnswered = true;
      break;
    }
  }
  link->progress.store(100);
  return targetAnswered ? 2 : 0;
}

}  // namespace wplx
