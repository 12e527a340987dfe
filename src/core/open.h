// Binding a link to one printer: the datagram socket toward its address, the
// port and channel class from its port table, and closing again.
#ifndef WPLXNET_CORE_OPEN_H_
#define WPLXNET_CORE_OPEN_H_

#include <cstdint>

#include "core/link.h"

namespace wplx {

constexpr uint16_t kDefaultPort = 8611;
constexpr uint16_t kLowestPort = 8611;
constexpr uint16_t kHighestPort = 8614;
constexpr uint32_t kPortTableSize = 32;  // four 8-byte entries

// 0 when the datagram socket is open on the chosen port, else 1. attempts
// and timeoutMs go to the GetPortConfig query, made only for a non-zero
// portKind in Unicast mode.
int32_t OpenPrinterPort(PrinterLink* link, const char* hostText,
                        int32_t portKind, LinkMode linkMode, int32_t attempts,
                        uint32_t timeoutMs);

// A datagram opening set aside, so that the link can open another for a
// while, and put back as it was. The broadcast search keeps its listening
// socket aside while the link sends the request: a printer may answer at
// once, and an answer that comes before anything listens is lost.
struct ParkedOpening {
  Descriptor socket;
  sockaddr_in peer{};
  LinkMode mode = LinkMode::Unicast;
  uint16_t channelClass = 0;
  bool arrivalStamps = false;
};
// Takes the link's datagram opening and closes the link (as Close).
ParkedOpening ParkOpening(PrinterLink* link);
// Closes the link and gives it the parked opening back.
void ResumeOpening(PrinterLink* link, ParkedOpening parked);

// The operations behind XPRN_Open, XPRN_OpenEx, XPRN_Close and
// XPRN_CheckVersion; results 0 or 1.
int32_t Open(PrinterLink* link, const char* hostText);
int32_t OpenEx(PrinterLink* link, const char* hostText, int32_t portKind,
               int32_t attempts, uint32_t timeoutMs);
int32_t Close(PrinterLink* link);
int32_t CheckVersion(PrinterLink* link, int32_t attempts, uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_CORE_OPEN_H_
