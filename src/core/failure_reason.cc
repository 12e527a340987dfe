/*
 * Turns failures into the reasons a host can read, and keeps them on the link in two places.
 * Operations write notedFailure through NoteFailure, often with a code that TransportFailureReason
 * derived from a transport status. ReportedCall copies that note to lastFailure once the export
 * itself fails, and GetLastReason reads only lastFailure. ReasonText needs no link.
 */
#include "core/failure_reason.h"

#include "core/transport.h"

namespace wplx {

// Reason and status word are replaced together, so a later note without a status word also clears
// the earlier one to 0.
void NoteFailure(PrinterLink* link, int32_t reason, uint32_t statusWord) {
  if (link == nullptr) return;
  link->notedFailure = Failure{reason, statusWord};
}

int32_t TransportFailureReason(int32_t transportStatus, bool stream) {
  switch (transportStatus) {
    case kTransportNoLink:
      return XPRN_REASON_ABORTED;
    case kTransportSendTimeout:
    case kTransportReceiveTimeout:
      return XPRN_REASON_TIMEOUT;
    // The transport gives this status for a datagram announcing more than a datagram can hold, so
    // the reason speaks of size; RunCommand notes its own failed allocations as
    // XPRN_REASON_NO_MEMORY.
    case kTransportNoMemory:
      return XPRN_REASON_REPLY_TOO_LARGE;
    case kTransportBadSelector:
      return XPRN_REASON_BAD_ARGUMENT;
    case kTransportCancelled:
      return XPRN_REASON_CANCELLED;
    // The printer ended the stream, or the library reset it because a
    // packet could not be finished: the session's connection is gone.
    case kTransportConnectionLost:
    case kTransportOutOfStep:
      return XPRN_REASON_CONNECTION_LOST;
    case kTransportConnectRefused:
      return XPRN_REASON_CONNECTION_REFUSED;
    case kTransportConnectTimeout:
      return XPRN_REASON_TIMEOUT;
    // On the stream a socket error is the session's connection breaking.
    case kTransportSocketError:
      return stream ? XPRN_REASON_CONNECTION_LOST : XPRN_REASON_SOCKET;
    default:
      return XPRN_REASON_TIMEOUT;
  }
}

// Returns string literals, which the caller must not free; an unlisted number still gets a text,
// never null.
const char* ReasonText(int32_t reason) {
  switch (reason) {
    case XPRN_REASON_NONE:
      return "no failure";
    case XPRN_REASON_TIMEOUT:
      return "no reply within the time limit";
    case XPRN_REASON_REFUSED:
      return "the printer refused the request";
    case XPRN_REASON_SESSION_MISMATCH:
      return "the reply belongs to another session";
    case XPRN_REASON_REPLY_TOO_LARGE:
      return "the reply is too large";
    case XPRN_REASON_ABORTED:
      return "aborted";
    case XPRN_REASON_CANCELLED:
      return "cancelled by the callback";
    case XPRN_REASON_CONNECTION_REFUSED:
      return "the printer refused the connection";
    case XPRN_REASON_CONNECTION_LOST:
      return "the connection was lost";
    case XPRN_REASON_NO_MEMORY:
      return "out of memory";
    case XPRN_REASON_BAD_ARGUMENT:
      return "bad argument";
    case XPRN_REASON_CACHE_FILE:
      return "the address cache file could not be read or written";
    case XPRN_REASON_BAD_REPLY:
      return "the printer's reply is malformed";
    case XPRN_REASON_NOT_OPEN:
      return "the link or its session is not open";
    case XPRN_REASON_SOCKET:
      return "a local socket could not be used";
    case XPRN_REASON_NO_PORT:
      return "the printer has no port of that kind";
    case XPRN_REASON_UNSUPPORTED:
      return "the printer does not support this request";
    case XPRN_REASON_NOT_READY:
      return "the printer did not get there within the wait limit";
    case XPRN_REASON_NOT_FOUND:
      return "no printer with that address answered";
    case XPRN_REASON_NO_INTERFACE:
      return "no usable network interface";
    default:
      return "unknown reason";
  }
}

// Returns 1 and writes nothing when link or reason is null; statusWord is optional. ReportedCall
// leaves lastFailure alone on success, so an old reason outlives later successful calls. After a
// reply refused with 0x8300 has failed an export, this gives XPRN_REASON_REFUSED and 0x8300.
int32_t GetLastReason(const PrinterLink* link, int32_t* reason,
                      uint32_t* statusWord) {
  if (link == nullptr || reason == nullptr) return 1;
  *reason = link->lastFailure.reason;
  if (statusWord != nullptr) *statusWord = link->lastFailure.statusWord;
  return 0;
}

}  // namespace wplx
