#include "discovery/unicast_scan.h"

#include <sys/ioctl.h>

#include <cstring>

#include "core/command.h"
#include "core/open.h"
#include "discovery/address_cache.h"
#include "discovery/address_text.h"
#include "discovery/cache_recording.h"
#include "discovery/interface_list.h"
#include "support/clock.h"

namespace wplx {
namespace {

// 16 entries fill the list's room, so the list may have been cut.
constexpr int kMaxScannedEntries = kListRoom - 1;
constexpr int32_t kBudgetLevel = 110;

// Host addresses of a subnet; none for /31 and /32, whose broadcast lies at
// or next to the network address.
uint32_t HostCount(uint32_t network, uint32_t broadcast) {
  uint32_t span = broadcast - network;
  return span < 2 ? 0 : span - 1;
}

// An interface that vanished between requests reads as no subnet, never
// as netmask 0 (the whole address space).
bool ReadSubnet(int fd, const ifreq& entry, uint32_t* address,
                uint32_t* netmask) {
  return ReadInterfaceAddress(fd, entry, SIOCGIFADDR, address) &&
         ReadInterfaceAddress(fd, entry, SIOCGIFNETMASK, netmask);
}

struct ScanState {
  PrinterLink* link;
  const uint8_t* targetMac;
  PrinterAddress* results;
  const char* cachePath;
  int32_t* finished;
  int32_t capacity;
  int32_t* foundCount;
  uint32_t timeoutMs;
  uint32_t hostTotal;
  int32_t writePosition;
  uint32_t probesDone = 0;

  void MarkFinished() {
    if (finished != nullptr) *finished = 1;
  }
  bool MayGoOn() const {
    return writePosition < capacity && link->loopsEnabled.load() != 0;
  }
  // Worked out before every probe: a close in between resets apiLevel.
  uint32_t HostBudgetMs() const {
    if (link->apiLevel < kBudgetLevel) return kMinHostBudgetMs;
    uint64_t budget = timeoutMs / hostTotal + 1ull;
    if (budget < kMinHostBudgetMs) budget = kMinHostBudgetMs;
    return budget > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(budget);
  }
};

enum class ProbeResult { NoAnswer, Answered, TargetFound, CutOff };

// Asks one address for its interface data within budgetMs, the opening
// and the command sharing the budget.
ProbeResult Probe(ScanState* scan, uint32_t address, uint32_t budgetMs) {
  PrinterLink* link = scan->link;
  char hostText[kAddressTextSize];
  FormatHostOrderAddress(address, hostText);
  const uint32_t t0 = NowMs();
  if (OpenPrinterPort(link, hostText, 0, LinkMode::Unicast, 1, budgetMs) !=
      0) {
    return ProbeResult::NoAnswer;
  }
  const uint32_t elapsed = NowMs() - t0;
  if (elapsed >= budgetMs) {
    Close(link);
    return ProbeResult::CutOff;
  }
  uint8_t reply[sizeof(PrinterAddress)] = {};
  uint32_t replyLength = sizeof(reply);
  int32_t status = RunCommand(link, 1, 0, "GetNicInfo", nullptr, 0, reply,
                              &replyLength, 1, budgetMs - elapsed);
  if (status != kCommandOk) {
    Close(link);
    return ProbeResult::NoAnswer;
  }
  // The address stored is the one the printer reports, not the one asked.
  PrinterAddress* record = &scan->results[scan->writePosition];
  std::memcpy(record, reply, sizeof(reply));
  RecordInCache(link, scan->cachePath, record, 1, "UNICAST");
  const bool isTarget = scan->targetMac != nullptr &&
                        std::memcmp(record->mac, scan->targetMac, 6) == 0;
  ++*scan->foundCount;
  ++scan->writePosition;
  Close(link);
  return isTarget ? ProbeResult::TargetFound : ProbeResult::Answered;
}

// Scans one interface's subnet from start + 1, up to its end or, with a
// target, to the end of the window. false when the scan was cut off.
bool ScanSubnet(ScanState* scan, int k, uint32_t start, uint32_t broadcast,
                uint32_t window) {
  PrinterLink* link = scan->link;
  const uint32_t first = start + 1;
  const uint32_t addresses = broadcast - first;
  uint32_t probesHere = 0;
  for (uint32_t address = first;; ++address) {
    const uint32_t budgetMs = scan->HostBudgetMs();
    if (scan->targetMac != nullptr && address - start >= window) {
      link->resumeAddress[k] = address;
      return true;
    }
    ProbeResult result = Probe(scan, address, budgetMs);
    if (result == ProbeResult::CutOff) return false;
    ++scan->probesDone;
    uint64_t percent = scan->probesDone * 100ull / scan->hostTotal;
    link->progress.store(percent > 100 ? 100 : static_cast<int32_t>(percent));
    ++probesHere;
    if (result == ProbeResult::TargetFound) {
      link->resumeAddress[k] = 0;
      scan->MarkFinished();
    }
    if (probesHere >= addresses) {
      link->resumeAddress[k] = 0;
      scan->MarkFinished();
      return true;
    }
    if (!scan->MayGoOn() || result == ProbeResult::TargetFound) return true;
  }
}

}  // namespace

int32_t SearchByUnicast(PrinterLink* link, const uint8_t* targetMac,
                        PrinterAddress* results, const char* cachePath,
                        int32_t* finished, int32_t startIndex,
                        int32_t capacity, int32_t* foundCount,
                        int32_t /*attempts: one per address*/,
                        uint32_t timeoutMs) {
  if (link == nullptr) return -1;
  // Callers always pass these; without them nothing could be stored.
  if (results == nullptr || foundCount == nullptr || startIndex < 0) return -1;
  link->progress.store(0);
  if (targetMac == nullptr) {
    std::memset(link->resumeAddress, 0, sizeof(link->resumeAddress));
  }
  Descriptor requestSocket = OpenRequestSocket();
  if (!requestSocket.IsOpen()) return -1;
  if (finished != nullptr) *finished = 0;
  const int fd = requestSocket.Get();

  InterfaceList list;
  ReadInterfaceList(fd, &list);
  const int n = list.count;
  if (n < 1 || n > kMaxScannedEntries) return -1;

  // Counting pass: the host total sizes the progress and the budget.
  uint32_t counted = 0;
  uint64_t hostSum = 0;
  for (int k = 0; k < n; ++k) {
    if (!IsUsableInterface(fd, list.entries[k])) continue;
    uint32_t address = 0;
    uint32_t netmask = 0;
    if (!ReadSubnet(fd, list.entries[k], &address, &netmask)) continue;
    hostSum += HostCount(address & netmask, address | ~netmask);
    ++counted;
  }
  if (counted == 0) return -1;
  uint32_t hostTotal = hostSum > 0xFFFFFFFFull
                           ? 0xFFFFFFFFu
                           : static_cast<uint32_t>(hostSum);
  if (targetMac != nullptr) hostTotal = kTargetHostTotal;
  if (hostTotal == 0) hostTotal = 1;
  const uint32_t window = hostTotal / counted + 1;

  ScanState scan{link,     targetMac, results,  cachePath, finished,
                 capacity, foundCount, timeoutMs, hostTotal, startIndex};
  bool anyScanned = false;
  for (int k = 0; k < n; ++k) {
    short flags = 0;
    if (!ReadInterfaceFlags(fd, list.entries[k], &flags)) continue;
    if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    uint32_t address = 0;
    uint32_t netmask = 0;
    if (!ReadSubnet(fd, list.entries[k], &address, &netmask)) continue;
    const uint32_t network = address & netmask;
    const uint32_t broadcast = address | ~netmask;
    anyScanned = true;

    uint32_t start = network;
    if (targetMac != nullptr && link->resumeAddress[k] != 0) {
      // A position saved for another subnet than this one is dropped.
      if ((link->resumeAddress[k] & netmask) == network) {
        start = link->resumeAddress[k] - 1;
      }
      link->resumeAddress[k] = 0;
    }
    if (start + 1 >= broadcast) {
      link->resumeAddress[k] = 0;
      scan.MarkFinished();
      continue;
    }
    if (!scan.MayGoOn()) continue;
    if (!ScanSubnet(&scan, k, start, broadcast, window)) return -1;
  }
  requestSocket.Reset();
  if (!anyScanned) scan.MarkFinished();
  // A failed opening leaves its socket behind; the link ends closed.
  if (link->datagramSocket.IsOpen()) Close(link);
  link->progress.store(100);
  return 0;
}

}  // namespace wplx
