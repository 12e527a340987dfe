// The per-printer context and the library lifecycle.
#ifndef WPLXNET_CORE_LINK_H_
#define WPLXNET_CORE_LINK_H_

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "support/descriptor.h"
#include "support/memory.h"
#include "wplxnet.h"

namespace wplx {

// How the link's datagram socket is used.
enum class LinkMode : int32_t {
  Unicast = 0,        // talk to one printer; replies only from its address
  BroadcastSend = 1,  // bound to a broadcast address; send without waiting
  ListenOnly = 2,     // bound to the any-address; collect replies from all
};

// Channel classes merged into bits 8..11 of every command code.
constexpr uint16_t kChannelClass1 = 0x0100;
constexpr uint16_t kChannelClass2 = 0x0200;
constexpr uint16_t kChannelClass3 = 0x0300;

// Why a call failed: one of XPRN_REASON_*, and the printer's reply status
// word for refusals and session mismatches.
struct Failure {
  int32_t reason = XPRN_REASON_NONE;
  uint32_t statusWord = 0;
};

constexpr int kHostTextSize = 128;
constexpr int kInterfaceSlots = 16;

}  // namespace wplx

// Fields in the order of the protocol's link record. The abort flags and the
// search progress are atomic words: XPRN_Abort and XPRN_GetSearchProgress
// touch them while another call on the link waits.
struct PrinterLink {
  int32_t serial = 0;
  wplx::Descriptor datagramSocket;
  wplx::Descriptor streamSocket;
  sockaddr_in peer{};
  wplx::LinkMode mode = wplx::LinkMode::Unicast;
  CancelCheck cancelCheck = nullptr;
  uint32_t cancelCheckInterval = 0;
  uint32_t lastCancelCheck = 0;
  std::atomic<int32_t> progress{0};
  char hostText[wplx::kHostTextSize] = {};
  uint16_t channelClass = 0;
  uint16_t sequence = 0;
  uint16_t sessionId = 0;
  std::atomic<int32_t> ioEnabled{1};
  uint32_t jobId = 0;
  int32_t startCount = 0;
  std::atomic<int32_t> loopsEnabled{1};
  int32_t ivecSupported = 0;
  int32_t apiLevel = 0;
  uint32_t resumeAddress[wplx::kInterfaceSlots] = {};
  wplx::Buffer pendingData;
  uint32_t pendingLength = 0;
  // What the call running now noted, and the reason of the last export
  // that failed (core/failure_reason.h).
  wplx::Failure notedFailure;
  wplx::Failure lastFailure;
  // Answers of the current search that the address cache file did not
  // take (its lock not had in time, the file full, a failed write), and
  // the cache status of the last of them; reset as each search begins.
  int32_t cacheDrops = 0;
  int32_t cacheDropStatus = 0;

  // Beyond the protocol's record, kept by the transport and the engine:
  // the transport status every stream call gives once the library has
  // dropped the session's stream (the printer closed it, or a packet could
  // not be finished), 0 otherwise; cleared when a stream opens or is closed
  // normally.
  int32_t streamFault = 0;
  // Bytes at the head of the stream socket that the library has already
  // taken as a packet (read by a look that saw the whole packet) but has
  // not yet removed: the next read of the stream, or the emptying before
  // the next request, removes them with whatever else waits.
  uint32_t streamTaken = 0;
  // Start and limit of the command running on the link, so that the
  // session's connection, made inside the command, keeps to its time.
  uint32_t commandStart = 0;
  uint32_t commandLimitMs = 0;
  // An eventfd that XPRN_Abort makes readable, so that a wait sleeping in
  // poll wakes at once; -1 until the link's first abortable wait makes it.
  std::atomic<int> wakeFd{-1};
  // The datagram socket stamps each datagram's arrival (SO_TIMESTAMPNS), by
  // which replies to earlier requests are told from the answer awaited.
  bool arrivalStamps = false;
  // The last datagram receive dropped something (junk, a stranger's, a
  // stale answer): the next request empties the queue before it goes.
  bool datagramNoise = false;
};

namespace wplx {

// Lifecycle operations behind XPRN_Init, XPRN_Config, XPRN_Abort,
// XPRN_Terminate and XPRN_GetSearchProgress; results 0 or 1.
int32_t Init(PrinterLink** handle);
int32_t Config(PrinterLink* link, int32_t option, void* value,
               const int32_t* length);
int32_t Abort(PrinterLink* link);
int32_t Terminate(PrinterLink** handle);
int32_t GetSearchProgress(const PrinterLink* link, int32_t* percent);

// The serial number the next link will take (for tests).
int32_t PeekNextSerial();

}  // namespace wplx

#endif  // WPLXNET_CORE_LINK_H_
