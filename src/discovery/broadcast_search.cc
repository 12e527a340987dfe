#include "discovery/broadcast_search.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "core/command.h"
#include "core/open.h"
#include "discovery/address_cache.h"
#include "discovery/address_text.h"
#include "discovery/cache_recording.h"
#include "discovery/interface_list.h"
#include "discovery/listen_turn.h"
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

// An address no printer can answer from: this network (0.x.x.x), the
// limited or this interface's broadcast address, multicast and the reserved
// block above it. Anyone can send such a record; it is passed over.
bool UsableAddress(const uint8_t ipv4[4], uint32_t interfaceBroadcast) {
  const uint32_t address = (uint32_t{ipv4[0]} << 24) | (uint32_t{ipv4[1]} << 16) |
                           (uint32_t{ipv4[2]} << 8) | ipv4[3];
  return ipv4[0] != 0 && ipv4[0] < 224 && address != interfaceBroadcast;
}

// The records one interface's listen collects: each MAC once in the whole
// search, at most the room the caller's array has left.
class Collection {
 public:
  Collection(const PrinterAddress* array, int32_t found, int32_t capacity,
             const uint8_t* targetMac, uint32_t interfaceBroadcast)
      : array_(array), found_(found), room_(capacity - found),
        targetMac_(targetMac), broadcast_(interfaceBroadcast) {}

  bool Ready() {
    if (room_ <= 0) return true;
    records_ = AllocateBuffer(static_cast<int64_t>(room_) * kRecordSize);
    return records_ != nullptr;
  }

  // Takes the records that have come; true once the target is among them.
  bool Add(const uint8_t* records, size_t bytes) {
    for (size_t at = 0; at + kRecordSize <= bytes; at += kRecordSize)
      Add(records + at);
    return targetFound_;
  }

  int32_t count() const { return count_; }
  const uint8_t* records() const { return records_.get(); }
  bool targetFound() const { return targetFound_; }

 private:
  void Add(const uint8_t* record) {
    if (count_ >= room_ || !UsableAddress(record + 6, broadcast_)) return;
    for (int32_t i = 0; i < found_; ++i)
      if (std::memcmp(array_[i].mac, record, 6) == 0) return;
    for (int32_t i = 0; i < count_; ++i)
      if (std::memcmp(records_.get() + i * kRecordSize, record, 6) == 0) return;
    std::memcpy(records_.get() + count_ * kRecordSize, record, kRecordSize);
    ++count_;
    if (targetMac_ != nullptr && std::memcmp(record, targetMac_, 6) == 0)
      targetFound_ = true;
  }

  const PrinterAddress* array_;
  int32_t found_;
  int32_t room_;
  const uint8_t* targetMac_;
  uint32_t broadcast_;
  Buffer records_;
  int32_t count_ = 0;
  bool targetFound_ = false;
};

// Copies the collected records behind the ones already found, zeroes the
// slot after them when there is one, and records them all in the cache
// file in one pass over it. Returns the number stored.
int32_t StoreReplies(PrinterLink* link, const Collection& collection,
                     PrinterAddress* array, int32_t found, int32_t capacity,
                     const char* cachePath, int32_t* foundCount) {
  const int32_t stored = collection.count();
  for (int32_t i = 0; i < stored; ++i) {
    std::memcpy(&array[found + i], collection.records() + i * kRecordSize,
                kRecordSize);
    ++*foundCount;
  }
  if (found + stored < capacity) std::memset(&array[found + stored], 0, kRecordSize);
  if (stored > 0 && cachePath != nullptr)
    RecordInCache(link, cachePath, &array[found], stored, "BROADCAST");
  return stored;
}

// The host's own check between two pieces of a wait, by the transport's
// rule: asked once more than cancelCheckInterval ms have passed.
bool CancelRefused(PrinterLink* link) {
  if (NowMs() - link->lastCancelCheck <= link->cancelCheckInterval) return false;
  if (link->cancelCheck != nullptr && link->cancelCheck() < 0) return true;
  link->lastCancelCheck = NowMs();
  return false;
}

bool Before(uint32_t deadline) {
  return static_cast<int32_t>(deadline - NowMs()) > 0;
}
uint32_t MsUntil(uint32_t deadline) {
  const int32_t left = static_cast<int32_t>(deadline - NowMs());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// A listening opening on the port around a socket handed over by the
// turn's last holder: what opening the port for listening gives.
ParkedOpening HandedListenOpening(Descriptor socket) {
  ParkedOpening opening;
  int stamps = 0;
  socklen_t size = sizeof stamps;
  opening.arrivalStamps =
      ::getsockopt(socket.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &stamps, &size) == 0 &&
      stamps != 0;
  opening.socket = std::move(socket);
  opening.peer.sin_family = AF_INET;
  opening.peer.sin_port = htons(kDefaultPort);
  opening.peer.sin_addr.s_addr = htonl(INADDR_ANY);
  opening.mode = LinkMode::ListenOnly;
  opening.channelClass = kChannelClass1;
  return opening;
}

// Answers are collected in short pieces, so that between two of them the
// searches waiting for the turn are handed what came.
constexpr uint32_t kPieceMs = 10;
// Room of one piece: enough for the waiters whatever this caller's room.
constexpr int32_t kMinPieceRecords = 256;
constexpr int32_t kMaxPieceRecords = 4096;

// The listen phase up to deadline: on port 8611 while this search holds
// the turn, from the holder's hand-outs while it waits, taking the turn
// when the holder goes. listening: the link is already open on the port.
// False when the port could not be listened on.
bool Listen(PrinterLink* link, ListenTurn* turn, const char* broadcastText,
            const uint8_t* targetMac, int32_t capacity, int32_t attempts,
            uint32_t deadline, bool listening, Collection* collection) {
  int32_t pieceRecords = capacity < kMinPieceRecords ? kMinPieceRecords : capacity;
  if (pieceRecords > kMaxPieceRecords) pieceRecords = kMaxPieceRecords;
  Buffer area = AllocateReplyArea(pieceRecords);
  if (area == nullptr) return false;
  const uint16_t sequence = link->sequence;
  bool listened = listening;
  while (Before(deadline) && !collection->targetFound()) {
    if (link->ioEnabled.load() != 1 || CancelRefused(link)) break;
    if (turn->role() == ListenTurn::Role::Waiter) {
      const int32_t got = turn->Receive(
          std::span<uint8_t>(area.get(), static_cast<size_t>(pieceRecords) * kRecordSize),
          MsUntil(deadline) < kPieceMs ? MsUntil(deadline) : kPieceMs);
      if (got > 0) collection->Add(area.get(), static_cast<size_t>(got));
      listened = true;
      if (got == ListenTurn::kHandedOver) {
        // The holder's own socket on the port, with whatever reached it
        // since its last read: the listen goes on there without a gap.
        ResumeOpening(link, HandedListenOpening(turn->TakeHandedPort()));
        listening = true;
        continue;
      }
      if (got >= 0) continue;
      // The holder has gone; the turn is to be had.
      if (turn->Take(deadline) == ListenTurn::Role::None && !turn->Unavailable())
        break;
      continue;
    }
    if (!listening) {
      if (OpenPrinterPort(link, broadcastText, 0, LinkMode::ListenOnly, attempts,
                          MsUntil(deadline)) != 0) {
        Close(link);
        break;
      }
      turn->Admit();
      listening = true;
      listened = true;
    }
    uint8_t* next = area.get();
    uint32_t room = ReplyRoom(pieceRecords);
    const uint32_t pieceMs = MsUntil(deadline) < kPieceMs ? MsUntil(deadline) : kPieceMs;
    if (pieceMs == 0) break;
    // The target MAC rides in the payload argument; Search never sends it.
    RunCommand(link, 1, 0, "Search", targetMac, 0, &next, &room, 1, pieceMs);
    const size_t bytes = static_cast<size_t>(next - area.get());
    turn->HandOut(std::span<const uint8_t>(area.get(), bytes));
    collection->Add(area.get(), bytes);
    std::memset(area.get(), 0, bytes);
  }
  // One listen advances the sequence once, however many pieces it took.
  if (listening) link->sequence = static_cast<uint16_t>(sequence + 1);
  // Whoever still waits goes on listening on this very socket.
  if (listening) turn->HandOver(link->datagramSocket.Get());
  Close(link);
  return listened;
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

  // The turn (or a waiter's place) comes before the request goes out, so
  // that every answer to it reaches this search.
  ListenTurn turn;
  if (capacity > 0 && turn.Take(start + interfaceMs) == ListenTurn::Role::None &&
      !turn.Unavailable()) {
    return 0;
  }

  // A search that is to listen itself opens the port before the request
  // goes out: printers answer within milliseconds, and a searching process
  // that the scheduler sets aside between its send and its listen would
  // otherwise come back to find their answers dropped. The opening waits
  // aside while the link sends.
  Close(link);
  ParkedOpening listenOpening;
  const bool listenFirst = capacity > 0 && turn.role() != ListenTurn::Role::Waiter;
  if (listenFirst) {
    if (OpenPrinterPort(link, broadcastText, 0, LinkMode::ListenOnly, attempts,
                        interfaceMs) != 0) {
      Close(link);
      return 0;
    }
    listenOpening = ParkOpening(link);
    turn.Admit();
  }

  // Send phase: one Search to the broadcast address, no waiting.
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
  Collection collection(array, *found, capacity, targetMac, broadcast);
  if (!collection.Ready()) return 0;
  elapsed = NowMs() - start;
  if (elapsed >= listenMs) return 0;
  if (listenFirst) ResumeOpening(link, std::move(listenOpening));
  if (!Listen(link, &turn, broadcastText, targetMac, capacity, attempts,
              NowMs() + (listenMs - elapsed), listenFirst, &collection)) {
    return 0;
  }
  turn.Release();
  // Whatever ended the collection, the records that came are kept.
  *found += StoreReplies(link, collection, array, *found, capacity, cachePath,
                         foundCount);
  *listened = true;
  return collection.targetFound() ? kCommandTargetFound : kCommandFailed;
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
