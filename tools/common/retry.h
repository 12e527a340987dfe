// Sending again what is safe to send again.
//
// The library sends a request once per call: a lost request or a lost
// reply fails the call when its limit runs out, and on a network that
// drops datagrams a program that gives up at the first failure rarely
// finishes a job. These helpers call again, within a bound, the requests
// whose repeat changes nothing that the first one did not already do:
// - queries and status polls (they change nothing on the printer);
// - a session start: the library counts every start request and sends the
//   count (0 for the first after a session end, then 1, 2, ...) together
//   with the job number it holds, so a printer that did take a start whose
//   reply was lost sees the next one as a repeat of it. The session is
//   therefore NOT ended between the tries: that would set the count back
//   to 0 and make the repeat look like a new job;
// - a session end (ending twice leaves the printer as ending once).
// Print data is never sent again: whether a piece whose reply was lost
// reached the printer cannot be known, and sending it twice would print it
// twice (see write_loop.h).
//
// Bounds: at most RetryBounds::calls calls, each limited to callMs and to
// what is left of the task's Deadline, none started after the deadline or
// a stop. With the defaults (8 calls of 1 s, or fewer when the deadline
// comes first) a request that gets through with probability p per call
// fails in the end with (1 - p)^8: at 20 % loss each way (p = 0.64) that
// is 3 in 10 000 requests.
#ifndef WPLX_TOOLS_COMMON_RETRY_H_
#define WPLX_TOOLS_COMMON_RETRY_H_

#include <wplxnet.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "deadline.h"

namespace wplx::tools {

struct RetryBounds {
  int calls = 8;           // calls of the request at most, the first included
  uint32_t callMs = 1000;  // the limit of each call, cut to the time left
  int32_t attempts = 1;    // the attempts handed to each call
};

// One call of a request: the library call with these attempts and limit.
using Request = std::function<int32_t(int32_t attempts, uint32_t timeoutMs)>;
// True once the program was asked to stop (after XPRN_Abort, say).
using StopCheck = std::function<bool()>;
// True for the outcomes that may be tried again: the result of a call,
// how long it ran and its limit.
using RetryWhen = std::function<bool(int32_t result, uint64_t elapsedMs, uint32_t limitMs)>;

// Why the last failed call on a link failed (XPRN_GetLastReason).
struct FailureReason {
  int32_t reason = XPRN_REASON_NONE;
  uint32_t statusWord = 0;  // for XPRN_REASON_REFUSED, SESSION_MISMATCH
};
FailureReason LastReason(const PrinterLink* link);
// "the printer refused the request (status word 0x8400)"
std::string ReasonText(const FailureReason& reason);

// The default of RetryWhen: a failure that used up the call's limit, so no
// answer came. A failure well before the limit was an answer (an error
// status, a refused connection), and asking again would get it again.
bool Unanswered(int32_t result, uint64_t elapsedMs, uint32_t limitMs);
// The same with the library's reason: XPRN_REASON_TIMEOUT is no answer,
// any other reason is; without one (XPRN_REASON_NONE) the time decides.
bool Unanswered(int32_t result, uint64_t elapsedMs, uint32_t limitMs,
                const FailureReason& reason);

struct RetryOutcome {
  int32_t result = 1;     // of the last call; 1 when none was made
  int calls = 0;          // calls made
  bool deadline = false;  // the tries ended at the deadline
  bool stopped = false;   // the tries ended at a stop
  uint64_t lastCallMs = 0;   // how long the last call ran
  uint32_t lastLimitMs = 0;  // and its limit
  FailureReason reason;      // of the last call, when a link was given
  // The last call failed without an answer (see Unanswered).
  bool unanswered() const {
    return calls > 0 && Unanswered(result, lastCallMs, lastLimitMs, reason);
  }
};

// Calls request until it gives a result that is not retried, within bounds
// and deadline. name is for the trace.
RetryOutcome Retry(std::string_view name, const RetryBounds& bounds, const Deadline& deadline,
                   const Request& request, const StopCheck& stopped = {},
                   const RetryWhen& retryWhen = {});
// The same for calls on link: after a failure the library's reason decides
// whether an answer came (RetryOutcome::reason), retryWhen unset.
RetryOutcome Retry(std::string_view name, const PrinterLink* link, const RetryBounds& bounds,
                   const Deadline& deadline, const Request& request,
                   const StopCheck& stopped = {});

// ---- Sessions -------------------------------------------------------------

struct SessionStartOutcome {
  int32_t result = 1;  // of XPRN_SessionStart: 0 started, 2 busy, 1 failed
  int calls = 0;
  bool unanswered = false;  // the last start got no answer
  FailureReason reason;     // of the last start that failed
  // A start request may have started a session on the printer (a start
  // answered with success, or one whose answer did not come): the caller
  // must end the session, also when the job goes no further.
  bool mayHaveStarted = false;
  bool stopped = false;
};

// XPRN_SessionStart, sent again while it gets no answer (a lost request or
// reply, or a stream connection that did not come up in time). A busy printer (result 2) is not
// tried again here: the caller decides how long to wait for it.
SessionStartOutcome StartSession(PrinterLink* link, const char* text1, const char* text2,
                                 const char* text3, const RetryBounds& bounds,
                                 const Deadline& deadline, const StopCheck& stopped = {});

// Bounds of a session end. It has its own time, not the task's: a session
// left running keeps the printer from other hosts' jobs, so it is ended
// also after a stop or a passed deadline. 5 calls of 1 s.
inline constexpr RetryBounds kSessionEndBounds{5, 1000, 1};

struct SessionEndOutcome {
  // The printer ended the session: it confirmed the end, or it refused a
  // repeat after an end whose reply was lost (it took that one, and no
  // longer knows the session the repeat names).
  bool ended = false;
  bool answered = false;  // the last try got an answer
  int calls = 0;
  FailureReason reason;   // of the last try that failed
};

// XPRN_SessionEnd, sent again while it gets no answer.
SessionEndOutcome EndSessionDetailed(PrinterLink* link,
                                     const RetryBounds& bounds = kSessionEndBounds);
// The same: 0 when the session was ended (as SessionEndOutcome::ended), 1 not.
int32_t EndSession(PrinterLink* link, const RetryBounds& bounds = kSessionEndBounds);

}  // namespace wplx::tools

#endif  // WPLX_TOOLS_COMMON_RETRY_H_
