// The one loop that puts a job's data into a started session, shared by
// wplx print, the CUPS backend and the Printer Application.
//
// - Pieces are large (1 MiB by default): one request and one reply per
//   piece, so that the data goes at the speed of the connection.
// - The printer says how many bytes of a piece it took. The rest is sent
//   again from the first byte not taken, and the piece size follows what
//   the printer takes: after a partial take the pieces are about the size
//   taken, and after four whole takes in a row they double again up to the
//   largest size. A printer that takes little is not sent the same bytes
//   over and over.
// - A byte the printer took is never sent again. A piece whose request
//   failed (no reply within the limit, a closed or reset connection, an
//   error status) ends the job: whether the printer took it cannot be
//   known, so sending it again could print it twice. The failure is
//   reported at once with the bytes taken up to then.
// - XPRN_Abort (for instance from a signal handler) makes the DataWrite in
//   flight, and every later one, fail at once; the loop reports a stop
//   when its StopCheck says so.
#ifndef WPLX_TOOLS_COMMON_WRITE_LOOP_H_
#define WPLX_TOOLS_COMMON_WRITE_LOOP_H_

#include <wplxnet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "retry.h"

namespace wplx::tools {

inline constexpr size_t kLargestPiece = 1u << 20;

struct WriteOptions {
  size_t largestPiece = kLargestPiece;  // 1 to 2^31 - 1 bytes
  // The limit of one piece's request: long enough for the printer to take
  // a whole piece at its pace.
  uint32_t pieceTimeoutMs = 30000;
  // Give up when the printer takes nothing for this long (it keeps
  // answering, with 0 bytes taken).
  uint32_t stallMs = 30000;
  // Called after every piece with the bytes taken so far in this job.
  std::function<void(uint64_t taken)> progress;
  StopCheck stopped;
};

enum class WriteStatus {
  kDone,        // every byte of the data was taken
  kStopped,     // the StopCheck said stop (XPRN_Abort)
  kLost,        // a request failed before its limit: connection closed or
                // reset, or an error status
  kNoReply,     // a request got no reply within pieceTimeoutMs
  kStalled,     // the printer took nothing for stallMs
  kBadCount,    // the printer claimed more bytes than it was sent
};
const char* WriteStatusName(WriteStatus status);  // "done", "lost", ...

class JobWriter {
 public:
  JobWriter(PrinterLink* link, WriteOptions options);

  // Sends all of data, as the next bytes of the job, or up to a failure.
  // May be called again with the following data after kDone; after any
  // other status the job's data is over and the session should be ended.
  WriteStatus Write(std::span<const uint8_t> data);

  // Bytes of the job the printer reported as taken.
  uint64_t taken() const { return taken_; }
  // Bytes put into requests, resent ones included.
  uint64_t sent() const { return sent_; }
  uint64_t requests() const { return requests_; }
  // The size of the next piece.
  size_t pieceSize() const { return piece_; }
  // How long the failed request of the last non-kDone status ran.
  uint64_t failedCallMs() const { return failedCallMs_; }
  // The library's reason for the failed request.
  const FailureReason& failure() const { return failure_; }
  // Bytes of the piece whose request failed: sent, and perhaps taken by
  // the printer, but not confirmed. 0 when no request failed.
  uint64_t unconfirmed() const { return unconfirmed_; }

 private:
  void Adapt(size_t offered, uint32_t accepted);

  PrinterLink* link_;
  WriteOptions options_;
  size_t piece_;
  int wholeInARow_ = 0;
  uint64_t taken_ = 0;
  uint64_t sent_ = 0;
  uint64_t requests_ = 0;
  uint64_t failedCallMs_ = 0;
  uint64_t unconfirmed_ = 0;
  FailureReason failure_;
};

}  // namespace wplx::tools

#endif  // WPLX_TOOLS_COMMON_WRITE_LOOP_H_
