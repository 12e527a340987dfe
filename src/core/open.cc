#include "core/open.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "core/command.h"
#include "core/failure_reason.h"
#include "core/reply_handlers.h"
#include "core/transport.h"

namespace wplx {
namespace {

constexpr int kPortTableEntries = kPortTableSize / kPortConfigEntrySize;
constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 0;

void RecordHostText(PrinterLink* link, const char* hostText) {
  std::memset(link->hostText, 0, sizeof link->hostText);
  std::strncpy(link->hostText, hostText, sizeof link->hostText - 1);
}

uint16_t ChannelClassOfKind(int32_t portKind) {
  switch (portKind) {
    case 1: return kChannelClass1;
    case 2: return kChannelClass2;
    case 3: return kChannelClass3;
    default: return 0;
  }
}

// The first acceptable entry that serves portKind, or 0. A kind byte is
// compared as 0..255, so a portKind outside that range never matches.
uint16_t ChoosePort(const PortConfigEntry (&table)[kPortTableEntries],
                    int32_t portKind) {
  for (const PortConfigEntry& entry : table) {
    if (entry.port < kLowestPort || entry.port > kHighestPort) continue;
    for (uint8_t kind : entry.kinds) {
      if (static_cast<int32_t>(kind) == portKind) return entry.port;
    }
  }
  return 0;
}

// An opening starts from closed sockets, so the peer always comes from the
// host text just given. A session left open toward an earlier printer is
// abandoned: keeping its stream would pin the old peer for good.
void DropStaleSockets(PrinterLink* link) {
  CloseTransport(link, 0);
  if (link->streamSocket.IsOpen() || link->streamFault != 0) {
    // Reset, so that nothing of the abandoned job still queued reaches the
    // printer after it. A stream already given up on ends its session too.
    AbandonStream(link);
    link->sessionId = 0;
  }
}

// A host text that is no dotted IPv4 address is the caller's error; any
// other failure to open is the local socket's.
int32_t FailedOpening(PrinterLink* link, const char* hostText) {
  in_addr address{};
  NoteFailure(link, ::inet_aton(hostText, &address) != 0
                        ? XPRN_REASON_SOCKET
                        : XPRN_REASON_BAD_ARGUMENT);
  return 1;
}

}  // namespace

int32_t OpenPrinterPort(PrinterLink* link, const char* hostText,
                        int32_t portKind, LinkMode linkMode, int32_t attempts,
                        uint32_t timeoutMs) {
  if (link == nullptr || hostText == nullptr) return 1;
  if (strnlen(hostText, kHostTextSize) >= static_cast<size_t>(kHostTextSize))
    return 1;

  DropStaleSockets(link);
  if (OpenTransport(link, 0, hostText, kDefaultPort, linkMode) != 0)
    return FailedOpening(link, hostText);
  RecordHostText(link, hostText);

  if (portKind == 0 || linkMode != LinkMode::Unicast) {
    link->channelClass = kChannelClass1;
    return 0;
  }

  PortConfigEntry table[kPortTableEntries] = {};
  uint32_t tableLength = kPortTableSize;
  link->channelClass = 0;
  if (RunCommand(link, kAbortable, kOverDatagram, "GetPortConfig", nullptr, 0,
                 table, &tableLength, attempts, timeoutMs) != 0)
    return 1;

  uint16_t port = ChoosePort(table, portKind);
  if (port != 0) link->channelClass = ChannelClassOfKind(portKind);
  CloseTransport(link, 0);
  if (port == 0) {
    NoteFailure(link, XPRN_REASON_NO_PORT);
    return 1;
  }

  if (OpenTransport(link, 0, hostText, port, LinkMode::Unicast) != 0)
    return FailedOpening(link, hostText);
  RecordHostText(link, hostText);
  return 0;
}

int32_t Open(PrinterLink* link, const char* hostText) {
  if (link == nullptr) return 1;
  return OpenPrinterPort(link, hostText, 0, LinkMode::Unicast, 0, 0);
}

int32_t OpenEx(PrinterLink* link, const char* hostText, int32_t portKind,
               int32_t attempts, uint32_t timeoutMs) {
  return OpenPrinterPort(link, hostText, portKind, LinkMode::Unicast, attempts,
                         timeoutMs);
}

int32_t Close(PrinterLink* link) {
  if (link == nullptr) return 1;
  link->channelClass = 0;
  link->ivecSupported = 0;
  link->apiLevel = 0;
  // pendingLength keeps its value; it means nothing without pendingData.
  link->pendingData.reset();
  CloseTransport(link, 0);
  return 0;
}

ParkedOpening ParkOpening(PrinterLink* link) {
  ParkedOpening parked;
  parked.socket = std::move(link->datagramSocket);
  parked.peer = link->peer;
  parked.mode = link->mode;
  parked.channelClass = link->channelClass;
  parked.arrivalStamps = link->arrivalStamps;
  Close(link);
  return parked;
}

void ResumeOpening(PrinterLink* link, ParkedOpening parked) {
  Close(link);
  link->datagramSocket = std::move(parked.socket);
  link->peer = parked.peer;
  link->mode = parked.mode;
  link->channelClass = parked.channelClass;
  link->arrivalStamps = parked.arrivalStamps;
}

int32_t CheckVersion(PrinterLink* link, int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return 1;
  uint8_t version[2] = {};
  uint32_t versionLength = sizeof version;
  int32_t status =
      RunCommand(link, kAbortable, kOverDatagram, "GetVersionInfo", nullptr, 0,
                 version, &versionLength, attempts, timeoutMs);
  if (status != kCommandOk) return 1;
  if (version[0] == kVersionMajor && version[1] == kVersionMinor) return 0;
  NoteFailure(link, XPRN_REASON_UNSUPPORTED);
  return 1;
}

}  // namespace wplx
