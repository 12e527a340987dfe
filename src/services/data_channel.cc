#include "services/data_channel.h"

#include "core/command.h"
#include "core/failure_reason.h"
#include "support/bytes.h"
#include "support/clock.h"

namespace wplx {
namespace {

// Hands the waiting reply over when it fits: 0 copied or only the length
// asked for (bufferSize 0), 1 too small. Data that is not copied stays.
int32_t HandOverPending(PrinterLink* link, void* buffer, uint32_t* lengthOut,
                        uint32_t bufferSize) {
  *lengthOut = link->pendingLength;
  if (bufferSize == 0) return 0;
  if (bufferSize < link->pendingLength) {
    NoteFailure(link, XPRN_REASON_REPLY_TOO_LARGE);
    return 1;
  }
  ByteCopy(link->pendingData.get(), buffer, link->pendingLength);
  link->pendingData.reset();
  return 0;
}

}  // namespace

int32_t DataRead(PrinterLink* link, void* buffer, uint32_t* lengthOut,
                 uint32_t bufferSize, int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr || lengthOut == nullptr) return 1;
  // A length query needs no buffer; any other read does.
  if (buffer == nullptr && bufferSize != 0) return 1;
  if (bufferSize != 0) ByteFill(buffer, 0, bufferSize);
  *lengthOut = 0;

  // While a reply waits, the printer is not asked again.
  if (link->pendingData != nullptr)
    return HandOverPending(link, buffer, lengthOut, bufferSize);

  // The stream socket carries the reads once a session is known.
  int32_t useStream = link->sessionId != 0 ? kOverStream : kOverDatagram;
  uint32_t replyLength = bufferSize;
  int32_t status =
      RunCommand(link, kAbortable, useStream, "DataRead", nullptr, 0,
                 &link->pendingData, &replyLength, attempts, timeoutMs);
  if (status != kCommandOk || link->pendingData == nullptr) {
    link->pendingData.reset();
    return 1;
  }
  link->pendingLength = replyLength;
  return HandOverPending(link, buffer, lengthOut, bufferSize);
}

int32_t DataWrite(PrinterLink* link, const void* data, int32_t length,
                  uint32_t* acceptedOut, int32_t attempts, uint32_t timeoutMs) {
  // A negative length would announce a payload that does not exist.
  if (link == nullptr || length <= 0) return 1;
  if (data == nullptr || acceptedOut == nullptr) return 1;
  *acceptedOut = 0;

  // Received into a local: a refused reply (status 0x8502) also carries a
  // count, and the caller's count must stay 0 then.
  uint32_t accepted = 0;
  uint32_t replyLength = sizeof accepted;
  if (RunCommand(link, kAbortable, kOverStream, "DataWrite", data, length,
                 &accepted, &replyLength, attempts, timeoutMs) != kCommandOk)
    return 1;
  *acceptedOut = accepted;
  if (accepted == static_cast<uint32_t>(length)) return 0;
  // After an abort the caller is not asked to resend.
  if (link->loopsEnabled.load() != 1) return 0;
  SleepMs(kPartialWritePauseMs);
  return 2;
}

}  // namespace wplx
