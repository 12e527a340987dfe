#include "core/command.h"

#include <sys/socket.h>

#include <cstring>

#include "core/failure_reason.h"
#include "core/packet.h"
#include "core/reply_handlers.h"
#include "core/transport.h"
#include "support/bytes.h"
#include "support/clock.h"
#include "support/memory.h"

namespace wplx {
namespace {

// The reply target of these commands is a slot for an address, not room
// for a number, so a 0x8502 reply stores nothing into it.
bool RepliesIntoSlot(const CommandEntry& command) {
  return command.handler.RepliesIntoSlot();
}

bool IsSearch(const CommandEntry& command) {
  return command.handler.CollectsRecords();
}

bool IsDataWrite(const CommandEntry& command) {
  return &command == FindCommand("DataWrite");
}

bool Stopped(const PrinterLink* link, int32_t abortable) {
  return abortable != 0 && link->ioEnabled.load() != 1;
}

// Maps a reply status word with bit 15 set; 0x8502 is accepted and
// answered with -9 later, after the session has been adopted.
int32_t RefusalStatus(uint16_t status) {
  switch (status) {
    case 0x8100: return kCommandRefused8100;
    case 0x8200: return kCommandSessionMismatch;
    case 0x8300: return kCommandRefused8300;
    case 0x8400: return kCommandRefused8400;
    case 0x8501: return kCommandAlready8501;
    default: return kCommandFailed;
  }
}

constexpr uint16_t kNumberOnlyStatus = 0x8502;

// A stream that the transport gave up on ends the call at once: no attempt
// or wait is left that could still succeed on it.
int32_t StreamFailure(int32_t transportStatus) {
  switch (transportStatus) {
    case kTransportConnectionLost: return kCommandConnectionLost;
    case kTransportOutOfStep: return kCommandStreamOutOfStep;
    default: return kCommandOk;
  }
}

// Ends the call with status, noting why for the host.
int32_t Fail(PrinterLink* link, int32_t status, int32_t reason,
             uint32_t statusWord = 0) {
  NoteFailure(link, reason, statusWord);
  return status;
}

bool SocketOpen(const PrinterLink* link, int32_t useStream) {
  return useStream != 0 ? link->streamSocket.IsOpen()
                        : link->datagramSocket.IsOpen();
}

// Why a handler refused a reply, when it did not say so itself.
int32_t HandlerFailureReason(int32_t handled) {
  switch (handled) {
    case kCommandMissingArgument:
      return XPRN_REASON_BAD_ARGUMENT;
    case kCommandNoMemory:
      return XPRN_REASON_NO_MEMORY;
    case kCommandSessionConnectFailed:
      return XPRN_REASON_CONNECTION_REFUSED;
    default:
      return XPRN_REASON_BAD_REPLY;
  }
}

// The printer has closed the session's stream: the end of its data is
// waiting. Asked only once a call has already failed.
bool StreamClosedByPeer(PrinterLink* link) {
  SettleStream(link);
  if (!link->streamSocket.IsOpen()) return false;
  uint8_t next = 0;
  return ::recv(link->streamSocket.Get(), &next, 1, MSG_PEEK | MSG_DONTWAIT) ==
         0;
}

// Why no reply came: the last wait's transport status, or a reply that did
// not match the request. A stream that the printer closed is a lost
// connection, whatever the wait saw of it.
int32_t WaitFailureReason(PrinterLink* link, int32_t received,
                          int32_t useStream) {
  if (useStream != 0 && StreamClosedByPeer(link))
    return XPRN_REASON_CONNECTION_LOST;
  if (received == kTransportOk) return XPRN_REASON_TIMEOUT;
  return TransportFailureReason(received, useStream != 0);
}

// A listening socket hears every host of the network: another host's own
// Search request (a packet, not a reply) and a datagram that announces more
// than a datagram can hold (the transport drops it and answers -6) are not
// answers that failed to come, so they leave the wait unused, as a datagram
// too short for a header does. The time limit still bounds the call.
bool SkippedWhileListening(int32_t received, bool decoded,
                           const PacketHeader& header) {
  if (received == kTransportNoMemory) return true;
  return decoded && (header.code & kReplyBit) == 0;
}

}  // namespace

int32_t RunCommand(PrinterLink* link, int32_t abortable, int32_t useStream,
                   const char* commandName, const void* requestPayload,
                   int32_t requestLength, ReplyTarget replyTarget,
                   uint32_t* replyLength, int32_t attempts,
                   uint32_t timeoutMs) {
  if (link == nullptr) return kCommandMissingArgument;
  const CommandEntry* command = FindCommand(commandName);
  if (command == nullptr)
    return Fail(link, kCommandFailed, XPRN_REASON_BAD_ARGUMENT);

  const int32_t payloadLength =
      command->requestLength == -1 ? requestLength : command->requestLength;
  PacketHeader request;
  request.code = ComposeCommandCode(command->baseCode, link->channelClass);
  request.sequence = link->sequence;
  request.session = link->sessionId;
  request.payloadLength = static_cast<uint32_t>(payloadLength);
  if (link->mode == LinkMode::ListenOnly) ++link->sequence;

  // A negative caller length cannot describe a payload; refuse it rather
  // than build a packet shorter than its own header.
  if (payloadLength < 0)
    return Fail(link, kCommandNoMemory, XPRN_REASON_BAD_ARGUMENT);
  // The header has a buffer of its own and the payload goes out from the
  // caller's bytes, together in one datagram or one run of stream data:
  // print data (a DataWrite may carry megabytes) is never copied.
  Buffer header = AllocateBuffer(kHeaderSize);
  if (header == nullptr)
    return Fail(link, kCommandNoMemory, XPRN_REASON_NO_MEMORY);
  EncodeHeader(request, std::span<uint8_t, kHeaderSize>(header.get(), kHeaderSize));
  // Without the caller's bytes the payload is zero bytes; a Search request
  // always carries zero bytes, its payload argument being the target.
  const auto* payload = static_cast<const uint8_t*>(requestPayload);
  Buffer zeroPayload;
  if (payloadLength != 0 && (payload == nullptr || IsSearch(*command))) {
    zeroPayload = AllocateBuffer(payloadLength);
    if (zeroPayload == nullptr)
      return Fail(link, kCommandNoMemory, XPRN_REASON_NO_MEMORY);
    payload = zeroPayload.get();
  }
  const std::span<const uint8_t> payloadBytes(
      payload, payloadLength == 0 ? 0 : static_cast<size_t>(payloadLength));

  // Each step reads the clock once and hands the reading on to the
  // transport as that wait's start.
  const uint32_t start = NowMs();
  uint32_t now = start;
  link->commandStart = start;
  link->commandLimitMs = timeoutMs;

  uint64_t staleBeforeNs = 0;
  if (link->mode != LinkMode::ListenOnly) {
    // Whatever waits now answered an earlier request (a late reply, or a
    // printer that answers twice); left there it would use up this call's
    // waits, and on the stream keep every later call one reply behind.
    // A datagram socket that stamps arrivals needs no emptying as a rule:
    // a reply that arrived before the request went out is dropped when
    // read. One that has just seen junk or stale answers is emptied all
    // the same, so that a backlog cannot fill its buffer and crowd the
    // answer out.
    if (link->mode == LinkMode::Unicast) {
      const bool stamped = useStream == 0 && link->arrivalStamps;
      if (!stamped || link->datagramNoise) {
        DiscardWaiting(link, useStream);
        link->datagramNoise = false;
        now = NowMs();
      }
      // The kernel's arrival stamps are read against this (nanoseconds, the
      // same clock), apart from the milliseconds that the deadlines use.
      if (stamped) staleBeforeNs = WallClockNs();
    }
    bool sent = false;
    int32_t notSent =
        attempts < 1 ? XPRN_REASON_BAD_ARGUMENT : XPRN_REASON_TIMEOUT;
    for (int32_t attempt = 0; attempt < attempts && !sent; ++attempt) {
      if (Stopped(link, abortable)) {
        notSent = XPRN_REASON_ABORTED;
        break;
      }
      if (attempt != 0) now = NowMs();
      const uint32_t used = now - start;
      if (used >= timeoutMs) break;
      // The share bounds the wait for the first byte; a stream packet
      // begun may finish within what is left of the call.
      const int32_t result =
          SendPacket(link, &link->ioEnabled, abortable, useStream,
                     std::span<const uint8_t>(header.get(), kHeaderSize),
                     payloadBytes, timeoutMs / static_cast<uint32_t>(attempts),
                     timeoutMs - used, now);
      if (StreamFailure(result) != kCommandOk)
        return Fail(link, StreamFailure(result), XPRN_REASON_CONNECTION_LOST);
      sent = result == kTransportOk;
      if (!sent) notSent = TransportFailureReason(result, useStream != 0);
    }
    // A socket that was never opened fails every send the same way; say
    // so, unless the link was aborted anyway.
    if (!sent && notSent != XPRN_REASON_ABORTED && !SocketOpen(link, useStream))
      notSent = XPRN_REASON_NOT_OPEN;
    if (!sent) return Fail(link, kCommandFailed, notSent);
    if (link->mode == LinkMode::BroadcastSend) return kCommandOk;
  }

  // Print data whose reply does not come may still be on its way; the
  // write has failed, so none of it may reach the printer later (after the
  // session's end, say): the stream is given up when bytes wait in it.
  const bool carriesPrintData = useStream != 0 && IsDataWrite(*command);
  auto noReply = [&](int32_t reason) {
    if (carriesPrintData) AbandonStreamIfUndelivered(link);
    return Fail(link, kCommandFailed, reason);
  };

  // Each wait gets an even share of what sending left; it is fixed now so
  // that answers taken during a collection do not shrink later waits.
  now = NowMs();
  const uint32_t used = now - start;
  if (attempts < 1) return Fail(link, kCommandFailed, XPRN_REASON_BAD_ARGUMENT);
  if (used >= timeoutMs)
    return noReply(SocketOpen(link, useStream) ? XPRN_REASON_TIMEOUT
                                               : XPRN_REASON_NOT_OPEN);
  const uint32_t waitLimit = (timeoutMs - used) / static_cast<uint32_t>(attempts);

  const uint16_t replyCode = request.code | kReplyBit;
  const auto* target = static_cast<const uint8_t*>(requestPayload);
  bool cursorGiven = false;
  RecordCursor searchSlot = replyTarget.As<RecordCursor>(&cursorGiven);
  ReceivedPacket reply;
  Buffer payloadCopy;
  int32_t waitsUsed = 0;
  int32_t lastWait = kTransportReceiveTimeout;
  // The first wait starts from the reading just taken.
  for (bool first = true;; first = false) {
    if (Stopped(link, abortable)) return noReply(XPRN_REASON_ABORTED);
    reply.Reset();
    payloadCopy.reset();
    if (!first) now = NowMs();
    const uint32_t spent = now - start;
    if (spent >= timeoutMs)
      return noReply(WaitFailureReason(link, lastWait, useStream));

    // No wait runs past the call's own limit: a collection whose replies
    // kept restarting full waits would otherwise overrun it.
    const uint32_t left = timeoutMs - spent;
    int32_t received =
        ReceivePacket(link, &link->ioEnabled, abortable, useStream, kHeaderSize,
                      kLengthOffset, kLengthSize, &reply,
                      left < waitLimit ? left : waitLimit, staleBeforeNs, now);
    if (StreamFailure(received) != kCommandOk)
      return Fail(link, StreamFailure(received), XPRN_REASON_CONNECTION_LOST);
    PacketHeader header;
    const bool decoded =
        received == kTransportOk && reply.header != nullptr &&
        DecodeHeader(std::span<const uint8_t>(reply.header.get(), kHeaderSize),
                     &header);
    if (link->mode == LinkMode::ListenOnly &&
        SkippedWhileListening(received, decoded, header))
      continue;
    bool matches =
        decoded && header.code == replyCode &&
        (link->mode == LinkMode::ListenOnly ||
         header.sequence == request.sequence) &&
        (reply.payloadLength == 0 || reply.payload != nullptr);
    if (!matches) {
      // An answer to another request: the next request empties the queue.
      if (received == kTransportOk && useStream == 0) link->datagramNoise = true;
      lastWait = received;
      if (++waitsUsed >= attempts)
        return noReply(WaitFailureReason(link, received, useStream));
      continue;
    }

    if (request.session != 0 && header.session != request.session)
      return Fail(link, kCommandSessionMismatch, XPRN_REASON_SESSION_MISMATCH,
                  header.status);
    if ((header.status & kReplyBit) != 0 &&
        header.status != kNumberOnlyStatus) {
      const int32_t refusal = RefusalStatus(header.status);
      return Fail(link, refusal,
                  refusal == kCommandSessionMismatch
                      ? XPRN_REASON_SESSION_MISMATCH
                      : XPRN_REASON_REFUSED,
                  header.status);
    }
    link->sessionId = header.session;

    const uint32_t length = reply.payloadLength;
    if (length != 0) {
      if (replyTarget.IsNone() || replyLength == nullptr)
        return Fail(link, kCommandMissingArgument, XPRN_REASON_BAD_ARGUMENT);
      payloadCopy = AllocateBuffer(length);
      if (payloadCopy == nullptr)
        return Fail(link, kCommandNoMemory, XPRN_REASON_NO_MEMORY);
      std::memcpy(payloadCopy.get(), reply.payload.get(), length);
    }

    // A number without the command's effect: a refusal for every caller
    // that counts -9 as failure.
    if (header.status == kNumberOnlyStatus) {
      NoteFailure(link, XPRN_REASON_REFUSED, header.status);
      if (RepliesIntoSlot(*command)) return kCommandNumberOnly8502;
      return StoreNumberReply(replyTarget.StartOfRoom(), replyLength,
                              payloadCopy.get(), length) == 0
                 ? kCommandNumberOnly8502
                 : kCommandFailed;
    }
    if (command->handler == nullptr) return kCommandOk;

    uint8_t* slotBefore = searchSlot != nullptr && IsSearch(*command)
                              ? *searchSlot
                              : nullptr;
    // A handler may note a reason of its own; whatever it noted on success
    // does not count.
    const Failure before = link->notedFailure;
    link->notedFailure = Failure{};
    int32_t handled = command->handler(link, header.status, replyTarget,
                                       replyLength, payloadCopy.get(), length);
    if (handled < 0 && link->notedFailure.reason == XPRN_REASON_NONE)
      NoteFailure(link, HandlerFailureReason(handled));
    if (handled >= 0) link->notedFailure = before;
    if (handled != 1) return handled;
    // A collection goes on without using up a wait, unless the record just
    // stored is the target's.
    if (IsSearch(*command) && target != nullptr && searchSlot != nullptr &&
        *searchSlot != slotBefore &&
        BytesEqual(*searchSlot - kPrinterAddressSize, target, 6) == 1)
      return kCommandTargetFound;
  }
}

}  // namespace wplx
