#include "retry.h"

#include <string>

#include "trace.h"

namespace wplx::tools {

RetryOutcome Retry(std::string_view name, const RetryBounds& bounds, const Deadline& deadline,
                   const Request& request, const StopCheck& stopped,
                   const RetryWhen& retryWhen) {
  RetryOutcome outcome;
  for (int call = 0; call < bounds.calls; ++call) {
    if (stopped && stopped()) {
      outcome.stopped = true;
      break;
    }
    uint32_t limitMs = deadline.LeftMs(bounds.callMs);
    if (limitMs == 0) {
      outcome.deadline = true;
      break;
    }
    auto start = Deadline::Clock::now();
    outcome.result = request(bounds.attempts, limitMs);
    ++outcome.calls;
    if (Tracing()) {
      Trace(std::string(name) + " (try " + std::to_string(call + 1) + ", limit " +
            std::to_string(limitMs) + " ms) -> " + std::to_string(outcome.result) + " after " +
            std::to_string(ElapsedMs(start)) + " ms");
    }
    bool again = retryWhen ? retryWhen(outcome.result) : outcome.result == 1;
    if (!again) break;
  }
  if (outcome.calls > 0 && !outcome.stopped && stopped && stopped()) outcome.stopped = true;
  return outcome;
}

SessionStartOutcome StartSession(PrinterLink* link, const char* text1, const char* text2,
                                 const char* text3, const RetryBounds& bounds,
                                 const Deadline& deadline, const StopCheck& stopped) {
  SessionStartOutcome outcome;
  RetryOutcome tries = Retry(
      "XPRN_SessionStart", bounds, deadline,
      [&](int32_t attempts, uint32_t timeoutMs) {
        int32_t result = XPRN_SessionStart(link, text1, text2, text3, attempts, timeoutMs);
        // 1 also covers a start the printer took whose reply was lost, or
        // whose stream connection failed afterwards.
        if (result == 0 || result == 1) outcome.mayHaveStarted = true;
        return result;
      },
      stopped);
  outcome.result = tries.result;
  outcome.calls = tries.calls;
  outcome.stopped = tries.stopped;
  return outcome;
}

int32_t EndSession(PrinterLink* link, const RetryBounds& bounds) {
  return Retry("XPRN_SessionEnd", bounds, Deadline::Never(),
               [link](int32_t attempts, uint32_t timeoutMs) {
                 return XPRN_SessionEnd(link, attempts, timeoutMs);
               })
      .result;
}

}  // namespace wplx::tools
