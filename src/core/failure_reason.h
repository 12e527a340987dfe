// Why a call failed, kept on the link for the host to read afterwards (the
// XPRN_REASON_* of the public header). Operations note a reason where a
// failure arises; the export boundary makes the noted reason the link's
// reason only when the export itself returns a failure, so failures that an
// operation survives (a silent address during a scan, a poll that is tried
// again) never show. Noting is a store of two words, on failure paths only.
#ifndef WPLXNET_CORE_FAILURE_REASON_H_
#define WPLXNET_CORE_FAILURE_REASON_H_

#include <cstdint>

#include "core/link.h"
#include "wplxnet.h"

namespace wplx {

// Notes why the operation running on link fails; the last note of a call
// counts. A missing link notes nothing.
void NoteFailure(PrinterLink* link, int32_t reason, uint32_t statusWord = 0);

// The reason of a transport status (Transport* in core/transport.h), for
// the stream socket or the datagram socket.
int32_t TransportFailureReason(int32_t transportStatus, bool stream);

// The text behind XPRN_ReasonText.
const char* ReasonText(int32_t reason);

// The export boundary: runs call with nothing noted yet and, when it returns
// failureResult, makes what it noted the link's reason. A failure that noted
// nothing is an argument the operation refused before doing anything.
template <typename Call>
int32_t ReportedCall(PrinterLink* link, Call call, int32_t failureResult = 1) {
  if (link == nullptr) return call();
  link->notedFailure = Failure{};
  const int32_t result = call();
  if (result == failureResult) {
    if (link->notedFailure.reason == XPRN_REASON_NONE)
      link->notedFailure.reason = XPRN_REASON_BAD_ARGUMENT;
    link->lastFailure = link->notedFailure;
  }
  return result;
}

// The link's last reason, for XPRN_GetLastReason.
int32_t GetLastReason(const PrinterLink* link, int32_t* reason,
                      uint32_t* statusWord);

}  // namespace wplx

#endif  // WPLXNET_CORE_FAILURE_REASON_H_
