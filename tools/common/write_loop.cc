/*
 * Feeds a job's bytes to the printer in pieces and ends at the first failed request. Write offers
 * up to piece_ bytes, moves on by the count the printer reports, and lets Adapt choose the next
 * size. Piece size and counters carry over between Write calls, while the offset and the stall
 * clock start anew.
 */
#include "write_loop.h"

#include <algorithm>
#include <string>

#include "deadline.h"
#include "trace.h"

namespace wplx::tools {
namespace {

constexpr size_t kLargestRequest = 0x7FFFFFFF;  // DataWrite takes a signed 32-bit length
constexpr int kWholeTakesBeforeGrowing = 4;

}  // namespace

const char* WriteStatusName(WriteStatus status) {
  switch (status) {
    case WriteStatus::kDone: return "done";
    case WriteStatus::kStopped: return "stopped";
    case WriteStatus::kLost: return "lost";
    case WriteStatus::kNoReply: return "no reply";
    case WriteStatus::kStalled: return "stalled";
    case WriteStatus::kBadCount: return "bad count";
  }
  return "unknown";
}

JobWriter::JobWriter(PrinterLink* link, WriteOptions options)
    : link_(link), options_(std::move(options)) {
  // A piece of 0 bytes could never make progress, and one above the upper bound would not fit the
  // signed length in Write.
  options_.largestPiece = std::clamp<size_t>(options_.largestPiece, 1, kLargestRequest);
  piece_ = options_.largestPiece;
}

// Example: 1 MiB offered and 64 KiB taken makes the next piece 64 KiB; four whole takes of that
// size raise it to 128 KiB.
void JobWriter::Adapt(size_t offered, uint32_t accepted) {
  if (accepted >= offered) {
    // Grow only when the piece was the limit, not the end of the data.
    if (offered == piece_ && ++wholeInARow_ >= kWholeTakesBeforeGrowing) {
      piece_ = std::min(options_.largestPiece, piece_ * 2);
      wholeInARow_ = 0;
    }
    return;
  }
  wholeInARow_ = 0;
  // A take of 0 says nothing about the printer's size: keep the piece.
  if (accepted > 0) piece_ = accepted;
}

WriteStatus JobWriter::Write(std::span<const uint8_t> data) {
  size_t offset = 0;
  auto lastTake = Deadline::Clock::now();
  while (offset < data.size()) {
    if (options_.stopped && options_.stopped()) return WriteStatus::kStopped;
    size_t length = std::min(piece_, data.size() - offset);
    uint32_t accepted = 0;
    auto start = Deadline::Clock::now();
    int32_t result = XPRN_DataWrite(link_, data.data() + offset, static_cast<int32_t>(length),
                                    &accepted, 1, options_.pieceTimeoutMs);
    uint64_t callMs = ElapsedMs(start);
    ++requests_;
    // Counted before the result is known, so bytes of failed and partly taken pieces are included.
    sent_ += length;
    if (Tracing()) {
      Trace("XPRN_DataWrite " + std::to_string(length) + " bytes -> " + std::to_string(result) +
            ", taken " + std::to_string(accepted) + " after " + std::to_string(callMs) + " ms");
    }
    // Results 0 and 2 both go on to the accepted count; any other ends the job.
    if (result != 0 && result != 2) {
      failedCallMs_ = callMs;
      unconfirmed_ = length;
      failure_ = LastReason(link_);
      // Asked before the reason is judged, since an abort makes the request fail and would
      // otherwise pass for a lost connection.
      if (options_.stopped && options_.stopped()) return WriteStatus::kStopped;
      switch (failure_.reason) {
        case XPRN_REASON_TIMEOUT:
          return WriteStatus::kNoReply;
        case XPRN_REASON_ABORTED:
        case XPRN_REASON_CANCELLED:
          return WriteStatus::kStopped;
        case XPRN_REASON_NONE:
          // No reason (an older library): the library gives up on a closed
          // or reset stream at once; only silence uses up the whole limit.
          return callMs + 250 >= options_.pieceTimeoutMs ? WriteStatus::kNoReply
                                                         : WriteStatus::kLost;
        default:
          return WriteStatus::kLost;
      }
    }
    // Adding such a count would skip unsent bytes or run past the end and report kDone. Returning
    // here also keeps it out of taken_.
    if (accepted > length) {
      failedCallMs_ = callMs;
      return WriteStatus::kBadCount;
    }
    offset += accepted;
    taken_ += accepted;
    Adapt(length, accepted);
    if (options_.progress) options_.progress(taken_);
    auto now = Deadline::Clock::now();
    if (accepted > 0) {
      // Any progress restarts the stall clock, so stallMs measures an unbroken run of empty takes.
      lastTake = now;
    } else if (now - lastTake >= std::chrono::milliseconds(options_.stallMs)) {
      failedCallMs_ = callMs;
      return WriteStatus::kStalled;
    }
  }
  return WriteStatus::kDone;
}

}  // namespace wplx::tools
