#include "core/command.h"

#include <cstring>

#include "core/packet.h"
#include "core/reply_handlers.h"
#include "core/transport.h"
#include "support/bytes.h"
#include "support/clock.h"
#include "support/memory.h"

namespace wplx {
namespace {

// The reply buffer of these commands is a slot for an address, not room
// for a number, so a 0x8502 reply stores nothing into it.
bool RepliesIntoSlot(const CommandEntry& command) {
  return command.handler == OnCopyReply || command.handler == OnSearchReply;
}

bool IsSearch(const CommandEntry& command) {
  return command.handler == OnSearchReply;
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

}  // namespace

int32_t RunCommand(PrinterLink* link, int32_t abortable, int32_t useStream,
                   const char* commandName, const void* requestPayload,
                   int32_t requestLength, void* replyBuffer,
                   uint32_t* replyLength, int32_t attempts,
                   uint32_t timeoutMs) {
  if (link == nullptr) return kCommandMissingArgument;
  const CommandEntry* command = FindCommand(commandName);
  if (command == nullptr) return kCommandFailed;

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
  if (payloadLength < 0) return kCommandNoMemory;
  // The header has a buffer of its own and the payload goes out from the
  // caller's bytes, together in one datagram or one run of stream data:
  // print data (a DataWrite may carry megabytes) is never copied.
  Buffer header = AllocateBuffer(kHeaderSize);
  if (header == nullptr) return kCommandNoMemory;
  EncodeHeader(request, std::span<uint8_t, kHeaderSize>(header.get(), kHeaderSize));
  // Without the caller's bytes the payload is zero bytes; a Search request
  // always carries zero bytes, its payload argument being the target.
  const auto* payload = static_cast<const uint8_t*>(requestPayload);
  Buffer zeroPayload;
  if (payloadLength != 0 && (payload == nullptr || IsSearch(*command))) {
    zeroPayload = AllocateBuffer(payloadLength);
    if (zeroPayload == nullptr) return kCommandNoMemory;
    payload = zeroPayload.get();
  }
  const std::span<const uint8_t> payloadBytes(
      payload, payloadLength == 0 ? 0 : static_cast<size_t>(payloadLength));

  const uint32_t start = NowMs();
  auto elapsed = [start] { return static_cast<uint32_t>(NowMs() - start); };
  link->commandStart = start;
  link->commandLimitMs = timeoutMs;

  uint64_t staleBeforeNs = 0;
  if (link->mode != LinkMode::ListenOnly) {
    // Whatever waits now answered an earlier request (a late reply, or a
    // printer that answers twice); left there it would use up this call's
    // waits, and on the stream keep every later call one reply behind.
    // A datagram socket that stamps arrivals needs no emptying: a reply
    // that arrived before the request went out is dropped when read.
    const bool stampedDatagrams = useStream == 0 && link->arrivalStamps;
    if (link->mode == LinkMode::Unicast) {
      if (stampedDatagrams) {
        staleBeforeNs = WallClockNs();
      } else {
        DiscardWaiting(link, useStream);
      }
    }
    bool sent = false;
    for (int32_t attempt = 0; attempt < attempts && !sent; ++attempt) {
      if (Stopped(link, abortable)) break;
      const uint32_t used = elapsed();
      if (used >= timeoutMs) break;
      // The share bounds the wait for the first byte; a stream packet
      // begun may finish within what is left of the call.
      int32_t status =
          SendPacket(link, &link->ioEnabled, abortable, useStream,
                     std::span<const uint8_t>(header.get(), kHeaderSize),
                     payloadBytes, timeoutMs / static_cast<uint32_t>(attempts),
                     timeoutMs - used);
      if (StreamFailure(status) != kCommandOk) return StreamFailure(status);
      sent = status == kTransportOk;
    }
    if (!sent) return kCommandFailed;
    if (link->mode == LinkMode::BroadcastSend) return kCommandOk;
  }

  // Print data whose reply does not come may still be on its way; the
  // write has failed, so none of it may reach the printer later (after the
  // session's end, say): the stream is given up when bytes wait in it.
  const bool carriesPrintData = useStream != 0 && IsDataWrite(*command);
  auto noReply = [&] {
    if (carriesPrintData) AbandonStreamIfUndelivered(link);
    return kCommandFailed;
  };

  // Each wait gets an even share of what sending left; it is fixed now so
  // that answers taken during a collection do not shrink later waits.
  const uint32_t used = elapsed();
  if (used >= timeoutMs || attempts < 1) return noReply();
  const uint32_t waitLimit = (timeoutMs - used) / static_cast<uint32_t>(attempts);

  const uint16_t replyCode = request.code | kReplyBit;
  const auto* target = static_cast<const uint8_t*>(requestPayload);
  auto** searchSlot = static_cast<uint8_t**>(replyBuffer);
  ReceivedPacket reply;
  Buffer payloadCopy;
  int32_t waitsUsed = 0;
  for (;;) {
    if (Stopped(link, abortable)) return noReply();
    reply.Reset();
    payloadCopy.reset();
    if (elapsed() >= timeoutMs) return noReply();

    int32_t received =
        ReceivePacket(link, &link->ioEnabled, abortable, useStream, kHeaderSize,
                      kLengthOffset, kLengthSize, &reply, waitLimit,
                      staleBeforeNs);
    if (StreamFailure(received) != kCommandOk) return StreamFailure(received);
    PacketHeader header;
    bool matches =
        received == kTransportOk && reply.header != nullptr &&
        DecodeHeader(std::span<const uint8_t>(reply.header.get(), kHeaderSize),
                     &header) &&
        header.code == replyCode &&
        (link->mode == LinkMode::ListenOnly ||
         header.sequence == request.sequence) &&
        (reply.payloadLength == 0 || reply.payload != nullptr);
    if (!matches) {
      if (++waitsUsed >= attempts) return noReply();
      continue;
    }

    if (request.session != 0 && header.session != request.session)
      return kCommandSessionMismatch;
    if ((header.status & kReplyBit) != 0 && header.status != kNumberOnlyStatus)
      return RefusalStatus(header.status);
    link->sessionId = header.session;

    const uint32_t length = reply.payloadLength;
    if (length != 0) {
      if (replyBuffer == nullptr || replyLength == nullptr)
        return kCommandMissingArgument;
      payloadCopy = AllocateBuffer(length);
      if (payloadCopy == nullptr) return kCommandNoMemory;
      std::memcpy(payloadCopy.get(), reply.payload.get(), length);
    }

    if (header.status == kNumberOnlyStatus) {
      if (RepliesIntoSlot(*command)) return kCommandNumberOnly8502;
      return OnUInt32Reply(link, header.status, replyBuffer, replyLength,
                           payloadCopy.get(), length) == 0
                 ? kCommandNumberOnly8502
                 : kCommandFailed;
    }
    if (command->handler == nullptr) return kCommandOk;

    uint8_t* slotBefore = searchSlot != nullptr && IsSearch(*command)
                              ? *searchSlot
                              : nullptr;
    int32_t handled = command->handler(link, header.status, replyBuffer,
                                       replyLength, payloadCopy.get(), length);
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
