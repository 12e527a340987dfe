#include "retry.h"

#include <string>

#include "trace.h"

namespace wplx::tools {
namespace {

// A call that waited for an answer ends at its limit, give or take the
// clock's granularity; an answer ends it sooner.
constexpr uint64_t kLimitSlackMs = 20;

}  // namespace

bool Unanswered(int32_t result, uint64_t elapsedMs, uint32_t limitMs) {
  return result == 1 && elapsedMs + kLimitSlackMs >= limitMs;
}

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
    outcome.lastCallMs = ElapsedMs(start);
    outcome.lastLimitMs = limitMs;
    if (Tracing()) {
      Trace(std::string(name) + " (try " + std::to_string(call + 1) + ", limit " +
            std::to_string(limitMs) + " ms) -> " + std::to_string(outcome.result) + " after " +
            std::to_string(outcome.lastCallMs) + " ms");
    }
    bool again = retryWhen ? retryWhen(outcome.result, outcome.lastCallMs, limitMs)
                           : Unanswered(outcome.result, outcome.lastCallMs, limitMs);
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
  outcome.unanswered = tries.unanswered();
  return outcome;
}

int32_t EndSession(PrinterLink* link, const RetryBounds& bounds) {
  // Any failure is tried again: an end that the printer refuses (a session
  // it no longer knows) costs nothing, one left undone blocks it.
  return Retry(
             "XPRN_SessionEnd", bounds, Deadline::Never(),
             [link](int32_t attempts, uint32_t timeoutMs) {
               return XPRN_SessionEnd(link, attempts, timeoutMs);
             },
             {}, [](int32_t result, uint64_t, uint32_t) { return result != 0; })
      .result;
}

}  // namespace wplx::tools
