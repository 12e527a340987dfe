// Moves packets between a link and a printer: opens and closes the link's
// two sockets, sends one packet within a deadline, receives one framed
// packet within a deadline. Every wait polls the host's CancelCheck and,
// for abortable calls, the link's abort flag.
//
// A wait sleeps in one poll until its socket is ready, its deadline, the
// next question to the CancelCheck is due (never sooner than 1 ms: every
// pass for interval 0), or, for abortable calls, XPRN_Abort writes the
// link's eventfd. Without a callback an idle wait does not wake at all.
#ifndef WPLXNET_CORE_TRANSPORT_H_
#define WPLXNET_CORE_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "core/link.h"
#include "support/memory.h"

namespace wplx {

// Transport statuses; only the command engine sees them.
constexpr int32_t kTransportOk = 0;
constexpr int32_t kTransportNoLink = -2;  // also: aborted, for receives
constexpr int32_t kTransportSocketError = -3;
constexpr int32_t kTransportSendTimeout = -4;
constexpr int32_t kTransportReceiveTimeout = -5;
constexpr int32_t kTransportNoMemory = -6;
constexpr int32_t kTransportBadSelector = -7;
constexpr int32_t kTransportCancelled = -13;
// The printer closed or reset the session's stream (end of stream on a
// read, ECONNRESET or EPIPE on a send). The stream is closed, and every
// later stream call of the link gives this at once until a new one opens.
constexpr int32_t kTransportConnectionLost = -14;
// The library gave the stream up and reset it: a packet was part-way in or
// out when its time ran out, the call was aborted or cancelled, or its
// announced length was refused (the stream can no longer be parsed by its
// lengths); or a DataWrite failed without its reply while its bytes were
// still on their way. Every later stream call gives this at once until a
// new stream opens.
constexpr int32_t kTransportOutOfStep = -15;
// OpenTransport of the stream: every attempt was refused (or failed at
// once), or the connection's time ran out.
constexpr int32_t kTransportConnectRefused = -16;
constexpr int32_t kTransportConnectTimeout = -17;

// Fixed times of the transport.
constexpr uint32_t kConnectAttempts = 3;
constexpr uint32_t kConnectRetryPauseMs = 100;
constexpr uint32_t kRetryPauseMs = 40;        // after a refused send or a bad look
constexpr uint32_t kReadableWaitMs = 1;       // the shortest pass of a wait
constexpr uint32_t kRestOfPacketWaitMs = 1000;
// The least time the session's connection is given, whatever is left of
// the command that makes it: enough for a printer on the local network
// whose first SYN was lost (the kernel sends the next after one second).
constexpr uint32_t kConnectFloorMs = 2000;

// The largest payload a receive reserves memory for. A peer decides the
// announced length, so anything above is refused as out of memory without
// reserving anything. A datagram cannot carry more than 65507 bytes; no
// reply of the protocol comes near 4 MiB.
constexpr uint32_t kMaxDatagramPayload = 65507 - 16;
constexpr uint32_t kMaxStreamPayload = 4u * 1024 * 1024;

// One received packet; owned by the caller.
struct ReceivedPacket {
  Buffer header;            // the 16 header bytes as received, or none
  Buffer payload;           // none when payloadLength is 0
  uint32_t payloadLength = 0;

  // Gives both buffers back and clears the record for reuse.
  void Reset() {
    header.reset();
    payload.reset();
    payloadLength = 0;
  }
};

// useStream != 0 opens the stream socket (TCP, connected to the link's
// peer), else the datagram socket. The peer is taken from hostText and port
// only while both sockets are closed. 0, -2 or -3; for the stream also -2
// when the link is aborted, -13, -16 or -17.
//
// The connection is made without blocking: three attempts, 100 ms apart,
// all within connectLimitMs (never less than kConnectFloorMs) from the
// start. The waits stop at once on XPRN_Abort and at a negative
// CancelCheck. A socket given up on is reset, so that no SYN or data of it
// goes on in the background.
int32_t OpenTransport(PrinterLink* link, int32_t useStream,
                      const char* hostText, uint16_t port, LinkMode linkMode,
                      uint32_t connectLimitMs = kConnectFloorMs);

// which: 0 datagram socket, 1 stream socket. 0, or -2 for no link. The
// stream is closed in the ordinary way (what was sent is still delivered):
// the end of a session.
int32_t CloseTransport(PrinterLink* link, int32_t which);

// Gives the session's stream up: resets it (SO_LINGER 0), so that nothing
// still queued reaches the printer, and records fault (0 for none) as the
// status of the link's later stream calls. For a session abandoned without
// its SessionEnd, or a stream that is out of step.
void AbandonStream(PrinterLink* link, int32_t fault = 0);
// Removes from the stream socket the bytes of the last packet received,
// which a receive may leave there until the next read (see
// PrinterLink::streamTaken), so that what the socket holds next is new.
void SettleStream(PrinterLink* link);
// The same, with -15 as the fault, when bytes sent on the stream have not
// all reached the printer (not yet acknowledged by its end): for a write
// that failed without its reply, whose data must not arrive later.
void AbandonStreamIfUndelivered(PrinterLink* link);

// Sends a whole packet. 0, -2, -3, -4, -7 or -13; on the stream also -14
// or -15. An abort seen during the send gives 0 with the rest dropped; the
// engine notices the abort itself.
//
// On the stream a packet is indivisible: once any byte of it is out, the
// rest must follow it, within finishMs from the start (timeoutMs bounds
// only the time until the first byte goes). When the rest cannot go (time
// out, abort, cancel), the stream is reset and given up with -15 (0 for an
// abort), so that no later byte can land inside the unfinished packet.
int32_t SendPacket(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                   int32_t abortable, int32_t useStream,
                   std::span<const uint8_t> bytes, uint32_t timeoutMs);
// The same for a packet held in two pieces, its header and its payload,
// which go out as one datagram or as one run of stream data without being
// copied together first. finishMs below timeoutMs counts as timeoutMs.
// startMs: NowMs as the caller has just read it, taken as the send's start
// instead of reading the clock again.
int32_t SendPacket(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                   int32_t abortable, int32_t useStream,
                   std::span<const uint8_t> header,
                   std::span<const uint8_t> payload, uint32_t timeoutMs,
                   uint32_t finishMs = 0,
                   std::optional<uint32_t> startMs = std::nullopt);

// Drops what is already waiting on the chosen socket (stream bytes or
// datagrams), without waiting: late or repeated answers to earlier
// requests, which cannot answer a request not yet sent. At most
// kMaxDiscard bytes of a stream or datagrams.
constexpr uint32_t kMaxDiscard = 1024 * 1024;
void DiscardWaiting(PrinterLink* link, int32_t useStream);

// Receives one packet into *packet. A datagram is read whole in one call
// (no look at its header first); one that arrived before staleBeforeNs
// (WallClockNs; 0 for no such rule, and the rule needs the socket's arrival
// stamps) answers an earlier request and is dropped.
// 0, -2, -3, -5, -6 or -13; on the
// stream also -14 (the printer ended the stream: the call does not wait
// for its deadline) or -15. A datagram that is not an acceptable packet, or
// holds less than its header announces, is taken off the queue and the look
// goes on; stream data is never skipped. A stream packet begun but not
// finished (deadline, cancel, a refused length) leaves the stream out of
// step: it is reset and given up with -15 (an abort there still gives -2,
// a refused length -6). startMs: as for SendPacket (the datagram socket's
// receive takes it as its start; the stream's reads the clock itself).
int32_t ReceivePacket(PrinterLink* link, const std::atomic<int32_t>* abortFlag,
                      int32_t abortable, int32_t useStream,
                      uint32_t headerSize, uint32_t lengthOffset,
                      uint32_t lengthSize, ReceivedPacket* packet,
                      uint32_t timeoutMs, uint64_t staleBeforeNs = 0,
                      std::optional<uint32_t> startMs = std::nullopt);

}  // namespace wplx

#endif  // WPLXNET_CORE_TRANSPORT_H_
